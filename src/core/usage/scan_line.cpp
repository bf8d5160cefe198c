#include "core/usage/scan_line.hpp"

#include <simdjson.h>
#include <algorithm>
#include <cmath>

#include "core/usage/records.hpp"
#include "core/usage/scan_numbers.hpp"

namespace corvane::scan {

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The keys of the known usage layouts, one bit each; any other key is kOther.
enum UsageKey : unsigned {
    kCacheCreation = 1u << 0,
    kCacheCreationInput = 1u << 1,
    kCacheReadInput = 1u << 2,
    kInferenceGeo = 1u << 3,
    kInput = 1u << 4,
    kIterations = 1u << 5,
    kOutput = 1u << 6,
    kServerToolUse = 1u << 7,
    kServiceTier = 1u << 8,
    kSpeed = 1u << 9,
    kOutputDetails = 1u << 10,
    kOther = 1u << 11,
};

// The three known layouts (knownUsageKeys): a usage object is known when its
// key set equals one of them exactly.
constexpr unsigned kLayoutTen = kCacheCreation | kCacheCreationInput | kCacheReadInput | kInferenceGeo | kInput |
                                kIterations | kOutput | kServerToolUse | kServiceTier | kSpeed;
constexpr unsigned kLayoutEleven = kLayoutTen | kOutputDetails;
constexpr unsigned kLayoutSeven =
    kCacheCreation | kCacheCreationInput | kCacheReadInput | kInferenceGeo | kInput | kOutput | kServiceTier;

// Dispatch on length first: this runs for every key of every usage object.
UsageKey usageKey(std::string_view k) {
    switch (k.size()) {
        case 5: return k == "speed" ? kSpeed : kOther;
        case 10: return k == "iterations" ? kIterations : kOther;
        case 12: return k == "input_tokens" ? kInput : k == "service_tier" ? kServiceTier : kOther;
        case 13: return k == "output_tokens" ? kOutput : k == "inference_geo" ? kInferenceGeo : kOther;
        case 14: return k == "cache_creation" ? kCacheCreation : kOther;
        case 15: return k == "server_tool_use" ? kServerToolUse : kOther;
        case 21: return k == "output_tokens_details" ? kOutputDetails : kOther;
        case 23: return k == "cache_read_input_tokens" ? kCacheReadInput : kOther;
        case 27: return k == "cache_creation_input_tokens" ? kCacheCreationInput : kOther;
        default: return kOther;
    }
}

// The fields read from a line object and from its message.
enum LineField { kMessage, kRequestId, kVersion, kCwd, kTimestamp, kIsSidechain, kEffort, kLineFieldCount };
int lineField(std::string_view k) {
    switch (k.size()) {
        case 3: return k == "cwd" ? kCwd : -1;
        case 6: return k == "effort" ? kEffort : -1;
        case 7: return k == "message" ? kMessage : k == "version" ? kVersion : -1;
        case 9: return k == "requestId" ? kRequestId : k == "timestamp" ? kTimestamp : -1;
        case 11: return k == "isSidechain" ? kIsSidechain : -1;
        default: return -1;
    }
}
enum MessageField { kId, kModel, kUsage, kStopReason, kMessageFieldCount };
int messageField(std::string_view k) {
    switch (k.size()) {
        case 2: return k == "id" ? kId : -1;
        case 5: return k == "model" ? kModel : k == "usage" ? kUsage : -1;
        case 11: return k == "stop_reason" ? kStopReason : -1;
        default: return -1;
    }
}

// The first value of each wanted key of an object (a keyed lookup finds the
// first of duplicate keys too), in one pass.
template <size_t N>
struct Fields {
    element values[N];
    bool present[N] = {};
    const element* get(int f) const { return present[f] ? &values[f] : nullptr; }
};
template <size_t N, typename Index>
Fields<N> fieldsOf(const object& o, Index index) {
    Fields<N> fields;
    for (const auto [key, value] : o) {
        const int f = index(key);
        if (f >= 0 && !fields.present[f]) {
            fields.present[f] = true;
            fields.values[f] = value;
        }
    }
    return fields;
}

constexpr double kTwoTo63 = 9223372036854775808.0;

bool isString(const element* e) { return e != nullptr && e->type() == element_type::STRING; }
std::string_view stringOf(const element& e) { return e.get_string().value_unsafe(); }

// A double with an exact whole value in the signed 64-bit range.
bool wholeInRange(double d) { return d >= -kTwoTo63 && d < kTwoTo63 && d == std::trunc(d); }

// The integer rule for the four main counts: missing or null is 0; a whole
// number in the signed 64-bit range is itself; anything else is 0 and counted.
// simdjson types booleans apart from numbers, so true never reads as 1.
int64_t usageField(const element* e, int64_t& nonInt) {
    if (e == nullptr) return 0;
    switch (e->type()) {
        case element_type::NULL_VALUE: return 0;
        case element_type::INT64: return e->get_int64().value_unsafe();
        case element_type::DOUBLE: {
            const double d = e->get_double().value_unsafe();
            if (wholeInRange(d)) return static_cast<int64_t>(d);
            break;
        }
        default:  // booleans, integers above 2^63 - 1, strings, objects, lists
            break;
    }
    ++nonInt;
    return 0;
}

// The lenient rule for the ephemeral counts: whole numbers are themselves,
// fractions truncate toward zero, everything else (values outside the signed
// 64-bit range included) is 0.
int64_t lenientInt(const element* e) {
    if (e == nullptr) return 0;
    if (e->type() == element_type::INT64) return e->get_int64().value_unsafe();
    if (e->type() == element_type::DOUBLE) {
        const double t = std::trunc(e->get_double().value_unsafe());
        if (t >= -kTwoTo63 && t < kTwoTo63) return static_cast<int64_t>(t);
    }
    return 0;
}

// An iteration's count: a whole number in the signed 64-bit range, else 0.
int64_t iterationCount(const element& e) {
    if (e.type() == element_type::INT64) return e.get_int64().value_unsafe();
    if (e.type() == element_type::DOUBLE) {
        const double d = e.get_double().value_unsafe();
        if (wholeInRange(d)) return static_cast<int64_t>(d);
    }
    return 0;
}

// The value of the first field named `key`, the one a keyed lookup finds.
const element* field(const object& o, std::string_view key, element& slot) {
    if (o.at_key(key).get(slot) != simdjson::SUCCESS) return nullptr;
    return &slot;
}

// Whether the per-iteration input or output counts disagree with the row's
// totals. Only a non-empty list of objects is checked. Sums saturate.
bool iterationsMismatch(const element* iterations, int64_t inputTokens, int64_t outputTokens) {
    if (iterations == nullptr || iterations->type() != element_type::ARRAY) return false;
    const auto list = iterations->get_array().value_unsafe();
    if (list.size() == 0) return false;
    int64_t inputSum = 0, outputSum = 0;
    for (element item : list) {
        if (item.type() != element_type::OBJECT) return false;
        const object o = item.get_object().value_unsafe();
        element value;
        if (o.at_key("input_tokens").get(value) == simdjson::SUCCESS)
            inputSum = saturatingAdd(inputSum, iterationCount(value));
        if (o.at_key("output_tokens").get(value) == simdjson::SUCCESS)
            outputSum = saturatingAdd(outputSum, iterationCount(value));
    }
    return inputSum != inputTokens || outputSum != outputTokens;
}

// The usage object in one pass over its keys: the key set and the counts.
// The first of duplicate keys counts, as with a keyed lookup.
void readUsage(const object& usage, UsageLine& out) {
    unsigned keys = 0;
    element input, output, cacheCreationInput, cacheReadInput, cacheCreation, iterations;
    for (const auto [key, value] : usage) {
        const UsageKey k = usageKey(key);
        if (keys & k & ~kOther) continue;
        keys |= k;
        switch (k) {
            case kInput: input = value; break;
            case kOutput: output = value; break;
            case kCacheCreationInput: cacheCreationInput = value; break;
            case kCacheReadInput: cacheReadInput = value; break;
            case kCacheCreation: cacheCreation = value; break;
            case kIterations: iterations = value; break;
            default: break;
        }
    }
    out.knownLayout = keys == kLayoutTen || keys == kLayoutEleven || keys == kLayoutSeven;
    out.tokens.input = usageField((keys & kInput) ? &input : nullptr, out.nonIntCounts);
    out.tokens.output = usageField((keys & kOutput) ? &output : nullptr, out.nonIntCounts);
    out.tokens.cacheCreation =
        usageField((keys & kCacheCreationInput) ? &cacheCreationInput : nullptr, out.nonIntCounts);
    out.tokens.cacheRead = usageField((keys & kCacheReadInput) ? &cacheReadInput : nullptr, out.nonIntCounts);
    if ((keys & kCacheCreation) && cacheCreation.type() == element_type::OBJECT) {
        const object cache = cacheCreation.get_object().value_unsafe();
        element slot;
        out.tokens.ephemeral1h = lenientInt(field(cache, "ephemeral_1h_input_tokens", slot));
        out.tokens.ephemeral5m = lenientInt(field(cache, "ephemeral_5m_input_tokens", slot));
    }
    out.iterationsMismatch =
        iterationsMismatch((keys & kIterations) ? &iterations : nullptr, out.tokens.input, out.tokens.output);
}

}  // namespace

UsageLineReader::UsageLineReader() : parser_(std::make_unique<simdjson::dom::parser>()) {}

UsageLineReader::~UsageLineReader() = default;

namespace {

// What the parser is first sized to, and what it keeps between lines.
constexpr size_t kParserCapacity = size_t{64} << 10;
constexpr size_t kParserKept = size_t{512} << 10;

}  // namespace

void UsageLineReader::releaseLongLine() {
    if (parser_->capacity() > kParserKept) {
        // On failure the next read grows it again, or skips the line.
        [[maybe_unused]] const auto shrunk = parser_->allocate(kParserCapacity);
    }
    if (rewritten_.capacity() > kParserKept) rewritten_ = std::string();
}

LineKind UsageLineReader::read(const char* data, size_t size, UsageLine& out) {
    element doc;
    // The parser sizes itself to exactly the longest line so far; growing it
    // geometrically instead saves a re-allocation for each longer line.
    if (size > parser_->capacity()) {
        // On failure the parse below reports it and the line is skipped.
        [[maybe_unused]] const auto grown =
            parser_->allocate(std::max({size, parser_->capacity() * 2, kParserCapacity}));
    }
    // The line is padded, so the parser reads it in place.
    auto error = parser_->parse(data, size, false).get(doc);
    if (error == simdjson::NUMBER_ERROR) {
        // Possibly a valid number the parser cannot hold; see scan_numbers.hpp.
        if (!replaceUnrepresentableNumbers({data, size}, rewritten_)) return LineKind::invalid;
        rewritten_.reserve(rewritten_.size() + simdjson::SIMDJSON_PADDING);
        error = parser_->parse(rewritten_.data(), rewritten_.size(), false).get(doc);
    }
    // The rewritten line differs from the line only in numbers (ASCII), so
    // accepting it proves the line UTF-8 too.
    if (error != simdjson::SUCCESS) return LineKind::invalid;
    if (doc.type() != element_type::OBJECT) return LineKind::other;
    const auto line = fieldsOf<kLineFieldCount>(doc.get_object().value_unsafe(), lineField);
    const element* message = line.get(kMessage);
    if (message == nullptr || message->type() != element_type::OBJECT) return LineKind::other;
    const auto msg = fieldsOf<kMessageFieldCount>(message->get_object().value_unsafe(), messageField);
    const element* usageValue = msg.get(kUsage);
    if (usageValue == nullptr || usageValue->type() != element_type::OBJECT) return LineKind::other;

    out = UsageLine{};
    const element* model = msg.get(kModel);
    out.model = isString(model) ? stringOf(*model) : std::string_view("unknown");
    if (const element* id = msg.get(kId); isString(id))
        out.messageId = stringOf(*id);
    else if (const element* requestId = line.get(kRequestId); isString(requestId))
        out.messageId = stringOf(*requestId);
    if (const element* version = line.get(kVersion); isString(version)) out.version = stringOf(*version);
    if (const element* cwd = line.get(kCwd); isString(cwd)) out.cwd = stringOf(*cwd);
    if (const element* timestamp = line.get(kTimestamp); isString(timestamp)) out.timestamp = stringOf(*timestamp);
    if (const element* effort = line.get(kEffort); isString(effort)) out.effort = stringOf(*effort);
    out.hasStopReason = isString(msg.get(kStopReason));
    const element* sidechain = line.get(kIsSidechain);
    out.isSidechain =
        sidechain != nullptr && sidechain->type() == element_type::BOOL && sidechain->get_bool().value_unsafe();
    readUsage(usageValue->get_object().value_unsafe(), out);
    return LineKind::usage;
}

}  // namespace corvane::scan
