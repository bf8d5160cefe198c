#include "core/usage/transcript_scanner.hpp"

#include <sys/stat.h>
#include <time.h>
#include <algorithm>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"
#include "core/platform/home.hpp"
#include "core/platform/process.hpp"
#include "core/platform/timezone.hpp"
#include "core/usage/scan_day.hpp"
#include "core/usage/scan_file.hpp"
#include "core/usage/scan_records.hpp"
#include "core/usage/scan_walk.hpp"

namespace corvane {

namespace {

unsigned threadCount(unsigned requested, size_t files) {
    unsigned n = requested;
    if (n == 0) n = std::min(process::usableProcessors(), 4u);
    return static_cast<unsigned>(std::min<size_t>(n, std::max<size_t>(files, 1)));
}

// Candidates to samples (ascending messageId) and projects (descending total).
ScanResult finish(scan::ScanTally&& tally) {
    // The counters and versions are already in the result.
    ScanResult result = std::move(tally.totals);
    result.projects.clear();
    result.samples.clear();
    // Exactly the room needed, so the samples never move once placed and the
    // project index can name their hashes.
    result.samples.reserve(tally.candidates.size());
    // Project totals are summed in messageId order so that saturation (counts
    // may be negative) gives the same figure whatever order files came in.
    std::unordered_map<std::string_view, size_t> projectIndex;
    tally.candidates.takeSorted([&](scan::Candidate&& candidate) {
        const Sample& sample = result.samples.emplace_back(candidate.takeSample());
        auto [it, added] = projectIndex.try_emplace(sample.pathHash, result.projects.size());
        if (added) result.projects.push_back(ProjectInfo{sample.pathHash, candidate.folder->localName, 0, 0});
        ProjectInfo& project = result.projects[it->second];
        project.messageCount += 1;
        project.totalTokens = saturatingAdd(project.totalTokens, sample.totalTokens());
    });
    scan::sortProjects(result.projects);
    return result;
}

// What reading one file gave: its tally, and the identity it was read at
// (nothing when the read failed: the tally then counts for nothing).
struct FileOutcome {
    scan::ScanTally tally;
    std::optional<scan::FileIdentity> identity;
};

// The files with `wanted[i]` set are read and scanned by worker threads, each
// with its own buffer and parser; `merge(i, outcome)` runs on the calling
// thread for every file strictly in walk order (with nothing for a file not
// wanted), because which line a message keeps on a tie depends on that order.
// Workers run at most `window` files ahead of the merge, so waiting tallies
// stay few.
// Worker i puts the texts its findings share in pools[i] (one per thread),
// which the caller keeps as long as it keeps the findings.
template <typename Merge>
void scanInParallel(const TranscriptScanner& scanner, const TranscriptScanner::ScanOptions& options,
                    const TimeZone& zone, std::vector<scan::TextPool>& pools,
                    const std::vector<scan::TranscriptFile>& files, const std::vector<bool>& wanted, Merge&& merge) {
    const auto threads = static_cast<unsigned>(pools.size());
    const size_t window = static_cast<size_t>(threads) * 4;
    std::mutex mutex;
    // Each side is woken only when it can go on: the merge when the file it
    // waits for is done, a worker when the merge made room in the window.
    std::condition_variable fileDone, roomMade;
    std::vector<std::optional<FileOutcome>> done(files.size());
    size_t next = 0, merged = 0;
    unsigned waitingForRoom = 0;
    bool stop = false;
    std::exception_ptr failure;
    auto stopAll = [&] {
        stop = true;
        fileDone.notify_all();
        roomMade.notify_all();
    };

    auto work = [&](scan::TextPool& pool) {
        try {
            scan::FileScanner fileScanner(scanner, options.prefilter, options.maxLineBytes, zone, pool);
            for (;;) {
                size_t index;
                {
                    std::unique_lock lock(mutex);
                    ++waitingForRoom;
                    roomMade.wait(lock, [&] { return stop || next >= files.size() || next < merged + window; });
                    --waitingForRoom;
                    if (stop || next >= files.size()) return;
                    index = next++;
                }
                FileOutcome outcome;
                if (wanted[index] && fileScanner.scanFile(files[index].path, files[index].folder, outcome.tally))
                    outcome.identity = fileScanner.lastIdentity();
                bool awaited;
                {
                    std::lock_guard lock(mutex);
                    done[index] = std::move(outcome);
                    awaited = index == merged;
                }
                if (awaited) fileDone.notify_one();
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            stopAll();
        }
    };

    std::vector<std::thread> workers;
    auto stopAndJoin = [&] {
        {
            std::lock_guard lock(mutex);
            stopAll();
        }
        for (std::thread& t : workers) t.join();
        workers.clear();
    };
    try {
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work, std::ref(pools[i]));
        for (size_t i = 0; i < files.size(); ++i) {
            FileOutcome outcome;
            {
                std::unique_lock lock(mutex);
                fileDone.wait(lock, [&] { return stop || done[i].has_value(); });
                if (!done[i]) break;
                outcome = std::move(*done[i]);
                done[i].reset();
            }
            merge(i, std::move(outcome));
            bool roomAwaited;
            {
                std::lock_guard lock(mutex);
                merged = i + 1;
                roomAwaited = waitingForRoom > 0;
            }
            if (roomAwaited) roomMade.notify_one();
        }
    } catch (...) {
        stopAndJoin();
        throw;
    }
    stopAndJoin();
    if (failure) std::rethrow_exception(failure);
}

// Everything besides the files' contents that a file's findings depend on.
// The transcripts below every projects folder, in order; nothing when no
// folder could be listed.
std::optional<std::vector<scan::TranscriptFile>> listAllTranscripts(const TranscriptScanner::Config& config) {
    std::optional<std::vector<scan::TranscriptFile>> all;
    for (const std::string& root : config.allProjectsDirs()) {
        auto found = scan::listTranscripts(root);
        if (!found) continue;
        if (!all) all.emplace();
        all->insert(all->end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
    }
    return all;
}

std::string cacheContext(const TranscriptScanner::Config& config, const std::string& salt, const TimeZone& zone) {
    std::string context;
    for (const std::string& root : config.allProjectsDirs()) {
        context += root;
        context += '\0';
    }
    context += '\0';
    context += salt;
    context += '\0';
    context += zone.identifier();
    for (const std::string& entry : config.excludedPaths) {
        context += '\0';
        context += entry;
    }
    return context;
}

int64_t nowNanos() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A file changed less than this before a scan began may change again without
// its times moving (timestamps are coarse on some file systems), so what was
// read of it is not reused.
constexpr int64_t kSettleNanos = 2000000000;

}  // namespace

TranscriptScanner::Config::Config(std::optional<std::string> folder, std::vector<std::string> excluded,
                                  const Environment& environment)
    : excludedPaths(std::move(excluded)) {
    if (folder) {
        configDir = std::move(*folder);
    } else if (auto fromEnvironment = environment.variable("CLAUDE_CONFIG_DIR");
               fromEnvironment && !fromEnvironment->empty()) {
        // Lexically clean, so that "cfg", "./cfg" and "/w//cfg" name (and hash)
        // the same folder.
        configDir = files::absoluteLexical(*fromEnvironment);
    } else {
        configDir = files::join(environment.home, ".claude");
        const std::string xdgProjects = files::join(xdgConfigHome(environment), "claude/projects");
        if (xdgProjects != projectsDir() && files::isDirectory(xdgProjects)) moreProjectsDirs.push_back(xdgProjects);
    }
}

std::string TranscriptScanner::Config::projectsDir() const { return files::join(configDir, "projects"); }

std::vector<std::string> TranscriptScanner::Config::allProjectsDirs() const {
    std::vector<std::string> all{projectsDir()};
    all.insert(all.end(), moreProjectsDirs.begin(), moreProjectsDirs.end());
    return all;
}

TranscriptScanner::TranscriptScanner(Config config, std::string salt)
    : config_(std::move(config)), salt_(std::move(salt)) {}

std::string TranscriptScanner::hash(std::string_view text) const { return crypto::sha256Hex(salt_, text); }

bool TranscriptScanner::isExcluded(std::string_view path) const {
    for (const std::string& entry : config_.excludedPaths)
        if (!entry.empty() && path.starts_with(entry)) return true;
    return false;
}

std::optional<std::string> TranscriptScanner::localDay(std::optional<std::string_view> timestamp) {
    if (!timestamp) return std::nullopt;
    const auto instant = scan::parseInternetDateTime(*timestamp);
    if (!instant) return std::nullopt;
    return LocalDays(TimeZone::current()).dayOf(*instant);
}

ScanResult TranscriptScanner::scan() const { return scan(ScanOptions{}); }

ScanResult TranscriptScanner::scan(const ScanOptions& options) const {
    // Days are local: the current time zone, chosen once per scan.
    const TimeZone zone = TimeZone::current();
    const auto files = listAllTranscripts(config_);
    if (!files) return ScanResult{};
    scan::ScanTally tally;
    tally.totals.filesScanned = static_cast<int64_t>(files->size());
    const unsigned threads = threadCount(options.threads, files->size());
    const std::vector<bool> all(files->size(), true);
    // The candidates point into these until the result is made.
    std::vector<scan::TextPool> pools(threads);
    if (threads <= 1) {
        scan::FileScanner fileScanner(*this, options.prefilter, options.maxLineBytes, zone, pools.front());
        scan::ScanTally found;
        for (const scan::TranscriptFile& file : *files)
            if (fileScanner.scanFile(file.path, file.folder, found)) tally.absorb(std::move(found));
    } else {
        scanInParallel(*this, options, zone, pools, *files, all, [&](size_t, FileOutcome&& outcome) {
            if (outcome.identity) tally.absorb(std::move(outcome.tally));
        });
    }
    return finish(std::move(tally));
}

ScanResult TranscriptScanner::scan(const ScanOptions& options, ScanCache& cache) const {
    return scan(options, cache, SampleVisitor{});
}

ScanResult TranscriptScanner::scan(const ScanOptions& options, ScanCache& cache, const SampleVisitor& visit) const {
    const int64_t startedAt = nowNanos();
    const TimeZone zone = TimeZone::current();
    scan::RecordStore& store = cache.store();
    store.begin(cacheContext(config_, salt_, zone));
    const auto files = listAllTranscripts(config_);
    if (!files) {
        store.end({}, {});
        return ScanResult{};
    }

    // The findings still valid for each file; the others are read.
    std::vector<const scan::FileRecord*> kept(files->size(), nullptr);
    std::vector<bool> wanted(files->size(), true);
    ScanCache::Counts counts;
    for (size_t i = 0; i < files->size(); ++i) {
        struct stat st {};
        if (::stat((*files)[i].path.c_str(), &st) != 0) continue;
        kept[i] = store.reusable((*files)[i].path, scan::identityOf(st));
        wanted[i] = kept[i] == nullptr;
        if (kept[i] != nullptr) ++counts.filesReused;
    }
    counts.filesRead = static_cast<int64_t>(files->size()) - counts.filesReused;

    // What was read replaces what the store held for the file; the merged
    // table is brought up to date once every file is in.
    bool held = true;
    auto merge = [&](size_t i, FileOutcome&& outcome) {
        if (!wanted[i] || !held) return;
        if (!outcome.identity) {
            store.drop((*files)[i].path);
            return;
        }
        const bool settled = outcome.identity->modifiedNanos < startedAt - kSettleNanos &&
                             outcome.identity->changedNanos < startedAt - kSettleNanos;
        kept[i] = store.keep((*files)[i].path, *outcome.identity, settled, outcome.tally);
        held = kept[i] != nullptr;
    };
    const unsigned threads = threadCount(options.threads, static_cast<size_t>(counts.filesRead));
    if (threads <= 1) {
        scan::FileScanner fileScanner(*this, options.prefilter, options.maxLineBytes, zone);
        for (size_t i = 0; i < files->size(); ++i) {
            FileOutcome outcome;
            if (wanted[i] && fileScanner.scanFile((*files)[i].path, (*files)[i].folder, outcome.tally))
                outcome.identity = fileScanner.lastIdentity();
            merge(i, std::move(outcome));
        }
    } else {
        // The store copies what it keeps: the pools may go with this scan.
        std::vector<scan::TextPool> pools(threads);
        scanInParallel(*this, options, zone, pools, *files, wanted, merge);
    }
    // A file whose findings are too large to hold: the store has forgotten
    // everything, and this scan reads every file.
    if (!held) {
        ScanResult result = scan(options);
        if (visit) {
            for (const Sample& sample : result.samples) visit(sample);
            result.samples = {};
        }
        return result;
    }

    std::vector<uint32_t> walk;
    walk.reserve(files->size());
    for (const scan::FileRecord* record : kept)
        if (record != nullptr) walk.push_back(record->slot);
    // Records of files no longer listed go; `kept` is not used after this.
    store.end(counts, walk);
    return store.result(static_cast<int64_t>(files->size()), visit);
}

ScanResult TranscriptScanner::scanContents(std::string_view contents, const std::string& folder) const {
    return scanContents(contents, folder, ScanOptions{});
}

ScanResult TranscriptScanner::scanContents(std::string_view contents, const std::string& folder,
                                           const ScanOptions& options) const {
    scan::TextPool pool;
    scan::ScanTally tally;
    if (!scan::FileScanner(*this, options.prefilter, options.maxLineBytes, TimeZone::current(), pool)
             .scanContents(contents, folder, tally))
        tally = scan::ScanTally{};
    tally.totals.filesScanned = 1;
    return finish(std::move(tally));
}

}  // namespace corvane
