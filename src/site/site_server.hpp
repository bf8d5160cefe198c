// corvane-site: a substitute leaderboard site for development, the demo and
// end-to-end tests. Serves the agent's API, the browser approval page of the
// sign-in and the downloads folder over plain HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/platform/clock.hpp"
#include "core/platform/error.hpp"
#include "site/rate_limiter.hpp"
#include "site/site_store.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace corvane::site {

class BoundedHttpServer;

// How many large bodies are decoded at once; a slot is waited for a while.
class LargeParses {
public:
    explicit LargeParses(size_t slots) : free_(slots) {}
    bool acquire(std::chrono::milliseconds patience);
    void release();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    size_t free_;
};

class LargeParseSlot {
public:
    explicit LargeParseSlot(LargeParses& parses) : parses_(parses), held_(parses.acquire(std::chrono::seconds(30))) {}
    ~LargeParseSlot() {
        if (held_) parses_.release();
    }
    LargeParseSlot(const LargeParseSlot&) = delete;
    LargeParseSlot& operator=(const LargeParseSlot&) = delete;
    bool held() const { return held_; }

private:
    LargeParses& parses_;
    bool held_;
};

// Twenty requests a second: far above what an agent sends (a heartbeat, a
// few batches and a standing every few minutes), and a cap on a script.
inline constexpr int64_t defaultRateLimitPerMinute = 1200;

struct SiteConfig {
    std::string bindAddress = "127.0.0.1";
    int port = 0;                           // 0: an ephemeral port
    std::string databasePath = ":memory:";  // the command line defaults to a file
    // Base URL handed out in verification links and approvals; without it,
    // the URL the client reached (from its Host header).
    std::optional<std::string> publicUrl;
    bool autoApprove = false;  // sign-in codes approved at once for a new account
    std::optional<std::string> downloadsDir;
    // Requests per minute per account, or per client address without a
    // valid token; 0: no limit.
    int64_t rateLimitPerMinute = defaultRateLimitPerMinute;
    size_t maxBodyBytes = 8 * 1024 * 1024;
    // Connections served at once (one thread each); up to maxQueuedConnections
    // more wait their turn, later ones are refused with 503 and Retry-After,
    // as are connections beyond maxConnectionsPerAddress from one address.
    size_t maxConnections = 1024;
    size_t maxQueuedConnections = 256;
    size_t maxConnectionsPerAddress = 64;
    // A request's line and headers must arrive within headerTimeout, its body
    // within bodyTimeout after that; a slow client loses its connection.
    std::chrono::milliseconds headerTimeout{10'000};
    std::chrono::milliseconds bodyTimeout{60'000};
    Clock clock = systemClock();
};

// The site could not start (the address is taken, the database cannot open).
class SiteError : public Error {
public:
    using Error::Error;
};

class SiteServer {
public:
    // Opens the database. Throws SiteError.
    explicit SiteServer(SiteConfig config);
    ~SiteServer();  // stops
    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    // Binds and serves on background threads; returns once the socket is
    // bound, so port() and url() are valid. Throws SiteError.
    void start();
    // Stops accepting, ends every connection (reads stop at once, answers
    // being written get a second) and joins the threads. Idempotent.
    void stop();

    int port() const { return port_; }
    // "http://ADDRESS:PORT/".
    std::string url() const;

    // TCP connections accepted and requests answered so far.
    int64_t connectionsAccepted() const;
    int64_t requestsAnswered() const { return requests_.load(); }

    SiteStore& store() { return store_; }

private:
    using OpenHandler = void (SiteServer::*)(const httplib::Request&, httplib::Response&);
    using AccountHandler = void (SiteServer::*)(const Account&, const httplib::Request&, httplib::Response&);

    // The route table: one handler per method and path.
    void installRoutes();
    // Every route passes the rate limit (by account when the bearer token
    // proves one, else by address), then the body limit, then its handler;
    // a route for the signed-in answers 401 without a valid token.
    void serveOpen(OpenHandler handler, const httplib::Request& req, httplib::Response& res);
    void serveSignedIn(AccountHandler handler, const httplib::Request& req, httplib::Response& res);
    // Each answers 429 or 413 and returns false when the request may not go on.
    bool admitted(const std::string& key, httplib::Response& res);
    bool withinBodyLimit(const httplib::Request& req, httplib::Response& res) const;
    // Before any route: true when the request was answered already (413).
    bool refusedBeforeRouting(const httplib::Request& req, httplib::Response& res) const;
    // A failure no route described: true when it was given a JSON error.
    bool describedFailure(httplib::Response& res) const;

    // The agent's API.
    void ingest(const Account& account, const httplib::Request& req, httplib::Response& res);
    void heartbeat(const Account& account, const httplib::Request& req, httplib::Response& res);
    void standing(const Account& account, const httplib::Request& req, httplib::Response& res);
    void listProjects(const Account& account, const httplib::Request& req, httplib::Response& res);
    void renameProject(const Account& account, const httplib::Request& req, httplib::Response& res);
    void setAgentPrefs(const Account& account, const httplib::Request& req, httplib::Response& res);
    // The browser sign-in.
    void startSignIn(const httplib::Request& req, httplib::Response& res);
    void pollSignIn(const httplib::Request& req, httplib::Response& res);
    void showApprovalPage(const httplib::Request& req, httplib::Response& res);
    void approve(const httplib::Request& req, httplib::Response& res);
    void deny(const httplib::Request& req, httplib::Response& res);
    // The account of the browser's session cookie.
    std::optional<Account> sessionOf(const httplib::Request& req);
    // The downloads folder and the front page.
    void downloadVersion(const httplib::Request& req, httplib::Response& res);
    void downloadApp(const httplib::Request& req, httplib::Response& res);
    void serveDownload(httplib::Response& res, const char* name, const char* contentType) const;
    void frontPage(const httplib::Request& req, httplib::Response& res);

    // The base URL to hand out for this request: the configured public URL,
    // else the Host the client reached.
    std::string publicBase(const httplib::Request& req) const;

    // The approval forms: bound to the browser (its session, else a form
    // cookie set with the page) and accepted only from the site's own pages.
    std::string browserKey(const httplib::Request& req);
    // The form token of this browser; sets the form cookie when it has none.
    std::string formTokenFor(const httplib::Request& req, httplib::Response& res);
    // Origin, else Referer, names this site.
    bool fromOwnOrigin(const httplib::Request& req) const;
    // Both checks; on failure answers 403 and returns false.
    bool formIsOurs(const httplib::Request& req, httplib::Response& res);

    SiteConfig config_;
    SiteStore store_;
    std::string formSecret_;  // random per run: forms of an earlier run are refused
    RateLimiter limiter_;
    std::unique_ptr<BoundedHttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    bool started_ = false;
    std::atomic<bool> listenEnded_{false};
    std::atomic<int64_t> requests_{0};
    LargeParses largeParses_{2};
};

}  // namespace corvane::site
