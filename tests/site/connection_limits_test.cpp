// How the site shares its connections: a cap per client address, a bounded
// queue with a quick 503 beyond it, and honest clients served while many slow
// ones from many addresses hold connections open.
#include <poll.h>

#include <thread>

#include "site/site_fixture.hpp"

namespace corvane::site::testing {
namespace {

// A connection from a loopback address of our choice (all of 127/8 is ours).
class Connection {
public:
    Connection(const std::string& from, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // What arrives within `seconds`, up to the close.
    std::string read(int seconds) {
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The start of a request that never finishes.
const std::string slowStart = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1\r\n";
const std::string wholeRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string source(int i) { return "127.0.1." + std::to_string(i + 1); }

class ConnectionLimits : public SiteTest {};

TEST_F(ConnectionLimits, OneAddressGetsItsShareAndOthersAreStillServed) {
    SiteConfig config;
    config.maxConnectionsPerAddress = 3;
    startSite(config);
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Connection>("127.0.0.9", site->port()));
        held.back()->send(slowStart);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Connection extra("127.0.0.9", site->port());
    ASSERT_TRUE(extra.connected());
    extra.send(wholeRequest);
    const std::string refused = extra.read(3);
    EXPECT_EQ(statusOfRaw(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;

    Connection other("127.0.0.10", site->port());
    other.send(wholeRequest);
    EXPECT_EQ(statusOfRaw(other.read(5)), 200);

    // A connection that ends gives its place back.
    held.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Connection again("127.0.0.9", site->port());
    again.send(wholeRequest);
    EXPECT_EQ(statusOfRaw(again.read(5)), 200);
}

TEST_F(ConnectionLimits, BeyondTheQueueConnectionsAreRefusedAtOnce) {
    SiteConfig config;
    config.maxConnections = 2;
    config.maxQueuedConnections = 2;
    startSite(config);
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 4; ++i) {  // two served, two waiting
        slow.push_back(std::make_unique<Connection>(source(i), site->port()));
        slow.back()->send(slowStart);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Connection late(source(9), site->port());
    late.send(wholeRequest);
    const auto start = std::chrono::steady_clock::now();
    const std::string refused = late.read(5);
    EXPECT_EQ(statusOfRaw(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After"), std::string::npos) << refused;
    // Refused, not left waiting for the slow ones' ten-second deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ConnectionLimits, HonestRequestsAreServedBesideManySlowClientsFromManyAddresses) {
    // More slow clients, each from its own address, than there once were
    // threads for all connections together.
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<Connection>(
            "127.0." + std::to_string(2 + i / 200) + "." + std::to_string(1 + i % 200), site->port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send(slowStart);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 3; ++i) {
        httplib::Client c("127.0.0.1", site->port());
        c.set_read_timeout(5, 0);  // the slow ones hold their places for ten seconds
        const auto answer = c.Get("/");
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_EQ(answer->status, 200);
    }
}

}  // namespace
}  // namespace corvane::site::testing
