#include "core/protocol/ingest_payload.hpp"

#include <charconv>

#include "core/platform/json_bytes.hpp"
#include "core/protocol/text.hpp"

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

namespace {

// A JSON string with the escapes of the sorted form: quote, backslash and
// control characters as the JSON library writes them, "/" as "\/".
void appendString(std::string& out, std::string_view text) {
    if (!isValidUTF8(text)) {
        // Rare: let the JSON library substitute U+FFFD exactly as it does elsewhere.
        out += jsonio::sortedCompact(nlohmann::json(std::string(text)));
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t plain = 0;  // start of the run of bytes copied unchanged
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0f]);
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

void appendInt(std::string& out, int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Keys in ascending order, as the sorted form requires.
void appendSample(std::string& out, const Sample& s) {
    out += "{\"cacheCreationTokens\":";
    appendInt(out, s.cacheCreationTokens);
    out += ",\"cacheReadTokens\":";
    appendInt(out, s.cacheReadTokens);
    if (s.cliVersion) {
        out += ",\"cliVersion\":";
        appendString(out, *s.cliVersion);
    }
    out += ",\"day\":";
    appendString(out, s.day);
    if (s.effort) {
        out += ",\"effort\":";
        appendString(out, *s.effort);
    }
    out += ",\"ephemeral1hTokens\":";
    appendInt(out, s.ephemeral1hTokens);
    out += ",\"ephemeral5mTokens\":";
    appendInt(out, s.ephemeral5mTokens);
    out += ",\"inputTokens\":";
    appendInt(out, s.inputTokens);
    out += s.isSidechain ? ",\"isSidechain\":true" : ",\"isSidechain\":false";
    out += ",\"messageId\":";
    appendString(out, s.messageId);
    out += ",\"model\":";
    appendString(out, s.model);
    out += ",\"outputTokens\":";
    appendInt(out, s.outputTokens);
    out += ",\"pathHash\":";
    appendString(out, s.pathHash);
    out.push_back('}');
}

}  // namespace

std::string encodeSorted(const Sample& sample) {
    std::string out;
    appendSample(out, sample);
    return out;
}

std::string encodeSortedBatch(const IngestPayload& p, std::span<const Sample> samples) {
    std::string out;
    out.reserve(256 + samples.size() * 420);
    out += "{\"agentVersion\":";
    appendString(out, p.agentVersion);
    if (p.claudeAccountHash) {
        out += ",\"claudeAccountHash\":";
        appendString(out, *p.claudeAccountHash);
    }
    if (p.claudePlan) {
        out += ",\"claudePlan\":";
        appendString(out, *p.claudePlan);
    }
    out += ",\"installKey\":";
    appendString(out, p.installKey);
    out += ",\"platform\":";
    appendString(out, p.platform);
    out += ",\"samples\":[";
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendSample(out, samples[i]);
    }
    out += "],\"timezone\":";
    appendString(out, p.timezone);
    out.push_back('}');
    return out;
}

std::string encodeSorted(const IngestPayload& payload) { return encodeSortedBatch(payload, payload.samples); }

std::string exportNDJSON(const std::vector<Sample>& samples) {
    std::string out;
    out.reserve(samples.size() * 400);
    for (const auto& s : samples) {
        appendSample(out, s);
        out += '\n';
    }
    return out;
}

}  // namespace corvane
