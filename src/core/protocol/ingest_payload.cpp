/*
 * Converts samples and payloads to JSON in two ways, and back in one. toJSON and the decoders go
 * through wirejson and a JSON tree, while the sorted forms are appended straight to one string.
 * There, appendRecord walks the field table in key order and appendValue picks the written form by
 * type, coming back to appendRecord for each sample of a list. The escapes and key order must stay
 * those of jsonio::sortedCompact, since both ways have to give the same bytes.
 */
#include "core/protocol/ingest_payload.hpp"

#include <array>
#include <charconv>

#include "core/platform/json_bytes.hpp"
#include "core/protocol/ingest_format.hpp"
#include "core/protocol/text.hpp"
#include "core/protocol/wire_json.hpp"

namespace corvane {

using nlohmann::json;

IngestPayload IngestPayload::withSamples(std::vector<Sample> batch) const {
    // Filled by position, so the order must follow the members of IngestPayload: two swapped
    // strings would still compile. The empty list avoids copying the samples that are about to be
    // replaced.
    IngestPayload copy{installKey, agentVersion, platform, timezone, claudePlan, claudeAccountHash, {}};
    copy.samples = std::move(batch);
    return copy;
}

json toJSON(const Sample& sample) { return wirejson::encode(sample); }

json toJSON(const IngestPayload& payload) { return wirejson::encode(payload); }

Sample sampleFromJSON(const json& object) { return wirejson::decode<Sample>(object); }

IngestPayload payloadFromJSON(const json& object) { return wirejson::decode<IngestPayload>(object); }

IngestPayload decodePayload(std::string_view text) { return payloadFromJSON(jsonio::parse(text)); }

namespace {

// A JSON string with the escapes of the sorted form: quote, backslash and
// control characters as the JSON library writes them, "/" as "\/".
void appendString(std::string& out, std::string_view text) {
    // The loop below copies bytes from 0x80 up unchanged, which gives valid JSON only if the text
    // is valid UTF-8.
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
        // Flushes the run before the escaped byte. For "a/b" this copies "a", the switch adds
        // "\/", and the append after the loop copies "b".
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
    // The longest int64_t takes 20 characters with its sign, so to_chars always has room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendValue(std::string& out, const std::string& value) { appendString(out, value); }
void appendValue(std::string& out, int64_t value) { appendInt(out, value); }
// Without this overload a bool would convert to int64_t and be written as 1 or 0.
void appendValue(std::string& out, bool value) { out += value ? "true" : "false"; }
// Declared ahead because the list form below needs it, while its body needs appendRecord.
void appendValue(std::string& out, const Sample& sample);
void appendValue(std::string& out, std::span<const Sample> samples) {
    out.push_back('[');
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendValue(out, samples[i]);
    }
    out.push_back(']');
}

// ",\"key\":" for every field of Record, in table order, made once.
template <class Record>
const std::array<std::string, fieldCount<Record>>& keyPrefixes() {
    static const auto prefixes = [] {
        std::array<std::string, fieldCount<Record>> out;
        size_t at = 0;
        // Stored by table position, the index appendRecord uses even though it visits the fields
        // in key order.
        forEachField<Record>([&](const auto& field) { out[at++] = ",\"" + std::string(field.key) + "\":"; });
        return out;
    }();
    return prefixes;
}

// The record's fields in ascending key order, as the sorted form requires.
// `samples`, when given, stands in for the record's own sample list (one
// batch of a payload). Every field is written with a leading comma; the
// first one's comma becomes the opening brace.
template <class Record>
void appendRecord(std::string& out, const Record& record, const std::span<const Sample>* samples = nullptr) {
    const auto& prefixes = keyPrefixes<Record>();
    // The output may already hold text, such as earlier samples of an array, so the opening brace
    // belongs here and not at position 0.
    const size_t start = out.size();
    forEachFieldSorted<Record>([&](const auto& field, size_t index) {
        using Member = typename std::decay_t<decltype(field)>::MemberType;
        const Member& value = record.*field.member;
        if constexpr (IsOptional<Member>::value) {
            // An absent optional leaves out its key entirely instead of writing null. Any field
            // may therefore turn out to be the first one written, which is why each prefix brings
            // its own comma.
            if (!value) return;
            out += prefixes[index];
            appendValue(out, *value);
        } else if constexpr (std::is_same_v<Member, std::vector<Sample>>) {
            out += prefixes[index];
            appendValue(out, samples ? *samples : std::span<const Sample>(value));
        } else {
            out += prefixes[index];
            appendValue(out, value);
        }
    });
    // With no field written there is no comma to overwrite, and the result is "{}".
    if (out.size() == start)
        out.push_back('{');
    else
        out[start] = '{';
    out.push_back('}');
}

void appendValue(std::string& out, const Sample& sample) { appendRecord(out, sample); }

}  // namespace

std::string encodeSorted(const Sample& sample) {
    std::string out;
    appendRecord(out, sample);
    return out;
}

std::string encodeSortedBatch(const IngestPayload& p, std::span<const Sample> samples) {
    std::string out;
    // The sizes reserved here and below are estimates that save reallocations; longer output still
    // grows the string.
    out.reserve(256 + samples.size() * 420);
    appendRecord(out, p, &samples);
    return out;
}

std::string encodeSorted(const IngestPayload& payload) { return encodeSortedBatch(payload, payload.samples); }

std::string encodeSortedSamples(std::span<const Sample> samples) {
    std::string out;
    out.reserve(2 + samples.size() * 420);
    appendValue(out, samples);
    return out;
}

std::string exportNDJSON(const std::vector<Sample>& samples) {
    std::string out;
    out.reserve(samples.size() * 400);
    for (const auto& s : samples) {
        // Line feeds inside texts are escaped, so one sample never spreads over two lines. An
        // empty list gives an empty text.
        appendRecord(out, s);
        out += '\n';
    }
    return out;
}

}  // namespace corvane
