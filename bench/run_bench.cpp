// bench_run: what the background service costs all day. Starts corvane-site on
// loopback and `corvane run --interval S` over a corpus, appends one line to
// one transcript between cycles (as a live session does), and reports for each
// cycle its wall time and client CPU (utime + stime from /proc), and while the
// process sleeps after it, its resident memory (VmRSS), its peak so far and the
// peak of the cycle alone (VmHWM, started afresh through clear_refs after each
// cycle), the bytes it sent to the site (counted by a TCP relay in front of
// the site: requests with their headers, heartbeat included) and the site's
// CPU time.
// In-process it also times a full scan, a scan with a cache after one file was
// appended, and the encoding of every batch, to split a cycle into scan,
// encode and the rest (heartbeat, requests, the site's work).
//
//   bench_run --config DIR [--cycles N] [--interval S] [--corvane PATH] [--site PATH]
//
// DIR holds "projects" (written by corvane-corpus). The corpus is not changed
// beyond the lines appended to one file, which are removed again at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/environment.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/usage/scan_walk.hpp"
#include "core/usage/transcript_scanner.hpp"
#include "spawn_logged.hpp"

namespace fs = std::filesystem;
using corvane::bench::cpuSeconds;
using corvane::bench::readAll;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// kB of a /proc/<pid>/status field.
long statusKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    return 0;
}

// A TCP relay on loopback in front of the site that counts the bytes the
// client sends through it (requests with their headers), on every connection.
class CountingRelay {
public:
    explicit CountingRelay(int targetPort) : targetPort_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        std::thread([this] { acceptLoop(); }).detach();
    }

    int port() const { return port_; }
    long long sent() const { return sent_; }

private:
    void acceptLoop() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            const int site = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(targetPort_));
            if (::connect(site, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(site);
                continue;
            }
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(site, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, client, site] { pump(client, site); }).detach();
        }
    }

    void pump(int client, int site) {
        std::vector<char> buffer(1 << 16);
        pollfd fds[2] = {{client, POLLIN, 0}, {site, POLLIN, 0}};
        for (bool open = true; open;) {
            if (::poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    open = false;
                    break;
                }
                if (i == 0) sent_ += n;
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(fds[1 - i].fd, buffer.data() + done, static_cast<size_t>(n - done));
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    done += w;
                }
            }
        }
        ::close(client);
        ::close(site);
    }

    int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<long long> sent_{0};
};

// Starts the process's peak resident memory (VmHWM) afresh from what it holds
// now, so that the next reading is the peak of what came after.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// One assistant line of a new message, as a live session appends it.
std::string liveLine(int n) {
    return R"({"type":"assistant","cwd":"/Users/demo/code/live","version":"2.0.14","timestamp":"2026-11-30T10:00:00.000Z","message":{"id":"msg_bench_live_)" +
           std::to_string(n) +
           R"(","model":"claude-sonnet-4-5","stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},"inference_geo":"","iterations":[],"server_tool_use":{"web_search_requests":0},"service_tier":"standard","speed":"standard"}}})"
           "\n";
}

double processCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    int cycles = 4;
    int interval = 30;
    const fs::path binDir = fs::canonical("/proc/self/exe").parent_path().parent_path();
    std::string corvane = (binDir / "corvane").string(), site = (binDir / "corvane-site").string();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--config" && i + 1 < argc)
            config = argv[++i];
        else if (a == "--cycles" && i + 1 < argc)
            cycles = std::atoi(argv[++i]);
        else if (a == "--interval" && i + 1 < argc)
            interval = std::atoi(argv[++i]);
        else if (a == "--corvane" && i + 1 < argc)
            corvane = argv[++i];
        else if (a == "--site" && i + 1 < argc)
            site = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: bench_run --config DIR [--cycles N] [--interval S] [--corvane PATH] [--site PATH]\n");
            return 2;
        }
    }
    if (config.empty()) {
        std::fprintf(stderr, "bench_run: --config DIR is required\n");
        return 2;
    }
    const auto files = corvane::scan::listTranscripts(config + "/projects");
    if (!files || files->empty()) throw std::runtime_error("no transcripts below " + config);
    const std::string live = files->back().path;
    const auto liveSize = fs::file_size(live);

    char pattern[] = "/tmp/corvane-bench-run-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    std::vector<std::string> env{"HOME=" + home, "TZ=UTC", "PATH=/usr/bin:/bin", "CLAUDE_CONFIG_DIR=" + config};

    // In-process split: a full scan, a scan from a cache after one appended
    // line, and the encoding of every batch.
    const corvane::TranscriptScanner scanner({config, {}, corvane::Environment::fixed(home)}, std::string(64, 'a'));
    corvane::ScanCache cache;
    scanner.scan({}, cache);                                       // fills the cache and warms the page cache
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // every file settled
    scanner.scan({}, cache);
    // Alternating rounds, medians of wall and CPU time: the machine is shared.
    std::vector<double> fullWall, fullCpu, cachedWall, cachedCpu;
    corvane::ScanResult full, cached;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        double c0 = processCpu();
        full = scanner.scan();
        fullWall.push_back(since(t0));
        fullCpu.push_back(processCpu() - c0);
        { std::ofstream(live, std::ios::app) << liveLine(-1 - round); }
        t0 = Clock::now();
        c0 = processCpu();
        cached = scanner.scan({}, cache);
        cachedWall.push_back(since(t0));
        cachedCpu.push_back(processCpu() - c0);
    }
    const double fullSeconds = median(fullWall), cachedSeconds = median(cachedWall);
    const auto counts = cache.lastScan();
    if (cached != scanner.scan()) throw std::runtime_error("the cached scan differs from a full scan");
    corvane::IngestPayload payload{"BENCH", "corvane/0.1.27", "darwin", "UTC", {}, {}, full.samples};
    const auto t0 = Clock::now();
    const std::span<const corvane::Sample> all(payload.samples);
    for (size_t start = 0; start < all.size(); start += 1000)
        corvane::encodeSortedBatch(payload, all.subspan(start, std::min<size_t>(1000, all.size() - start)));
    const double encodeSeconds = since(t0);
    size_t fullBytes = 0;
    for (size_t start = 0; start < all.size(); start += 1000)
        fullBytes +=
            corvane::encodeSortedBatch(payload, all.subspan(start, std::min<size_t>(1000, all.size() - start))).size();

    // The site and a token.
    const corvane::bench::SignedInSite started =
        corvane::bench::startSignedInSite(site, home + "/site.db", env, home + "/site.log");

    std::smatch port;
    if (!std::regex_search(started.url, port, std::regex(":(\\d+)/")))
        throw std::runtime_error("no port in " + started.url);
    const CountingRelay relay(std::stoi(port[1]));
    const std::string relayed = "http://127.0.0.1:" + std::to_string(relay.port()) + "/";

    const std::string log = home + "/run.log";
    const pid_t runPid = corvane::bench::spawnLogged(
        {corvane, "run", "--url", relayed, "--token", started.token, "--interval", std::to_string(interval)}, env, log);
    std::printf("corpus: %zu files, %zu samples; corvane run --interval %d (%s)\n", files->size(), full.samples.size(),
                interval, corvane.c_str());
    std::printf("%6s %9s %9s %12s %12s %13s %12s %13s\n", "cycle", "wall s", "CPU s", "idle RSS MB", "peak MB",
                "cycle peak MB", "sent KB", "site CPU s");
    double cpuBefore = cpuSeconds(runPid), siteBefore = cpuSeconds(started.pid);
    long long writtenBefore = relay.sent();
    double cpuTotal = 0, wallTotal = 0, siteTotal = 0, cyclePeak = 0;
    long long writtenTotal = 0, firstWritten = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        // Wait for the cycle to start and end.
        while (countOf(readAll(log), "sync starting") < static_cast<size_t>(cycle))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto cycleStarted = Clock::now();
        for (;;) {
            const std::string text = readAll(log);
            if (countOf(text, "sync ok") + countOf(text, "sync FAILED") >= static_cast<size_t>(cycle)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double wall = since(cycleStarted);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const double cpu = cpuSeconds(runPid), siteCpu = cpuSeconds(started.pid);
        const long long written = relay.sent();
        // The peak since start, then (the peak having been reset after the
        // previous cycle) the peak of this cycle.
        const double peak = statusKb(runPid, "VmHWM:") / 1024.0;
        const double lifetimePeak = std::max(peak, cyclePeak);
        std::printf("%6d %9.3f %9.2f %12.1f %12.1f %13.1f %12.1f %13.3f\n", cycle, wall, cpu - cpuBefore,
                    statusKb(runPid, "VmRSS:") / 1024.0, lifetimePeak, peak, (written - writtenBefore) / 1024.0,
                    siteCpu - siteBefore);
        std::fflush(stdout);
        if (cycle == 1) firstWritten = written - writtenBefore;
        if (cycle > 1) {
            cpuTotal += cpu - cpuBefore;
            wallTotal += wall;
            siteTotal += siteCpu - siteBefore;
            writtenTotal += written - writtenBefore;
        }
        cyclePeak = lifetimePeak;
        cpuBefore = cpu;
        siteBefore = siteCpu;
        writtenBefore = written;
        resetPeak(runPid);
        { std::ofstream(live, std::ios::app) << liveLine(cycle); }
    }
    kill(runPid, SIGTERM);
    waitpid(runPid, nullptr, 0);
    kill(started.pid, SIGTERM);
    waitpid(started.pid, nullptr, 0);
    fs::resize_file(live, liveSize);

    std::printf(
        "in-process, medians of 5 alternating rounds: full scan %.3f s (CPU %.3f s); scan from the cache after "
        "one appended line %.3f s (CPU %.3f s), %.1f %% of the full scan by wall time, %.1f %% by CPU time "
        "(%lld files read, %lld reused); encode all batches %.3f s\n",
        fullSeconds, median(fullCpu), cachedSeconds, median(cachedCpu), 100 * cachedSeconds / fullSeconds,
        100 * median(cachedCpu) / median(fullCpu), static_cast<long long>(counts.filesRead),
        static_cast<long long>(counts.filesReused), encodeSeconds);
    std::printf("a full upload's request bodies: %.1f KB; cycle 1 sent %.1f KB\n", fullBytes / 1024.0,
                firstWritten / 1024.0);
    if (cycles > 1)
        std::printf(
            "cycles 2..%d: mean wall %.3f s, mean client CPU %.3f s, mean sent %.1f KB (%.3f %% of cycle 1), mean "
            "site CPU %.4f s\n",
            cycles, wallTotal / (cycles - 1), cpuTotal / (cycles - 1), writtenTotal / 1024.0 / (cycles - 1),
            100.0 * static_cast<double>(writtenTotal) / (cycles - 1) / static_cast<double>(firstWritten),
            siteTotal / (cycles - 1));
    fs::remove_all(home);
    return 0;
}
