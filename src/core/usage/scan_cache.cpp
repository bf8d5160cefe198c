/*
 * Keeps each file's findings between scans in shared pools, together with one list, sorted by
 * identifier, of the winning line of every message. A scan calls begin() first, then reusable(),
 * keep() or drop() for its files, then end() with the slots in walk order; result() reads what
 * end() left. Replaced, dropped and unseen records wait in retired_ until end() has taken their
 * lines out of the list. Lines are addressed by slot and index, so the pools can move underneath.
 */
#include "core/usage/scan_cache.hpp"

#include <algorithm>
#include <limits>

#include "core/usage/scan_records.hpp"

namespace corvane {

ScanCache::ScanCache() : store_(std::make_unique<scan::RecordStore>()) {}
// The header only forward-declares RecordStore, and unique_ptr needs the complete type to destroy
// it, hence the definitions here. A moved-from cache has a null store_ that the methods below
// dereference: destroy it or assign to it, nothing else.
ScanCache::~ScanCache() = default;
ScanCache::ScanCache(ScanCache&&) noexcept = default;
ScanCache& ScanCache::operator=(ScanCache&&) noexcept = default;

ScanCache::Counts ScanCache::lastScan() const { return store_->lastScan(); }
size_t ScanCache::files() const { return store_->files(); }
void ScanCache::clear() { store_->clear(); }

namespace scan {

// Has to precede the scan's reusable() and keep() calls, which stamp records with the new number.
// Findings made under another context are discarded, never reused.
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
    // Stamped before the checks, so a stale record also survives the sweep in end() unless keep()
    // replaces it or drop() removes it.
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

// Slots of records retired in the current scan are not on the free list until end() puts them
// there, so a file's old and new records have different slots while both are needed.
uint32_t RecordStore::newSlot() {
    if (!freeSlots_.empty()) {
        const uint32_t slot = freeSlots_.back();
        freeSlots_.pop_back();
        return slot;
    }
    bySlot_.push_back(nullptr);
    return static_cast<uint32_t>(bySlot_.size() - 1);
}

// Keeps the slot resolving after the record leaves the map, because update() still reads the old
// identifiers through idOf().
void RecordStore::retire(FileRecord&& record) {
    FileRecord& retired = retired_.emplace_back(std::move(record));
    bySlot_[retired.slot] = &retired;
}

// Appends the findings to the ends of the pools; the ranges of a previous record of this path
// become dead space until compact(). Null means the file was too large and the whole store was
// emptied.
const FileRecord* RecordStore::keep(const std::string& path, const FileIdentity& identity, bool settled,
                                    const ScanTally& found) {
    const CandidateTable& items = found.candidates;
    size_t idBytes = 0;
    for (size_t i = 0; i < items.size(); ++i) idBytes += items[i].messageId.size();
    // Offsets within a file are 32-bit; a file with more identifier bytes
    // than that cannot be held.
    if (idBytes > std::numeric_limits<uint32_t>::max() || items.size() > std::numeric_limits<uint32_t>::max()) {
        clear();
        return nullptr;
    }

    FileRecord record;
    record.identity = identity;
    record.settled = settled;
    record.seenIn = scanNumber_;
    record.totals = found.totals;
    record.firstCandidate = candidates_.size();
    record.candidateCount = items.size();
    record.firstIdByte = ids_.size();
    record.idBytes = idBytes;
    for (size_t i = 0; i < items.size(); ++i) {
        const Candidate& c = items[i];
        CompactCandidate k;
        // Relative to the file's first byte, so compact() can move the bytes without rewriting
        // candidates: identifiers of 30 and 28 bytes begin at 0 and 30 wherever the file's range
        // lies.
        k.idBegin = static_cast<uint32_t>(ids_.size() - record.firstIdByte);
        k.idLength = static_cast<uint32_t>(c.messageId.size());
        ids_ += c.messageId;
        k.pathHash = intern(c.folder->hash);
        k.localName = intern(c.folder->localName);
        k.day = intern(*c.day);
        k.model = intern(*c.model);
        // Optional texts are stored as index plus one, leaving 0 for none: index 0 is stored as 1,
        // and result() subtracts the one again.
        k.cliVersion = c.cliVersion != nullptr ? intern(*c.cliVersion) + 1 : 0;
        k.effort = c.effort != nullptr ? intern(*c.effort) + 1 : 0;
        k.tokens = c.tokens;
        k.isSidechain = c.isSidechain;
        k.hasStopReason = c.hasStopReason;
        candidates_.push_back(k);
    }
    liveCandidates_ += record.candidateCount;
    liveIdBytes_ += record.idBytes;
    record.slot = newSlot();
    fresh_.push_back(record.slot);
    FileRecord* kept;
    if (const auto it = records_.find(path); it != records_.end()) {
        liveCandidates_ -= it->second.candidateCount;
        liveIdBytes_ -= it->second.idBytes;
        retire(std::move(it->second));
        it->second = std::move(record);
        kept = &it->second;
    } else {
        kept = &records_.emplace(path, std::move(record)).first->second;
    }
    // Set only once the record is at its final place in the map; a pointer to the local would
    // dangle.
    bySlot_[kept->slot] = kept;
    return kept;
}

void RecordStore::drop(const std::string& path) {
    const auto it = records_.find(path);
    if (it == records_.end()) return;
    liveCandidates_ -= it->second.candidateCount;
    liveIdBytes_ -= it->second.idBytes;
    retire(std::move(it->second));
    records_.erase(it);
}

const CompactCandidate& RecordStore::candidate(Ref ref) const {
    return candidates_[bySlot_[ref.slot]->firstCandidate + ref.index];
}

std::string_view RecordStore::idOf(Ref ref) const {
    const CompactCandidate& k = candidate(ref);
    return {ids_.data() + bySlot_[ref.slot]->firstIdByte + k.idBegin, k.idLength};
}

// position_ must already describe the current walk. With equal stop flags and output counts, lines
// from files at positions 3 and 7 resolve to the one at 3, whichever is passed first.
bool RecordStore::better(Ref a, Ref b) const {
    const CompactCandidate& x = candidate(a);
    const CompactCandidate& y = candidate(b);
    // "First maximum of (has a stop reason, output tokens)" in walk order.
    if (x.hasStopReason != y.hasStopReason) return x.hasStopReason;
    if (x.tokens.output != y.tokens.output) return x.tokens.output > y.tokens.output;
    return position_[a.slot] < position_[b.slot];
}

void RecordStore::changesOf(const FileRecord& record, bool added, std::vector<Change>& changes) const {
    const char* const ids = ids_.data() + record.firstIdByte;
    for (size_t i = 0; i < record.candidateCount; ++i) {
        const CompactCandidate& k = candidates_[record.firstCandidate + i];
        changes.push_back(
            {std::string_view(ids + k.idBegin, k.idLength), Ref{record.slot, static_cast<uint32_t>(i)}, added});
    }
}

// The order of steps matters: positions are replaced before update() compares lines, retired slots
// stay readable until it is done, and compaction comes last, when no retired record needs its
// range any more.
void RecordStore::end(ScanCache::Counts counts, const std::vector<uint32_t>& walk) {
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->second.seenIn == scanNumber_) {
            ++it;
            continue;
        }
        liveCandidates_ -= it->second.candidateCount;
        liveIdBytes_ -= it->second.idBytes;
        retire(std::move(it->second));
        it = records_.erase(it);
    }
    last_ = counts;

    // Positions in this walk. When files read in both scans met in another
    // order than before, a tie between two of them may now go the other way.
    std::vector<bool> isFresh(bySlot_.size(), false);
    for (const uint32_t slot : fresh_) isFresh[slot] = true;
    bool reordered = false;
    uint32_t previous = 0;
    bool first = true;
    // Fresh slots have no position from the previous walk, and update() picks again for their
    // messages anyway. Earlier positions met as 0, 2, 5 are still in order despite the gaps; 0, 5,
    // 2 sets the flag at the 2.
    for (const uint32_t slot : walk) {
        if (isFresh[slot]) continue;
        if (!first && position_[slot] <= previous) reordered = true;
        previous = position_[slot];
        first = false;
    }
    position_.assign(bySlot_.size(), std::numeric_limits<uint32_t>::max());
    for (size_t i = 0; i < walk.size(); ++i) position_[walk[i]] = static_cast<uint32_t>(i);

    update();
    if (reordered) {
        // update() picks again only for identifiers with a change; this covers the other messages
        // found in several files. Each key of shared_ has an entry in merged_, so the search finds
        // it.
        for (auto& [id, refs] : shared_) {
            const auto at = std::lower_bound(merged_.begin(), merged_.end(), std::string_view(id),
                                             [&](const Entry& e, std::string_view key) { return idOf(e.kept) < key; });
            Ref best = refs.front();
            for (const Ref r : refs)
                if (better(r, best)) best = r;
            at->kept = best;
        }
    }

    // The slots can be given out again only now that update() has removed the references to them
    // from merged_ and shared_.
    for (const FileRecord& record : retired_) {
        bySlot_[record.slot] = nullptr;
        freeSlots_.push_back(record.slot);
    }
    retired_.clear();
    fresh_.clear();
    if (records_.empty()) {
        merged_ = {};
        shared_.clear();
    }
    // Appending a line to a file adds all of its candidates again; the pools
    // are rebuilt once an eighth of what they hold is no longer needed (or
    // nothing is), not after every scan.
    const size_t deadCandidates = candidates_.size() - liveCandidates_, deadIdBytes = ids_.size() - liveIdBytes_;
    // With 800 live candidates, the 101st dead one triggers a rebuild; with fewer than 8 live, the
    // quotient is 0 and a single dead one is enough.
    if (deadCandidates > liveCandidates_ / 8 || deadIdBytes > liveIdBytes_ / 8 ||
        (liveCandidates_ == 0 && candidates_.capacity() != 0))
        compact();
}

// Merges additions and removals into the sorted list in one pass. A file read again appears as
// removals under its old slot and additions under its new one.
void RecordStore::update() {
    std::vector<Change> changes;
    for (const FileRecord& record : retired_) changesOf(record, false, changes);
    for (const uint32_t slot : fresh_) changesOf(*bySlot_[slot], true, changes);
    if (changes.empty()) return;
    // Changes of one identifier may come out in any order: a removal names an exact slot and
    // index, so it cannot hit the line added for the same file's new record.
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.id < b.id; });

    std::vector<Entry> merged;
    merged.reserve(merged_.size() + changes.size());
    auto old = merged_.begin();
    std::vector<Ref> refs;
    for (size_t c = 0; c < changes.size();) {
        const std::string_view id = changes[c].id;
        // The entries before it are copied as they are, unread.
        const auto next = std::lower_bound(old, merged_.end(), id,
                                           [&](const Entry& e, std::string_view key) { return idOf(e.kept) < key; });
        merged.insert(merged.end(), old, next);
        old = next;
        refs.clear();
        auto shared = shared_.end();
        if (old != merged_.end() && idOf(old->kept) == id) {
            if (old->files == 1) {
                refs.push_back(old->kept);
            } else {
                shared = shared_.find(id);
                refs = shared->second;
            }
            ++old;
        }
        for (; c < changes.size() && changes[c].id == id; ++c) {
            const Ref ref = changes[c].ref;
            if (changes[c].added) {
                refs.push_back(ref);
            } else {
                std::erase_if(refs, [&](const Ref r) { return r.slot == ref.slot && r.index == ref.index; });
            }
        }
        // shared_ holds only identifiers found in two or more files. A single reference lives in
        // the merged entry itself, whose file count tells the next update where to look.
        if (refs.size() >= 2) {
            if (shared == shared_.end()) shared = shared_.try_emplace(std::string(id)).first;
            shared->second = refs;
        } else if (shared != shared_.end()) {
            shared_.erase(shared);
        }
        if (refs.empty()) continue;
        Ref best = refs.front();
        for (const Ref r : refs)
            if (better(r, best)) best = r;
        merged.push_back(Entry{best, static_cast<uint32_t>(refs.size())});
    }
    merged.insert(merged.end(), old, merged_.end());
    merged.shrink_to_fit();
    merged_ = std::move(merged);
}

ScanResult RecordStore::result(int64_t filesScanned, const SampleVisitor& visit) const {
    ScanResult result;
    for (const auto& [path, record] : records_) addCounters(result, record.totals);
    // A message in n files is collapsed n - 1 times across them.
    for (const auto& [id, refs] : shared_) result.duplicatesCollapsed += static_cast<int64_t>(refs.size()) - 1;
    result.filesScanned = filesScanned;

    // Project totals are summed in messageId order, as a full scan sums them
    // (saturation makes the order matter); a project is met first through
    // its smallest identifier, whose line names it.
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> projectOf(strings_.size(), kNone);
    // Handed over one at a time, every sample is made in the same Sample,
    // whose texts keep their room from one to the next.
    Sample visited;
    if (!visit) result.samples.reserve(merged_.size());
    // The entries are in identifier order, their lines all over the pools:
    // the lines a few entries ahead are fetched while this one is copied.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < merged_.size(); ++i) {
        if (i + kAhead < merged_.size()) {
            const Ref ahead = merged_[i + kAhead].kept;
            const FileRecord* record = bySlot_[ahead.slot];
            const CompactCandidate* line = &candidates_[record->firstCandidate + ahead.index];
            __builtin_prefetch(line);
            __builtin_prefetch(reinterpret_cast<const char*>(line) + 64);
        }
        const Entry& entry = merged_[i];
        const CompactCandidate& k = candidate(entry.kept);
        Sample& s = visit ? visited : result.samples.emplace_back();
        s.messageId.assign(idOf(entry.kept));
        s.pathHash.assign(text(k.pathHash));
        s.day.assign(text(k.day));
        s.model.assign(text(k.model));
        s.isSidechain = k.isSidechain;
        s.setTokens(k.tokens);
        // The resets matter when `visited` is reused: a sample without a version or effort would
        // otherwise keep the previous one's.
        if (k.cliVersion != 0)
            s.cliVersion = text(k.cliVersion - 1);
        else
            s.cliVersion.reset();
        if (k.effort != 0)
            s.effort = text(k.effort - 1);
        else
            s.effort.reset();

        uint32_t& project = projectOf[k.pathHash];
        if (project == kNone) {
            project = static_cast<uint32_t>(result.projects.size());
            result.projects.push_back(ProjectInfo{s.pathHash, text(k.localName), 0, 0});
        }
        ProjectInfo& info = result.projects[project];
        info.messageCount += 1;
        info.totalTokens = saturatingAdd(info.totalTokens, s.totalTokens());
        // The next entry overwrites this sample, so a visitor that needs it later must copy it.
        if (visit) visit(s);
    }
    sortProjects(result.projects);
    return result;
}

// Copies the live ranges into new pools and changes only each record's two start offsets.
// References count from those starts, so merged_ and shared_ stay valid. Retired records are not
// carried over, which is why end() empties retired_ first.
void RecordStore::compact() {
    // An eighth more than is held: the findings of files read in the next
    // scans are appended without moving the pools (pages past the end are
    // not touched until used).
    std::vector<CompactCandidate> candidates;
    candidates.reserve(liveCandidates_ + liveCandidates_ / 8);
    std::string ids;
    ids.reserve(liveIdBytes_ + liveIdBytes_ / 8);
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

// Records, pools and texts refer to each other by index, so they go together. scanNumber_ and
// context_ stay, as keep() may call this in the middle of a scan.
void RecordStore::clear() {
    records_.clear();
    merged_ = {};
    shared_.clear();
    bySlot_ = {};
    freeSlots_ = {};
    position_ = {};
    retired_.clear();
    fresh_.clear();
    candidates_ = {};
    ids_ = std::string();
    liveCandidates_ = liveIdBytes_ = 0;
    stringIndex_.clear();
    strings_.clear();
    last_ = {};
}

}  // namespace scan
}  // namespace corvane
