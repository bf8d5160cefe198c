#include "core/protocol/ingest_payload.hpp"

#include "core/platform/json_bytes.hpp"

namespace corvane {

using nlohmann::json;

IngestPayload IngestPayload::withSamples(std::vector<Sample> batch) const {
    IngestPayload copy{installKey, agentVersion, platform, timezone, claudePlan, claudeAccountHash, {}};
    copy.samples = std::move(batch);
    return copy;
}

json toJSON(const Sample& s) {
    json o = json::object();
    o["messageId"] = s.messageId;
    o["pathHash"] = s.pathHash;
    o["day"] = s.day;
    o["model"] = s.model;
    o["isSidechain"] = s.isSidechain;
    o["inputTokens"] = s.inputTokens;
    o["outputTokens"] = s.outputTokens;
    o["cacheCreationTokens"] = s.cacheCreationTokens;
    o["cacheReadTokens"] = s.cacheReadTokens;
    o["ephemeral1hTokens"] = s.ephemeral1hTokens;
    o["ephemeral5mTokens"] = s.ephemeral5mTokens;
    if (s.cliVersion) o["cliVersion"] = *s.cliVersion;
    if (s.effort) o["effort"] = *s.effort;
    return o;
}

json toJSON(const IngestPayload& p) {
    json o = json::object();
    o["installKey"] = p.installKey;
    o["agentVersion"] = p.agentVersion;
    o["platform"] = p.platform;
    o["timezone"] = p.timezone;
    if (p.claudePlan) o["claudePlan"] = *p.claudePlan;
    if (p.claudeAccountHash) o["claudeAccountHash"] = *p.claudeAccountHash;
    json samples = json::array();
    for (const auto& s : p.samples) samples.push_back(toJSON(s));
    o["samples"] = std::move(samples);
    return o;
}

Sample sampleFromJSON(const json& o) {
    jsonio::requireObject(o, "sample");
    Sample s;
    s.messageId = jsonio::requireString(o, "messageId");
    s.pathHash = jsonio::requireString(o, "pathHash");
    s.day = jsonio::requireString(o, "day");
    s.model = jsonio::requireString(o, "model");
    s.isSidechain = jsonio::requireBool(o, "isSidechain");
    s.inputTokens = jsonio::requireInt64(o, "inputTokens");
    s.outputTokens = jsonio::requireInt64(o, "outputTokens");
    s.cacheCreationTokens = jsonio::requireInt64(o, "cacheCreationTokens");
    s.cacheReadTokens = jsonio::requireInt64(o, "cacheReadTokens");
    s.ephemeral1hTokens = jsonio::requireInt64(o, "ephemeral1hTokens");
    s.ephemeral5mTokens = jsonio::requireInt64(o, "ephemeral5mTokens");
    s.cliVersion = jsonio::optionalString(o, "cliVersion");
    s.effort = jsonio::optionalString(o, "effort");
    return s;
}

IngestPayload payloadFromJSON(const json& o) {
    jsonio::requireObject(o, "payload");
    IngestPayload p;
    p.installKey = jsonio::requireString(o, "installKey");
    p.agentVersion = jsonio::requireString(o, "agentVersion");
    p.platform = jsonio::requireString(o, "platform");
    p.timezone = jsonio::requireString(o, "timezone");
    p.claudePlan = jsonio::optionalString(o, "claudePlan");
    p.claudeAccountHash = jsonio::optionalString(o, "claudeAccountHash");
    const json& samples = jsonio::requireArray(o, "samples");
    p.samples.reserve(samples.size());
    for (const auto& s : samples) p.samples.push_back(sampleFromJSON(s));
    return p;
}

IngestPayload decodePayload(std::string_view text) { return payloadFromJSON(jsonio::parse(text)); }

std::string encodeSorted(const Sample& sample) { return jsonio::sortedCompact(toJSON(sample)); }
std::string encodeSorted(const IngestPayload& payload) { return jsonio::sortedCompact(toJSON(payload)); }

std::string exportNDJSON(const std::vector<Sample>& samples) {
    std::string out;
    for (const auto& s : samples) {
        out += encodeSorted(s);
        out += '\n';
    }
    return out;
}

}  // namespace corvane
