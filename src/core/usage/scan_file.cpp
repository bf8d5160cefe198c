#include "core/usage/scan_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <simdjson.h>

#include "core/platform/files.hpp"
#include "core/usage/scan_day.hpp"
#include "core/usage/scan_numbers.hpp"

namespace corvane::scan {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

// The keys of the known usage layouts, one bit each; any other key sets kOtherKey.
constexpr std::string_view kUsageKeys[] = {
    "cache_creation", "cache_creation_input_tokens", "cache_read_input_tokens", "inference_geo",
    "input_tokens",   "iterations",                  "output_tokens",           "server_tool_use",
    "service_tier",   "speed",                       "output_tokens_details",
};
constexpr unsigned kOtherKey = 1u << 11;
constexpr unsigned bit(std::string_view key) {
    for (unsigned i = 0; i < std::size(kUsageKeys); ++i)
        if (kUsageKeys[i] == key) return 1u << i;
    return kOtherKey;
}
// The three known layouts (knownUsageKeys): a usage object is known when its
// key set equals one of them exactly.
constexpr unsigned kLayoutTen = (1u << 10) - 1;  // the first ten keys
constexpr unsigned kLayoutEleven = kLayoutTen | bit("output_tokens_details");
constexpr unsigned kLayoutSeven = bit("cache_creation") | bit("cache_creation_input_tokens") |
                                  bit("cache_read_input_tokens") | bit("inference_geo") | bit("input_tokens") |
                                  bit("output_tokens") | bit("service_tier");
constexpr unsigned kKnownLayouts[] = {kLayoutTen, kLayoutEleven, kLayoutSeven};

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
        case element_type::NULL_VALUE:
            return 0;
        case element_type::INT64:
            return e->get_int64().value_unsafe();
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

bool contains(std::string_view haystack, std::string_view needle) {
    return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

bool mayHoldUsage(std::string_view line) {
    if (contains(line, "\"usage\"") && contains(line, "\"message\"")) return true;
    // \u0061 .. \u007a: an escape that may spell a letter of either key.
    const char* p = line.data();
    const char* const end = p + line.size();
    while (p < end) {
        const void* hit = ::memmem(p, static_cast<size_t>(end - p), "\\u00", 4);
        if (hit == nullptr) return false;
        const char* at = static_cast<const char*>(hit);
        if (at + 4 < end && (at[4] == '6' || at[4] == '7')) return true;
        p = at + 1;
    }
    return false;
}

bool replaces(const Candidate& stored, bool hasStopReason, int64_t outputTokens) {
    if (!stored.stopReason) return hasStopReason || outputTokens > stored.sample.outputTokens;
    return hasStopReason && outputTokens > stored.sample.outputTokens;
}

void ScanTally::absorb(ScanTally&& later) {
    filesScanned += later.filesScanned;
    linesRead += later.linesRead;
    usageRows += later.usageRows;
    duplicatesCollapsed += later.duplicatesCollapsed;
    syntheticSkipped += later.syntheticSkipped;
    unknownSchemaRows += later.unknownSchemaRows;
    invalidDaySkipped += later.invalidDaySkipped;
    nonIntUsageCount += later.nonIntUsageCount;
    iterationsMismatchCount += later.iterationsMismatchCount;
    cliVersions.merge(later.cliVersions);
    for (auto& [id, candidate] : later.candidates) {
        auto it = candidates.find(id);
        if (it == candidates.end()) {
            candidates.emplace(id, std::move(candidate));
            continue;
        }
        ++duplicatesCollapsed;
        if (replaces(it->second, candidate.stopReason.has_value(), candidate.sample.outputTokens))
            it->second = std::move(candidate);
    }
}

FileScanner::FileScanner(const TranscriptScanner& scanner, bool prefilter)
    : scanner_(scanner), prefilter_(prefilter), parser_(std::make_unique<simdjson::dom::parser>()) {}

FileScanner::~FileScanner() = default;

bool FileScanner::reserve(size_t size) {
    if (size <= capacity_) return true;
    const size_t capacity = std::max(size, capacity_ + capacity_ / 2);
    // Not value-initialised: the bytes are overwritten by the read.
    std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity + kPadding]);
    if (!grown) return false;
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
    return true;
}

bool FileScanner::readFile(const std::string& path) {
    size_ = 0;
    // O_NONBLOCK: a FIFO named like a transcript must not hang the scan; only
    // regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // One byte beyond the stated size, so a file that has not grown ends with
    // one read returning 0 and no re-allocation.
    if (ok) ok = reserve(static_cast<size_t>(st.st_size) + 1);
    while (ok) {
        if (size_ == capacity_ && !reserve(capacity_ * 2)) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, buffer_.get() + size_, capacity_ - size_);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            size_ += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

bool FileScanner::scanFile(const std::string& path, const std::string& folder, ScanTally& tally) {
    if (!readFile(path)) return false;
    return scanBuffer(folder, tally);
}

bool FileScanner::scanContents(std::string_view contents, const std::string& folder, ScanTally& tally) {
    size_ = 0;
    if (!reserve(contents.size())) return false;
    if (!contents.empty()) std::memcpy(buffer_.get(), contents.data(), contents.size());
    size_ = contents.size();
    return scanBuffer(folder, tally);
}

bool FileScanner::scanBuffer(const std::string& folder, ScanTally& tally) {
    if (buffer_ == nullptr && !reserve(1)) return false;
    const char* p = buffer_.get();
    if (!simdjson::validate_utf8(p, size_)) return false;
    const char* const end = p + size_;
    while (p < end) {
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = newline != nullptr ? newline : end;
        size_t length = static_cast<size_t>(lineEnd - p);
        // A CRLF pair ends a line like a lone LF does.
        if (length > 0 && p[length - 1] == '\r') --length;
        if (length > 0) {
            ++tally.linesRead;
            if (!prefilter_ || mayHoldUsage({p, length})) scanLine(p, length, folder, tally);
        }
        p = newline != nullptr ? newline + 1 : end;
    }
    return true;
}

const FileScanner::PathInfo& FileScanner::pathInfo(std::string_view path) {
    // Consecutive lines nearly always share their working folder.
    if (lastPathInfo_ != nullptr && path == lastPath_) return *lastPathInfo_;
    auto it = paths_.find(path);
    if (it == paths_.end()) {
        PathInfo info;
        info.excluded = scanner_.isExcluded(path);
        if (!info.excluded) {
            info.hash = scanner_.hash(path);
            info.localName = files::lastComponent(std::string(path));
        }
        it = paths_.emplace(std::string(path), std::move(info)).first;
    }
    lastPath_.assign(path);
    lastPathInfo_ = &it->second;
    return it->second;
}

void FileScanner::scanLine(const char* data, size_t size, const std::string& folder, ScanTally& tally) {
    element doc;
    // The line sits inside the file buffer, which is padded at its end, so
    // the parser reads it in place.
    auto error = parser_->parse(data, size, false).get(doc);
    if (error == simdjson::NUMBER_ERROR) {
        // Possibly a valid number the parser cannot hold; see scan_numbers.hpp.
        if (!replaceUnrepresentableNumbers({data, size}, rewritten_)) return;
        rewritten_.reserve(rewritten_.size() + kPadding);
        error = parser_->parse(rewritten_.data(), rewritten_.size(), false).get(doc);
    }
    if (error != simdjson::SUCCESS || doc.type() != element_type::OBJECT) return;
    const object line = doc.get_object().value_unsafe();

    element messageSlot, usageSlot;
    const element* message = field(line, "message", messageSlot);
    if (message == nullptr || message->type() != element_type::OBJECT) return;
    const object msg = message->get_object().value_unsafe();
    const element* usageValue = field(msg, "usage", usageSlot);
    if (usageValue == nullptr || usageValue->type() != element_type::OBJECT) return;
    const object usage = usageValue->get_object().value_unsafe();

    ++tally.usageRows;

    element modelSlot, idSlot, requestIdSlot, versionSlot;
    const element* modelValue = field(msg, "model", modelSlot);
    const std::string_view model = isString(modelValue) ? stringOf(*modelValue) : std::string_view("unknown");
    if (model == "<synthetic>") {
        ++tally.syntheticSkipped;
        return;
    }

    std::string_view messageId;
    if (const element* id = field(msg, "id", idSlot); isString(id)) {
        messageId = stringOf(*id);
    } else if (const element* requestId = field(line, "requestId", requestIdSlot); isString(requestId)) {
        messageId = stringOf(*requestId);
    } else {
        return;
    }

    const element* versionValue = field(line, "version", versionSlot);
    std::optional<std::string_view> version;
    if (isString(versionValue)) {
        version = stringOf(*versionValue);
        if (tally.cliVersions.find(*version) == tally.cliVersions.end()) tally.cliVersions.emplace(*version);
    }

    // One pass over the usage object: its key set and the values read below.
    // The first of duplicate keys counts, as with a keyed lookup.
    unsigned keys = 0;
    const element* counts[4] = {};  // input, output, cache creation, cache read
    element countSlots[4];
    element cacheCreationSlot, iterationsSlot;
    const element* cacheCreation = nullptr;
    const element* iterations = nullptr;
    for (const auto [key, value] : usage) {
        const unsigned b = bit(key);
        const bool first = (keys & b) == 0 || b == kOtherKey;
        keys |= b;
        if (!first) continue;
        auto keep = [&](element& slot) {
            slot = value;
            return &slot;
        };
        if (b == bit("input_tokens")) counts[0] = keep(countSlots[0]);
        else if (b == bit("output_tokens")) counts[1] = keep(countSlots[1]);
        else if (b == bit("cache_creation_input_tokens")) counts[2] = keep(countSlots[2]);
        else if (b == bit("cache_read_input_tokens")) counts[3] = keep(countSlots[3]);
        else if (b == bit("cache_creation")) cacheCreation = keep(cacheCreationSlot);
        else if (b == bit("iterations")) iterations = keep(iterationsSlot);
    }
    if (std::find(std::begin(kKnownLayouts), std::end(kKnownLayouts), keys) == std::end(kKnownLayouts))
        ++tally.unknownSchemaRows;

    element cwdSlot;
    const element* cwd = field(line, "cwd", cwdSlot);
    const std::string_view localPath = isString(cwd) ? stringOf(*cwd) : std::string_view(folder);
    const PathInfo& path = pathInfo(localPath);
    if (path.excluded) return;

    element timestampSlot;
    const element* timestamp = field(line, "timestamp", timestampSlot);
    std::optional<std::string> day;
    if (isString(timestamp))
        if (const auto instant = parseInternetDateTime(stringOf(*timestamp))) day = localDayOf(*instant);
    if (!day) {
        ++tally.invalidDaySkipped;
        return;
    }

    const int64_t inputTokens = usageField(counts[0], tally.nonIntUsageCount);
    const int64_t outputTokens = usageField(counts[1], tally.nonIntUsageCount);
    const int64_t cacheCreationTokens = usageField(counts[2], tally.nonIntUsageCount);
    const int64_t cacheReadTokens = usageField(counts[3], tally.nonIntUsageCount);
    int64_t ephemeral1h = 0, ephemeral5m = 0;
    if (cacheCreation != nullptr && cacheCreation->type() == element_type::OBJECT) {
        const object cache = cacheCreation->get_object().value_unsafe();
        element slot;
        ephemeral1h = lenientInt(field(cache, "ephemeral_1h_input_tokens", slot));
        ephemeral5m = lenientInt(field(cache, "ephemeral_5m_input_tokens", slot));
    }

    if (iterationsMismatch(iterations, inputTokens, outputTokens)) ++tally.iterationsMismatchCount;

    element stopSlot;
    const element* stop = field(msg, "stop_reason", stopSlot);
    const bool hasStopReason = isString(stop);

    auto stored = tally.candidates.find(messageId);
    Candidate* target = nullptr;
    if (stored == tally.candidates.end()) {
        target = &tally.candidates.emplace(std::string(messageId), Candidate{}).first->second;
    } else {
        ++tally.duplicatesCollapsed;
        if (!replaces(stored->second, hasStopReason, outputTokens)) return;
        target = &stored->second;
    }
    // Assigning into the stored strings reuses their memory when replacing.
    Sample& s = target->sample;
    s.messageId.assign(messageId);
    s.pathHash.assign(path.hash);
    s.day = std::move(*day);
    s.model.assign(model);
    element sidechainSlot, effortSlot;
    const element* sidechain = field(line, "isSidechain", sidechainSlot);
    s.isSidechain = sidechain != nullptr && sidechain->type() == element_type::BOOL && sidechain->get_bool().value_unsafe();
    s.inputTokens = inputTokens;
    s.outputTokens = outputTokens;
    s.cacheCreationTokens = cacheCreationTokens;
    s.cacheReadTokens = cacheReadTokens;
    s.ephemeral1hTokens = ephemeral1h;
    s.ephemeral5mTokens = ephemeral5m;
    if (version) s.cliVersion.emplace(*version);
    else s.cliVersion.reset();
    const element* effort = field(line, "effort", effortSlot);
    if (isString(effort)) s.effort.emplace(stringOf(*effort));
    else s.effort.reset();
    if (hasStopReason) target->stopReason.emplace(stringOf(*stop));
    else target->stopReason.reset();
    target->localPath.assign(localPath);
    target->localName.assign(path.localName);
}

}  // namespace corvane::scan
