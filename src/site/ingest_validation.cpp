#include "site/ingest_validation.hpp"

#include <algorithm>
#include <set>

#include "core/platform/json_bytes.hpp"
#include "site/local_day.hpp"

namespace corvane::site {

using nlohmann::json;

namespace {

const std::set<std::string, std::less<>> envelopeKeys = {"installKey", "agentVersion",      "platform", "timezone",
                                                         "claudePlan", "claudeAccountHash", "samples"};
const std::set<std::string, std::less<>> sampleKeys = {
    "messageId",         "pathHash",        "day",          "model",           "isSidechain",
    "inputTokens",       "outputTokens",    "cacheCreationTokens", "cacheReadTokens", "ephemeral1hTokens",
    "ephemeral5mTokens", "cliVersion",      "effort"};

void noteUnknown(const json& object, const std::set<std::string, std::less<>>& allowed,
                 std::vector<std::string>& fields) {
    for (const auto& [key, value] : object.items()) {
        (void)value;
        if (allowed.count(key) == 0 && std::find(fields.begin(), fields.end(), key) == fields.end())
            fields.push_back(key);
    }
}

[[noreturn]] void malformed(const std::string& message) { throw IngestRejected(400, message); }

void requireText(const std::string& value, const std::string& where, size_t maxLength = 256) {
    if (value.empty()) malformed(where + " must not be empty");
    if (value.size() > maxLength) malformed(where + " is longer than " + std::to_string(maxLength) + " characters");
}

bool isLowerHex64(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void checkSample(const Sample& s, size_t index) {
    const std::string at = "samples[" + std::to_string(index) + "].";
    requireText(s.messageId, at + "messageId");
    if (!isLowerHex64(s.pathHash)) malformed(at + "pathHash must be 64 lower-case hexadecimal characters");
    if (!parseDay(s.day)) malformed(at + "day must be a calendar date yyyy-MM-dd");
    requireText(s.model, at + "model", 128);
    const std::pair<const char*, int64_t> counts[] = {
        {"inputTokens", s.inputTokens},           {"outputTokens", s.outputTokens},
        {"cacheCreationTokens", s.cacheCreationTokens}, {"cacheReadTokens", s.cacheReadTokens},
        {"ephemeral1hTokens", s.ephemeral1hTokens},     {"ephemeral5mTokens", s.ephemeral5mTokens}};
    for (const auto& [name, value] : counts)
        if (value < 0 || value > maxTokensPerCount)
            malformed(at + name + " must lie between 0 and " + std::to_string(maxTokensPerCount));
    if (s.cliVersion) requireText(*s.cliVersion, at + "cliVersion", 64);
    if (s.effort) requireText(*s.effort, at + "effort", 64);
}

}  // namespace

IngestPayload validateIngestBody(std::string_view body) {
    json document;
    try {
        document = jsonio::parse(body);
    } catch (const DecodingError&) {
        malformed("the body is not valid JSON");
    }
    if (!document.is_object()) malformed("the body must be a JSON object");

    // Keys outside the format are refused before anything else: they are
    // what must never reach the site (text, paths, names).
    std::vector<std::string> unknown;
    noteUnknown(document, envelopeKeys, unknown);
    if (auto samples = document.find("samples"); samples != document.end() && samples->is_array())
        for (const auto& sample : *samples)
            if (sample.is_object()) noteUnknown(sample, sampleKeys, unknown);
    if (!unknown.empty()) throw IngestRejected(422, "the payload carries fields that the site does not accept", unknown);

    IngestPayload payload;
    try {
        payload = payloadFromJSON(document);
    } catch (const DecodingError& error) {
        // Name the sample that failed; the decoder names the key.
        const auto& samples = document.find("samples");
        if (samples != document.end() && samples->is_array()) {
            for (size_t i = 0; i < samples->size(); ++i) {
                try {
                    sampleFromJSON((*samples)[i]);
                } catch (const DecodingError& inner) {
                    malformed("samples[" + std::to_string(i) + "]: " + inner.description());
                }
            }
        }
        malformed(error.description());
    }
    requireText(payload.installKey, "installKey");
    requireText(payload.agentVersion, "agentVersion");
    requireText(payload.platform, "platform", 64);
    if (!isPlausibleZoneName(payload.timezone)) malformed("timezone must be a time-zone identifier such as Europe/Berlin");
    if (payload.claudePlan) requireText(*payload.claudePlan, "claudePlan", 64);
    if (payload.claudeAccountHash) requireText(*payload.claudeAccountHash, "claudeAccountHash", 128);
    for (size_t i = 0; i < payload.samples.size(); ++i) checkSample(payload.samples[i], i);
    return payload;
}

}  // namespace corvane::site
