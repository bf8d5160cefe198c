// The inner loop of a transcript scan: one file's bytes to lines, lines to
// candidates and counters. Internal to TranscriptScanner.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/platform/timezone.hpp"
#include "core/usage/scan_lines.hpp"
#include "core/usage/transcript_scanner.hpp"

namespace simdjson::dom {
class parser;
}

namespace corvane {

namespace scan {

// What a candidate (the line kept so far for one message identifier) holds
// besides its sample. (Its working folder is not kept: the project name and
// hash are all the result needs of it.)
struct CandidateNote {
    std::string localName;       // last path component of the working folder
    bool hasStopReason = false;  // only whether there is one decides anything
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The candidates keyed by message identifier: an open-addressing table of
// indexes into the candidates, with each key's hash kept so that a probe
// rarely touches a candidate that does not match. One lookup per usage row.
// The samples sit in the vector the scan's result takes over, so the end of
// a scan sorts them where they are rather than copying them.
class CandidateTable {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    static uint64_t hashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }

    // The index of the candidate stored for `id` (whose hash is `hash`), or
    // npos.
    size_t find(std::string_view id, uint64_t hash) const;
    // Stores a new, empty candidate for an identifier not in the table and
    // returns its index; the caller fills it, messageId included.
    size_t add(uint64_t hash);

    size_t size() const { return samples_.size(); }
    // In the order first stored.
    Sample& sample(size_t i) { return samples_[i]; }
    const Sample& sample(size_t i) const { return samples_[i]; }
    CandidateNote& note(size_t i) { return notes_[i]; }
    const CandidateNote& note(size_t i) const { return notes_[i]; }
    uint64_t hash(size_t i) const { return hashes_[i]; }

    // Empties the table into `samples`, in ascending messageId (byte) order,
    // and `notes`, in the same order.
    void takeSorted(std::vector<Sample>& samples, std::vector<CandidateNote>& notes);

private:
    void grow();

    std::vector<Sample> samples_;
    std::vector<CandidateNote> notes_;
    std::vector<uint64_t> hashes_;  // of samples_[i].messageId
    std::vector<uint32_t> slots_;   // 0: empty, else an index plus 1
};

// Whether a later line of the same message replaces the stored one: a line
// with a stop reason beats one without; between two of the same kind the
// larger output count wins; on a tie the stored (earlier) line stays. That is
// "first maximum of (has stop reason, output tokens)", which is why per-file
// tallies merged in walk order give the same result as one sequential pass.
bool replaces(bool storedHasStopReason, int64_t storedOutputTokens, bool hasStopReason, int64_t outputTokens);

// What the files scanned so far found: the counters and versions, kept in
// the result they end up in (its samples and projects stay empty until the
// scan ends), and the candidates.
struct ScanTally {
    ScanResult totals;
    CandidateTable candidates;

    // Adds the tally of files that come after this one's in walk order.
    void absorb(ScanTally&& later);
};

// Adds the counters and versions of `later` to `totals` (samples and projects
// are not touched). Duplicates collapsed across the two are the caller's.
void addCounters(ScanResult& totals, const ScanResult& later);

// Projects in result order: descending total, then name, then hash.
void sortProjects(std::vector<ProjectInfo>& projects);

// What identifies one version of a file's contents without reading it: the
// file (device, inode), its size and its modification and change times. A
// rewrite that keeps size and modification time still moves the change time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNanos = 0;
    int64_t changedNanos = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of what `st` describes.
FileIdentity identityOf(const struct stat& st);

// Memory for a file's bytes. Large buffers are mapped on their own (in huge
// pages where the system offers them: far fewer page faults for a buffer
// that is touched once), small ones come from the heap.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ~ReadBuffer();
    ReadBuffer(ReadBuffer&& other) noexcept;
    ReadBuffer& operator=(ReadBuffer&& other) noexcept;

    // At least `bytes` usable bytes; an empty buffer when there is no memory.
    static ReadBuffer allocate(size_t bytes);

    char* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void release();

    char* data_ = nullptr;
    size_t mapped_ = 0;  // bytes mapped at data_; 0 when from the heap
};

class FileScanner {
public:
    // Days are calendar days in `zone`. A line longer than `maxLineBytes`
    // counts in linesRead only; scanFile passes over it without holding it.
    FileScanner(const TranscriptScanner& scanner, bool prefilter, size_t maxLineBytes, const TimeZone& zone);
    ~FileScanner();
    FileScanner(const FileScanner&) = delete;
    FileScanner& operator=(const FileScanner&) = delete;

    // Scans the file into `found`, which is emptied first (filesScanned is the
    // caller's). The file is read a piece at a time and each line is scanned
    // as soon as it is complete, so memory follows the longest line, not the
    // file. False when the file cannot be read or is not valid UTF-8: what
    // `found` then holds counts for nothing and is to be dropped.
    bool scanFile(const std::string& path, const std::string& folder, ScanTally& found);

    // The same for bytes already in memory, as if read from a file in `folder`.
    bool scanContents(std::string_view contents, const std::string& folder, ScanTally& found);

    // The identity the last scanFile saw when it opened the file (nothing
    // when it could not be opened or was not a regular file).
    const std::optional<FileIdentity>& lastIdentity() const { return lastIdentity_; }

private:
    struct PathInfo {
        bool excluded = false;
        std::string hash;
        std::string localName;
    };

    // Starts on the bytes of a new file (or contents).
    void restart();
    bool reserve(size_t size);
    // Moves the unfinished line to the front of the buffer.
    void dropConsumed();
    // Drops the bytes of the line being passed over, buffer_[consumed_,
    // checked): up to and including its line feed, when one is there
    // (answers true: the line is over), else all of them.
    bool dropLongLine(size_t& checked);
    // Scans the lines of buffer_[0, available) completed since the last call
    // (with `final`, the last line too, ended or not).
    void scanCompleteLines(size_t available, bool final, const std::string& folder, ScanTally& tally);
    void scanLine(const char* data, size_t size, const std::string& folder, ScanTally& tally);
    const PathInfo& pathInfo(std::string_view path);

    const TranscriptScanner& scanner_;
    const bool prefilter_;
    const size_t maxLineBytes_;
    std::unique_ptr<simdjson::dom::parser> parser_;
    ReadBuffer buffer_;      // the unfinished line and the bytes read after it, plus padding
    size_t capacity_ = 0;    // bytes usable before the padding
    size_t size_ = 0;        // bytes in the buffer
    size_t consumed_ = 0;    // bytes before the unfinished line
    size_t searched_ = 0;    // without the prefilter: bytes known to hold no line feed after consumed_
    std::string rewritten_;  // a line re-written by the big-number fallback
    LineSplitter splitter_;
    SplitLines lines_;  // lines completed by the last piece
    std::unordered_map<std::string, PathInfo, StringHash, std::equal_to<>> paths_;
    std::string lastPath_;
    const PathInfo* lastPathInfo_ = nullptr;
    LocalDays days_;
    std::optional<FileIdentity> lastIdentity_;
};

}  // namespace scan
}  // namespace corvane
