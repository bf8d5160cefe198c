/*
 * Serves the HTTP API that agents call and the browser pages on which a person approves or denies
 * a sign-in code. The constructor registers the routes; start() binds the port and runs the accept
 * loop on its own thread, and stop() ends and joins it. A request passes a check of its announced
 * length, then a wrapper applying the rate and body limits (and, for authenticated routes,
 * resolving the bearer token), then a handler that works on the store and answers with JSON or a
 * page. Sign-in spans several requests, linked by codes in the store and by cookies that tie forms
 * to a browser.
 */
#include "site/site_server.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>

#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/protocol/agent_prefs_client.hpp"
#include "core/protocol/ingest_format.hpp"
#include "core/protocol/url.hpp"
#include "site/html_pages.hpp"
#include "site/http_server.hpp"
#include "site/ingest_validation.hpp"

namespace corvane::site {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

namespace {

// Also compared with the request path in the pre-routing check and in withinBodyLimit, which both
// hold every other path to smallBodyBytes.
constexpr const char* ingestPath = "/api/ingest";
// The body limit of every request but an ingest: a heartbeat, a rename or a
// sign-in form is well under a kilobyte.
constexpr size_t smallBodyBytes = 16 * 1024;
// Ingest bodies above this count as large (see LargeParseSlot).
constexpr size_t largeBodyBytes = 1024 * 1024;

// The Content-Length of a request; 0 when it has none or an unreadable one
// (the library refuses those itself).
uint64_t announcedLength(const Request& req) {
    const std::string text = req.get_header_value("Content-Length");
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12abc" stops early at the "a", an absent header gives an
    // empty text, and a number beyond 64 bits reports a range error, so all three count as 0.
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Answers while the body is still unread. Its bytes would otherwise be taken for the next request
// on the connection, so the connection has to close after the answer. The caller passes the limit
// it applied, since the message quotes it.
void refuseBody(Response& res, size_t limit) {
    res.status = 413;
    res.set_header("Connection", "close");
    res.set_content(jsonio::compact(json{{"error", "the body is larger than " + std::to_string(limit) + " bytes"}}),
                    "application/json");
    BoundedHttpServer::closeAfterAnswer();
}

// Holds the session created by a successful approval. browserKey() prefers it to the form cookie.
constexpr const char* sessionCookie = "corvane_session";
// Binds the approval forms of a browser that is not signed in.
constexpr const char* formCookie = "corvane_form";

void sendJSON(Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(jsonio::compact(body), "application/json");
}

// The library reads a braced list of pairs with string keys as an object, so this sends {"error":
// message}. The other JSON failures here use the same key, and a rejected ingest may add "fields"
// beside it.
void sendError(Response& res, int status, const std::string& message) { sendJSON(res, status, {{"error", message}}); }

void sendPage(Response& res, int status, const std::string& html) {
    res.status = status;
    // The page carries a sign-in code: keep it out of caches, frames and
    // referrers, and let it run no script at all.
    res.set_header("Cache-Control", "no-store");
    // Says the same as frame-ancestors below, for browsers that do not know that directive.
    res.set_header("X-Frame-Options", "DENY");
    // Same-origin referrers only: with "no-referrer" browsers send
    // "Origin: null" on the page's own form posts, which the origin check
    // then cannot tell from a foreign page's.
    res.set_header("Referrer-Policy", "same-origin");
    // Everything not listed is blocked, so a page that gains an image, a script or an external
    // stylesheet needs a matching source here. The approval forms work because form-action admits
    // posts to this site.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    res.set_content(html, "text/html; charset=utf-8");
}

std::optional<std::string> bearerToken(const Request& req) {
    const std::string value = req.get_header_value("Authorization");
    // The prefix "bearer " is 7 characters, so anything of that length or less carries no token.
    // The scheme is compared without regard to case while the token stays as sent: "BEARER aBc"
    // yields "aBc".
    if (value.size() <= 7) return std::nullopt;
    std::string scheme = value.substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "bearer ") return std::nullopt;
    return value.substr(7);
}

// Walks the header pair by pair and returns the first match. In "a=1; corvane_form=x" the first
// pair is "a=1"; the second starts with a blank, loses it and yields "x". A missing cookie and one
// with an empty value both give an empty string.
std::string cookieValue(const Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        // The "=" belongs to the comparison, so a cookie whose name merely starts with the wanted
        // one does not match.
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// A Host header worth echoing back in a URL: a host name, an IPv4 address or
// a bracketed IPv6 address, with an optional port. Anything else (blanks,
// slashes, "@", quotes) falls back to the listening address.
bool isPlausibleHost(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
}

// Texts for failures that reach the error handler without a body. A route's own message is kept,
// so the 503 for busy uploads does not turn into the stopping text. Unlisted codes split at 500:
// 403 gives "request refused", 502 "internal error".
const char* reasonFor(int status) {
    switch (status) {
        case 400: return "bad request";
        case 401: return "unauthorized";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 408: return "request timeout";
        case 413: return "request body too large";
        case 414: return "request URI too long";
        case 416: return "range not satisfiable";
        case 429: return "too many requests";
        case 431: return "request header fields too large";
        case 503: return "the site is stopping";
        default: return status >= 500 ? "internal error" : "request refused";
    }
}

// The body limit given to the server is the one for ingests. The smaller limit of the other paths
// is enforced by the handlers of this class.
ConnectionLimits limitsFor(const SiteConfig& config) {
    ConnectionLimits limits;
    limits.maxBodyBytes = config.maxBodyBytes;
    limits.maxWorkers = config.maxConnections;
    limits.maxQueued = config.maxQueuedConnections;
    limits.maxPerAddress = config.maxConnectionsPerAddress;
    limits.headerTimeout = config.headerTimeout;
    limits.bodyTimeout = config.bodyTimeout;
    return limits;
}

// Returns the parsed object, or answers 400 itself and returns nothing; the caller must then
// return without writing to the response. Nesting is checked on the raw text first, so a body that
// is too deep is refused before a document is built from it.
std::optional<json> jsonBody(const Request& req, Response& res) {
    if (nestsDeeperThan(req.body, maxJsonDepth)) {
        sendError(res, 400, "the body nests arrays or objects deeper than " + std::to_string(maxJsonDepth) + " levels");
        return std::nullopt;
    }
    try {
        json body = jsonio::parse(req.body);
        // Valid JSON of another kind, such as [1], falls out of the try block and gets the same
        // 400 as text that does not parse.
        if (body.is_object()) return body;
    } catch (const DecodingError&) {}
    sendError(res, 400, "the body must be a JSON object");
    return std::nullopt;
}

// "scheme://host[:port]" of an absolute URL; empty when it has none.
std::string originOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return {};
    const size_t path = url.find('/', scheme + 3);
    std::string origin = url.substr(0, path);
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    return origin;
}

// The cast matters where char is signed: the bytes of non-ASCII UTF-8 text would be negative there
// and count as below 0x20. Tabs and line breaks do count as control characters.
bool hasControlCharacters(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Takes one slot, waiting up to `patience` for it; a slot that is free already is taken without
// waiting. False means nothing was taken, so release() may follow only a call that returned true.
bool LargeParses::acquire(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, patience, [this] { return free_ > 0; })) return false;
    --free_;
    return true;
}

void LargeParses::release() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    // Notifies after the lock is gone, so the woken thread does not run straight into a held
    // mutex. One freed slot can serve one waiter, hence notify_one.
    freed_.notify_one();
}

SiteServer::SiteServer(SiteConfig config)
    : config_(std::move(config)),
      store_(config_.databasePath, config_.clock),
      limiter_(config_.rateLimitPerMinute),
      server_(std::make_unique<BoundedHttpServer>(limitsFor(config_))) {
    // A new secret for each SiteServer object and kept only in memory, so a form shown before a
    // restart fails the token check afterwards and has to be opened again.
    const auto secret = crypto::secureRandomBytes(32);
    formSecret_ = crypto::lowerHex(secret.data(), secret.size());
    // Links are built by appending a relative path to the public URL, so it must end in a slash.
    // The empty() test comes first because back() is undefined on an empty string.
    if (config_.publicUrl && (config_.publicUrl->empty() || config_.publicUrl->back() != '/'))
        *config_.publicUrl += '/';
    installRoutes();
}

// The loop thread uses this object, and destroying a std::thread that is still joinable ends the
// program, so the thread is joined before the members go away.
SiteServer::~SiteServer() { stop(); }

int64_t SiteServer::connectionsAccepted() const { return server_->connectionsAccepted(); }

std::string SiteServer::url() const {
    const bool ipv6 = config_.bindAddress.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + config_.bindAddress + "]" : config_.bindAddress) + ":" + std::to_string(port_) +
           "/";
}

// The base for links shown to clients, ending in a slash on each path: the configured URL first,
// then a plausible Host header of the request, then the listening address.
std::string SiteServer::publicBase(const Request& req) const {
    if (config_.publicUrl) return *config_.publicUrl;
    const std::string host = req.get_header_value("Host");
    return isPlausibleHost(host) ? "http://" + host + "/" : url();
}

// Names the browser that a form token is bound to. A session cookie counts only while the store
// knows the session; otherwise the form cookie is used, and without either the key is empty. The
// prefixes keep the two kinds apart. Signing in, or losing the session, changes the key, so forms
// opened before that no longer pass.
std::string SiteServer::browserKey(const Request& req) {
    const std::string session = cookieValue(req, sessionCookie);
    if (!session.empty() && store_.sessionAccount(session)) return "session:" + session;
    const std::string form = cookieValue(req, formCookie);
    return form.empty() ? std::string() : "form:" + form;
}

// The token is a hash of the secret and the browser key, so no form has to be remembered:
// formIsOurs() computes it again and compares. A browser that already has a key gets the same
// token for each form, which lets several open tabs work side by side.
std::string SiteServer::formTokenFor(const Request& req, Response& res) {
    std::string key = browserKey(req);
    if (key.empty()) {
        // A browser without a session gets a cookie of its own to bind the
        // form to; it lives as long as a sign-in code.
        const auto bytes = crypto::secureRandomBytes(32);
        const std::string value = crypto::lowerHex(bytes.data(), bytes.size());
        std::string cookie =
            std::string(formCookie) + "=" + value +
            "; Path=/cli-auth/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(SiteStore::signInLifetimeSeconds);
        // Secure is added only when the site is reached by https. Browsers generally withhold such
        // a cookie over plain http, and the posted form would then arrive without a key.
        if (publicBase(req).rfind("https://", 0) == 0) cookie += "; Secure";
        res.set_header("Set-Cookie", cookie);
        // Built from the new value directly, because the request at hand does not carry the cookie
        // yet and browserKey() would still return nothing.
        key = "form:" + value;
    }
    return crypto::sha256Hex(formSecret_ + "|" + key);
}

bool SiteServer::fromOwnOrigin(const Request& req) const {
    std::string origin = req.get_header_value("Origin");
    // The Referer stands in when a browser sends no Origin. With neither, or with the literal
    // "null", the post cannot be traced to a page of this site and is refused.
    if (origin.empty()) origin = originOf(req.get_header_value("Referer"));
    if (origin.empty() || origin == "null") return false;
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    // originOf() drops the trailing slash and lowers the case, the same form the sent origin has
    // by now.
    if (origin == originOf(publicBase(req))) return true;
    std::string host = req.get_header_value("Host");
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    // The address the browser used is accepted too, under either scheme: the server itself speaks
    // plain http, but the page may have reached the browser by https through a proxy.
    return isPlausibleHost(host) && (origin == "http://" + host || origin == "https://" + host);
}

// Guards the posts that decide a code, checking the origin first and the form token second. On
// failure it has already answered with a 403 page, so the caller must simply return.
bool SiteServer::formIsOurs(const Request& req, Response& res) {
    if (!fromOwnOrigin(req)) {
        sendPage(res, 403,
                 messagePage("Request refused",
                             "This form was not sent from this site's own page. Open the link "
                             "that corvane login printed and decide there."));
        return false;
    }
    const std::string key = browserKey(req);
    const std::string sent = req.get_param_value("form_token");
    // The key is tested for emptiness as well, since a browser with neither cookie has nothing
    // that a token could be bound to.
    if (key.empty() || sent.empty() || sent != crypto::sha256Hex(formSecret_ + "|" + key)) {
        sendPage(res, 403,
                 messagePage("Form expired",
                             "This form is no longer valid. Open the link that corvane login "
                             "printed again."));
        return false;
    }
    return true;
}

void SiteServer::start() {
    // A second call while running does nothing. started_ is set only after binding succeeded, so a
    // start that failed to bind leaves the object in its stopped state.
    if (started_) return;
    server_->resetStop();
    // Answers go out as a header write and a body write; with Nagle's
    // algorithm the second waits for the client's delayed ACK (~40 ms a
    // request on loopback).
    server_->set_tcp_nodelay(true);
    // Without the library's default SO_REUSEPORT, a second site on the same
    // port fails to bind instead of silently sharing it.
    server_->set_socket_options([](socket_t sock) {
        // Allows binding again soon after a restart, while connections of the previous run still
        // linger in TIME_WAIT.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_logger([this](const Request&, const Response&) { ++requests_; });

    // Port 0 asks the system for a free port. port_ then holds the one chosen, which is what url()
    // reports, while config_.port stays 0.
    if (config_.port == 0) {
        port_ = server_->bind_to_any_port(config_.bindAddress);
        if (port_ <= 0) throw SiteError("cannot listen on " + config_.bindAddress);
    } else {
        if (!server_->bind_to_port(config_.bindAddress, config_.port))
            throw SiteError("cannot listen on " + config_.bindAddress + " port " + std::to_string(config_.port));
        port_ = config_.port;
    }
    server_->widenAcceptQueue();
    // Must come before the thread starts. After an earlier run the flag is still true, and the
    // wait below would end at once and be taken for a loop that failed.
    listenEnded_ = false;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Set however the loop ends. Without it, a loop that fails before it counts as running
        // would keep start() waiting forever.
        listenEnded_ = true;
    });
    // The library's stop() does nothing until its loop runs: wait for that,
    // so a stop right after start cannot leave the loop blocked in accept().
    while (!server_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Has to precede the check below: stop() returns at once while started_ is false, and the
    // finished thread would stay unjoined.
    started_ = true;
    if (listenEnded_) {
        stop();
        throw SiteError("the server loop ended at once on " + config_.bindAddress);
    }
}

// Returns only after the loop thread has ended; calling it again, or before a start, does nothing.
// It must not run on the loop thread, which cannot join itself.
void SiteServer::stop() {
    if (!started_) return;
    server_->beginStop();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    started_ = false;
}

// The helper lambdas are locals of this function while the handlers outlive it, so handlers
// capture them by value; a capture by reference would dangle. They also hold `this`, so the object
// must stay where it is.
void SiteServer::installRoutes() {
    auto nowSeconds = [this] {
        // Uses the configured clock, the one the store was given, so that rate limits and stored
        // times follow the same time.
        return std::chrono::duration_cast<std::chrono::seconds>(config_.clock().time_since_epoch()).count();
    };

    // The rate limit counts a request against its account once the token
    // proves one, and otherwise against the client's address: a made-up
    // token per request buys no allowance of its own.
    auto admitted = [this, nowSeconds](const std::string& key, Response& res) {
        // admit() returns a value only when it refuses: the seconds to wait, sent both as the
        // header and in the message. False tells the wrapper that the answer is already written.
        if (auto retryAfter = limiter_.admit(key, nowSeconds())) {
            res.set_header("Retry-After", std::to_string(*retryAfter));
            sendError(res, 429, "too many requests; retry in " + std::to_string(*retryAfter) + " s");
            return false;
        }
        return true;
    };
    // A chunked body is read up to a little over the limit (its framing
    // aside); whether what it decoded to fits is decided here.
    auto withinBodyLimit = [this](const Request& req, Response& res) {
        // A body of exactly the limit passes: a heartbeat may have 16384 bytes, and 16385 give a
        // 413.
        const size_t limit = req.path == ingestPath ? config_.maxBodyBytes : smallBodyBytes;
        if (req.body.size() <= limit) return true;
        sendError(res, 413, "the body is larger than " + std::to_string(limit) + " bytes");
        return false;
    };

    // Every route: the rate limit first, then the body limit, then the route.
    auto guarded = [admitted, withinBodyLimit](auto handler) {
        return [admitted, withinBodyLimit, handler](const Request& req, Response& res) {
            // Each check writes its own answer when it refuses, and || stops at the first refusal,
            // so no second answer overwrites it and the handler does not run.
            if (!admitted("address:" + req.remote_addr, res) || !withinBodyLimit(req, res)) return;
            handler(req, res);
        };
    };

    // Authenticated routes get the account of the bearer token, or 401.
    auto authed = [this, admitted, withinBodyLimit](auto handler) {
        return [this, admitted, withinBodyLimit, handler](const Request& req, Response& res) {
            const auto token = bearerToken(req);
            // The token is looked up before the rate limit because the result decides which
            // allowance the request is charged to.
            const auto account = token ? store_.authenticate(*token) : std::nullopt;
            const std::string key = account ? "account:" + std::to_string(account->id) : "address:" + req.remote_addr;
            if (!admitted(key, res) || !withinBodyLimit(req, res)) return;
            // Comes after the limits, so requests with a bad token use up the allowance of their
            // address and in the end get 429 instead of 401.
            if (!account) {
                res.set_header("WWW-Authenticate", "Bearer");
                sendError(res, 401, "the agent token is missing, unknown or revoked");
                return;
            }
            handler(*account, req, res);
        };
    };

    server_->Post(ingestPath, authed([this](const Account& account, const Request& req, Response& res) {
                      // A large body is decoded only while few others are:
                      // each decode holds memory of the order of its body.
                      std::optional<LargeParseSlot> slot;
                      // The slot is declared outside this block so that it is held through both
                      // the check and the storing of the body. A body of exactly 1048576 bytes
                      // does not need one.
                      if (req.body.size() > largeBodyBytes) {
                          slot.emplace(largeParses_);
                          if (!slot->held()) {
                              res.set_header("Retry-After", "5");
                              sendError(res, 503, "the site is busy with other large uploads; retry in 5 s");
                              return;
                          }
                      }
                      ValidIngest valid;
                      try {
                          // Checks the whole body before the store is called, so a rejected ingest
                          // stores nothing.
                          valid = checkIngestBody(req.body);
                      } catch (const IngestRejected& rejected) {
                          json body = {{"error", rejected.description()}};
                          // Only a 422 lists the fields at fault; for the other statuses the key
                          // is left out.
                          if (rejected.status() == 422) body["fields"] = rejected.fields();
                          sendJSON(res, rejected.status(), body);
                          return;
                      }
                      try {
                          sendJSON(res, 200, toJSON(store_.ingest(account.id, valid.payload, valid.days)));
                      } catch (const IntakeExhausted& full) {
                          // This 429 comes from the store's own intake limit, apart from the
                          // request limiter, and carries the wait the store asks for.
                          res.set_header("Retry-After", std::to_string(full.retryAfterSeconds()));
                          sendError(res, 429, full.description());
                      }
                  }));

    server_->Post(
        "/api/heartbeat", authed([this](const Account& account, const Request& req, Response& res) {
            const auto body = jsonBody(req, res);
            if (!body) return;
            std::string installKey, platform;
            std::optional<std::string> agentVersion;
            try {
                installKey = jsonio::requireString(*body, "installKey");
                platform = jsonio::requireString(*body, "platform");
                // May be absent, whereas the two strings above must be present. A value of the
                // wrong kind ends in the 400 below.
                agentVersion = jsonio::optionalString(*body, "agentVersion");
            } catch (const DecodingError& error) {
                sendError(res, 400, error.description());
                return;
            }
            // Lengths are counted in bytes against the limits that ingests use.
            if (installKey.empty() || installKey.size() > IngestLimits::maxInstallKeyBytes || platform.empty() ||
                platform.size() > IngestLimits::maxPlatformBytes ||
                (agentVersion && agentVersion->size() > IngestLimits::maxAgentVersionBytes)) {
                sendError(res, 400, "installKey, platform or agentVersion is empty or too long");
                return;
            }
            sendJSON(res, 200, {{"recorded", store_.recordHeartbeat(account.id, installKey, platform, agentVersion)}});
        }));

    server_->Get("/api/v1/me", authed([this](const Account& account, const Request&, Response& res) {
                     sendJSON(res, 200, toJSON(store_.standing(account.id)));
                 }));

    server_->Get("/api/projects", authed([this](const Account& account, const Request&, Response& res) {
                     sendJSON(res, 200, toJSON(RemoteProjectList{store_.projects(account.id)}));
                 }));

    server_->Patch("/api/projects/([^/]+)", authed([this](const Account& account, const Request& req, Response& res) {
                       const auto body = jsonBody(req, res);
                       if (!body) return;
                       const auto name = body->find("displayName");
                       // The end() test has to come first, because the iterator may not be
                       // dereferenced when the key is missing.
                       if (name == body->end() || !name->is_string()) {
                           sendError(res, 400, "displayName must be a string");
                           return;
                       }
                       const std::string displayName = name->get<std::string>();
                       if (displayName.size() > 100 || hasControlCharacters(displayName)) {
                           sendError(res, 400, "displayName must be at most 100 characters without control characters");
                           return;
                       }
                       // The project key is the single path segment the pattern captured. The
                       // account id goes with it, and a project the store does not find for that
                       // pair gives 404.
                       const auto project = store_.renameProject(account.id, req.matches[1].str(), displayName);
                       if (!project) {
                           sendError(res, 404, "no such project");
                           return;
                       }
                       sendJSON(res, 200, toJSON(*project));
                   }));

    server_->Patch("/api/agent/prefs", authed([this](const Account& account, const Request& req, Response& res) {
                       const auto body = jsonBody(req, res);
                       if (!body) return;
                       AgentPrefs prefs;
                       try {
                           prefs = agentPrefsFromJSON(*body);
                       } catch (const DecodingError&) {
                           sendError(res, 400,
                                     std::string(wireKey<&AgentPrefs::showProjectNames>) + " must be a boolean");
                           return;
                       }
                       store_.setShowProjectNames(account.id, prefs.showProjectNames);
                       // Reads the setting back from the store, so the answer shows what is stored
                       // and not what was sent.
                       sendJSON(res, 200, toJSON(AgentPrefs{store_.showProjectNames(account.id)}));
                   }));

    // --- browser sign-in ---------------------------------------------------------

    server_->Post("/api/cli-auth/start", guarded([this](const Request& req, Response& res) {
                      std::optional<int64_t> approveFor;
                      // With automatic approval each start creates an account of its own and hands
                      // it to the new code, so no browser step is needed.
                      if (config_.autoApprove) approveFor = store_.createGeneratedAccount().id;
                      const SignInStart started = store_.startSignIn(approveFor);
                      // The link names the code by its user code only: whoever
                      // sees the link cannot poll for the token.
                      sendJSON(res, 201,
                               {{"code", started.code},
                                {"userCode", started.userCode},
                                {"verificationUrl", publicBase(req) + "cli-auth/approve?code=" +
                                                        percentEncodeQueryComponent(started.userCode)},
                                {"expiresInSeconds", started.expiresInSeconds}});
                  }));

    server_->Get(
        "/api/cli-auth/poll", guarded([this](const Request& req, Response& res) {
            if (!req.has_param("code")) {
                sendError(res, 400, "the query must carry a code");
                return;
            }
            // Although a GET, this can change the state: collecting the token of an approved code
            // uses the code up, and a repeated poll then reads "expired".
            const PollOutcome outcome = store_.poll(req.get_param_value("code"));
            switch (outcome.state) {
                case CodeState::unknown: sendError(res, 404, "unknown sign-in code"); return;
                case CodeState::pending: sendJSON(res, 200, {{"status", "pending"}}); return;
                case CodeState::denied: sendJSON(res, 200, {{"status", "denied"}}); return;
                case CodeState::approved:
                    // Relies on the store supplying a token with every approved outcome; the
                    // optional is dereferenced without a test.
                    sendJSON(res, 200, {{"status", "approved"}, {"token", *outcome.token}, {"url", publicBase(req)}});
                    return;
                // A code hands out its token once; after that it is used up.
                case CodeState::claimed:
                case CodeState::expired: sendJSON(res, 200, {{"status", "expired"}}); return;
            }
        }));

    auto sessionOf = [this](const Request& req) { return store_.sessionAccount(cookieValue(req, sessionCookie)); };

    auto decidedPage = [](Response& res, CodeState state, const std::string& code) {
        // Answers for a code that can no longer be decided and returns true. For a pending code it
        // writes nothing and returns false, so the caller goes on.
        switch (state) {
            case CodeState::unknown:
                sendPage(
                    res, 404,
                    messagePage("Unknown sign-in code",
                                "The code " + code +
                                    " is not a sign-in code of this site. Run corvane login again for a new link."));
                return true;
            case CodeState::expired:
                sendPage(res, 410,
                         messagePage("Sign-in code expired",
                                     "The code " + code + " has expired. Run corvane login again for a new link."));
                return true;
            case CodeState::approved:
            // Whether the agent has fetched its token yet makes no difference to the person at the
            // browser, so both states show the same page.
            case CodeState::claimed:
                sendPage(res, 409, messagePage("Already approved", "The code " + code + " was already approved."));
                return true;
            case CodeState::denied:
                sendPage(res, 409, messagePage("Already denied", "The code " + code + " was denied."));
                return true;
            case CodeState::pending: return false;
        }
        return false;
    };

    server_->Get(
        "/cli-auth/approve", guarded([this, sessionOf, decidedPage](const Request& req, Response& res) {
            const std::string code = req.get_param_value("code");
            if (code.empty()) {
                sendPage(res, 400, messagePage("No sign-in code", "Open the link that corvane login printed."));
                return;
            }
            // Checked before the form is shown, so a code that is already settled gets its
            // explanation and no buttons.
            if (decidedPage(res, store_.codeState(code), code)) return;
            // A known session supplies the handle for the page. formTokenFor() may also add the
            // form cookie to the response that sendPage() then completes.
            const auto session = sessionOf(req);
            sendPage(
                res, 200,
                approvalPage(code, session ? std::optional(session->handle) : std::nullopt, formTokenFor(req, res)));
        }));

    server_->Post(
        "/cli-auth/approve", guarded([this, sessionOf, decidedPage](const Request& req, Response& res) {
            if (!formIsOurs(req, res)) return;
            const std::string code = req.get_param_value("code");
            const std::string handle = req.get_param_value("handle");
            const auto session = sessionOf(req);
            std::optional<Account> account;
            const auto result =
                store_.approve(code, session ? std::optional(session->id) : std::nullopt, handle, account);
            switch (result) {
                case DecisionResult::done: {
                    // Only a browser without a session gets one, so its later approvals need no
                    // handle. SameSite=Lax lets the cookie come along when the approval link is
                    // followed from another site; with Strict that page would treat the browser as
                    // signed out.
                    if (!session) {
                        std::string cookie = std::string(sessionCookie) + "=" + store_.createSession(account->id) +
                                             "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" +
                                             std::to_string(SiteStore::sessionLifetimeSeconds);
                        if (publicBase(req).rfind("https://", 0) == 0) cookie += "; Secure";
                        res.set_header("Set-Cookie", cookie);
                    }
                    sendPage(res, 200,
                             messagePage("Signed in", "The agent is signed in as " + account->handle +
                                                          ". You can close this window and return to the terminal."));
                    return;
                }
                // Shows the form again for the same code with a valid form token, so the person
                // can try another handle. The next case does the same.
                case DecisionResult::invalidHandle:
                    sendPage(res, 400,
                             approvalPage(code, std::nullopt, formTokenFor(req, res),
                                          "\"" + handle +
                                              "\" is not a valid handle: use 1 to 32 letters, digits, "
                                              "\"-\", \"_\" or \".\"."));
                    return;
                case DecisionResult::handleTaken:
                    sendPage(res, 409,
                             approvalPage(code, std::nullopt, formTokenFor(req, res),
                                          "The handle " + handle + " is taken."));
                    return;
                // Other results are explained through the code itself, so its current state is
                // asked for and picks the page.
                default: decidedPage(res, store_.codeState(code), code); return;
            }
        }));

    server_->Post("/cli-auth/deny", guarded([this, decidedPage](const Request& req, Response& res) {
                      if (!formIsOurs(req, res)) return;
                      const std::string code = req.get_param_value("code");
                      // Needs no session and no handle: the form token checked above is enough to
                      // refuse a code.
                      if (store_.deny(code) != DecisionResult::done) {
                          decidedPage(res, store_.codeState(code), code);
                          return;
                      }
                      sendPage(
                          res, 200,
                          messagePage("Sign-in denied", "The agent was not signed in. You can close this window."));
                  }));

    // --- downloads ---------------------------------------------------------------

    // Exactly two names, matched whole; nothing else below /downloads/ exists.
    struct Download {
        const char* pattern;
        const char* name;
        const char* contentType;
    };
    // The patterns are regular expressions, so the dots are escaped; a bare dot would match any
    // character. Each handler copies its entry, since the list is gone after the loop.
    for (const Download& d : {Download{R"(/downloads/version\.txt)", "version.txt", "text/plain; charset=utf-8"},
                              Download{R"(/downloads/CorvaneAgent\.zip)", "CorvaneAgent.zip", "application/zip"}}) {
        server_->Get(d.pattern, guarded([this, d](const Request&, Response& res) {
                         // Read from disk on each request, so a replaced file is served without a
                         // restart. Without a configured directory the answer is the same 404 as
                         // for a missing file.
                         const auto bytes = config_.downloadsDir
                                                ? files::readAll(files::join(*config_.downloadsDir, d.name))
                                                : std::nullopt;
                         if (!bytes) {
                             sendError(res, 404, "not found");
                             return;
                         }
                         res.status = 200;
                         // Caches may keep the file but must ask again before using it, so agents
                         // do not act on an old version.
                         res.set_header("Cache-Control", "no-cache");
                         res.set_content(*bytes, d.contentType);
                     }));
    }

    server_->Get("/", guarded([](const Request&, Response& res) {
                     sendPage(res, 200,
                              messagePage("corvane-site", "A substitute leaderboard site for corvane agents."));
                 }));

    // HTTP/1.1 says a request with neither Content-Length nor Transfer-Encoding
    // has no body; this library would instead read until the client closes
    // (a bodiless "curl -X POST" would hang until the read timeout).
    server_->set_pre_routing_handler([this](const Request& req, Response& res) {
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            const_cast<Request&>(req).set_header("Content-Length", "0");
        // Only an ingest carries a large body: any other announcing one is
        // refused before a byte of it is read.
        if (req.path != ingestPath && announcedLength(req) > smallBodyBytes) {
            // A chunked request announces no length, counts as 0 and passes this check; its size
            // is judged by withinBodyLimit() after reading. "Handled" ends the request here,
            // "Unhandled" sends it on to the routes.
            refuseBody(res, smallBodyBytes);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (announcedLength(req) > config_.maxBodyBytes) {
            refuseBody(res, config_.maxBodyBytes);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Failures the routes did not describe themselves (unknown paths, bodies
    // over the limit, unreadable requests) still answer with a JSON error.
    server_->set_error_handler(httplib::Server::HandlerWithResponse([this](const Request&, Response& res) {
        // A request whose reading was cut short reaches here as a plain 400.
        if (const auto refused = BoundedHttpServer::refusalStatus()) {
            res.status = *refused;
            res.set_header("Connection", "close");
        }
        // The library calls this handler for every answer of 400 and above, including those the
        // routes wrote themselves. A body that is already there must be left alone, or its message
        // would be lost.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string message = reasonFor(res.status);
        if (res.status == 413) message = "the body is larger than " + std::to_string(config_.maxBodyBytes) + " bytes";
        sendJSON(res, res.status, {{"error", message}});
        return httplib::Server::HandlerResponse::Handled;
    }));

    server_->set_exception_handler([](const Request& req, Response& res, std::exception_ptr failure) {
        std::string what = "unknown failure";
        try {
            // Rethrowing is the way to look inside an exception_ptr. Anything not derived from
            // std::exception keeps the default text.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {}
        // The details go to stderr and the client sees only a general message. The path is logged
        // without its query, which keeps the codes of poll requests out of the log.
        std::fprintf(stderr, "corvane-site: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
        sendError(res, 500, "internal error");
    });
}

}  // namespace corvane::site
