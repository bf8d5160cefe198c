#include "core/usage/scan_cache.hpp"

#include <limits>

#include "core/usage/scan_records.hpp"

namespace corvane {

ScanCache::ScanCache() : store_(std::make_unique<scan::RecordStore>()) {}
ScanCache::~ScanCache() = default;
ScanCache::ScanCache(ScanCache&&) noexcept = default;
ScanCache& ScanCache::operator=(ScanCache&&) noexcept = default;

ScanCache::Counts ScanCache::lastScan() const { return store_->lastScan(); }
size_t ScanCache::files() const { return store_->files(); }
void ScanCache::clear() { store_->clear(); }

namespace scan {

void RecordStore::begin(const std::string& context) {
    if (context != context_) {
        clear();
        context_ = context;
    }
    ++scanNumber_;
}

const FileRecord* RecordStore::reusable(const std::string& path, const FileIdentity& current) {
    const auto it = records_.find(path);
    if (it == records_.end()) return nullptr;
    it->second.seenIn = scanNumber_;
    if (!it->second.settled || !(it->second.identity == current)) return nullptr;
    return &it->second;
}

uint32_t RecordStore::intern(std::string_view text) {
    if (const auto it = stringIndex_.find(text); it != stringIndex_.end()) return it->second;
    const auto index = static_cast<uint32_t>(strings_.size());
    // A deque never moves its strings, so the index's views stay valid.
    const std::string& stored = strings_.emplace_back(text);
    stringIndex_.emplace(stored, index);
    return index;
}

void RecordStore::keep(const std::string& path, const FileIdentity& identity, bool settled, const ScanTally& found) {
    const auto& items = found.candidates.items();
    size_t idBytes = 0;
    for (const Candidate& c : items) idBytes += c.sample.messageId.size();
    // Offsets within a file are 32-bit: a file with more identifier bytes is
    // simply read each time.
    if (idBytes > std::numeric_limits<uint32_t>::max()) return;

    FileRecord record;
    record.identity = identity;
    record.settled = settled;
    record.seenIn = scanNumber_;
    record.totals = found.totals;
    record.firstCandidate = candidates_.size();
    record.candidateCount = items.size();
    record.firstIdByte = ids_.size();
    record.idBytes = idBytes;
    for (const Candidate& c : items) {
        const Sample& s = c.sample;
        CompactCandidate k;
        k.idBegin = static_cast<uint32_t>(ids_.size() - record.firstIdByte);
        k.idLength = static_cast<uint32_t>(s.messageId.size());
        ids_ += s.messageId;
        k.pathHash = intern(s.pathHash);
        k.localName = intern(c.localName);
        k.day = intern(s.day);
        k.model = intern(s.model);
        k.cliVersion = s.cliVersion ? intern(*s.cliVersion) + 1 : 0;
        k.effort = s.effort ? intern(*s.effort) + 1 : 0;
        k.inputTokens = s.inputTokens;
        k.outputTokens = s.outputTokens;
        k.cacheCreationTokens = s.cacheCreationTokens;
        k.cacheReadTokens = s.cacheReadTokens;
        k.ephemeral1hTokens = s.ephemeral1hTokens;
        k.ephemeral5mTokens = s.ephemeral5mTokens;
        k.isSidechain = s.isSidechain;
        k.hasStopReason = c.hasStopReason;
        candidates_.push_back(k);
    }
    liveCandidates_ += record.candidateCount;
    liveIdBytes_ += record.idBytes;
    if (const auto it = records_.find(path); it != records_.end()) {
        liveCandidates_ -= it->second.candidateCount;
        liveIdBytes_ -= it->second.idBytes;
        it->second = std::move(record);
    } else {
        records_.emplace(path, std::move(record));
    }
}

void RecordStore::absorbInto(const FileRecord& record, ScanTally& tally) const {
    addCounters(tally.totals, record.totals);
    const char* const ids = ids_.data() + record.firstIdByte;
    for (size_t i = 0; i < record.candidateCount; ++i) {
        const CompactCandidate& k = candidates_[record.firstCandidate + i];
        const std::string_view id(ids + k.idBegin, k.idLength);
        const uint64_t hash = CandidateTable::hashOf(id);
        Candidate* target = tally.candidates.find(id, hash);
        if (target == nullptr) {
            target = &tally.candidates.add(hash);
        } else {
            ++tally.totals.duplicatesCollapsed;
            if (!replaces(*target, k.hasStopReason, k.outputTokens)) continue;
        }
        Sample& s = target->sample;
        s.messageId.assign(id);
        s.pathHash.assign(text(k.pathHash));
        s.day.assign(text(k.day));
        s.model.assign(text(k.model));
        s.isSidechain = k.isSidechain;
        s.inputTokens = k.inputTokens;
        s.outputTokens = k.outputTokens;
        s.cacheCreationTokens = k.cacheCreationTokens;
        s.cacheReadTokens = k.cacheReadTokens;
        s.ephemeral1hTokens = k.ephemeral1hTokens;
        s.ephemeral5mTokens = k.ephemeral5mTokens;
        if (k.cliVersion != 0)
            s.cliVersion = text(k.cliVersion - 1);
        else
            s.cliVersion.reset();
        if (k.effort != 0)
            s.effort = text(k.effort - 1);
        else
            s.effort.reset();
        target->hasStopReason = k.hasStopReason;
        target->localName.assign(text(k.localName));
    }
}

void RecordStore::end(ScanCache::Counts counts) {
    std::erase_if(records_, [&](const auto& entry) {
        if (entry.second.seenIn == scanNumber_) return false;
        liveCandidates_ -= entry.second.candidateCount;
        liveIdBytes_ -= entry.second.idBytes;
        return true;
    });
    last_ = counts;
    // Appending a line to a file adds all of its candidates again; the pools
    // are rebuilt once they hold more than they need, and always end a scan
    // at exactly their size.
    if (candidates_.size() != liveCandidates_ || candidates_.capacity() != candidates_.size() ||
        ids_.size() != liveIdBytes_)
        compact();
}

void RecordStore::compact() {
    std::vector<CompactCandidate> candidates;
    candidates.reserve(liveCandidates_);
    std::string ids;
    ids.reserve(liveIdBytes_);
    for (auto& [path, record] : records_) {
        const size_t first = candidates.size(), firstId = ids.size();
        candidates.insert(candidates.end(), candidates_.begin() + static_cast<ptrdiff_t>(record.firstCandidate),
                          candidates_.begin() + static_cast<ptrdiff_t>(record.firstCandidate + record.candidateCount));
        ids.append(ids_, record.firstIdByte, record.idBytes);
        record.firstCandidate = first;
        record.firstIdByte = firstId;
    }
    candidates_ = std::move(candidates);
    ids_ = std::move(ids);
}

void RecordStore::clear() {
    records_.clear();
    candidates_ = {};
    ids_ = std::string();
    liveCandidates_ = liveIdBytes_ = 0;
    stringIndex_.clear();
    strings_.clear();
    last_ = {};
}

}  // namespace scan
}  // namespace corvane
