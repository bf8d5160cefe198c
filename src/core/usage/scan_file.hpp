// One transcript file's bytes to lines, lines to candidates and counters:
// the inner loop of a scan. Internal to TranscriptScanner.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/platform/timezone.hpp"
#include "core/usage/scan_buffer.hpp"
#include "core/usage/scan_candidates.hpp"
#include "core/usage/scan_line.hpp"
#include "core/usage/scan_lines.hpp"
#include "core/usage/transcript_scanner.hpp"

namespace corvane::scan {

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

class FileScanner {
public:
    // Days are calendar days in `zone`. A line longer than `maxLineBytes`
    // counts in linesRead only; scanFile passes over it without holding it.
    // The texts its candidates share go to `pool`, which must outlive them;
    // without one, the scanner keeps its own.
    FileScanner(const TranscriptScanner& scanner, bool prefilter, size_t maxLineBytes, const TimeZone& zone,
                TextPool& pool);
    FileScanner(const TranscriptScanner& scanner, bool prefilter, size_t maxLineBytes, const TimeZone& zone);
    ~FileScanner();
    FileScanner(const FileScanner&) = delete;
    FileScanner& operator=(const FileScanner&) = delete;

    // Scans the file into `found`, which is emptied first (filesScanned is the
    // caller's). The file is read a piece at a time into a buffer of about
    // 1 MiB and each line is scanned as soon as it is complete. A longer line
    // is not held: it is followed piece by piece and, only when it could
    // hold usage and is within the limit, read again whole at its end and
    // scanned. So memory follows the longest usage line, not the file. False when the file cannot be read or is not valid UTF-8: what
    // `found` then holds counts for nothing and is to be dropped.
    bool scanFile(const std::string& path, const std::string& folder, ScanTally& found);

    // The same for bytes already in memory, as if read from a file in `folder`.
    bool scanContents(std::string_view contents, const std::string& folder, ScanTally& found);

    // The identity the last scanFile saw when it opened the file (nothing
    // when it could not be opened or was not a regular file).
    const std::optional<FileIdentity>& lastIdentity() const { return lastIdentity_; }

private:
    // Starts on the bytes of a new file (or contents).
    void restart();
    bool reserve(size_t size);
    // Moves the unfinished line to the front of the buffer.
    void dropConsumed();
    // Drops the first `count` bytes of the buffer.
    void dropFront(size_t count);
    // Takes the bytes of the line being followed, buffer_[consumed_, size_)
    // (with `atEnd`, the file ended after them): checks them as UTF-8, looks
    // through them for the prefilter's marks and drops them. When the line
    // is over, counts it and, when it could hold usage and is within the
    // limit, reads it again from `fd` whole and scans it. False when a byte
    // is not UTF-8 or the line cannot be read again.
    bool followLongLine(int fd, bool atEnd, const std::string& folder, ScanTally& tally);
    bool rescanLongLine(int fd, uint64_t offset, size_t length, const std::string& folder, ScanTally& tally);
    // Checks buffer_[validated_, end) as UTF-8; false when it is not.
    bool validateTo(size_t end);
    // Scans the lines of buffer_[0, available) completed since the last call
    // (with `final`, the last line too, ended or not), and checks every byte
    // before the unfinished line as UTF-8. False when one is not.
    bool scanCompleteLines(size_t available, bool final, const std::string& folder, ScanTally& tally);
    // One line: read its usage record, count what it adds to the counters,
    // and keep it as its message's candidate when it beats the stored one.
    // True when the parser accepted the line, which proves it UTF-8.
    bool scanLine(const char* data, size_t size, const std::string& folder, ScanTally& tally);
    // The hash, name and exclusion of a working folder, computed once each.
    const FolderTexts& folderTexts(std::string_view path);
    // The local day of a line's timestamp; nothing when it has none or it is
    // not an internet date-time.
    const std::string* dayOf(const std::optional<std::string_view>& timestamp);
    // `text` from the pool, asking it only when `last` holds another text.
    const std::string* shared(std::string_view text, const std::string*& last);
    // Stores the line as the candidate of its message, unless the stored one
    // stays (see replaces).
    void keep(const UsageLine& line, const FolderTexts& folder, const std::string* day, ScanTally& tally);

    const TranscriptScanner& scanner_;
    const bool prefilter_;
    const size_t maxLineBytes_;
    UsageLineReader reader_;
    ReadBuffer buffer_;        // the unfinished line and the bytes read after it, plus padding
    size_t capacity_ = 0;      // bytes usable before the padding
    size_t size_ = 0;          // bytes in the buffer
    size_t consumed_ = 0;      // bytes before the unfinished line
    size_t validated_ = 0;     // bytes known to be valid UTF-8 (at least consumed_ between pieces)
    size_t searched_ = 0;      // without the prefilter: bytes known to hold no line feed after consumed_
    uint64_t fileOffset_ = 0;  // where in the file buffer_[0] was read from
    // A line longer than the buffer holds, followed through the file.
    struct LongLine {
        bool active = false;
        uint64_t offset = 0;  // of its first byte in the file
        UsageMarks marks;     // of its bytes so far
    };
    LongLine longLine_;
    LineSplitter splitter_;
    SplitLines lines_;  // lines completed by the last piece
    std::unique_ptr<TextPool> ownPool_;
    TextPool& pool_;
    // Consecutive lines nearly always share these.
    std::string lastPath_;
    const FolderTexts* lastFolder_ = nullptr;
    const std::string* lastModel_ = nullptr;
    const std::string* lastVersion_ = nullptr;
    const std::string* lastEffort_ = nullptr;
    LocalDays days_;
    int64_t lastDayNumber_ = 0;  // and its text, when not nothing
    const std::string* lastDay_ = nullptr;
    std::optional<FileIdentity> lastIdentity_;
};

}  // namespace corvane::scan
