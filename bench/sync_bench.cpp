// End-to-end cost of `corvane sync` on a large corpus against corvane-site on
// loopback: the real binaries, a first sync (everything new) and a repeat sync
// (everything a duplicate), with wall time and peak memory of the corvane
// process. The same run also measures, in-process, the scan alone and the
// encoding of every batch, so the sync's time can be split into scanning,
// encoding and the rest (network and the site's work).
//
//   bench_sync [--bytes N] [--seed S] [--home DIR] [--keep] [--corvane PATH] [--site PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/environment.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/usage/install_identity.hpp"
#include "core/usage/transcript_scanner.hpp"
#include "corpus.hpp"
#include "spawn_logged.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The result of one finished child process; status stays -1 unless the child exited by itself.
struct Measured {
    double wallSeconds = 0;
    // In kilobytes, the unit Linux uses for ru_maxrss.
    long peakKB = 0;
    int status = -1;
    std::string output;
};

// Runs a program to its end, timing from before the spawn until it has been reaped. The output
// file is read only after that, so the text is complete and reading it is not part of the wall
// time.
Measured runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& outFile) {
    const auto start = Clock::now();
    const pid_t child = corvane::bench::spawnLogged(argv, env, outFile);
    int raw = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest peak among all children reaped so far, mixing the runs.
    wait4(child, &raw, 0, &usage);
    Measured m;
    m.wallSeconds = since(start);
    m.peakKB = usage.ru_maxrss;
    m.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(outFile);
    std::stringstream s;
    s << in.rdbuf();
    m.output = s.str();
    return m;
}

// Trailing newlines are dropped first, so "a\nb\n\n" gives "b". Text with no inner newline comes
// back whole, and empty text stays empty.
std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long bytes = 1'000'000'000ULL;
    unsigned long long seed = 1;
    std::string home;
    bool keep = false;
    // Two levels up from the executable: for /build/bench/bench_sync this is /build, so the
    // default programs are /build/corvane and /build/corvane-site.
    const fs::path binDir = fs::canonical("/proc/self/exe").parent_path().parent_path();
    std::string corvane = (binDir / "corvane").string(), site = (binDir / "corvane-site").string();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag that needs a value but comes last matches no branch and ends in the usage
        // message.
        if (a == "--bytes" && i + 1 < argc)
            bytes = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--home" && i + 1 < argc)
            home = argv[++i];
        else if (a == "--keep")
            keep = true;
        else if (a == "--corvane" && i + 1 < argc)
            corvane = argv[++i];
        else if (a == "--site" && i + 1 < argc)
            site = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: bench_sync [--bytes N] [--seed S] [--home DIR] [--keep] [--corvane PATH] [--site "
                         "PATH]\n");
            return 2;
        }
    }
    // Remembered before home is filled in, because only a folder made here may be deleted at the
    // end; one given with --home is kept.
    const bool ownHome = home.empty();
    if (ownHome) {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/corvane-bench-sync-XXXXXX";
        home = ::mkdtemp(pattern);
    }
    const std::string claude = home + "/.claude";
    // A corpus already in the home is reused as it is, and --bytes and --seed then have no effect.
    if (!fs::exists(claude + "/projects")) {
        std::printf("generating %llu bytes of transcripts in %s\n", bytes, claude.c_str());
        corvane::corpus::generate(claude, {bytes, seed, "2026-12-01"});
    }
    // Measured on disk rather than taken from --bytes, so the MB/s figure also holds for a reused
    // corpus.
    unsigned long long corpusBytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(claude + "/projects"))
        if (e.is_regular_file()) corpusBytes += e.file_size();
    // This is the children's whole environment; nothing is inherited from the shell that started
    // the benchmark.
    std::vector<std::string> env{"HOME=" + home, "TZ=UTC", "PATH=/usr/bin:/bin"};

    // Warm the page cache and measure the scan alone (the real binary).
    runMeasured({corvane, "scan"}, env, home + "/scan.out");
    // Only this second run is reported; it overwrites the output file of the first.
    const Measured scanRun = runMeasured({corvane, "scan"}, env, home + "/scan.out");

    // In-process split: scan, then encode every batch as the upload does.
    const auto environment = corvane::Environment::fixed(home);
    const std::string salt = corvane::InstallIdentity(home).loadSalt();
    auto t0 = Clock::now();
    const corvane::ScanResult scan = corvane::TranscriptScanner({std::nullopt, {}, environment}, salt).scan();
    const double scanSeconds = since(t0);
    // The samples are copied here, after the scan time is taken and before the clock restarts, so
    // the copy counts in neither figure.
    corvane::IngestPayload payload{"BENCH", "corvane/0.1.27", "darwin", "UTC", {}, {}, scan.samples};
    t0 = Clock::now();
    size_t encodedBytes = 0;
    const std::span<const corvane::Sample> all(payload.samples);
    // Steps of 1000 samples, with the last batch cut to what remains: 2500 samples give batches of
    // 1000, 1000 and 500. With no samples the loop does not run.
    for (size_t start = 0; start < all.size(); start += 1000)
        encodedBytes +=
            corvane::encodeSortedBatch(payload, all.subspan(start, std::min<size_t>(1000, all.size() - start))).size();
    const double encodeSeconds = since(t0);

    // The site, with a token from its sign-in exchange.
    const std::string db = home + "/site.db";
    // A reused home may hold the database of an earlier run, whose stored messages would turn the
    // first sync into a repeat. Removing a file that does not exist is not an error.
    fs::remove(db);
    const corvane::bench::SignedInSite started = corvane::bench::startSignedInSite(site, db, env, home + "/site.log");
    // The address and token exist only once the site is running, so they join the environment
    // here, after the scans and before the syncs.
    env.push_back("CORVANE_URL=" + started.url);
    env.push_back("CORVANE_TOKEN=" + started.token);

    // Both syncs use the same home, site and database, and the order matters: the second is a
    // repeat only because the first has already delivered the samples.
    const Measured first = runMeasured({corvane, "sync"}, env, home + "/sync1.out");
    const Measured repeat = runMeasured({corvane, "sync"}, env, home + "/sync2.out");
    // The site is stopped and reaped before the home is removed, since its database and log are in
    // there.
    kill(started.pid, SIGTERM);
    waitpid(started.pid, nullptr, 0);

    const double mb = corpusBytes / 1e6;
    std::printf("corpus: %.1f MB, %lld files, %zu samples; batches encode to %.1f MB of JSON\n", mb,
                static_cast<long long>(scan.filesScanned), scan.samples.size(), encodedBytes / 1e6);
    std::printf("corvane scan (binary):  %.3f s  (%.0f MB/s), peak %ld MB\n", scanRun.wallSeconds,
                mb / scanRun.wallSeconds, scanRun.peakKB / 1024);
    std::printf("in-process: scan %.3f s, encode all batches %.3f s\n", scanSeconds, encodeSeconds);
    for (const Measured* run : {&first, &repeat}) {
        const char* name = run == &first ? "first sync " : "repeat sync";
        // A remainder, not a measurement: a sync of 10 s with a scan of 3 s and encoding of 1 s
        // leaves 6 s, printed as 30%, 10% and 60%. Process start-up falls into it too, and because
        // the two other parts were timed in this process, it can even come out negative.
        const double rest = run->wallSeconds - scanSeconds - encodeSeconds;
        std::printf(
            "%s: %.3f s, peak %ld MB, status %d -- scan %.0f%%, encode %.0f%%, network+site %.0f%%; "
            "%.2fx the scan alone\n  %s\n",
            name, run->wallSeconds, run->peakKB / 1024, run->status, 100 * scanSeconds / run->wallSeconds,
            100 * encodeSeconds / run->wallSeconds, 100 * rest / run->wallSeconds,
            run->wallSeconds / scanRun.wallSeconds, lastLine(run->output).c_str());
    }
    if (ownHome && !keep) fs::remove_all(home);
    // The figures are printed even when a sync fails; the exit status is 0 only if both succeeded.
    return first.status == 0 && repeat.status == 0 ? 0 : 1;
}
