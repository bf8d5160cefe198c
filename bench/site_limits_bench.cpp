// What the site's defences cost and what they buy: the rate limiter's cost per
// request as its table fills with one-off clients, and the latency of ordinary
// requests while slow clients hold connections open.
//
//   bench_site_limits [--slow N,N,...] [--requests N]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "site/rate_limiter.hpp"
#include "site/site_server.hpp"

using namespace corvane::site;
using SteadyClock = std::chrono::steady_clock;

namespace {

double nanosecondsPer(SteadyClock::duration elapsed, size_t count) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
}

// For comparison: a table swept whole on every request once it holds more
// than 10,000 keys, dropping finished windows.
class SweptTable {
public:
    // An entry that operator[] has just created holds zeros, so a count of 0 marks a new key and
    // opens its window at now. The call then counts itself: calls 1 to 60 within a window return
    // true, the 61st false. Refused calls are counted too but don't move the window's start.
    bool admit(const std::string& key, int64_t now) {
        // With limiterCost's clock no window is 60 seconds old yet, so above 10,000 keys every
        // request walks the whole table and erases nothing, and the cost grows with the keys held.
        if (windows_.size() > 10'000)
            std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.first >= 60; });
        auto& window = windows_[key];
        if (window.second == 0 || now - window.first >= 60) window = {now, 0};
        return ++window.second <= 60;
    }
    size_t size() const { return windows_.size(); }

private:
    // Key to window start in seconds and requests counted since then.
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> windows_;
};

// Every request from a new client address within one minute: the table fills
// to its bound and then turns over.
template <class Table>
void limiterCost(const char* name, Table& table, size_t total) {
    std::printf("%s, every request from a new key within one minute\n", name);
    std::printf("%12s %14s %12s\n", "requests", "ns / request", "keys held");
    std::vector<std::string> keys;
    keys.reserve(total);
    // Built before the clock starts, so that making the strings is not part of the cost per
    // request.
    for (size_t i = 0; i < total; ++i) keys.push_back("address:10." + std::to_string(i));
    size_t done = 0;
    // The step doubles and is capped at total: 40,000 gives rows at 10,000, 20,000 and 40,000.
    // Each row times only the requests added since the previous one. The first step indexes 10,000
    // keys, so total must be at least that.
    for (size_t upTo = 10'000; done < total; upTo = std::min(total, upTo * 2)) {
        const auto start = SteadyClock::now();
        // The clock advances one second per 20,000 requests; even 640,000 requests end at 1031,
        // inside the first minute.
        for (size_t i = done; i < upTo; ++i) table.admit(keys[i], 1000 + static_cast<int64_t>(i / 20'000));
        std::printf("%12zu %14.0f %12zu\n", upTo, nanosecondsPer(SteadyClock::now() - start, upTo - done),
                    table.size());
        done = upTo;
    }
}

// Returns a connected loopback socket that the caller must close, or -1.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// Latency of GET / on fresh connections while `slow` clients each send one
// header line a second and never finish.
void latencyUnderSlowClients(int slow, int requests) {
    SiteServer site(SiteConfig{});
    site.start();
    std::vector<int> peers;
    for (int i = 0; i < slow; ++i) {
        const int fd = connectTo(site.port());
        // The blank line that would end the headers is left out, so the request stays unfinished.
        const std::string head = "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0) peers.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        for (int line = 0; !done; ++line) {
            const std::string text = "X-Slow-" + std::to_string(line) + ": 1\r\n";
            // MSG_NOSIGNAL keeps a connection closed by the server from killing the benchmark with
            // SIGPIPE.
            for (const int fd : peers) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            // Fifty naps of 20 ms make the one-second pause while letting the thread notice done
            // quickly.
            for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < requests; ++i) {
        httplib::Client client("127.0.0.1", site.port());
        client.set_read_timeout(15, 0);
        const auto start = SteadyClock::now();
        const auto answer = client.Get("/");
        // Failed requests are timed as well, so a timeout shows up in the percentiles.
        if (!answer || answer->status != 200) ++failed;
        ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    }
    done = true;
    // The thread still sends on the peers' descriptors, so it must end before they are closed.
    trickler.join();
    for (const int fd : peers) ::close(fd);
    site.stop();

    std::sort(ms.begin(), ms.end());
    // With 200 requests these are sorted entries 100 and 198; main keeps requests at 1 or more, so
    // ms is never empty.
    std::printf("%8d %8zu %10.2f %10.2f %10.2f %8d\n", slow, peers.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                ms.back(), failed);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> slowCounts = {0, 8, 32, 100};
    int requests = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) {
            requests = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--slow") == 0) {
            slowCounts.clear();
            // For "8,32" atoi stops at the comma and gives 8, then at moves past it to 32 and
            // finally to the terminator.
            for (const char* at = argv[i + 1]; *at;) {
                slowCounts.push_back(std::atoi(at));
                at = std::strchr(at, ',') ? std::strchr(at, ',') + 1 : at + std::strlen(at);
            }
        } else {
            std::fprintf(stderr, "usage: bench_site_limits [--slow N,N,...] [--requests N]\n");
            return 2;
        }
    }
    RateLimiter limiter(60);
    limiterCost("rate limiter", limiter, 640'000);
    SweptTable swept;
    std::printf("\n");
    limiterCost("whole-table sweep", swept, 40'000);
    std::printf("\nGET / on a new connection while slow clients are connected (%d requests each)\n", requests);
    std::printf("%8s %8s %10s %10s %10s %8s\n", "slow", "held", "p50 ms", "p99 ms", "max ms", "failed");
    for (const int slow : slowCounts) latencyUnderSlowClients(slow, requests);
    return 0;
}
