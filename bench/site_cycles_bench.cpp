// bench_site_cycles: what one user's sync cycle costs corvane-site, replayed
// for many users. Every user holds the samples of one scanned corpus (a heavy
// user) and, at each cycle, one new message (a live session). A cycle is what
// `corvane run` sends every five minutes: a heartbeat, then either every
// sample (a full upload, what every cycle sent before changed-only uploads)
// or only the new one (what a cycle sends now), each cycle on a new
// connection.
//
//   bench_site_cycles --config DIR [--users N] [--rounds N] [--site PATH]
//
// The site is the real executable with its own SQLite file (rate limit off:
// all users come from one loopback address), its accounts and tokens made in
// that file before it starts. The site's CPU time is utime + stime from
// /proc/PID/stat around each round; rounds of the two kinds alternate, and
// the medians are reported. Users per site machine: a user cycles every 300 s,
// and the site's store takes one ingest at a time, so one site process serves
// about 300 s / (site CPU per cycle) users on one core.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_version.hpp"
#include "core/platform/environment.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/uploader.hpp"
#include "core/usage/transcript_scanner.hpp"
#include "site/site_store.hpp"
#include "spawn_logged.hpp"

namespace fs = std::filesystem;
using corvane::bench::cpuSeconds;
using corvane::bench::readAll;
using SteadyClock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double loadAverage() {
    double load = 0;
    std::istringstream(readAll("/proc/loadavg")) >> load;
    return load;
}

struct User {
    std::string token;
    int64_t nextMessage = 0;
};

corvane::Sample liveSample(const corvane::IngestPayload& corpus, int64_t n) {
    corvane::Sample s = corpus.samples.front();
    s.messageId = "msg_bench_cycle_" + std::to_string(n);
    s.inputTokens = 10;
    s.outputTokens = 20;
    return s;
}

// One user's cycle: the heartbeat, then every sample plus the new one
// (full), or the new one alone.
// Each cycle on a connection of its own, as a user five minutes after the
// last one comes.
void cycle(const std::string& url, User& user, const corvane::IngestPayload& corpus, bool full) {
    corvane::CurlHttpSession session;
    const corvane::Uploader uploader(*corvane::Url::parse(url), user.token, corvane::Uploader::standardBatchSize,
                                     corvane::Uploader::standardTimeout, corvane::realSleeper(), session);
    uploader.heartbeat(corpus.installKey, corpus.platform, corpus.agentVersion, 1);
    const corvane::Sample fresh = liveSample(corpus, user.nextMessage++);
    corvane::IngestResponse answer;
    if (full) {
        corvane::IngestPayload all = corpus;
        all.samples.push_back(fresh);
        answer = uploader.upload(all);
    } else {
        answer = uploader.upload(corpus.withSamples({fresh}));
    }
    if (answer.inserted < 1) throw std::runtime_error("the cycle's new message was not inserted");
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    int users = 20, rounds = 3;
    const fs::path binDir = fs::canonical("/proc/self/exe").parent_path().parent_path();
    std::string site = (binDir / "corvane-site").string();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--config" && i + 1 < argc)
            config = argv[++i];
        else if (a == "--users" && i + 1 < argc)
            users = std::atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (a == "--site" && i + 1 < argc)
            site = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_site_cycles --config DIR [--users N] [--rounds N] [--site PATH]\n");
            return 2;
        }
    }
    if (config.empty() || users < 1 || rounds < 1) {
        std::fprintf(stderr, "bench_site_cycles: --config DIR is required\n");
        return 2;
    }

    char pattern[] = "/tmp/corvane-bench-cycles-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    const corvane::TranscriptScanner scanner({config, {}, corvane::Environment::fixed(home)}, std::string(64, 'a'));
    corvane::IngestPayload corpus{"bench-install-key",   corvane::AgentVersion::cli, "darwin", "UTC", {}, {},
                                  scanner.scan().samples};
    if (corpus.samples.empty()) throw std::runtime_error("no samples below " + config);

    // Accounts and tokens, then the site over the same file.
    const std::string db = home + "/site.db";
    std::vector<User> people(static_cast<size_t>(users));
    {
        corvane::site::SiteStore store(db, corvane::systemClock());
        for (int u = 0; u < users; ++u)
            people[static_cast<size_t>(u)].token = store.createToken("user" + std::to_string(u)).second;
    }
    const std::string log = home + "/site.log";
    const pid_t pid = corvane::bench::spawnLogged({site, "--port", "0", "--db", db, "--rate-limit", "0"},
                                                  {"HOME=" + home, "TZ=UTC", "PATH=/usr/bin:/bin"}, log);
    std::string url;
    std::smatch m;
    for (int i = 0; i < 200 && url.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string text = readAll(log);
        if (std::regex_search(text, m, std::regex("listening on (http\\S+)"))) url = m[1];
    }
    if (url.empty()) throw std::runtime_error("corvane-site did not start");

    std::printf("%zu samples per user, %d users, %d rounds of each kind (%s)\n", corpus.samples.size(), users, rounds,
                site.c_str());
    // Each user's first cycle: every message new to the site.
    double c0 = cpuSeconds(pid);
    for (User& user : people) cycle(url, user, corpus, /*full=*/true);
    const double firstCycle = (cpuSeconds(pid) - c0) / users;
    std::printf("first cycle (every message new): site CPU %.3f s per user\n", firstCycle);

    std::vector<double> fullCycles, changedCycles, fullWall, changedWall;
    const double loadBefore = loadAverage();
    for (int round = 0; round < rounds; ++round) {
        for (const bool full : {true, false}) {
            // A changed-only cycle costs the site about a millisecond, and
            // /proc counts in clock ticks: ten cycles per user then.
            const int repeat = full ? 1 : 50;
            c0 = cpuSeconds(pid);
            const auto t0 = SteadyClock::now();
            for (int r = 0; r < repeat; ++r)
                for (User& user : people) cycle(url, user, corpus, full);
            const double cpu = (cpuSeconds(pid) - c0) / (users * repeat);
            const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count() / (users * repeat);
            (full ? fullCycles : changedCycles).push_back(cpu);
            (full ? fullWall : changedWall).push_back(wall);
            std::printf("round %d, %-12s site CPU %.4f s per cycle, wall %.4f s per cycle\n", round + 1,
                        full ? "full:" : "changed-only:", cpu, wall);
            std::fflush(stdout);
        }
    }
    const double loadAfter = loadAverage();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(home);

    const double full = median(fullCycles), changed = median(changedCycles);
    std::printf("load average %.1f before, %.1f after\n", loadBefore, loadAfter);
    std::printf(
        "medians: full-upload cycle %.4f s site CPU (wall %.4f s), changed-only cycle %.5f s site CPU "
        "(wall %.5f s), %.0f times less\n",
        full, median(fullWall), changed, median(changedWall), full / std::max(changed, 1e-9));
    std::printf("users per site core at one cycle every 300 s: %.0f with full uploads, %.0f with changed-only\n",
                300 / full, 300 / std::max(changed, 1e-9));
    return 0;
}
