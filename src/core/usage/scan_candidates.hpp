// The candidates of a scan: for each message identifier, the line kept so far
// and the rule that decides between two lines of one message; and the tally
// of the files scanned so far. Internal to TranscriptScanner and ScanCache.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/usage/records.hpp"
#include "core/usage/scan_buffer.hpp"

namespace corvane::scan {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// What a working folder gives the lines that name it, worked out once.
struct FolderTexts {
    bool excluded = false;
    std::string hash;       // salted, of the whole path
    std::string localName;  // its last component
};

// The texts many candidates share (folders, days, models, versions,
// efforts), each held once. Their addresses stay the same while the pool
// lives, so candidates point at them; a pool lives until the scan's result
// is made. Used by one thread at a time.
class TextPool {
public:
    const std::string* intern(std::string_view text);
    // The texts of the folder `path`, or nothing when not worked out yet.
    const FolderTexts* folder(std::string_view path) const;
    const FolderTexts* addFolder(std::string_view path, FolderTexts texts);

private:
    std::unordered_set<std::string, StringHash, std::equal_to<>> texts_;
    std::unordered_map<std::string, FolderTexts, StringHash, std::equal_to<>> folders_;
};

// The line kept so far for one message identifier: a Sample's fields, the
// shared texts as pointers into a TextPool, and whether it had a stop reason
// (all that decides between two lines besides the output count).
struct Candidate {
    std::string messageId;
    const FolderTexts* folder = nullptr;
    const std::string* day = nullptr;
    const std::string* model = nullptr;
    const std::string* cliVersion = nullptr;  // nothing: none
    const std::string* effort = nullptr;      // nothing: none
    TokenCounts tokens;
    bool isSidechain = false;
    bool hasStopReason = false;
    uint64_t hash = 0;  // of messageId

    // The sample it gives; its identifier is moved out.
    Sample takeSample();
};

// The candidates keyed by message identifier: an open-addressing table of
// indexes into the candidates, with each key's hash kept so that a probe
// rarely touches a candidate that does not match. One lookup per usage row.
// The candidates sit in blocks that never move (16 candidates, then doubling
// up to 2,048 a block), so growing never holds the candidates twice, and the
// end of a scan sorts them where they are and hands them over a block at a
// time, each block freed as soon as it is handed over.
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

    size_t size() const { return size_; }
    // In the order first stored.
    Candidate& operator[](size_t i) { return const_cast<Candidate&>(std::as_const(*this).at(i)); }
    const Candidate& operator[](size_t i) const { return at(i); }

    // Empties the table, calling take(Candidate&&) for each candidate in
    // ascending messageId (byte) order.
    template <typename Take>
    void takeSorted(Take&& take) {
        sortInPlace();
        for (Block& block : blocks_) {
            for (Candidate& c : block) take(std::move(c));
            block = Block();
        }
        *this = CandidateTable();
    }

private:
    // Full-size blocks are mapped on their own: each one handed over at the
    // end of a scan goes back to the system at once, making room for the
    // samples it held.
    using Block = std::vector<Candidate, MappedAllocator<Candidate>>;
    static constexpr size_t kFirstBlock = 16;
    static constexpr size_t kLargestBlock = 2048;
    // Blocks 0 and 1 hold kFirstBlock each and every later one twice the one
    // before, up to kLargestBlock: the first kLargestBlock candidates fill
    // this many blocks, and each later block holds kLargestBlock.
    static constexpr size_t kGrowingBlocks = std::bit_width(kLargestBlock / kFirstBlock);
    static_assert(kFirstBlock == 16 && std::has_single_bit(kLargestBlock));
    static_assert(kLargestBlock * sizeof(Candidate) >= MappedAllocator<Candidate>::kMappedFrom);

    Candidate& at(size_t i) { return (*this)[i]; }
    const Candidate& at(size_t i) const;
    void grow();
    // Orders the candidates by messageId, each moved once.
    void sortInPlace();

    std::vector<Block> blocks_;  // each at its final capacity
    size_t size_ = 0;
    std::vector<uint32_t> slots_;  // 0: empty, else an index plus 1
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

}  // namespace corvane::scan
