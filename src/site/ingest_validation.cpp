#include "site/ingest_validation.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/platform/json_bytes.hpp"
#include "core/protocol/ingest_limits.hpp"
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

// The values' own rules, once the keys and types are right: the limits the
// agent screens its samples with, plus the time zone.
void checkPayload(const IngestPayload& payload) {
    if (auto breach = envelopeLimitBreach(payload)) malformed(*breach);
    if (!isPlausibleZoneName(payload.timezone)) malformed("timezone must be a time-zone identifier such as Europe/Berlin");
    for (size_t i = 0; i < payload.samples.size(); ++i) {
        if (auto breach = sampleLimitBreach(payload.samples[i]))
            malformed("samples[" + std::to_string(i) + "]." + *breach);
    }
}

// The fast path: a well-formed body as every agent sends it, decoded with
// simdjson. Anything unusual -- an unknown, repeated or missing key, a
// wrong type, a count that is not a plain integer, invalid JSON -- answers
// nothing, and the full decoder below handles the body and words the
// refusal. For the bodies it accepts, it yields exactly what the full
// decoder yields.
class FastDecoder {
public:
    std::optional<IngestPayload> decode(std::string_view body) {
        simdjson::dom::element root;
        if (parser_.parse(body.data(), body.size(), /*realloc_if_needed=*/true).get(root) != simdjson::SUCCESS)
            return std::nullopt;
        simdjson::dom::object object;
        if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;

        IngestPayload p;
        unsigned seen = 0;
        for (auto field : object) {
            const std::string_view key = field.key;
            const auto value = field.value;
            unsigned bit = 0;
            bool ok = true;
            if (key == "installKey") bit = 1, ok = text(value, p.installKey);
            else if (key == "agentVersion") bit = 2, ok = text(value, p.agentVersion);
            else if (key == "platform") bit = 4, ok = text(value, p.platform);
            else if (key == "timezone") bit = 8, ok = text(value, p.timezone);
            else if (key == "claudePlan") bit = 16, ok = optionalText(value, p.claudePlan);
            else if (key == "claudeAccountHash") bit = 32, ok = optionalText(value, p.claudeAccountHash);
            else if (key == "samples") bit = 64, ok = samples(value, p.samples);
            else return std::nullopt;
            if (!ok || (seen & bit) != 0) return std::nullopt;
            seen |= bit;
        }
        if ((seen & (1 | 2 | 4 | 8 | 64)) != (1 | 2 | 4 | 8 | 64)) return std::nullopt;
        return p;
    }

private:
    static bool text(simdjson::dom::element value, std::string& out) {
        std::string_view view;
        if (value.get_string().get(view) != simdjson::SUCCESS) return false;
        out.assign(view);
        return true;
    }
    static bool optionalText(simdjson::dom::element value, std::optional<std::string>& out) {
        if (value.is_null()) return true;
        std::string text;
        if (!FastDecoder::text(value, text)) return false;
        out = std::move(text);
        return true;
    }
    static bool count(simdjson::dom::element value, int64_t& out) {
        return value.type() == simdjson::dom::element_type::INT64 && value.get_int64().get(out) == simdjson::SUCCESS;
    }
    static bool samples(simdjson::dom::element value, std::vector<Sample>& out) {
        simdjson::dom::array array;
        if (value.get_array().get(array) != simdjson::SUCCESS) return false;
        out.reserve(array.size());
        for (auto item : array) {
            simdjson::dom::object object;
            if (item.get_object().get(object) != simdjson::SUCCESS) return false;
            Sample s;
            unsigned seen = 0;
            for (auto field : object) {
                const std::string_view key = field.key;
                const auto v = field.value;
                unsigned bit = 0;
                bool ok = true;
                if (key == "messageId") bit = 1 << 0, ok = text(v, s.messageId);
                else if (key == "pathHash") bit = 1 << 1, ok = text(v, s.pathHash);
                else if (key == "day") bit = 1 << 2, ok = text(v, s.day);
                else if (key == "model") bit = 1 << 3, ok = text(v, s.model);
                else if (key == "isSidechain") bit = 1 << 4, ok = v.get_bool().get(s.isSidechain) == simdjson::SUCCESS;
                else if (key == "inputTokens") bit = 1 << 5, ok = count(v, s.inputTokens);
                else if (key == "outputTokens") bit = 1 << 6, ok = count(v, s.outputTokens);
                else if (key == "cacheCreationTokens") bit = 1 << 7, ok = count(v, s.cacheCreationTokens);
                else if (key == "cacheReadTokens") bit = 1 << 8, ok = count(v, s.cacheReadTokens);
                else if (key == "ephemeral1hTokens") bit = 1 << 9, ok = count(v, s.ephemeral1hTokens);
                else if (key == "ephemeral5mTokens") bit = 1 << 10, ok = count(v, s.ephemeral5mTokens);
                else if (key == "cliVersion") bit = 1 << 11, ok = optionalText(v, s.cliVersion);
                else if (key == "effort") bit = 1 << 12, ok = optionalText(v, s.effort);
                else return false;
                if (!ok || (seen & bit) != 0) return false;
                seen |= bit;
            }
            constexpr unsigned required = (1u << 11) - 1;
            if ((seen & required) != required) return false;
            out.push_back(std::move(s));
        }
        return true;
    }

    simdjson::dom::parser parser_;
};

std::optional<IngestPayload> decodeWellFormed(std::string_view body) {
    // One parser per thread keeps its buffers across requests.
    static thread_local FastDecoder decoder;
    return decoder.decode(body);
}

}  // namespace

IngestPayload validateIngestBody(std::string_view body) {
    if (auto payload = decodeWellFormed(body)) {
        checkPayload(*payload);
        return std::move(*payload);
    }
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
    checkPayload(payload);
    return payload;
}

}  // namespace corvane::site
