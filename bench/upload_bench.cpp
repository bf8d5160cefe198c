// bench_upload: upload throughput of the agent's Uploader against corvane-site
// on loopback.
//
//   bench_upload [--samples N] [--batch N] [--spawn PATH/TO/corvane-site]
//
// Builds N synthetic samples (default 200,000; 20 projects, 3 models, 60 days)
// and uploads them with Uploader::upload in batches of --batch (default 1000)
// to a fresh site with a SQLite file in a temporary folder. Prints samples
// per second, the requests and TCP connections the site saw, and the
// client's CPU time against the wall time of the upload.
//
// Where the figures come from:
// - Connections are counted by the site: every connection it accepts is one
//   task of its worker pool, and the pool counts its tasks.
// - Without --spawn the site runs in this process on other threads, and the
//   client's CPU time is that of the uploading thread (getrusage
//   RUSAGE_THREAD; libcurl does the transfer on the calling thread).
// - With --spawn the site is the real executable in a child process; the
//   client's CPU time is that of this whole process (RUSAGE_SELF), and the
//   site reports its counts on its last output line when stopped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/agent_version.hpp"
#include "core/platform/crypto.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/uploader.hpp"
#include "site/local_day.hpp"
#include "site/site_server.hpp"

extern char** environ;

namespace {

using corvane::IngestPayload;
using corvane::Sample;

struct Args {
    int64_t samples = 200'000;
    int64_t batch = 1000;
    std::string spawn;
};

bool parseArgs(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (flag == "--samples")
            args.samples = std::strtoll(value, nullptr, 10);
        else if (flag == "--batch")
            args.batch = std::strtoll(value, nullptr, 10);
        else if (flag == "--spawn")
            args.spawn = value;
        else
            return false;
    }
    return args.samples > 0;
}

IngestPayload syntheticPayload(int64_t count) {
    std::vector<std::string> projects;
    for (int p = 0; p < 20; ++p)
        projects.push_back(corvane::crypto::sha256Hex("bench-salt", "/Users/demo/project-" + std::to_string(p)));
    const char* models[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"};
    const int64_t lastDay = *corvane::site::parseDay("2025-06-30");
    uint64_t state = 42;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    IngestPayload payload{
        "bench-install-key", corvane::AgentVersion::cli, "darwin", "UTC", std::nullopt, std::nullopt, {}};
    payload.samples.reserve(static_cast<size_t>(count));
    char id[40];
    for (int64_t i = 0; i < count; ++i) {
        Sample s;
        std::snprintf(id, sizeof id, "msg_%012lld", static_cast<long long>(i));
        s.messageId = id;
        s.pathHash = projects[next() % projects.size()];
        s.day = corvane::site::formatDay(lastDay - static_cast<int64_t>(next() % 60));
        s.model = models[next() % 3];
        s.isSidechain = next() % 10 == 0;
        s.inputTokens = static_cast<int64_t>(next() % 5000);
        s.outputTokens = static_cast<int64_t>(next() % 2000);
        s.cacheCreationTokens = static_cast<int64_t>(next() % 20000);
        s.cacheReadTokens = static_cast<int64_t>(next() % 200000);
        s.ephemeral5mTokens = s.cacheCreationTokens;
        s.cliVersion = "2.0.14";
        payload.samples.push_back(std::move(s));
    }
    return payload;
}

double cpuSeconds(int who, double* user = nullptr, double* system = nullptr) {
    rusage usage{};
    getrusage(who, &usage);
    const double u = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    const double s = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    if (user) *user = u;
    if (system) *system = s;
    return u + s;
}

struct Measured {
    corvane::IngestResponse answer;
    double wall = 0, user = 0, system = 0;
};

Measured timedUpload(const std::string& url, const std::string& token, const IngestPayload& payload, int64_t batch,
                     int rusageWho) {
    const corvane::Uploader uploader(*corvane::Url::parse(url), token, batch, corvane::Uploader::standardTimeout);
    double user0 = 0, system0 = 0, user1 = 0, system1 = 0;
    cpuSeconds(rusageWho, &user0, &system0);
    const auto start = std::chrono::steady_clock::now();
    Measured m;
    m.answer = uploader.upload(payload);
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuSeconds(rusageWho, &user1, &system1);
    m.user = user1 - user0;
    m.system = system1 - system0;
    return m;
}

// The spawned site: stdout through a pipe, read line by line.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

Child spawnSite(const std::string& binary, const std::string& db) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {binary, "--port", "0", "--db", db};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.out = fdopen(fds[0], "r");
    return child;
}

std::string readLine(FILE* in) {
    char line[512];
    return fgets(line, sizeof line, in) != nullptr ? std::string(line) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parseArgs(argc, argv, args)) {
        std::fprintf(stderr, "usage: bench_upload [--samples N] [--batch N] [--spawn PATH/TO/corvane-site]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("corvane-upload-bench-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(folder);
    const std::string db = (folder / "site.db").string();

    const IngestPayload payload = syntheticPayload(args.samples);
    std::string token;
    {
        // The account and its token go straight into the database file.
        corvane::site::SiteStore store(db, corvane::systemClock());
        token = store.createToken("bench").second;
    }

    Measured m;
    int64_t requests = 0, connections = 0;
    const char* cpuScope = nullptr;
    int status = 0;
    try {
        if (args.spawn.empty()) {
            corvane::site::SiteConfig config;
            config.databasePath = db;
            corvane::site::SiteServer site(config);
            site.start();
            m = timedUpload(site.url(), token, payload, args.batch, RUSAGE_THREAD);
            site.stop();  // the request log runs after each answer is sent: read it once all are done
            requests = site.requestsAnswered();
            connections = site.connectionsAccepted();
            cpuScope = "the uploading thread";
        } else {
            Child child = spawnSite(args.spawn, db);
            if (child.pid < 0 || child.out == nullptr) throw corvane::Error("cannot start " + args.spawn);
            const std::string first = readLine(child.out);
            const auto at = first.find("http://");
            if (at == std::string::npos) throw corvane::Error("the site did not start: " + first);
            std::string url = first.substr(at);
            while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
            m = timedUpload(url, token, payload, args.batch, RUSAGE_SELF);
            kill(child.pid, SIGTERM);
            for (std::string line; !(line = readLine(child.out)).empty();) {
                long long r = 0, c = 0;
                if (std::sscanf(line.c_str(), "corvane-site stopped after %lld requests on %lld connections", &r, &c) ==
                    2) {
                    requests = r;
                    connections = c;
                }
            }
            fclose(child.out);
            int childStatus = 0;
            waitpid(child.pid, &childStatus, 0);
            cpuScope = "this whole process (the site runs in a child)";
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_upload: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(folder);
    if (status != 0) return status;

    const double cpu = m.user + m.system;
    std::printf("upload of %lld samples in batches of %lld to corvane-site on loopback (%s)\n",
                static_cast<long long>(args.samples), static_cast<long long>(args.batch),
                args.spawn.empty() ? "in-process site" : "spawned site");
    std::printf("  site answer: received %lld, inserted %lld, duplicates %lld, contested %lld, projects touched %lld\n",
                static_cast<long long>(m.answer.received), static_cast<long long>(m.answer.inserted),
                static_cast<long long>(m.answer.duplicates), static_cast<long long>(m.answer.contested),
                static_cast<long long>(m.answer.projectsTouched));
    std::printf("  wall time        %.2f s\n", m.wall);
    std::printf("  throughput       %.0f samples/s\n", static_cast<double>(args.samples) / m.wall);
    std::printf("  requests         %lld\n", static_cast<long long>(requests));
    std::printf("  TCP connections  %lld (accepted by the site)\n", static_cast<long long>(connections));
    std::printf("  client CPU       %.2f s (user %.2f s, system %.2f s) = %.1f%% of wall, measured for %s\n", cpu,
                m.user, m.system, 100.0 * cpu / m.wall, cpuScope);
    std::printf("  targets          one connection: %s; client CPU under a fifth of wall: %s\n",
                connections == 1 ? "met" : "MISSED", cpu < m.wall / 5 ? "met" : "MISSED");
    return m.answer.received == args.samples ? 0 : 1;
}
