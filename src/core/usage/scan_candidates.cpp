/*
 * Collects one candidate line per message identifier while files are scanned, and merges the
 * tallies of separate files. find() and add() work on a table of indexes, while the candidates
 * themselves sit in blocks that do not move as the table grows. absorb() joins a later tally under
 * the rule in replaces(), and sortInPlace() finally puts the candidates in identifier order.
 */
#include "core/usage/scan_candidates.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace corvane::scan {

// A stored line without a stop reason and 50 output tokens gives way to one with a stop reason and
// 10; the reverse never happens, whatever the counts.
bool replaces(bool storedHasStopReason, int64_t storedOutputTokens, bool hasStopReason, int64_t outputTokens) {
    if (!storedHasStopReason) return hasStopReason || outputTokens > storedOutputTokens;
    return hasStopReason && outputTokens > storedOutputTokens;
}

const Candidate& CandidateTable::at(size_t i) const {
    // Block b from 1 on starts at 16 << (b - 1): candidate i (16 or more, in
    // the growing blocks) is in block bit_width(i) - 4.
    if (i >= kLargestBlock) return blocks_[kGrowingBlocks - 1 + i / kLargestBlock][i % kLargestBlock];
    if (i < kFirstBlock) return blocks_[0][i];
    // For i = 100 the width is 7: block 3, which starts at 64, offset 36.
    const int width = std::bit_width(i);
    return blocks_[static_cast<size_t>(width - 4)][i - (size_t{1} << (width - 1))];
}

// The loop ends because add() leaves at least half the slots empty. The mask needs a power-of-two
// table size, which grow() maintains.
size_t CandidateTable::find(std::string_view id, uint64_t hash) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0) return npos;
        const Candidate& c = at(slot - 1);
        if (c.hash == hash && c.messageId == id) return slot - 1;
    }
}

// The caller must have checked with find() that the identifier is absent; a second entry would not
// be noticed here. The 33rd candidate makes the table grow from 64 to 128 slots.
size_t CandidateTable::add(uint64_t hash) {
    // At most half full, so probes stay short.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
        // These sizes must match the arithmetic in at(): 16, 16, 32 and so on, reaching 2,048 from
        // the ninth block. Filling a block only to its reserved capacity keeps its candidates from
        // moving.
        const size_t n =
            blocks_.size() < 2 ? kFirstBlock : kFirstBlock << std::min<size_t>(blocks_.size() - 1, kGrowingBlocks - 1);
        blocks_.emplace_back().reserve(n);
    }
    blocks_.back().emplace_back().hash = hash;
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(++size_);
    return size_ - 1;
}

void CandidateTable::grow() {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t index = 0; index < size_; ++index) {
        size_t i = at(index).hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(index + 1);
    }
}

namespace {

// The first 16 bytes of an identifier as two big-endian numbers (zeros past
// its end): comparing them compares those bytes as unsigned values, as
// std::string does, without touching the strings. Only equal keys need the
// strings themselves.
struct SortKey {
    uint64_t high = 0, low = 0;
    uint32_t index = 0;
};

// "ab" gives 0x6162000000000000 from 0 and 0 from 8. Without the unsigned cast, bytes from 0x80 up
// could sign-extend over the earlier ones.
uint64_t bigEndian(std::string_view bytes, size_t from) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k)
        v = (v << 8) | (from + k < bytes.size() ? static_cast<unsigned char>(bytes[from + k]) : 0u);
    return v;
}

}  // namespace

// Leaves slots_ describing the old order, so find() is of no use afterwards; takeSorted() resets
// the table once it has handed everything over.
void CandidateTable::sortInPlace() {
    // order[k]: the candidate that goes to place k. std::string's ordering
    // compares bytes as unsigned values: code-point order for UTF-8.
    std::vector<SortKey> keys(size_);
    for (size_t i = 0; i < size_; ++i) {
        const std::string& id = at(i).messageId;
        keys[i] = SortKey{bigEndian(id, 0), bigEndian(id, 8), static_cast<uint32_t>(i)};
    }
    std::sort(keys.begin(), keys.end(), [this](const SortKey& a, const SortKey& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        return at(a.index).messageId < at(b.index).messageId;
    });
    std::vector<uint32_t> order(size_);
    for (size_t k = 0; k < size_; ++k) order[k] = keys[k].index;
    keys = std::vector<SortKey>();
    // Each cycle of the permutation is followed once, moving every candidate
    // straight to its place; a place filled is marked by order[k] == k.
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        // With order 2, 0, 1 and start 0: candidate 0 is held, 2 moves to place 0, 1 to place 2,
        // and the held one to place 1.
        Candidate held = std::move(at(start));
        size_t k = start;
        while (order[k] != start) {
            const size_t from = order[k];
            at(k) = std::move(at(from));
            order[k] = static_cast<uint32_t>(k);
            k = from;
        }
        at(k) = std::move(held);
        order[k] = static_cast<uint32_t>(k);
    }
}

// A counter left out here would be lost both in absorb() and in RecordStore::result().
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

// `later` must follow in walk order, since a tie keeps the stored line. Its candidates are moved
// from, and their pointers still need the pool they came from.
void ScanTally::absorb(ScanTally&& later) {
    addCounters(totals, later.totals);
    CandidateTable& from = later.candidates;
    for (size_t i = 0; i < from.size(); ++i) {
        Candidate& c = from[i];
        size_t stored = candidates.find(c.messageId, c.hash);
        if (stored != CandidateTable::npos) {
            ++totals.duplicatesCollapsed;
            if (!replaces(candidates[stored].hasStopReason, candidates[stored].tokens.output, c.hasStopReason,
                          c.tokens.output))
                continue;
        } else {
            stored = candidates.add(c.hash);
        }
        candidates[stored] = std::move(c);
    }
}

const std::string* TextPool::intern(std::string_view text) {
    if (const auto it = texts_.find(text); it != texts_.end()) return &*it;
    return &*texts_.emplace(text).first;
}

const FolderTexts* TextPool::folder(std::string_view path) const {
    const auto it = folders_.find(path);
    return it != folders_.end() ? &it->second : nullptr;
}

// If the path is already present, its existing texts stay and are returned.
const FolderTexts* TextPool::addFolder(std::string_view path, FolderTexts texts) {
    return &folders_.emplace(std::string(path), std::move(texts)).first->second;
}

// The shared texts are copied because other candidates may point at them; folder, day and model
// must be set.
Sample Candidate::takeSample() {
    Sample s;
    s.messageId = std::move(messageId);
    s.pathHash = folder->hash;
    s.day = *day;
    s.model = *model;
    s.isSidechain = isSidechain;
    s.setTokens(tokens);
    if (cliVersion != nullptr) s.cliVersion = *cliVersion;
    if (effort != nullptr) s.effort = *effort;
    return s;
}

}  // namespace corvane::scan
