// The candidates of a scan: for each message identifier, the line kept so far
// and the rule that decides between two lines of one message; and the tally
// of the files scanned so far. Internal to TranscriptScanner and ScanCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/usage/records.hpp"
#include "core/usage/scan_buffer.hpp"

namespace corvane::scan {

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
// The candidates sit in blocks that never move (16 candidates, then doubling
// up to 1,024 a block), so growing never holds the candidates twice, and the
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
    Sample& sample(size_t i) { return at(i).sample; }
    const Sample& sample(size_t i) const { return at(i).sample; }
    CandidateNote& note(size_t i) { return at(i).note; }
    const CandidateNote& note(size_t i) const { return at(i).note; }
    uint64_t hash(size_t i) const { return at(i).hash; }

    // Empties the table, calling take(Sample&&, CandidateNote&&) for each
    // candidate in ascending messageId (byte) order.
    template <typename Take>
    void takeSorted(Take&& take) {
        sortInPlace();
        for (Block& block : blocks_) {
            for (Candidate& c : block) take(std::move(c.sample), std::move(c.note));
            block = Block();
        }
        *this = CandidateTable();
    }

private:
    struct Candidate {
        Sample sample;
        CandidateNote note;
        uint64_t hash = 0;  // of sample.messageId
    };
    // Full-size blocks are mapped on their own: each one handed over at the
    // end of a scan goes back to the system at once, making room for the
    // samples it held.
    using Block = std::vector<Candidate, MappedAllocator<Candidate>>;
    static constexpr size_t kFirstBlock = 16;
    static constexpr size_t kLargestBlock = 1024;

    Candidate& at(size_t i) { return const_cast<Candidate&>(std::as_const(*this).at(i)); }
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
