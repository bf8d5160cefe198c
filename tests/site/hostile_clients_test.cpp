// The site under slow and hostile clients, through real sockets: slow clients
// do not hold up others and lose their connection at a deadline, floods of
// body or header bytes are refused without the site's memory growing with
// them, the rate limit holds against made-up tokens, and a stop signal ends
// the process promptly whatever its clients do.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "site/rate_limiter.hpp"
#include "site/site_fixture.hpp"
#include "support/run_binary.hpp"
#include "support/temp_home.hpp"

namespace corvane::site::testing {
namespace {

using corvane::testing::BackgroundProcess;
using corvane::testing::ProcessResult;
using corvane::testing::RunOptions;
using corvane::testing::runProcess;
using corvane::testing::TempDir;
using SteadyClock = std::chrono::steady_clock;

const std::string siteBinary = CORVANE_SITE_BINARY;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A raw client socket on loopback.
class Peer {
public:
    explicit Peer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // True once the server has sent something (left unread), within `seconds`.
    bool waitForBytes(double seconds) {
        pollfd p{fd_, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, static_cast<int>(seconds * 1000)) > 0 && ::recv(fd_, &byte, 1, MSG_PEEK) == 1;
    }

    // Everything the server sends until it closes the connection, or until
    // `seconds` pass; `closed` tells which.
    std::string readUntilClosed(double seconds, bool& closed) {
        std::string answer;
        closed = false;
        const auto start = SteadyClock::now();
        char buffer[4096];
        while (secondsSince(start) < seconds) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    }

    // Sends `head`, then `piece` over and over up to `total` bytes, stopping
    // early when the server answers or stops taking bytes. Returns the bytes
    // sent after `head`; `answer` receives what the server said.
    size_t flood(const std::string& head, const std::string& piece, size_t total, std::string& answer) {
        answer.clear();
        if (!send(head)) return 0;
        size_t sent = 0, offset = 0;
        while (sent < total) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 10'000) <= 0) break;  // the server neither reads nor answers
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
            const ssize_t n = ::send(fd_, piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
            offset = (offset + static_cast<size_t>(n)) % piece.size();
        }
        bool closed = false;
        answer = readUntilClosed(10, closed);
        return sent;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Clients that start a request and then send one more header line every
// `interval`, never finishing it, until destroyed.
class SlowClients {
public:
    SlowClients(int port, int count, std::chrono::milliseconds interval) {
        for (int i = 0; i < count; ++i) {
            peers_.push_back(std::make_unique<Peer>(port));
            peers_.back()->send("POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        trickler_ = std::thread([this, interval] {
            for (int line = 0; !done_; ++line) {
                for (auto& peer : peers_) peer->send("X-Slow-" + std::to_string(line) + ": still here\r\n");
                for (auto waited = std::chrono::milliseconds(0); waited < interval && !done_;
                     waited += std::chrono::milliseconds(20))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~SlowClients() {
        done_ = true;
        trickler_.join();
    }
    bool allConnected() const {
        return std::all_of(peers_.begin(), peers_.end(), [](const auto& p) { return p->connected(); });
    }

private:
    std::vector<std::unique_ptr<Peer>> peers_;
    std::atomic<bool> done_{false};
    std::thread trickler_;
};

// A value in kB of /proc/PID/status ("VmRSS", "VmHWM").
long statusKiB(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// --- the real binary ---------------------------------------------------------------

class HostileClientsTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<BackgroundProcess> process;
    int port = 0;

    void serve(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--port", "0", "--db", dir / "site.db"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions options;
        options.workingDirectory = dir.path();
        process = std::make_unique<BackgroundProcess>(siteBinary, args, options);
        ASSERT_TRUE(process->waitForOutput("listening on", 20)) << process->err();
        const std::string out = process->out();
        port = std::atoi(out.c_str() + out.find("127.0.0.1:") + 10);
        ASSERT_GT(port, 0) << out;
    }

    std::string createToken(const std::string& handle) {
        const ProcessResult created =
            runProcess(siteBinary, {"token", "create", "--db", dir / "site.db", "--handle", handle}, {});
        EXPECT_EQ(created.status, 0) << created.err;
        return created.out.substr(0, created.out.find('\n'));
    }

    // A plain request of a well-behaved client, with generous time limits.
    httplib::Result homePage() const {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(15, 0);
        return client.Get("/");
    }
};

TEST_F(HostileClientsTest, SlowClientsDoNotHoldUpOthers) {
    serve();
    // Well over the eight connections that once took every worker.
    SlowClients slow(port, 24, std::chrono::milliseconds(1000));
    ASSERT_TRUE(slow.allConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every slow request is being read by now

    for (int i = 0; i < 5; ++i) {
        const auto answer = homePage();
        ASSERT_TRUE(answer) << "request " << i << " was not answered while slow clients were connected";
        EXPECT_EQ(answer->status, 200);
    }
}

TEST_F(HostileClientsTest, SigtermEndsTheSiteWithinSecondsWhileSlowClientsAreConnected) {
    // A download far larger than the socket buffers, for a client that stops reading.
    std::filesystem::create_directories(dir / "downloads");
    std::ofstream(dir / "downloads/CorvaneAgent.zip") << std::string(32 * 1024 * 1024, 'z');
    serve({"--downloads", dir / "downloads"});
    SlowClients slow(port, 24, std::chrono::milliseconds(1000));
    ASSERT_TRUE(slow.allConnected());
    Peer stalledReader(port);
    ASSERT_TRUE(stalledReader.send("GET /downloads/CorvaneAgent.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The answer is being written (and the socket buffers fill) once its first bytes arrive.
    ASSERT_TRUE(stalledReader.waitForBytes(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    const auto start = SteadyClock::now();
    process->signal(SIGTERM);
    // Reads end at once and the stalled answer gets a second: about one
    // second in all. Without that grace the answer's write would hold the
    // stop for its 5 s timeout.
    const auto status = process->wait(4);
    ASSERT_TRUE(status.has_value()) << "still running " << secondsSince(start) << " s after SIGTERM";
    EXPECT_EQ(*status, 0) << process->err();
    EXPECT_NE(process->out().find("corvane-site stopped"), std::string::npos) << process->out();
}

struct Flood {
    const char* label;
    std::string head;   // what a client sends first
    std::string piece;  // then this, over and over
    int status;         // the refusal expected
};

TEST_F(HostileClientsTest, FloodsOfBodyOrHeaderBytesAreRefusedWithoutMemoryGrowingWithThem) {
    const size_t maxBody = 1024 * 1024;
    serve({"--max-body", std::to_string(maxBody)});
    const std::string token = "cvn_not_a_real_token";
    const std::string chunk(64 * 1024, 'x');
    const std::vector<Flood> floods = {
        {"chunked body",
         "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         "10000\r\n" + chunk + "\r\n", 413},
        {"body with a declared length",
         "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
         "\r\nContent-Length: 1073741824\r\n\r\n",
         chunk, 413},
        {"many header lines", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Filler: 0123456789abcdef\r\n", 431},
        {"one endless header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ", chunk, 431},
        {"endless request line", "GET /", chunk, 431},
    };
    const size_t total = 256u * 1024 * 1024;

    ASSERT_TRUE(homePage());  // the site has served a request before the baseline
    const long baseline = statusKiB(process->pid(), "VmHWM");
    ASSERT_GT(baseline, 0);
    for (const Flood& flood : floods) {
        Peer peer(port);
        ASSERT_TRUE(peer.connected()) << flood.label;
        std::string answer;
        const size_t sent = peer.flood(flood.head, flood.piece, total, answer);
        EXPECT_LT(sent, total) << flood.label << ": the site read the whole flood";
        EXPECT_EQ(statusOfRaw(answer), flood.status) << flood.label << "\n" << answer.substr(0, 300);
        EXPECT_NE(answer.find("\"error\""), std::string::npos) << flood.label;

        // The peak resident size never grew by more than a few times the caps,
        // far below the flood.
        const long peak = statusKiB(process->pid(), "VmHWM");
        EXPECT_LT(peak - baseline, 48 * 1024)
            << flood.label << ": peak " << peak << " kB, baseline " << baseline << " kB";
    }
    // The site still serves.
    const auto after = homePage();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(HostileClientsTest, RateLimitCountsMadeUpTokensAgainstTheAddressAndAccountsOnTheirOwn) {
    const std::string token = createToken("alice");
    serve({"--rate-limit", "5"});
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(15, 0);

    // A new made-up token for every request is still one client address.
    std::vector<int> statuses;
    for (int i = 0; i < 8; ++i) {
        const auto answer = client.Get("/api/v1/me", bearer("cvn_made_up_" + std::to_string(i)));
        ASSERT_TRUE(answer);
        statuses.push_back(answer->status);
        if (answer->status == 429) {
            EXPECT_GE(std::atoi(answer->get_header_value("Retry-After").c_str()), 1);
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429}));
    // Requests without any token share that allowance.
    const auto anonymous = client.Post("/api/cli-auth/start", "", "application/json");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 429);

    // A real account is counted on its own, from the same address.
    statuses.clear();
    for (int i = 0; i < 6; ++i) {
        const auto answer = client.Get("/api/v1/me", bearer(token));
        ASSERT_TRUE(answer);
        statuses.push_back(answer->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429}));
}

// --- in-process, with short deadlines ----------------------------------------------

class DeadlineTest : public SiteTest {
protected:
    void SetUp() override {
        SiteConfig config;
        config.headerTimeout = std::chrono::milliseconds(1000);
        config.bodyTimeout = std::chrono::milliseconds(1000);
        startSite(config);
    }
};

TEST_F(DeadlineTest, ASlowRequestIsAnswered408AndClosedAtItsDeadline) {
    struct Case {
        const char* label;
        std::string head;
        std::string trickle;  // sent every 200 ms, each well within the idle timeout
    };
    const std::vector<Case> cases = {
        {"headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: 1\r\n"},
        {"body", "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", "0123"},
    };
    for (const Case& c : cases) {
        Peer peer(site->port());
        ASSERT_TRUE(peer.connected());
        const auto start = SteadyClock::now();
        ASSERT_TRUE(peer.send(c.head));
        // Keep trickling for far longer than the deadline; the site must cut in.
        std::string answer;
        bool closed = false;
        while (answer.empty() && !closed && secondsSince(start) < 15) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            peer.send(c.trickle);
            answer += peer.readUntilClosed(0.01, closed);
        }
        const double cutAfter = secondsSince(start);
        if (!closed) answer += peer.readUntilClosed(5, closed);
        EXPECT_EQ(statusOfRaw(answer), 408) << c.label << "\n" << answer;
        EXPECT_TRUE(closed) << c.label << ": the connection stayed open after the answer";
        EXPECT_LT(cutAfter, 10) << c.label << ": the slow request was never cut off";
    }
    // Ordinary requests are untouched by the deadlines.
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST_F(SiteTest, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
    httplib::Client kept("127.0.0.1", site->port());
    kept.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        auto page = kept.Get("/");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }
    EXPECT_EQ(site->connectionsAccepted(), 1);

    // Three requests in one write, the second with a body: three answers, in order.
    Peer peer(site->port());
    ASSERT_TRUE(
        peer.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                  "PATCH /api/agent/prefs HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}"
                  "GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const std::string answers = peer.readUntilClosed(10, closed);
    EXPECT_TRUE(closed);
    const size_t first = answers.find("HTTP/1.1 200");
    const size_t second = answers.find("HTTP/1.1 401");
    const size_t third = answers.find("HTTP/1.1 404");
    ASSERT_NE(first, std::string::npos) << answers;
    ASSERT_NE(second, std::string::npos) << answers;
    ASSERT_NE(third, std::string::npos) << answers;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

// --- the rate limiter's table --------------------------------------------------------

TEST(RateLimiterTest, WindowsAreFixedPerKeyAndExpireAfterAMinute) {
    RateLimiter limiter(2);
    EXPECT_FALSE(limiter.admit("a", 1000));
    EXPECT_FALSE(limiter.admit("a", 1010));
    EXPECT_EQ(limiter.admit("a", 1015), 45);
    EXPECT_FALSE(limiter.admit("b", 1015));  // its own window
    EXPECT_EQ(limiter.admit("a", 1059), 1);
    EXPECT_FALSE(limiter.admit("a", 1060));  // a new window
    EXPECT_EQ(limiter.size(), 2u);
    // Finished windows go as requests come in.
    EXPECT_FALSE(limiter.admit("c", 1200));
    EXPECT_EQ(limiter.size(), 1u);
    // A clock that went back opens a new window instead of refusing for long.
    EXPECT_FALSE(limiter.admit("c", 100));
    EXPECT_FALSE(limiter.admit("c", 100));
    EXPECT_EQ(limiter.admit("c", 100), 60);
    // No limit at all.
    RateLimiter open(0);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(open.admit("a", 1000));
}

TEST(RateLimiterTest, TheTableStaysBoundedUnderManyKeys) {
    RateLimiter limiter(1, 1000);
    for (int i = 0; i < 50'000; ++i) limiter.admit("address:" + std::to_string(i), 1000 + i / 1000);
    EXPECT_LE(limiter.size(), 1000u);
    // The newest keys are still held and limited; the oldest were let go.
    EXPECT_TRUE(limiter.admit("address:49999", 1049));
    EXPECT_FALSE(limiter.admit("address:0", 1049));
    // Once every window has finished, one request clears them all.
    EXPECT_FALSE(limiter.admit("x", 2000));
    EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace corvane::site::testing
