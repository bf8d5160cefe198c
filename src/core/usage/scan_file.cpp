#include "core/usage/scan_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/platform/files.hpp"
#include "core/usage/scan_day.hpp"

namespace corvane::scan {

namespace {

// After the file's bytes: room for the parser's reads and the line splitter's.
constexpr size_t kBufferPadding = std::max<size_t>(kLinePadding, 128);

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

FileScanner::FileScanner(const TranscriptScanner& scanner, bool prefilter, size_t maxLineBytes, const TimeZone& zone)
    : scanner_(scanner), prefilter_(prefilter), maxLineBytes_(maxLineBytes), days_(zone) {}

FileScanner::~FileScanner() = default;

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
    UsageLine line;
    if (!reader_.read(data, size, line)) return;
    ScanResult& totals = tally.totals;
    ++totals.usageRows;
    if (line.model == "<synthetic>") {
        ++totals.syntheticSkipped;
        return;
    }
    if (!line.messageId) return;
    // Short versions fit the string's own storage: no allocation unless new.
    if (line.version) totals.cliVersions.insert(std::string(*line.version));
    if (!line.knownLayout) ++totals.unknownSchemaRows;
    const PathInfo& path = pathInfo(line.cwd.value_or(std::string_view(folder)));
    if (path.excluded) return;
    std::optional<std::string> day = dayOf(line.timestamp);
    if (!day) {
        ++totals.invalidDaySkipped;
        return;
    }
    totals.nonIntUsageCount += line.nonIntCounts;
    if (line.iterationsMismatch) ++totals.iterationsMismatchCount;
    keep(line, path, std::move(*day), tally);
}

std::optional<std::string> FileScanner::dayOf(const std::optional<std::string_view>& timestamp) {
    if (!timestamp) return std::nullopt;
    const auto instant = parseInternetDateTime(*timestamp);
    if (!instant) return std::nullopt;
    return days_.dayOf(*instant);
}

void FileScanner::keep(const UsageLine& line, const PathInfo& path, std::string&& day, ScanTally& tally) {
    const std::string_view messageId = *line.messageId;
    CandidateTable& candidates = tally.candidates;
    const uint64_t hash = CandidateTable::hashOf(messageId);
    size_t target = candidates.find(messageId, hash);
    if (target == CandidateTable::npos) {
        target = candidates.add(hash);
    } else {
        ++tally.totals.duplicatesCollapsed;
        if (!replaces(candidates.note(target).hasStopReason, candidates.sample(target).outputTokens, line.hasStopReason,
                      line.outputTokens))
            return;
    }
    // Assigning into the stored strings reuses their memory when replacing.
    Sample& s = candidates.sample(target);
    s.messageId.assign(messageId);
    s.pathHash.assign(path.hash);
    s.day = std::move(day);
    s.model.assign(line.model);
    s.isSidechain = line.isSidechain;
    s.inputTokens = line.inputTokens;
    s.outputTokens = line.outputTokens;
    s.cacheCreationTokens = line.cacheCreationTokens;
    s.cacheReadTokens = line.cacheReadTokens;
    s.ephemeral1hTokens = line.ephemeral1hTokens;
    s.ephemeral5mTokens = line.ephemeral5mTokens;
    if (line.version)
        s.cliVersion.emplace(*line.version);
    else
        s.cliVersion.reset();
    if (line.effort)
        s.effort.emplace(*line.effort);
    else
        s.effort.reset();
    CandidateNote& note = candidates.note(target);
    note.hasStopReason = line.hasStopReason;
    note.localName.assign(path.localName);
}

}  // namespace corvane::scan
