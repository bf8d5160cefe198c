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
// An unfinished line this long is followed through the file rather than
// held: the buffer never grows for it.
constexpr size_t kLongLine = kWindow - kChunk;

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

FileScanner::FileScanner(const TranscriptScanner& scanner, bool prefilter, size_t maxLineBytes, const TimeZone& zone,
                         TextPool& pool)
    : scanner_(scanner), prefilter_(prefilter), maxLineBytes_(maxLineBytes), pool_(pool), days_(zone) {}

FileScanner::FileScanner(const TranscriptScanner& scanner, bool prefilter, size_t maxLineBytes, const TimeZone& zone)
    : scanner_(scanner),
      prefilter_(prefilter),
      maxLineBytes_(maxLineBytes),
      ownPool_(std::make_unique<TextPool>()),
      pool_(*ownPool_),
      days_(zone) {}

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
    size_ = consumed_ = searched_ = validated_ = 0;
    fileOffset_ = 0;
    longLine_ = LongLine{};
    // A buffer grown for contents in memory goes back to the usual size.
    if (capacity_ > kWindow) {
        buffer_ = ReadBuffer();
        capacity_ = 0;
    }
    splitter_ = LineSplitter();
    lines_.clear();
}

void FileScanner::dropConsumed() {
    if (prefilter_) splitter_.dropFront(consumed_);
    dropFront(consumed_);
}

void FileScanner::dropFront(size_t count) {
    if (count < size_) std::memmove(buffer_.get(), buffer_.get() + count, size_ - count);
    fileOffset_ += count;
    size_ -= count;
    validated_ = validated_ > count ? validated_ - count : 0;
    searched_ = searched_ > count ? searched_ - count : 0;
    consumed_ = consumed_ > count ? consumed_ - count : 0;
}

bool FileScanner::followLongLine(int fd, bool atEnd, const std::string& folder, ScanTally& tally) {
    char* const data = buffer_.get();
    const void* lineFeed = atEnd ? nullptr : std::memchr(data + consumed_, '\n', size_ - consumed_);
    const size_t end = lineFeed != nullptr ? static_cast<size_t>(static_cast<const char*>(lineFeed) - data) : size_;
    const bool over = lineFeed != nullptr || atEnd;
    // Checked as UTF-8 up to the line's end, or up to a sequence cut at the
    // end of the piece (checked whole with the next).
    if (!validateTo(over ? end : utf8Boundary(data, validated_, end))) return false;
    splitter_.markPiece(data + consumed_, end - consumed_, longLine_.marks);
    if (!over) {
        // The line's last few bytes stay, so that a key cut at the end of
        // the piece is seen whole with the next one.
        const size_t kept = std::min(UsageMarks::kOverlap, end - consumed_);
        dropFront(end - kept);
        return true;
    }
    size_t length = static_cast<size_t>(fileOffset_ + end - longLine_.offset);
    if (length > 0 && data[end - 1] == '\r') --length;  // the line's bytes end before the line end
    ++tally.totals.linesRead;
    bool ok = true;
    if (length <= maxLineBytes_ && (!prefilter_ || longLine_.marks.mayHoldUsage()))
        ok = rescanLongLine(fd, longLine_.offset, length, folder, tally);
    longLine_ = LongLine{};
    dropFront(lineFeed != nullptr ? end + 1 : end);
    splitter_ = LineSplitter();
    return ok;
}

bool FileScanner::rescanLongLine(int fd, uint64_t offset, size_t length, const std::string& folder, ScanTally& tally) {
    ReadBuffer line = ReadBuffer::allocate(length + kBufferPadding);
    size_t have = 0;
    while (line && have < length) {
        const ssize_t n = ::pread(fd, line.get() + have, length - have, static_cast<off_t>(offset + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    // No memory for it, or the file shrank since: the file cannot be read.
    if (have < length) return false;
    const bool parsed = scanLine(line.get(), length, folder, tally);
    reader_.releaseLongLine();
    return parsed || simdjson::validate_utf8(line.get(), length);
}

bool FileScanner::validateTo(size_t end) {
    if (end <= validated_) return true;
    const char* const from = buffer_.get() + validated_;
    const size_t length = end - validated_;
    validated_ = end;
    // Between two lines the parser checked there is often just a line end.
    if (length <= 8) {
        bool ascii = true;
        for (size_t i = 0; i < length; ++i) ascii = ascii && static_cast<unsigned char>(from[i]) < 0x80;
        if (ascii) return true;
    }
    return simdjson::validate_utf8(from, length);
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
    while (ok) {
        // Lines already scanned make way for the next piece.
        if (consumed_ > 0 && capacity_ - size_ < kChunk) dropConsumed();
        if (size_ == capacity_ && !reserve(capacity_ * 2)) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, buffer_.get() + size_, std::min(kChunk, capacity_ - size_));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (n == 0) {
            ok = longLine_.active ? followLongLine(fd, true, folder, found)
                                  : scanCompleteLines(size_, true, folder, found);
            break;
        } else {
            size_ += static_cast<size_t>(n);
            // Split and scanned while the piece is still in cache.
            if (longLine_.active) ok = followLongLine(fd, false, folder, found);
            if (ok && !longLine_.active) ok = scanCompleteLines(size_, false, folder, found);
            // An unfinished line longer than the buffer holds with a piece
            // (the splitter may not have looked at the last few bytes yet,
            // hence the search) is followed instead of held.
            if (ok && !longLine_.active && size_ - consumed_ >= kLongLine &&
                std::memchr(buffer_.get() + consumed_, '\n', size_ - consumed_) == nullptr) {
                longLine_ = LongLine{true, fileOffset_ + consumed_, {}};
                ok = followLongLine(fd, false, folder, found);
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
    return scanCompleteLines(size_, true, folder, found);
}

bool FileScanner::scanCompleteLines(size_t available, bool final, const std::string& folder, ScanTally& tally) {
    const char* const data = buffer_.get();
    // Every byte up to the unfinished line is checked as UTF-8 once: by the
    // parser, for a line it accepts (it checks what it parses), else here.
    auto scanned = [&](size_t begin, size_t length) {
        if (!validateTo(begin)) return false;
        const bool parsed = scanLine(data + begin, length, folder, tally);
        if (length > kWindow) reader_.releaseLongLine();
        if (parsed) {
            validated_ = begin + length;
            return true;
        }
        return validateTo(begin + length);
    };
    bool valid = true;
    if (prefilter_) {
        splitter_.advance(data, available, final, lines_);
        tally.totals.linesRead += lines_.count;
        for (const LineSpan& line : lines_.mayHoldUsage)
            if (!(valid = scanned(line.begin, line.length))) break;
        lines_.clear();
        consumed_ = final ? available : splitter_.unfinishedLine();
        return valid && validateTo(consumed_);
    }
    // Every line parsed: the reference the prefilter must agree with.
    const char* p = data + consumed_;
    const char* const end = data + available;
    while (p < end && valid) {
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
            valid = scanned(static_cast<size_t>(p - data), length);
        }
        p = newline != nullptr ? newline + 1 : end;
    }
    consumed_ = static_cast<size_t>(p - data);
    searched_ = std::max(searched_, consumed_);
    return valid && validateTo(consumed_);
}

const FolderTexts& FileScanner::folderTexts(std::string_view path) {
    if (lastFolder_ != nullptr && path == lastPath_) return *lastFolder_;
    const FolderTexts* texts = pool_.folder(path);
    if (texts == nullptr) {
        FolderTexts made;
        made.excluded = scanner_.isExcluded(path);
        if (!made.excluded) {
            made.hash = scanner_.hash(path);
            made.localName = files::lastComponent(std::string(path));
        }
        texts = pool_.addFolder(path, std::move(made));
    }
    lastPath_.assign(path);
    lastFolder_ = texts;
    return *texts;
}

const std::string* FileScanner::shared(std::string_view text, const std::string*& last) {
    if (last == nullptr || *last != text) last = pool_.intern(text);
    return last;
}

bool FileScanner::scanLine(const char* data, size_t size, const std::string& folder, ScanTally& tally) {
    // Counted by the caller, never parsed (scanFile does not even hold it).
    if (size > maxLineBytes_) return false;
    UsageLine line;
    const LineKind kind = reader_.read(data, size, line);
    if (kind != LineKind::usage) return kind == LineKind::other;
    ScanResult& totals = tally.totals;
    ++totals.usageRows;
    if (line.model == "<synthetic>") {
        ++totals.syntheticSkipped;
        return true;
    }
    if (!line.messageId) return true;
    // Short versions fit the string's own storage: no allocation unless new.
    if (line.version) totals.cliVersions.insert(std::string(*line.version));
    if (!line.knownLayout) ++totals.unknownSchemaRows;
    const FolderTexts& texts = folderTexts(line.cwd.value_or(std::string_view(folder)));
    if (texts.excluded) return true;
    const std::string* day = dayOf(line.timestamp);
    if (day == nullptr) {
        ++totals.invalidDaySkipped;
        return true;
    }
    totals.nonIntUsageCount += line.nonIntCounts;
    if (line.iterationsMismatch) ++totals.iterationsMismatchCount;
    keep(line, texts, day, tally);
    return true;
}

const std::string* FileScanner::dayOf(const std::optional<std::string_view>& timestamp) {
    if (!timestamp) return nullptr;
    const auto instant = parseInternetDateTime(*timestamp);
    if (!instant) return nullptr;
    // Lines come in time order, so the day is nearly always the last one's.
    const int64_t number = days_.dayNumberOf(*instant);
    if (lastDay_ == nullptr || number != lastDayNumber_) {
        lastDay_ = pool_.intern(formatDayNumber(number));
        lastDayNumber_ = number;
    }
    return lastDay_;
}

void FileScanner::keep(const UsageLine& line, const FolderTexts& folder, const std::string* day, ScanTally& tally) {
    const std::string_view messageId = *line.messageId;
    CandidateTable& candidates = tally.candidates;
    const uint64_t hash = CandidateTable::hashOf(messageId);
    size_t target = candidates.find(messageId, hash);
    if (target == CandidateTable::npos) {
        target = candidates.add(hash);
    } else {
        ++tally.totals.duplicatesCollapsed;
        const Candidate& stored = candidates[target];
        if (!replaces(stored.hasStopReason, stored.tokens.output, line.hasStopReason, line.tokens.output)) return;
    }
    Candidate& c = candidates[target];
    c.messageId.assign(messageId);  // reuses the memory when replacing
    c.folder = &folder;
    c.day = day;
    c.model = shared(line.model, lastModel_);
    c.cliVersion = line.version ? shared(*line.version, lastVersion_) : nullptr;
    c.effort = line.effort ? shared(*line.effort, lastEffort_) : nullptr;
    c.isSidechain = line.isSidechain;
    c.hasStopReason = line.hasStopReason;
    c.tokens = line.tokens;
}

}  // namespace corvane::scan
