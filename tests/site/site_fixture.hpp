// Shared pieces of the site tests: a site served in-process on an ephemeral
// loopback port with a settable clock, an HTTP client, and payload builders.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/protocol/ingest_payload.hpp"
#include "site/local_day.hpp"
#include "site/site_server.hpp"

namespace corvane::site::testing {

using nlohmann::json;

// A clock the test moves by hand; the site reads it for days, expiry and rate windows.
class ManualClock {
public:
    explicit ManualClock(int64_t unixSeconds) : seconds_(unixSeconds) {}
    Clock clock() {
        // The returned function keeps a pointer to this object, so the ManualClock must outlive
        // everything that was given the clock.
        return [this] { return SystemTime(std::chrono::seconds(seconds_.load())); };
    }
    void advance(int64_t seconds) { seconds_ += seconds; }
    void set(int64_t unixSeconds) { seconds_ = unixSeconds; }

private:
    // Atomic because the test moves the time on its own thread while the server may be reading it
    // on another.
    std::atomic<int64_t> seconds_;
};

inline int64_t atUTC(const std::string& day, int hour = 12, int minute = 0) {
    // Day number times 86,400 plus the time of day: 2025-03-10 is day 20157, so with the default
    // hour of 12 the result is 1,741,608,000. The day must be valid, as the parse result is
    // dereferenced unchecked.
    return *parseDay(day) * 86400 + hour * 3600 + minute * 60;
}

inline const std::string hashA(64, 'a');
inline const std::string hashB(64, 'b');

inline Sample makeSample(std::string id, std::string day, std::string model, int64_t input, int64_t output,
                         int64_t cacheCreation = 0, int64_t cacheRead = 0, std::string pathHash = hashA) {
    Sample s;
    s.messageId = std::move(id);
    s.pathHash = std::move(pathHash);
    s.day = std::move(day);
    s.model = std::move(model);
    s.inputTokens = input;
    s.outputTokens = output;
    s.cacheCreationTokens = cacheCreation;
    s.cacheReadTokens = cacheRead;
    // All cache writes are booked as five-minute writes, so a sample with cacheCreation set is
    // split completely by lifetime.
    s.ephemeral5mTokens = cacheCreation;
    return s;
}

inline json payloadJSON(const std::vector<Sample>& samples, const std::string& timezone = "UTC",
                        const std::string& installKey = "install-1") {
    return toJSON(IngestPayload{installKey, "corvane/0.1.27", "darwin", timezone, std::nullopt, std::nullopt, samples});
}

inline json bodyOf(const httplib::Result& result) {
    // A request that got no answer yields a null value. The false below turns parse exceptions
    // off, so a body that is not JSON gives a discarded value and does not throw.
    if (!result) return json();
    return json::parse(result->body, nullptr, false);
}

inline httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// One raw HTTP/1.1 request exactly as written (no client-side normalising of
// the target); returns the whole answer.
inline std::string rawRequest(int port, const std::string& method, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    // "Connection: close" asks the server to hang up after the answer, which is what ends the
    // receive loop below. MSG_NOSIGNAL keeps a connection closed early from killing the test with
    // SIGPIPE.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // recv returns 0 once the peer has closed and a negative number on an error; either way the
    // text received so far is returned.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

inline int statusOfRaw(const std::string& answer) {
    // "HTTP/1.1 404 Not Found"
    return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

class SiteTest : public ::testing::Test {
protected:
    // Declared before the site, so it is destroyed after it: the site's clock function points into
    // this object.
    ManualClock clock{atUTC("2025-03-10")};
    std::unique_ptr<SiteServer> site;

    void SetUp() override { startSite({}); }

    // Replaces the running site with one built from `config` (its clock is the test's).
    void startSite(SiteConfig config) {
        // The old site is gone before the new one is built, so two never run side by side.
        // Accounts and tokens must be created again unless the config names a lasting store.
        site.reset();
        config.clock = clock.clock();
        site = std::make_unique<SiteServer>(std::move(config));
        site->start();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", site->port());
        c.set_read_timeout(10, 0);
        return c;
    }

    // Goes straight to the store and not over HTTP, so a test can have an account without any
    // sign-in steps.
    std::string tokenFor(const std::string& handle) { return site->store().createToken(handle).second; }

    httplib::Result ingest(const std::string& token, const json& payload) {
        return client().Post("/api/ingest", bearer(token), payload.dump(), "application/json");
    }

    json me(const std::string& token) {
        auto result = client().Get("/api/v1/me", bearer(token));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns json. The explicit check below then covers the missing
        // answer.
        EXPECT_TRUE(result);
        if (!result) return json();
        EXPECT_EQ(result->status, 200) << result->body;
        return bodyOf(result);
    }
};

}  // namespace corvane::site::testing
