#include "core/usage/scan_candidates.hpp"

#include <algorithm>
#include <utility>

namespace corvane::scan {

bool replaces(bool storedHasStopReason, int64_t storedOutputTokens, bool hasStopReason, int64_t outputTokens) {
    if (!storedHasStopReason) return hasStopReason || outputTokens > storedOutputTokens;
    return hasStopReason && outputTokens > storedOutputTokens;
}

size_t CandidateTable::find(std::string_view id, uint64_t hash) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0) return npos;
        if (hashes_[slot - 1] == hash && samples_[slot - 1].messageId == id) return slot - 1;
    }
}

size_t CandidateTable::add(uint64_t hash) {
    // At most half full, so probes stay short.
    if ((samples_.size() + 1) * 2 > slots_.size()) grow();
    samples_.emplace_back();
    notes_.emplace_back();
    hashes_.push_back(hash);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(samples_.size());
    return samples_.size() - 1;
}

void CandidateTable::grow() {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t index = 0; index < hashes_.size(); ++index) {
        size_t i = hashes_[index] & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(index + 1);
    }
}

void CandidateTable::takeSorted(std::vector<Sample>& samples, std::vector<CandidateNote>& notes) {
    // order[k]: the candidate that goes to place k. std::string's ordering
    // compares bytes as unsigned values: code-point order for UTF-8.
    std::vector<uint32_t> order(samples_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [this](uint32_t a, uint32_t b) { return samples_[a].messageId < samples_[b].messageId; });
    // Each cycle of the permutation is followed once, moving every candidate
    // straight to its place; a place filled is marked by order[k] == k.
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        Sample sample = std::move(samples_[start]);
        CandidateNote note = std::move(notes_[start]);
        size_t k = start;
        while (order[k] != start) {
            const size_t from = order[k];
            samples_[k] = std::move(samples_[from]);
            notes_[k] = std::move(notes_[from]);
            order[k] = static_cast<uint32_t>(k);
            k = from;
        }
        samples_[k] = std::move(sample);
        notes_[k] = std::move(note);
        order[k] = static_cast<uint32_t>(k);
    }
    samples = std::move(samples_);
    notes = std::move(notes_);
    *this = CandidateTable();
}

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

void ScanTally::absorb(ScanTally&& later) {
    addCounters(totals, later.totals);
    CandidateTable& from = later.candidates;
    for (size_t i = 0; i < from.size(); ++i) {
        Sample& sample = from.sample(i);
        CandidateNote& note = from.note(i);
        size_t stored = candidates.find(sample.messageId, from.hash(i));
        if (stored != CandidateTable::npos) {
            ++totals.duplicatesCollapsed;
            if (!replaces(candidates.note(stored).hasStopReason, candidates.sample(stored).outputTokens,
                          note.hasStopReason, sample.outputTokens))
                continue;
        } else {
            stored = candidates.add(from.hash(i));
        }
        candidates.sample(stored) = std::move(sample);
        candidates.note(stored) = std::move(note);
    }
}

}  // namespace corvane::scan
