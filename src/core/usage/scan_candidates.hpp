// The candidates of a scan: for each message identifier, the line kept so far
// and the rule that decides between two lines of one message; and the tally
// of the files scanned so far. Internal to TranscriptScanner and ScanCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage/records.hpp"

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

}  // namespace corvane::scan
