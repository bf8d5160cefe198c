// The findings of single transcript files, kept compact between scans and
// keyed on each file's identity. Internal to TranscriptScanner and ScanCache.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
    TokenCounts tokens;
    bool isSidechain = false;
    bool hasStopReason = false;
};

struct FileRecord {
    FileIdentity identity;
    uint32_t slot = 0;  // names the record in the merged table while it lives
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

    // Keeps what a fresh read of `path` found, in place of what an earlier
    // read found. `settled`: the file had not changed for a while when it was
    // read, so an unchanged identity means unchanged contents (a write within
    // the file system's timestamp granularity of the read could otherwise go
    // unseen). Nothing (and nothing kept) when the findings are too large to
    // hold; the store then holds nothing at all.
    const FileRecord* keep(const std::string& path, const FileIdentity& identity, bool settled, const ScanTally& found);

    // Forgets what an earlier read of `path` found: it could not be read now.
    void drop(const std::string& path);

    // Forgets the files this scan did not meet, brings the merged table up to
    // date with the files kept, replaced and forgotten, and records the
    // counts. `walk`: the slots of the records of this scan's files, in walk
    // order.
    void end(ScanCache::Counts counts, const std::vector<uint32_t>& walk);

    // The scan's result from the merged table: as a full scan of the files
    // of the last scan would give it. With `visit`, the samples go to it in
    // ascending messageId order instead of into the result.
    ScanResult result(int64_t filesScanned, const SampleVisitor& visit = {}) const;

    void clear();
    size_t files() const { return records_.size(); }
    ScanCache::Counts lastScan() const { return last_; }

private:
    // One candidate of one record: a message's kept line in one file.
    struct Ref {
        uint32_t slot = 0;
        uint32_t index = 0;  // among the record's candidates
    };
    // One message identifier of the merged table: the line it keeps across
    // every file, and in how many files it appears.
    struct Entry {
        Ref kept;
        uint32_t files = 0;
    };
    // A record's candidate coming into or leaving the merged table.
    struct Change {
        std::string_view id;
        Ref ref;
        bool added = false;
    };

    uint32_t intern(std::string_view text);
    const std::string& text(uint32_t index) const { return strings_[index]; }
    const CompactCandidate& candidate(Ref ref) const;
    std::string_view idOf(Ref ref) const;
    // Which of two lines of one message a scan in walk order keeps.
    bool better(Ref a, Ref b) const;
    uint32_t newSlot();
    void retire(FileRecord&& record);
    void changesOf(const FileRecord& record, bool added, std::vector<Change>& changes) const;
    void update();

    // Copies the live records' candidates and identifiers to new pools
    // (with room for the next scans' files), dropping those of replaced and
    // forgotten files.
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

    // The merged table: every message identifier of the live records, in
    // ascending order, with the line a full scan keeps for it. Kept between
    // scans and changed only where files changed, so a scan that read few
    // files does not merge or sort the others' findings again.
    std::vector<Entry> merged_;
    // The lines of the identifiers that appear in more than one file.
    std::unordered_map<std::string, std::vector<Ref>, StringHash, std::equal_to<>> shared_;
    // Live records by slot, slots free for reuse, and each slot's position in
    // the walk of the last scan (where a tie between files is decided).
    std::vector<FileRecord*> bySlot_;
    std::vector<uint32_t> freeSlots_;
    std::vector<uint32_t> position_;
    // Records replaced or forgotten in this scan, whose candidates leave the
    // merged table when it ends, and the slots of the records kept in it.
    std::deque<FileRecord> retired_;  // a deque: bySlot_ points into it
    std::vector<uint32_t> fresh_;
};

}  // namespace corvane::scan
