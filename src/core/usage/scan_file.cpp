#include "core/usage/scan_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/platform/files.hpp"
#include "core/platform/memory.hpp"
#include "core/usage/scan_day.hpp"
#include "core/usage/scan_lines.hpp"
#include "core/usage/scan_numbers.hpp"

namespace corvane::scan {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
// After the file's bytes: room for the parser's reads and the line splitter's.
constexpr size_t kBufferPadding = std::max<size_t>(kPadding, 128);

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

}  // namespace

bool replaces(bool storedHasStopReason, int64_t storedOutputTokens, bool hasStopReason, int64_t outputTokens) {
    if (!storedHasStopReason) return hasStopReason || outputTokens > storedOutputTokens;
    return hasStopReason && outputTokens > storedOutputTokens;
}

size_t CandidateTable::find(std::string_view id, uint64_t hash) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0) return npos;
        if (hashes_[slot - 1] == hash && samples_[slot - 1].messageId == id) return slot - 1;
    }
}

size_t CandidateTable::add(uint64_t hash) {
    // At most half full, so probes stay short.
    if ((samples_.size() + 1) * 2 > slots_.size()) grow();
    samples_.emplace_back();
    notes_.emplace_back();
    hashes_.push_back(hash);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(samples_.size());
    return samples_.size() - 1;
}

void CandidateTable::grow() {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t index = 0; index < hashes_.size(); ++index) {
        size_t i = hashes_[index] & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(index + 1);
    }
}

void CandidateTable::takeSorted(std::vector<Sample>& samples, std::vector<CandidateNote>& notes) {
    // order[k]: the candidate that goes to place k. std::string's ordering
    // compares bytes as unsigned values: code-point order for UTF-8.
    std::vector<uint32_t> order(samples_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [this](uint32_t a, uint32_t b) { return samples_[a].messageId < samples_[b].messageId; });
    // Each cycle of the permutation is followed once, moving every candidate
    // straight to its place; a place filled is marked by order[k] == k.
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        Sample sample = std::move(samples_[start]);
        CandidateNote note = std::move(notes_[start]);
        size_t k = start;
        while (order[k] != start) {
            const size_t from = order[k];
            samples_[k] = std::move(samples_[from]);
            notes_[k] = std::move(notes_[from]);
            order[k] = static_cast<uint32_t>(k);
            k = from;
        }
        samples_[k] = std::move(sample);
        notes_[k] = std::move(note);
        order[k] = static_cast<uint32_t>(k);
    }
    samples = std::move(samples_);
    notes = std::move(notes_);
    *this = CandidateTable();
}

void addCounters(ScanResult& totals, const ScanResult& later) {
    totals.filesScanned += later.filesScanned;
    totals.linesRead += later.linesRead;
    totals.usageRows += later.usageRows;
    totals.duplicatesCollapsed += later.duplicatesCollapsed;
    totals.syntheticSkipped += later.syntheticSkipped;
    totals.unknownSchemaRows += later.unknownSchemaRows;
    totals.invalidDaySkipped += later.invalidDaySkipped;
    totals.nonIntUsageCount += later.nonIntUsageCount;
    totals.iterationsMismatchCount += later.iterationsMismatchCount;
    for (const std::string& version : later.cliVersions) totals.cliVersions.insert(version);
}

void sortProjects(std::vector<ProjectInfo>& projects) {
    // Equal totals have no required order; name then hash keeps output stable.
    std::sort(projects.begin(), projects.end(), [](const ProjectInfo& a, const ProjectInfo& b) {
        if (a.totalTokens != b.totalTokens) return a.totalTokens > b.totalTokens;
        if (a.localName != b.localName) return a.localName < b.localName;
        return a.pathHash < b.pathHash;
    });
}

void ScanTally::absorb(ScanTally&& later) {
    addCounters(totals, later.totals);
    CandidateTable& from = later.candidates;
    for (size_t i = 0; i < from.size(); ++i) {
        Sample& sample = from.sample(i);
        CandidateNote& note = from.note(i);
        size_t stored = candidates.find(sample.messageId, from.hash(i));
        if (stored != CandidateTable::npos) {
            ++totals.duplicatesCollapsed;
            if (!replaces(candidates.note(stored).hasStopReason, candidates.sample(stored).outputTokens,
                          note.hasStopReason, sample.outputTokens))
                continue;
        } else {
            stored = candidates.add(from.hash(i));
        }
        candidates.sample(stored) = std::move(sample);
        candidates.note(stored) = std::move(note);
    }
}

FileScanner::FileScanner(const TranscriptScanner& scanner, bool prefilter, size_t maxLineBytes, const TimeZone& zone)
    : scanner_(scanner),
      prefilter_(prefilter),
      maxLineBytes_(maxLineBytes),
      parser_(std::make_unique<simdjson::dom::parser>()),
      days_(zone) {}

FileScanner::~FileScanner() = default;

ReadBuffer::~ReadBuffer() { release(); }

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void ReadBuffer::release() {
    if (data_ == nullptr) return;
    memory::releaseBlock({data_, mapped_});
    data_ = nullptr;
    mapped_ = 0;
}

ReadBuffer ReadBuffer::allocate(size_t bytes) {
    const memory::Block block = memory::allocateBlock(bytes);
    ReadBuffer buffer;
    buffer.data_ = block.data;
    buffer.mapped_ = block.mapped;
    return buffer;
}

bool FileScanner::reserve(size_t size) {
    if (size <= capacity_) return true;
    const size_t capacity = std::max(size, capacity_ + capacity_ / 2);
    // Not initialised: the bytes are overwritten by the read.
    ReadBuffer grown = ReadBuffer::allocate(capacity + kBufferPadding);
    if (!grown) return false;
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
    return true;
}

namespace {

// Pieces small enough to stay in the processor's cache between being read,
// checked as UTF-8, split into lines and scanned: the bytes come from memory
// once.
constexpr size_t kChunk = 256 * 1024;
// The buffer a file is read through: a few pieces, so that moving the
// unfinished line to its front happens once every few reads.
constexpr size_t kWindow = 4 * kChunk;

// The end of the longest prefix of data[from, to) that does not stop inside a
// multi-byte UTF-8 sequence (a sequence cut at a chunk end is checked whole
// with the next chunk).
size_t utf8Boundary(const char* data, size_t from, size_t to) {
    size_t cut = to;
    for (int k = 0; k < 3 && cut > from && (static_cast<unsigned char>(data[cut - 1]) & 0xC0) == 0x80; ++k) --cut;
    if (cut > from && static_cast<unsigned char>(data[cut - 1]) >= 0xC0) --cut;
    return cut;
}

}  // namespace

FileIdentity identityOf(const struct stat& st) {
    constexpr int64_t kBillion = 1000000000;
#if defined(__APPLE__)
    const struct timespec& modified = st.st_mtimespec;
    const struct timespec& changed = st.st_ctimespec;
#else
    const struct timespec& modified = st.st_mtim;
    const struct timespec& changed = st.st_ctim;
#endif
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<int64_t>(modified.tv_sec) * kBillion + modified.tv_nsec,
                        static_cast<int64_t>(changed.tv_sec) * kBillion + changed.tv_nsec};
}

void FileScanner::restart() {
    size_ = consumed_ = searched_ = 0;
    splitter_ = LineSplitter();
    lines_.clear();
}

void FileScanner::dropConsumed() {
    std::memmove(buffer_.get(), buffer_.get() + consumed_, size_ - consumed_);
    if (prefilter_) splitter_.dropFront(consumed_);
    size_ -= consumed_;
    searched_ = searched_ > consumed_ ? searched_ - consumed_ : 0;
    consumed_ = 0;
}

bool FileScanner::dropLongLine(size_t& checked) {
    char* const data = buffer_.get();
    const void* lineFeed = std::memchr(data + consumed_, '\n', checked - consumed_);
    const size_t drop =
        lineFeed != nullptr ? static_cast<size_t>(static_cast<const char*>(lineFeed) - data) + 1 : checked;
    std::memmove(data, data + drop, size_ - drop);
    size_ -= drop;
    checked -= drop;
    consumed_ = searched_ = 0;
    splitter_ = LineSplitter();
    return lineFeed != nullptr;
}

bool FileScanner::scanFile(const std::string& path, const std::string& folder, ScanTally& found) {
    found = ScanTally{};
    restart();
    lastIdentity_.reset();
    // O_NONBLOCK: a FIFO named like a transcript must not hang the scan; only
    // regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) lastIdentity_ = identityOf(st);
    // One byte beyond the stated size, so a small file that has not grown
    // ends with a read returning 0 and no re-allocation.
    if (ok) ok = reserve(std::min(static_cast<size_t>(st.st_size) + 1, kWindow));
    size_t checked = 0;        // bytes known to be valid UTF-8
    bool passingOver = false;  // inside a line longer than maxLineBytes_
    while (ok) {
        // Lines already scanned make way for the next piece; the buffer only
        // grows for a line longer than it.
        if (capacity_ - size_ < kChunk && consumed_ > 0) {
            checked -= consumed_;
            dropConsumed();
        }
        if (size_ == capacity_ && !reserve(capacity_ * 2)) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, buffer_.get() + size_, std::min(kChunk, capacity_ - size_));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (n == 0) {
            ok = simdjson::validate_utf8(buffer_.get() + checked, size_ - checked);
            // What is left of a line passed over ends with the file.
            if (ok && !passingOver) scanCompleteLines(size_, true, folder, found);
            break;
        } else {
            size_ += static_cast<size_t>(n);
            // Checked, split and scanned while the piece is still in cache.
            const size_t boundary = utf8Boundary(buffer_.get(), checked, size_);
            ok = simdjson::validate_utf8(buffer_.get() + checked, boundary - checked);
            checked = boundary;
            if (ok && passingOver) passingOver = !dropLongLine(checked);
            if (ok && !passingOver) scanCompleteLines(checked, false, folder, found);
            // An unfinished line past the limit (the splitter may not have
            // looked at the last few bytes yet, hence the search) is counted
            // now and its bytes dropped as they come.
            if (ok && !passingOver && checked - consumed_ > maxLineBytes_ &&
                std::memchr(buffer_.get() + consumed_, '\n', maxLineBytes_ + 1) == nullptr) {
                ++found.totals.linesRead;
                passingOver = !dropLongLine(checked);
                if (!passingOver) scanCompleteLines(checked, false, folder, found);
            }
        }
    }
    ::close(fd);
    return ok;
}

bool FileScanner::scanContents(std::string_view contents, const std::string& folder, ScanTally& found) {
    found = ScanTally{};
    restart();
    if (!reserve(std::max<size_t>(contents.size(), 1))) return false;
    if (!contents.empty()) std::memcpy(buffer_.get(), contents.data(), contents.size());
    size_ = contents.size();
    if (!simdjson::validate_utf8(buffer_.get(), size_)) return false;
    scanCompleteLines(size_, true, folder, found);
    return true;
}

void FileScanner::scanCompleteLines(size_t available, bool final, const std::string& folder, ScanTally& tally) {
    const char* const data = buffer_.get();
    if (prefilter_) {
        splitter_.advance(data, available, final, lines_);
        tally.totals.linesRead += lines_.count;
        for (const LineSpan& line : lines_.mayHoldUsage) scanLine(data + line.begin, line.length, folder, tally);
        lines_.clear();
        consumed_ = final ? available : splitter_.unfinishedLine();
        return;
    }
    // Every line parsed: the reference the prefilter must agree with.
    const char* p = data + consumed_;
    const char* const end = data + available;
    while (p < end) {
        const char* from = std::max(p, data + searched_);
        const char* newline = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
        if (newline == nullptr && !final) {
            searched_ = available;
            break;
        }
        const char* lineEnd = newline != nullptr ? newline : end;
        size_t length = static_cast<size_t>(lineEnd - p);
        // A CRLF pair ends a line like a lone LF does.
        if (length > 0 && p[length - 1] == '\r') --length;
        if (length > 0) {
            ++tally.totals.linesRead;
            scanLine(p, length, folder, tally);
        }
        p = newline != nullptr ? newline + 1 : end;
    }
    consumed_ = static_cast<size_t>(p - data);
    searched_ = std::max(searched_, consumed_);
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
    // Counted by the caller, never parsed (scanFile does not even hold it).
    if (size > maxLineBytes_) return;
    element doc;
    // The parser sizes itself to exactly the longest line so far; growing it
    // geometrically instead saves a re-allocation for each longer line.
    if (size > parser_->capacity()) {
        // On failure the parse below reports it and the line is skipped.
        [[maybe_unused]] const auto grown =
            parser_->allocate(std::max({size, parser_->capacity() * 2, size_t{64} * 1024}));
    }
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
    const auto line = fieldsOf<kLineFieldCount>(doc.get_object().value_unsafe(), lineField);

    const element* message = line.get(kMessage);
    if (message == nullptr || message->type() != element_type::OBJECT) return;
    const auto msg = fieldsOf<kMessageFieldCount>(message->get_object().value_unsafe(), messageField);
    const element* usageValue = msg.get(kUsage);
    if (usageValue == nullptr || usageValue->type() != element_type::OBJECT) return;

    ++tally.totals.usageRows;

    const element* modelValue = msg.get(kModel);
    const std::string_view model = isString(modelValue) ? stringOf(*modelValue) : std::string_view("unknown");
    if (model == "<synthetic>") {
        ++tally.totals.syntheticSkipped;
        return;
    }

    std::string_view messageId;
    if (const element* id = msg.get(kId); isString(id)) {
        messageId = stringOf(*id);
    } else if (const element* requestId = line.get(kRequestId); isString(requestId)) {
        messageId = stringOf(*requestId);
    } else {
        return;
    }

    const element* versionValue = line.get(kVersion);
    std::optional<std::string_view> version;
    if (isString(versionValue)) {
        version = stringOf(*versionValue);
        // Short versions fit the string's own storage: no allocation unless new.
        tally.totals.cliVersions.insert(std::string(*version));
    }

    // One pass over the usage object: its key set and the values read below.
    // The first of duplicate keys counts, as with a keyed lookup.
    unsigned keys = 0;
    element input, output, cacheCreationInput, cacheReadInput, cacheCreation, iterations;
    const object usage = usageValue->get_object().value_unsafe();  // a copy: the result is a temporary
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
    if (keys != kLayoutTen && keys != kLayoutEleven && keys != kLayoutSeven) ++tally.totals.unknownSchemaRows;

    const element* cwd = line.get(kCwd);
    const std::string_view localPath = isString(cwd) ? stringOf(*cwd) : std::string_view(folder);
    const PathInfo& path = pathInfo(localPath);
    if (path.excluded) return;

    const element* timestamp = line.get(kTimestamp);
    std::optional<std::string> day;
    if (isString(timestamp))
        if (const auto instant = parseInternetDateTime(stringOf(*timestamp))) day = days_.dayOf(*instant);
    if (!day) {
        ++tally.totals.invalidDaySkipped;
        return;
    }

    const int64_t inputTokens = usageField((keys & kInput) ? &input : nullptr, tally.totals.nonIntUsageCount);
    const int64_t outputTokens = usageField((keys & kOutput) ? &output : nullptr, tally.totals.nonIntUsageCount);
    const int64_t cacheCreationTokens =
        usageField((keys & kCacheCreationInput) ? &cacheCreationInput : nullptr, tally.totals.nonIntUsageCount);
    const int64_t cacheReadTokens =
        usageField((keys & kCacheReadInput) ? &cacheReadInput : nullptr, tally.totals.nonIntUsageCount);
    int64_t ephemeral1h = 0, ephemeral5m = 0;
    if ((keys & kCacheCreation) && cacheCreation.type() == element_type::OBJECT) {
        const object cache = cacheCreation.get_object().value_unsafe();
        element slot;
        ephemeral1h = lenientInt(field(cache, "ephemeral_1h_input_tokens", slot));
        ephemeral5m = lenientInt(field(cache, "ephemeral_5m_input_tokens", slot));
    }

    if (iterationsMismatch((keys & kIterations) ? &iterations : nullptr, inputTokens, outputTokens))
        ++tally.totals.iterationsMismatchCount;

    const element* stop = msg.get(kStopReason);
    const bool hasStopReason = isString(stop);

    const uint64_t hash = CandidateTable::hashOf(messageId);
    size_t target = tally.candidates.find(messageId, hash);
    if (target == CandidateTable::npos) {
        target = tally.candidates.add(hash);
    } else {
        ++tally.totals.duplicatesCollapsed;
        const Sample& stored = tally.candidates.sample(target);
        if (!replaces(tally.candidates.note(target).hasStopReason, stored.outputTokens, hasStopReason, outputTokens))
            return;
    }
    // Assigning into the stored strings reuses their memory when replacing.
    Sample& s = tally.candidates.sample(target);
    s.messageId.assign(messageId);
    s.pathHash.assign(path.hash);
    s.day = std::move(*day);
    s.model.assign(model);
    const element* sidechain = line.get(kIsSidechain);
    s.isSidechain =
        sidechain != nullptr && sidechain->type() == element_type::BOOL && sidechain->get_bool().value_unsafe();
    s.inputTokens = inputTokens;
    s.outputTokens = outputTokens;
    s.cacheCreationTokens = cacheCreationTokens;
    s.cacheReadTokens = cacheReadTokens;
    s.ephemeral1hTokens = ephemeral1h;
    s.ephemeral5mTokens = ephemeral5m;
    if (version)
        s.cliVersion.emplace(*version);
    else
        s.cliVersion.reset();
    const element* effort = line.get(kEffort);
    if (isString(effort))
        s.effort.emplace(stringOf(*effort));
    else
        s.effort.reset();
    CandidateNote& note = tally.candidates.note(target);
    note.hasStopReason = hasStopReason;
    note.localName.assign(path.localName);
}

}  // namespace corvane::scan
