#include "site/ingest_validation.hpp"

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/platform/json_bytes.hpp"
#include "core/protocol/ingest_format.hpp"
#include "core/protocol/ingest_limits.hpp"
#include "site/local_day.hpp"

namespace corvane::site {

using nlohmann::json;

namespace {

// Notes every key of `object` that is not a field of Record, each once.
template <class Record>
void noteUnknown(const json& object, std::vector<std::string>& fields) {
    for (const auto& [key, value] : object.items()) {
        (void)value;
        if (!isWireKey<Record>(key) && std::find(fields.begin(), fields.end(), key) == fields.end())
            fields.push_back(key);
    }
}

[[noreturn]] void malformed(const std::string& message) { throw IngestRejected(400, message); }

// The values' own rules, once the keys and types are right: the limits the
// agent screens its samples with, plus the time zone. Returns each sample's
// day as a day number.
std::vector<int64_t> checkPayload(const IngestPayload& payload) {
    if (auto breach = envelopeLimitBreach(payload)) malformed(*breach);
    if (!isPlausibleZoneName(payload.timezone))
        malformed("timezone must be a time-zone identifier such as Europe/Berlin");
    std::vector<int64_t> days(payload.samples.size());
    for (size_t i = 0; i < payload.samples.size(); ++i) {
        if (auto breach = sampleLimitBreach(payload.samples[i], &days[i]))
            malformed("samples[" + std::to_string(i) + "]." + *breach);
    }
    return days;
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
        IngestPayload p;
        if (!read(root, p)) return std::nullopt;
        return p;
    }

private:
    static bool read(simdjson::dom::element value, std::string& out) {
        std::string_view view;
        if (value.get_string().get(view) != simdjson::SUCCESS) return false;
        out.assign(view);
        return true;
    }
    static bool read(simdjson::dom::element value, std::optional<std::string>& out) {
        if (value.is_null()) return true;
        std::string text;
        if (!read(value, text)) return false;
        out = std::move(text);
        return true;
    }
    // Counts: plain integers only (no fractions, exponents or unsigned values).
    static bool read(simdjson::dom::element value, int64_t& out) {
        return value.type() == simdjson::dom::element_type::INT64 && value.get_int64().get(out) == simdjson::SUCCESS;
    }
    static bool read(simdjson::dom::element value, bool& out) { return value.get_bool().get(out) == simdjson::SUCCESS; }
    template <WireRecord Record>
    static bool read(simdjson::dom::element value, std::vector<Record>& out) {
        simdjson::dom::array array;
        if (value.get_array().get(array) != simdjson::SUCCESS) return false;
        out.reserve(array.size());
        for (auto item : array) {
            Record record;
            if (!read(item, record)) return false;
            out.push_back(std::move(record));
        }
        return true;
    }
    // An object with exactly Record's keys: each at most once, every
    // required one present.
    template <WireRecord Record>
    static bool read(simdjson::dom::element value, Record& out) {
        simdjson::dom::object object;
        if (value.get_object().get(object) != simdjson::SUCCESS) return false;
        uint64_t seen = 0;
        for (auto field : object) {
            const std::string_view key = field.key;
            bool ok = false;
            const bool known = anyField<Record>([&](const auto& wire, size_t index) {
                if (wire.key != key) return false;
                const uint64_t bit = uint64_t{1} << index;
                ok = (seen & bit) == 0 && read(field.value, out.*wire.member);
                seen |= bit;
                return true;
            });
            if (!known || !ok) return false;
        }
        constexpr uint64_t required = requiredFieldMask<Record>();
        return (seen & required) == required;
    }

    simdjson::dom::parser parser_;
};

std::optional<IngestPayload> decodeWellFormed(std::string_view body) {
    // One parser per thread keeps its buffers across requests.
    static thread_local FastDecoder decoder;
    return decoder.decode(body);
}

}  // namespace

bool nestsDeeperThan(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

ValidIngest checkIngestBody(std::string_view body) {
    if (nestsDeeperThan(body, maxJsonDepth))
        malformed("the body nests arrays or objects deeper than " + std::to_string(maxJsonDepth) + " levels");
    if (auto payload = decodeWellFormed(body)) {
        std::vector<int64_t> days = checkPayload(*payload);
        return {std::move(*payload), std::move(days)};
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
    noteUnknown<IngestPayload>(document, unknown);
    constexpr const char* samplesKey = wireKey<&IngestPayload::samples>.data();
    if (auto samples = document.find(samplesKey); samples != document.end() && samples->is_array())
        for (const auto& sample : *samples)
            if (sample.is_object()) noteUnknown<Sample>(sample, unknown);
    if (!unknown.empty())
        throw IngestRejected(422, "the payload carries fields that the site does not accept", unknown);

    IngestPayload payload;
    try {
        payload = payloadFromJSON(document);
    } catch (const DecodingError& error) {
        // Name the sample that failed; the decoder names the key.
        const auto& samples = document.find(samplesKey);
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
    std::vector<int64_t> days = checkPayload(payload);
    return {std::move(payload), std::move(days)};
}

IngestPayload validateIngestBody(std::string_view body) { return checkIngestBody(body).payload; }

}  // namespace corvane::site
