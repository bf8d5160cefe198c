// The substitute site under load, as a separate process: what honest clients
// see while others misbehave.
//
//   bench_site_load --site PATH/TO/corvane-site [--slow N] [--spread N] [--nested N] [--flood N]
//
// - slow headers: N connections, spread over --spread loopback addresses
//   (127.0.1.x, 127.0.2.x, ...), each sending a header line a second and never
//   finishing; then the latency of an honest GET /api/v1/me (fresh connection
//   each) from 127.0.0.1.
// - slow bodies: 140 connections from as many addresses sending a bodied
//   POST without a token, one body byte every 4 s; the same honest latency.
// - nested bodies: six 8 MB bodies of nested arrays at once, to ingest and to
//   heartbeat; the site's resident memory before, its peak (VmHWM) after, its
//   CPU time for them and how long they took to be answered.
// - flooding account: one account sends --flood ingest requests of 2,000
//   samples, each with a model name of its own; then the honest account's
//   /me, the flooder's /me, and an honest heartbeat while three threads loop
//   the flooder's /me.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spawn_logged.hpp"

using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// main skips the slow header, nested body and flood parts when their number is zero or less; the
// slow body part has no switch.
struct Options {
    std::string site;
    int slow = 1000;
    int spread = 1000;
    int nested = 6;
    int flood = 150;
};

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Results of one series of requests. A request that got no response still adds its elapsed time,
// with status 0, so the vectors stay equally long until print, which sorts both and drops repeated
// statuses; fill it completely before printing.
struct Latencies {
    std::vector<double> ms;
    int failed = 0;
    std::vector<int> statuses;

    void print(const char* what) {
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) return;
        // After the sort, index size / 2 is the median: element 2 of 5. For an even count it is
        // the upper of the two middle values, element 10 of 20.
        std::printf("  %-44s p50 %8.1f ms  max %8.1f ms  failed %d of %zu", what, ms[ms.size() / 2], ms.back(), failed,
                    ms.size());
        std::sort(statuses.begin(), statuses.end());
        // std::unique only drops equal neighbours, hence the sort before it: 200, 0, 200 becomes
        // 0, 200.
        statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
        std::printf("  statuses");
        for (const int s : statuses) std::printf(" %d", s);
        std::printf("\n");
    }
};

// /proc/PID/status value in kB.
long statusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A key matches only at the start of a line and has to include its colon. The offset then
    // skips the key and one separator; atol passes over further blanks and stops before " kB".
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    // Reached when the process has no status file to read or no line starts with the key.
    return -1;
}

// User plus system time the process has used since it started, so a caller takes the difference of
// two readings. The kernel counts in clock ticks: with 100 ticks a second, 250 ticks are 2.5 s.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so splitting starts after the last ')'. The 2 skips that parenthesis and the
    // blank behind it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Numbering starts at 3 because the pid and the name are already cut off; in proc's own
    // numbering, user time is field 14 and system time field 15.
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) {
            stime = std::atol(f.c_str());
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Opens a TCP connection to the site from a chosen loopback address, given in host byte order.
// Returns a descriptor the caller must close, or -1 with nothing left open.
int connectFrom(uint32_t source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    // Binding before connecting is what fixes the source address. The local port stays 0, so the
    // kernel picks a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 127.0.1.0 upwards: one address per group of slow clients.
uint32_t sourceAddress(int group) { return (127u << 24) + 256u + static_cast<uint32_t>(group); }

struct Site {
    corvane::bench::SignedInSite started;
    int port = 0;
};

// Gets one more token from the running site. A single poll is enough because startSignedInSite
// launches the site with --auto-approve; without that, the poll might find no token yet.
std::string signIn(int port) {
    httplib::Client c("127.0.0.1", port);
    auto start = c.Post("/api/cli-auth/start", "", "application/json");
    // The result is empty when the transfer itself failed, so it has to be tested before its
    // status is read.
    if (!start || start->status != 201) throw std::runtime_error("sign-in start failed");
    const std::string code = json::parse(start->body).at("code");
    auto poll = c.Get(("/api/cli-auth/poll?code=" + code).c_str());
    if (!poll || poll->status != 200) throw std::runtime_error("sign-in poll failed");
    return json::parse(poll->body).at("token");
}

// Sends the requests one after another, each with a new client, so the measured time includes
// setting up the connection. Anything but a 200 counts as failed, yet its time still enters the
// percentiles.
Latencies honestMe(int port, const std::string& token, int count) {
    Latencies l;
    for (int i = 0; i < count; ++i) {
        httplib::Client c("127.0.0.1", port);
        // These limits turn a site that no longer answers into a failed sample instead of a
        // benchmark that hangs.
        c.set_connection_timeout(30, 0);
        c.set_read_timeout(30, 0);
        const auto start = SteadyClock::now();
        auto r = c.Get("/api/v1/me", {{"Authorization", "Bearer " + token}});
        l.ms.push_back(msSince(start));
        l.statuses.push_back(r ? r->status : 0);
        if (!r || r->status != 200) ++l.failed;
    }
    return l;
}

// Slow clients: each group of connections from one address; `line` sends
// what keeps them busy.
struct Tricklers {
    // Filled by open before trickle starts the thread, which reads it without a lock; it must not
    // change after that.
    std::vector<int> fds;
    std::atomic<bool> done{false};
    std::thread thread;

    // Connects one at a time and leaves out connections that fail, so fds may hold fewer than
    // count. Connection i uses group i % spread: with a spread of 100, numbers 0, 100 and 200
    // share 127.0.1.0. With 1000 groups the last address is 127.0.4.231.
    void open(int port, int count, int spread, const std::string& head) {
        for (int i = 0; i < count; ++i) {
            const int fd = connectFrom(sourceAddress(i % std::max(1, spread)), port);
            if (fd < 0) continue;
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
    }
    // Call it once per object, after open: assigning to a thread that is still joinable ends the
    // program. The function is captured by copy because the callers pass temporaries.
    void trickle(const std::function<std::string(int)>& piece, int periodMs) {
        thread = std::thread([this, piece, periodMs] {
            for (int n = 0; !done; ++n) {
                const std::string text = piece(n);
                // MSG_DONTWAIT keeps one connection with a full send buffer from holding up the
                // rest. Errors are ignored, since the site may close these connections at any
                // time.
                for (const int fd : fds) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // The pause is cut into 20 ms slices so that the destructor does not wait out a
                // whole period: 4000 ms are 200 slices, with the flag checked before each.
                for (int i = 0; i < periodMs / 20 && !done; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // Connections the site still holds open.
    size_t stillOpen() const {
        size_t open = 0;
        for (const int fd : fds) {
            char c;
            // Peeking leaves the data in place, so the count can be repeated. "Would block" means
            // open and silent. A result of 0 is a close by the site and 1 means it has sent
            // something, such as an answer; neither counts as held open.
            const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
        }
        return open;
    }
    // The order matters: the thread must have ended before the descriptors are closed, or it could
    // send on numbers that are closed or already reused.
    ~Tricklers() {
        done = true;
        if (thread.joinable()) thread.join();
        for (const int fd : fds) ::close(fd);
    }
};

void slowHeaders(const Options& o, int port, const std::string& token) {
    std::printf("slow headers: %d connections from %d addresses, a header line a second\n", o.slow, o.spread);
    Tricklers t;
    // The head lacks the blank line that ends HTTP headers, so every further line just extends the
    // same unfinished request.
    t.open(port, o.slow, o.spread, "GET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    t.trickle([](int n) { return "X-Slow-" + std::to_string(n) + ": 1\r\n"; }, 1000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("  connected %zu, held open by the site after 2 s: %zu\n", t.fds.size(), t.stillOpen());
    // The connections last until t goes out of scope, so these requests compete with all that the
    // site still holds.
    honestMe(port, token, 5).print("honest /me, fresh connection");
}

void slowBodies(int port, const std::string& token) {
    const int count = 140;
    std::printf(
        "slow bodies: %d connections from as many addresses, POST heartbeat without a token, "
        "a body byte every 4 s\n",
        count);
    Tricklers t;
    t.open(port, count, count,
           "POST /api/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: 1000\r\n\r\n");
    t.trickle([](int) { return std::string(" "); }, 4000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("  connected %zu, held open by the site after 2 s: %zu\n", t.fds.size(), t.stillOpen());
    honestMe(port, token, 5).print("honest /me, fresh connection");
}

void nestedBodies(const Options& o, pid_t pid, int port, const std::string& token) {
    const size_t bytes = 8 * 1024 * 1024;
    std::string body(bytes, '[');
    // Half opening and half closing brackets make balanced JSON, 4,194,304 levels deep.
    std::fill(body.begin() + static_cast<long>(bytes / 2), body.end(), ']');
    for (const char* path : {"/api/ingest", "/api/heartbeat"}) {
        const long before = statusKb(pid, "VmRSS:");
        const double cpuBefore = cpuSeconds(pid);
        std::vector<std::thread> senders;
        // Sized before the threads start, so each can write its own element without a lock. The
        // threads also borrow body and path by reference, which holds because they are joined
        // inside the loop.
        std::vector<int> statuses(static_cast<size_t>(o.nested));
        const auto start = SteadyClock::now();
        for (int i = 0; i < o.nested; ++i)
            senders.emplace_back([&, i] {
                httplib::Client c("127.0.0.1", port);
                c.set_read_timeout(120, 0);
                c.set_write_timeout(120, 0);
                auto r = c.Post(path, {{"Authorization", "Bearer " + token}}, body, "application/json");
                statuses[static_cast<size_t>(i)] = r ? r->status : 0;
            });
        for (auto& s : senders) s.join();
        const double wall = msSince(start);
        std::printf("nested bodies: %d x 8 MB of nested arrays to %s\n", o.nested, path);
        // VmHWM covers the whole life of the process, so the figure for the second path also
        // includes the peak of the first.
        std::printf(
            "  RSS before %ld kB, peak since start %ld kB, RSS after %ld kB, site CPU %.2f s, wall %.0f ms, "
            "statuses",
            before, statusKb(pid, "VmHWM:"), statusKb(pid, "VmRSS:"), cpuSeconds(pid) - cpuBefore, wall);
        std::sort(statuses.begin(), statuses.end());
        statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
        for (const int s : statuses) std::printf(" %d", s);
        std::printf("\n");
    }
}

// Batch and index together make each message id and model name unique within a run, so no sample
// repeats an earlier one. Sample 7 of batch 3 is msg_3-7, with model claude-flood-3-7 and day
// 2025-03-08; the days cycle through 1 to 9.
json floodBatch(int batch) {
    json samples = json::array();
    for (int i = 0; i < 2000; ++i) {
        const std::string id = std::to_string(batch) + "-" + std::to_string(i);
        samples.push_back({{"messageId", "msg_" + id},
                           {"pathHash", std::string(64, 'a')},
                           {"day", "2025-03-0" + std::to_string(1 + i % 9)},
                           {"model", "claude-flood-" + id},
                           {"isSidechain", false},
                           {"inputTokens", 10},
                           {"outputTokens", 10},
                           {"cacheCreationTokens", 0},
                           {"cacheReadTokens", 0},
                           {"ephemeral1hTokens", 0},
                           {"ephemeral5mTokens", 0}});
    }
    return {{"installKey", "bench-flood-install"},
            {"agentVersion", "corvane/0.1.27"},
            {"platform", "linux"},
            {"timezone", "UTC"},
            {"samples", samples}};
}

void floodingAccount(const Options& o, int port, const std::string& honest, const std::string& flooder) {
    std::printf("flooding account: %d ingest requests of 2,000 samples, a model name each\n", o.flood);
    int inserted = 0, refused = 0;
    const auto start = SteadyClock::now();
    // One client sends the batches in turn; a missing response counts as refused, just like any
    // status other than 200.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    for (int b = 0; b < o.flood; ++b) {
        auto r =
            c.Post("/api/ingest", {{"Authorization", "Bearer " + flooder}}, floodBatch(b).dump(), "application/json");
        if (r && r->status == 200)
            inserted += json::parse(r->body).value("inserted", 0);
        else
            ++refused;
    }
    std::printf("  samples stored %d, requests refused %d, %.1f s\n", inserted, refused, msSince(start) / 1000);
    // Measured after the uploads have ended, so these times show the effect of the stored samples,
    // not of concurrent ingest.
    honestMe(port, honest, 10).print("honest account's /me");
    honestMe(port, flooder, 5).print("flooding account's /me");

    std::atomic<bool> done{false};
    std::vector<std::thread> loops;
    for (int i = 0; i < 3; ++i)
        loops.emplace_back([&] {
            httplib::Client l("127.0.0.1", port);
            l.set_read_timeout(120, 0);
            while (!done) l.Get("/api/v1/me", {{"Authorization", "Bearer " + flooder}});
        });
    // Gives the three loops time to have requests under way before the first heartbeat is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Latencies beats;
    for (int i = 0; i < 10; ++i) {
        httplib::Client h("127.0.0.1", port);
        h.set_read_timeout(120, 0);
        const auto t = SteadyClock::now();
        auto r = h.Post("/api/heartbeat", {{"Authorization", "Bearer " + honest}},
                        R"({"installKey":"bench-honest-install","platform":"linux","agentVersion":"corvane/0.1.27"})",
                        "application/json");
        beats.ms.push_back(msSince(t));
        beats.statuses.push_back(r ? r->status : 0);
        // Any 2xx status passes here, whereas honestMe insists on 200.
        if (!r || r->status / 100 != 2) ++beats.failed;
    }
    // Must come before the joins, as the loops run until they see it.
    done = true;
    for (auto& l : loops) l.join();
    beats.print("honest heartbeat, 3 threads looping its /me");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are taken in pairs, so a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--site")
            o.site = value;
        else if (flag == "--slow")
            o.slow = std::atoi(value.c_str());
        else if (flag == "--spread")
            o.spread = std::max(1, std::atoi(value.c_str()));
        else if (flag == "--nested")
            o.nested = std::atoi(value.c_str());
        else if (flag == "--flood")
            o.flood = std::atoi(value.c_str());
        else
            o.site.clear();
    }
    if (o.site.empty()) {
        std::fprintf(stderr,
                     "usage: bench_site_load --site PATH/TO/corvane-site [--slow N] [--spread N] [--nested N] "
                     "[--flood N]\n");
        return 2;
    }
    // Writing to a connection the site has closed would otherwise end the benchmark; now the write
    // just returns an error.
    signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Each slow client holds a descriptor here and another in the site. Raising the soft limit
    // before the site is spawned matters, because the child inherits it.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    char dir[] = "/tmp/bench-site-load-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string db = std::string(dir) + "/site.db";
    try {
        const auto site = corvane::bench::startSignedInSite(o.site, db, {}, std::string(dir) + "/site.log");
        const int port = std::atoi(site.url.substr(site.url.rfind(':') + 1).c_str());
        const std::string honest = site.token;
        const std::string flooder = signIn(port);
        std::printf("site %s (pid %d)\n", site.url.c_str(), site.pid);
        // The baseline for the later figures, so it has to run before any load.
        honestMe(port, honest, 20).print("honest /me, idle site");
        if (o.slow > 0) slowHeaders(o, port, honest);
        // The slow clients were closed when slowHeaders returned; the pause lets the site deal
        // with that before the next part.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        slowBodies(port, honest);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (o.nested > 0) nestedBodies(o, site.pid, port, honest);
        if (o.flood > 0) floodingAccount(o, port, honest, flooder);
        kill(site.pid, SIGTERM);
        int status = 0;
        // Waits for the site to exit, so the folder with its database and log is no longer in use
        // when it is deleted.
        waitpid(site.pid, &status, 0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_site_load: %s\n", e.what());
        return 1;
    }
    std::string cleanup = std::string("rm -rf ") + dir;
    if (std::system(cleanup.c_str()) != 0) return 1;
    return 0;
}
