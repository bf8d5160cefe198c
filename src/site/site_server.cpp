#include "site/site_server.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/protocol/agent_prefs_client.hpp"
#include "core/protocol/heartbeat.hpp"
#include "core/protocol/ingest_format.hpp"
#include "core/protocol/login_client.hpp"
#include "core/protocol/url.hpp"
#include "core/protocol/wire_json.hpp"
#include "core/protocol/wire_limits.hpp"
#include "site/html_pages.hpp"
#include "site/http_server.hpp"
#include "site/http_status.hpp"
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

// The body as a Record that keeps its table's limits; otherwise answers 400
// (with `undecodable` for a body that does not decode, when given, else the
// decoder's text) and gives nothing.
template <WireRecord Record>
std::optional<Record> recordBody(const Request& req, Response& res,
                                 const std::optional<std::string>& undecodable = std::nullopt) {
    const auto body = jsonBody(req, res);
    if (!body) return std::nullopt;
    Record record;
    try {
        record = wirejson::decode<Record>(*body);
    } catch (const DecodingError& error) {
        sendError(res, 400, undecodable.value_or(error.description()));
        return std::nullopt;
    }
    if (const auto breach = wireLimitBreach(record)) {
        sendError(res, 400, *breach);
        return std::nullopt;
    }
    return record;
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

// The page for a code that is no longer pending; false (nothing sent) while it is.
bool sentDecidedPage(Response& res, CodeState state, const std::string& code) {
    switch (state) {
        case CodeState::unknown:
            sendPage(res, 404,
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
        case CodeState::claimed:
            sendPage(res, 409, messagePage("Already approved", "The code " + code + " was already approved."));
            return true;
        case CodeState::denied:
            sendPage(res, 409, messagePage("Already denied", "The code " + code + " was denied."));
            return true;
        case CodeState::pending: return false;
    }
    return false;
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

// --- the routes ------------------------------------------------------------------

void SiteServer::installRoutes() {
    enum class Method { get, post, patch };
    struct Route {
        Method method;
        const char* pattern;
        std::variant<OpenHandler, AccountHandler> handler;
    };
    const Route routes[] = {
        // The agent's API.
        {Method::post, ingestPath, &SiteServer::ingest},
        {Method::post, "/api/heartbeat", &SiteServer::heartbeat},
        {Method::get, "/api/v1/me", &SiteServer::standing},
        {Method::get, "/api/projects", &SiteServer::listProjects},
        {Method::patch, "/api/projects/([^/]+)", &SiteServer::renameProject},
        {Method::patch, "/api/agent/prefs", &SiteServer::setAgentPrefs},
        // The browser sign-in: the agent's two calls, then the page and its forms.
        {Method::post, "/api/cli-auth/start", &SiteServer::startSignIn},
        {Method::get, "/api/cli-auth/poll", &SiteServer::pollSignIn},
        {Method::get, "/cli-auth/approve", &SiteServer::showApprovalPage},
        {Method::post, "/cli-auth/approve", &SiteServer::approve},
        {Method::post, "/cli-auth/deny", &SiteServer::deny},
        // Exactly two names, matched whole; nothing else below /downloads/ exists.
        {Method::get, R"(/downloads/version\.txt)", &SiteServer::downloadVersion},
        {Method::get, R"(/downloads/CorvaneAgent\.zip)", &SiteServer::downloadApp},
        {Method::get, "/", &SiteServer::frontPage},
    };
    for (const Route& route : routes) {
        const httplib::Server::Handler serve = std::visit(
            [this](auto handler) -> httplib::Server::Handler {
                if constexpr (std::is_same_v<decltype(handler), OpenHandler>)
                    return [this, handler](const Request& req, Response& res) { serveOpen(handler, req, res); };
                else
                    return [this, handler](const Request& req, Response& res) { serveSignedIn(handler, req, res); };
            },
            route.handler);
        switch (route.method) {
            case Method::get: server_->Get(route.pattern, serve); break;
            case Method::post: server_->Post(route.pattern, serve); break;
            case Method::patch: server_->Patch(route.pattern, serve); break;
        }
    }

    server_->set_pre_routing_handler([this](const Request& req, Response& res) {
        return refusedBeforeRouting(req, res) ? httplib::Server::HandlerResponse::Handled
                                              : httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_error_handler(httplib::Server::HandlerWithResponse([this](const Request&, Response& res) {
        return describedFailure(res) ? httplib::Server::HandlerResponse::Handled
                                     : httplib::Server::HandlerResponse::Unhandled;
    }));
    server_->set_exception_handler([](const Request& req, Response& res, std::exception_ptr failure) {
        std::string what = "unknown failure";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {}
        std::fprintf(stderr, "corvane-site: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
        sendError(res, 500, "internal error");
    });
}

// The rate limit counts a request against its account once the token proves
// one, and otherwise against the client's address: a made-up token per
// request buys no allowance of its own.
bool SiteServer::admitted(const std::string& key, Response& res) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(config_.clock().time_since_epoch()).count();
    if (auto retryAfter = limiter_.admit(key, now)) {
        res.set_header("Retry-After", std::to_string(*retryAfter));
        sendError(res, 429, "too many requests; retry in " + std::to_string(*retryAfter) + " s");
        return false;
    }
    return true;
}

// A chunked body is read up to a little over the limit (its framing aside);
// whether what it decoded to fits is decided here.
bool SiteServer::withinBodyLimit(const Request& req, Response& res) const {
    const size_t limit = req.path == ingestPath ? config_.maxBodyBytes : smallBodyBytes;
    if (req.body.size() <= limit) return true;
    sendError(res, 413, "the body is larger than " + std::to_string(limit) + " bytes");
    return false;
}

void SiteServer::serveOpen(OpenHandler handler, const Request& req, Response& res) {
    if (!admitted("address:" + req.remote_addr, res) || !withinBodyLimit(req, res)) return;
    (this->*handler)(req, res);
}

void SiteServer::serveSignedIn(AccountHandler handler, const Request& req, Response& res) {
    const auto token = bearerToken(req);
    const auto account = token ? store_.authenticate(*token) : std::nullopt;
    const std::string key = account ? "account:" + std::to_string(account->id) : "address:" + req.remote_addr;
    if (!admitted(key, res) || !withinBodyLimit(req, res)) return;
    if (!account) {
        res.set_header("WWW-Authenticate", "Bearer");
        sendError(res, 401, "the agent token is missing, unknown or revoked");
        return;
    }
    (this->*handler)(*account, req, res);
}

// HTTP/1.1 says a request with neither Content-Length nor Transfer-Encoding
// has no body; the library would instead read until the client closes (a
// bodiless "curl -X POST" would hang until the read timeout). A body over its
// limit is refused before a byte of it is read.
bool SiteServer::refusedBeforeRouting(const Request& req, Response& res) const {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
        const_cast<Request&>(req).set_header("Content-Length", "0");
    // Only an ingest carries a large body.
    if (req.path != ingestPath && announcedLength(req) > smallBodyBytes) {
        refuseBody(res, smallBodyBytes);
        return true;
    }
    if (announcedLength(req) > config_.maxBodyBytes) {
        refuseBody(res, config_.maxBodyBytes);
        return true;
    }
    return false;
}

// Failures the routes did not describe themselves (unknown paths, bodies
// over the limit, unreadable requests) still answer with a JSON error.
bool SiteServer::describedFailure(Response& res) const {
    // A request whose reading was cut short reaches here as a plain 400.
    if (const auto refused = BoundedHttpServer::refusalStatus()) {
        res.status = *refused;
        res.set_header("Connection", "close");
    }
    if (!res.body.empty()) return false;
    std::string message = errorText(res.status);
    if (res.status == 413) message = "the body is larger than " + std::to_string(config_.maxBodyBytes) + " bytes";
    sendJSON(res, res.status, {{"error", message}});
    return true;
}

// --- the agent's API -----------------------------------------------------------------

void SiteServer::ingest(const Account& account, const Request& req, Response& res) {
    // A large body is decoded only while few others are: each decode holds
    // memory of the order of its body.
    std::optional<LargeParseSlot> slot;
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
        valid = checkIngestBody(req.body);
    } catch (const IngestRejected& rejected) {
        json body = {{"error", rejected.description()}};
        if (rejected.status() == 422) body["fields"] = rejected.fields();
        sendJSON(res, rejected.status(), body);
        return;
    }
    try {
        sendJSON(res, 200, toJSON(store_.ingest(account.id, valid.payload, valid.days)));
    } catch (const IntakeExhausted& full) {
        res.set_header("Retry-After", std::to_string(full.retryAfterSeconds()));
        sendError(res, 429, full.description());
    }
}

void SiteServer::heartbeat(const Account& account, const Request& req, Response& res) {
    const auto beat = recordBody<HeartbeatBody>(req, res);
    if (!beat) return;
    const bool recorded = store_.recordHeartbeat(account.id, beat->installKey, beat->platform, beat->agentVersion);
    sendJSON(res, 200, toJSON(HeartbeatAnswer{recorded}));
}

void SiteServer::standing(const Account& account, const Request&, Response& res) {
    sendJSON(res, 200, toJSON(store_.standing(account.id)));
}

void SiteServer::listProjects(const Account& account, const Request&, Response& res) {
    sendJSON(res, 200, toJSON(RemoteProjectList{store_.projects(account.id)}));
}

void SiteServer::renameProject(const Account& account, const Request& req, Response& res) {
    const auto rename =
        recordBody<ProjectRename>(req, res, std::string(wireKey<&ProjectRename::displayName>) + " must be a string");
    if (!rename) return;
    const auto project = store_.renameProject(account.id, req.matches[1].str(), rename->displayName);
    if (!project) {
        sendError(res, 404, "no such project");
        return;
    }
    sendJSON(res, 200, toJSON(*project));
}

void SiteServer::setAgentPrefs(const Account& account, const Request& req, Response& res) {
    const auto prefs =
        recordBody<AgentPrefs>(req, res, std::string(wireKey<&AgentPrefs::showProjectNames>) + " must be a boolean");
    if (!prefs) return;
    store_.setShowProjectNames(account.id, prefs->showProjectNames);
    sendJSON(res, 200, toJSON(AgentPrefs{store_.showProjectNames(account.id)}));
}

// --- the browser sign-in -------------------------------------------------------------

void SiteServer::startSignIn(const Request& req, Response& res) {
    std::optional<int64_t> approveFor;
    if (config_.autoApprove) approveFor = store_.createGeneratedAccount().id;
    const SignInStart started = store_.startSignIn(approveFor);
    // The link names the code by its user code only: whoever sees the link
    // cannot poll for the token.
    const std::string link = publicBase(req) + "cli-auth/approve?code=" + percentEncodeQueryComponent(started.userCode);
    sendJSON(res, 201,
             toJSON(LoginClient::StartResponse{started.code, link, started.expiresInSeconds, started.userCode}));
}

void SiteServer::pollSignIn(const Request& req, Response& res) {
    using Poll = LoginClient::PollBody;
    if (!req.has_param("code")) {
        sendError(res, 400, "the query must carry a code");
        return;
    }
    const PollOutcome outcome = store_.poll(req.get_param_value("code"));
    const auto answer = [&](std::string_view status) { sendJSON(res, 200, toJSON(Poll{std::string(status), {}, {}})); };
    switch (outcome.state) {
        case CodeState::unknown: sendError(res, 404, "unknown sign-in code"); return;
        case CodeState::pending: answer(Poll::pending); return;
        case CodeState::denied: answer(Poll::denied); return;
        case CodeState::approved:
            sendJSON(res, 200, toJSON(Poll{std::string(Poll::approved), *outcome.token, publicBase(req)}));
            return;
        // A code hands out its token once; after that it is used up.
        case CodeState::claimed:
        case CodeState::expired: answer(Poll::expired); return;
    }
}

std::optional<Account> SiteServer::sessionOf(const Request& req) {
    return store_.sessionAccount(cookieValue(req, sessionCookie));
}

void SiteServer::showApprovalPage(const Request& req, Response& res) {
    const std::string code = req.get_param_value("code");
    if (code.empty()) {
        sendPage(res, 400, messagePage("No sign-in code", "Open the link that corvane login printed."));
        return;
    }
    if (sentDecidedPage(res, store_.codeState(code), code)) return;
    const auto session = sessionOf(req);
    sendPage(res, 200,
             approvalPage(code, session ? std::optional(session->handle) : std::nullopt, formTokenFor(req, res)));
}

void SiteServer::approve(const Request& req, Response& res) {
    if (!formIsOurs(req, res)) return;
    const std::string code = req.get_param_value("code");
    const std::string handle = req.get_param_value("handle");
    const auto session = sessionOf(req);
    std::optional<Account> account;
    const auto result = store_.approve(code, session ? std::optional(session->id) : std::nullopt, handle, account);
    switch (result) {
        case DecisionResult::done: {
            if (!session) {
                std::string cookie =
                    std::string(sessionCookie) + "=" + store_.createSession(account->id) +
                    "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(SiteStore::sessionLifetimeSeconds);
                if (publicBase(req).rfind("https://", 0) == 0) cookie += "; Secure";
                res.set_header("Set-Cookie", cookie);
            }
            sendPage(res, 200,
                     messagePage("Signed in", "The agent is signed in as " + account->handle +
                                                  ". You can close this window and return to the terminal."));
            return;
        }
        case DecisionResult::invalidHandle:
            sendPage(res, 400,
                     approvalPage(code, std::nullopt, formTokenFor(req, res),
                                  "\"" + handle +
                                      "\" is not a valid handle: use 1 to 32 letters, digits, "
                                      "\"-\", \"_\" or \".\"."));
            return;
        case DecisionResult::handleTaken:
            sendPage(res, 409,
                     approvalPage(code, std::nullopt, formTokenFor(req, res), "The handle " + handle + " is taken."));
            return;
        default: sentDecidedPage(res, store_.codeState(code), code); return;
    }
}

void SiteServer::deny(const Request& req, Response& res) {
    if (!formIsOurs(req, res)) return;
    const std::string code = req.get_param_value("code");
    if (store_.deny(code) != DecisionResult::done) {
        sentDecidedPage(res, store_.codeState(code), code);
        return;
    }
    sendPage(res, 200, messagePage("Sign-in denied", "The agent was not signed in. You can close this window."));
}

// --- downloads and the front page ------------------------------------------------------

void SiteServer::downloadVersion(const Request&, Response& res) {
    serveDownload(res, "version.txt", "text/plain; charset=utf-8");
}

void SiteServer::downloadApp(const Request&, Response& res) {
    serveDownload(res, "CorvaneAgent.zip", "application/zip");
}

void SiteServer::serveDownload(Response& res, const char* name, const char* contentType) const {
    const auto bytes = config_.downloadsDir ? files::readAll(files::join(*config_.downloadsDir, name)) : std::nullopt;
    if (!bytes) {
        sendError(res, 404, "not found");
        return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(*bytes, contentType);
}

void SiteServer::frontPage(const Request&, Response& res) {
    sendPage(res, 200, messagePage("corvane-site", "A substitute leaderboard site for corvane agents."));
}

}  // namespace corvane::site
