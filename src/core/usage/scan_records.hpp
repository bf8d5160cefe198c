// The findings of single transcript files, kept compact between scans and
// keyed on each file's identity. Internal to TranscriptScanner and ScanCache.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/usage/scan_cache.hpp"
#include "core/usage/scan_file.hpp"

namespace corvane::scan {

// One message's kept line, its texts as indexes into the store's strings.
struct CompactCandidate {
    uint32_t idBegin = 0;  // from the file's first identifier byte
    uint32_t idLength = 0;
    uint32_t pathHash = 0;
    uint32_t localName = 0;
    uint32_t day = 0;
    uint32_t model = 0;
    uint32_t cliVersion = 0;  // index + 1; 0 when absent
    uint32_t effort = 0;      // index + 1; 0 when absent
    int64_t inputTokens = 0;
    int64_t outputTokens = 0;
    int64_t cacheCreationTokens = 0;
    int64_t cacheReadTokens = 0;
    int64_t ephemeral1hTokens = 0;
    int64_t ephemeral5mTokens = 0;
    bool isSidechain = false;
    bool hasStopReason = false;
};

struct FileRecord {
    FileIdentity identity;
    bool settled = false;
    uint64_t seenIn = 0;  // the scan that last met the file
    ScanResult totals;    // counters and versions of this file alone
    // Where the file's candidates (in the order first stored) and its message
    // identifiers (back to back) sit in the store's pools.
    size_t firstCandidate = 0;
    size_t candidateCount = 0;
    size_t firstIdByte = 0;
    size_t idBytes = 0;
};

class RecordStore {
public:
    // A scan of other transcripts, or with another salt, exclusion list or
    // time zone, shares nothing with the last one: `context` names all of
    // that, and a change of it forgets every file.
    void begin(const std::string& context);

    // The findings kept for the file at `path` when `current` (its identity
    // now) is the identity they were read at, and they were settled then.
    const FileRecord* reusable(const std::string& path, const FileIdentity& current);

    // Keeps what a fresh read of `path` found. `settled`: the file had not
    // changed for a while when it was read, so an unchanged identity means
    // unchanged contents (a write within the file system's timestamp
    // granularity of the read could otherwise go unseen).
    void keep(const std::string& path, const FileIdentity& identity, bool settled, const ScanTally& found);

    // Merges a kept file's findings into `tally` as if the file had just been
    // scanned into it, after every file before it in walk order.
    void absorbInto(const FileRecord& record, ScanTally& tally) const;

    // Forgets the files this scan did not meet, and records the counts.
    void end(ScanCache::Counts counts);

    void clear();
    size_t files() const { return records_.size(); }
    ScanCache::Counts lastScan() const { return last_; }

private:
    uint32_t intern(std::string_view text);
    const std::string& text(uint32_t index) const { return strings_[index]; }

    // Copies the live records' candidates and identifiers to new pools of
    // exactly their size, dropping those of replaced and forgotten files.
    void compact();

    std::string context_;
    uint64_t scanNumber_ = 0;
    std::unordered_map<std::string, FileRecord> records_;
    // Every file's candidates and identifiers, in two large blocks rather
    // than two small ones per file: between scans the process holds a few
    // large allocations that do not pin pages all over the heap.
    std::vector<CompactCandidate> candidates_;
    std::string ids_;
    size_t liveCandidates_ = 0;
    size_t liveIdBytes_ = 0;
    // Every distinct short text (days, models, versions, hashes, names), once.
    std::deque<std::string> strings_;
    std::unordered_map<std::string_view, uint32_t> stringIndex_;
    ScanCache::Counts last_;
};

}  // namespace corvane::scan
