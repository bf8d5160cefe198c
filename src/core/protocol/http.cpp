#include "core/protocol/http.hpp"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>

#include "core/agent_version.hpp"
#include "core/protocol/text.hpp"

namespace corvane {

// ---------------------------------------------------------------------------
// UrlError

UrlError::UrlError(Code code, std::string detail) : Error(describe(code)), code_(code), detail_(std::move(detail)) {}

UrlError::UrlError(Code code, std::string detail, const std::string& description)
    : Error(description), code_(code), detail_(std::move(detail)) {}

namespace {

// `address` as it may be shown: without user name and password, and without
// anything a terminal would act on. Not necessarily http(s).
std::string displayAddress(std::string_view address) {
    std::string text(address);
    if (CURLU* u = curl_url()) {
        if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            curl_url_set(u, CURLUPART_USER, nullptr, 0);
            curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
            curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
            char* cleaned = nullptr;
            if (curl_url_get(u, CURLUPART_URL, &cleaned, 0) == CURLUE_OK && cleaned != nullptr) {
                text = cleaned;
                curl_free(cleaned);
            }
        } else if (const auto at = text.rfind('@'); at != std::string::npos) {
            // Not a URL curl can read: drop everything up to the last "@"
            // after the scheme, where user information would be.
            const auto scheme = text.find("://");
            const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
            if (at >= from) text.erase(from, at + 1 - from);
        }
        curl_url_cleanup(u);
    }
    return terminalSafe(text);
}

}  // namespace

UrlError UrlError::redirectRefused(std::string_view address) {
    const std::string shown = displayAddress(address);
    return UrlError(Code::redirectToOtherOrigin, shown,
                    "The server redirected the request to another address: " + shown);
}

UrlError UrlError::unreached(Code code, const Url& url, std::string detail) {
    const int schemePort = url.scheme() == "https" ? 443 : 80;
    const std::string host = url.port() == schemePort ? url.host() : url.host() + ":" + std::to_string(url.port());
    UrlError error(code, std::move(detail), "could not reach " + terminalSafe(host) + ": " + describe(code));
    error.unreachedHost_ = terminalSafe(host);
    return error;
}

const char* UrlError::describe(Code code) {
    switch (code) {
        case Code::timedOut: return "The request timed out.";
        case Code::networkConnectionLost: return "The network connection was lost.";
        case Code::cannotConnectToHost: return "Could not connect to the server.";
        case Code::notConnectedToInternet: return "The Internet connection appears to be offline.";
        case Code::dnsLookupFailed: return "The server's name could not be looked up.";
        case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
        case Code::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case Code::cancelled: return "The request was cancelled.";
        case Code::badURL: return "The URL is not valid.";
        case Code::unsupportedURL: return "The URL is not supported.";
        case Code::httpTooManyRedirects: return "The server redirected too many times.";
        case Code::redirectToOtherOrigin: return "The server redirected the request to another address.";
        case Code::badServerResponse: return "The server sent a response that could not be read.";
        case Code::dataLengthExceedsMaximum: return "The response exceeds the maximum allowed size.";
        case Code::other: return "The request could not be completed.";
    }
    return "The request could not be completed.";
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The libcurl session

namespace {

void initCurlOnce() {
    // curl_global_init is not thread-safe itself; call_once makes the first
    // session's construction the only call.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// True when some interface other than loopback is up with an IP address.
// Distinguishes "this machine is offline" (worth retrying) from "that name
// does not exist" when a host name cannot be resolved.
bool hasNetworkInterface() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;  // cannot tell: assume online
    bool found = false;
    for (auto* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const unsigned flags = entry->ifa_flags;
        found = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
    }
    freeifaddrs(list);
    return found;
}

using SteadyTime = std::chrono::steady_clock::time_point;

struct Transfer {
    const CurlHttpSession::Options* options = nullptr;
    const HttpRequest* request = nullptr;
    CURL* handle = nullptr;
    HttpResponse response;
    size_t headerBytes = 0;
    size_t bodyBytes = 0;
    bool bodyTooLarge = false;
    bool sinkRefused = false;
    bool headersTooLarge = false;

    // The idle timeout: measured from the later of the moment the connection
    // was ready (made or reused) and the last byte sent or received.
    std::chrono::duration<double> idleLimit{60};
    std::optional<SteadyTime> connectedAt;
    SteadyTime lastProgress{};
    curl_off_t bytesMoved = 0;
    bool idleTimedOut = false;
    // The overall deadline, when the request has one, and the stop check.
    std::optional<SteadyTime> deadline;
    const std::function<bool()>* cancelled = nullptr;

    void progressed() { lastProgress = std::chrono::steady_clock::now(); }
};

// Called once the connection is ready (TLS included), before the request is sent.
int onConnected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connectedAt = std::chrono::steady_clock::now();
    t->progressed();
    return CURL_PREREQFUNC_OK;
}

// Called often while the transfer runs, at least about once a second when
// nothing moves. Connecting has its own timeout; after that, a stretch with
// no byte in either direction longer than the idle limit ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled != nullptr && *t->cancelled && (*t->cancelled)()) return 1;  // CURLE_ABORTED_BY_CALLBACK
    if (t->deadline && std::chrono::steady_clock::now() >= *t->deadline) {
        t->idleTimedOut = true;  // reported as a timeout like the idle one
        return 1;
    }
    if (!t->connectedAt) return 0;
    if (downloaded + uploaded != t->bytesMoved) {
        t->bytesMoved = downloaded + uploaded;
        t->progressed();
        return 0;
    }
    if (std::chrono::steady_clock::now() - t->lastProgress >= t->idleLimit) {
        t->idleTimedOut = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // A hostile or broken server must not be able to fill memory: stop
    // reading past the cap (the transfer then fails as too large).
    if (t->bodyBytes + n > t->options->maxBodyBytes) {
        t->bodyTooLarge = true;
        return 0;  // any count other than n aborts the transfer
    }
    t->progressed();
    t->bodyBytes += n;
    if (t->request->bodySink) {
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) return n;  // a redirect's body
        if (!t->request->bodySink(std::string_view(data, n))) {
            t->sinkRefused = true;
            return 0;
        }
        return n;
    }
    t->response.body.append(data, n);
    return n;
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->progressed();
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // A new response begins (after a redirect or an interim 1xx): only
        // the final one's headers count.
        t->response.headers.clear();
        t->headerBytes = 0;
        return n;
    }
    t->headerBytes += n;
    if (t->headerBytes > t->options->maxHeaderBytes) {
        t->headersTooLarge = true;
        return 0;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // Obsolete line folding: continues the previous value.
        if (!t->response.headers.empty()) {
            auto value = trimOWS(line);
            if (!value.empty()) t->response.headers.back().second.append(" ").append(value);
        }
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;  // the blank end line, or junk
    t->response.headers.emplace_back(std::string(trimOWS(line.substr(0, colon))),
                                     std::string(trimOWS(line.substr(colon + 1))));
    return n;
}

UrlError::Code codeFor(CURLcode result, long osErrno, const Transfer& transfer) {
    if (transfer.idleTimedOut) return UrlError::Code::timedOut;
    if (transfer.bodyTooLarge) return UrlError::Code::dataLengthExceedsMaximum;
    if (transfer.sinkRefused) return UrlError::Code::cancelled;
    if (transfer.headersTooLarge) return UrlError::Code::badServerResponse;
    // Only an unresolvable name needs to know whether the machine is online.
    const bool online = result == CURLE_COULDNT_RESOLVE_HOST ? hasNetworkInterface() : true;
    return urlErrorCodeForCurl(result, osErrno, online);
}

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != s.npos)
            return false;
    }
    return true;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// How libcurl's results map to UrlError codes, which decide what the retry
// rule retries (transient: timedOut, networkConnectionLost,
// cannotConnectToHost, notConnectedToInternet, dnsLookupFailed):
//
//   CURLE_OPERATION_TIMEDOUT                          -> timedOut
//   CURLE_COULDNT_CONNECT, errno ENETUNREACH          -> notConnectedToInternet
//   CURLE_COULDNT_CONNECT (refused, host unreachable) -> cannotConnectToHost
//   CURLE_COULDNT_RESOLVE_HOST, no network interface  -> notConnectedToInternet
//   CURLE_COULDNT_RESOLVE_HOST otherwise              -> cannotFindHost
//   CURLE_COULDNT_RESOLVE_PROXY                       -> dnsLookupFailed
//   CURLE_GOT_NOTHING, CURLE_SEND_ERROR, CURLE_RECV_ERROR, CURLE_PARTIAL_FILE,
//   CURLE_HTTP2, CURLE_HTTP2_STREAM, CURLE_HTTP3      -> networkConnectionLost
//   CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_*
//   (certificate, cipher, CA file, issuer, pinned key, cert status, CRL,
//   engine), CURLE_USE_SSL_FAILED                     -> secureConnectionFailed
//   CURLE_ABORTED_BY_CALLBACK (no progress for the idle timeout or past the
//   overall deadline: timedOut)                       -> cancelled
//   CURLE_URL_MALFORMAT                               -> badURL
//   CURLE_TOO_MANY_REDIRECTS                          -> httpTooManyRedirects
//   CURLE_UNSUPPORTED_PROTOCOL (only http and https are ever requested and
//   redirects are followed here, so this is an answer that is not HTTP, which
//   libcurl reports as "HTTP/0.9"), CURLE_WEIRD_SERVER_REPLY,
//   CURLE_BAD_CONTENT_ENCODING, CURLE_RANGE_ERROR, header section over the
//   cap                                               -> badServerResponse
//   CURLE_FILESIZE_EXCEEDED, body over the cap        -> dataLengthExceedsMaximum
//   anything else                                     -> other
//
// libcurl does not tell a temporary resolver failure from a name that does
// not exist, so an unresolvable name counts as permanent (cannotFindHost)
// unless the machine has no network at all.
UrlError::Code urlErrorCodeForCurl(int curlCode, long osErrno, bool networkAvailable) {
    using Code = UrlError::Code;
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_OPERATION_TIMEDOUT: return Code::timedOut;
        case CURLE_COULDNT_CONNECT:
            return osErrno == ENETUNREACH ? Code::notConnectedToInternet : Code::cannotConnectToHost;
        case CURLE_COULDNT_RESOLVE_HOST: return networkAvailable ? Code::cannotFindHost : Code::notConnectedToInternet;
        case CURLE_COULDNT_RESOLVE_PROXY: return Code::dnsLookupFailed;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3: return Code::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED: return Code::secureConnectionFailed;
        case CURLE_ABORTED_BY_CALLBACK: return Code::cancelled;
        case CURLE_URL_MALFORMAT: return Code::badURL;
        case CURLE_TOO_MANY_REDIRECTS: return Code::httpTooManyRedirects;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_RANGE_ERROR: return Code::badServerResponse;
        case CURLE_FILESIZE_EXCEEDED: return Code::dataLengthExceedsMaximum;
        default: return Code::other;
    }
}

// Idle easy handles. A libcurl easy handle keeps its own cache of live
// connections, so a request that takes the handle the previous request used
// reuses that request's connection (keep-alive). Handles are taken last in,
// first out: requests made one after another (the batches of an upload) all
// get the same handle and therefore one connection; requests running at the
// same time on several threads each get a handle of their own.
struct CurlHttpSession::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    ~Pool() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }
    CURL* take() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                // Forgets the previous request's options; keeps live
                // connections and the DNS and TLS session caches.
                curl_easy_reset(handle);
                return handle;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* handle) {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(handle);
    }

    // A handle for one request, given back on every path so its connection
    // stays available to the next request; it must not point at the
    // request's frame then.
    class Lease {
    public:
        explicit Lease(Pool& pool) : pool_(pool), handle_(pool.take()) {
            if (handle_ == nullptr) throw UrlError(UrlError::Code::other, "could not create a transfer");
        }
        ~Lease() {
            curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
            curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);
            curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, nullptr);
            curl_easy_setopt(handle_, CURLOPT_PREREQDATA, nullptr);
            pool_.give(handle_);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        CURL* handle() const { return handle_; }

    private:
        Pool& pool_;
        CURL* handle_;
    };
};

CurlHttpSession::CurlHttpSession() : CurlHttpSession(Options{}) {}

CurlHttpSession::CurlHttpSession(Options options) : options_(options), pool_(std::make_unique<Pool>()) {
    initCurlOnce();
}

CurlHttpSession::~CurlHttpSession() = default;

namespace {

bool isFollowableRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool equalHosts(const std::string& a, const std::string& b) { return equalsIgnoringCase(a, b); }

long milliseconds(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) seconds = 60;
    // 0 would mean "no limit" to libcurl: never round down to it.
    return static_cast<long>(std::clamp(std::ceil(seconds * 1000.0), 1.0, double(LONG_MAX / 2)));
}

}  // namespace

bool isRedirectFollowed(const Url& from, const Url& to) {
    if (!equalHosts(from.host(), to.host())) return false;
    if (from.scheme() == to.scheme()) return from.port() == to.port();
    // An upgrade to TLS on the same host keeps the token: it only gets safer.
    return from.scheme() == "http" && to.scheme() == "https" &&
           (to.port() == from.port() || (from.port() == 80 && to.port() == 443));
}

std::string defaultUserAgent() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string(AgentVersion::cli) + " libcurl/" + (info != nullptr ? info->version : "unknown");
}

namespace {

// What the request itself gets wrong, found before anything is sent.
void checkRequest(const HttpRequest& request, const std::string& userAgent) {
    if (!isToken(request.method)) throw UrlError(UrlError::Code::other, "invalid HTTP method");
    for (const auto& [name, value] : request.headers) {
        // A line break in a header would let a value (a token from a file or
        // the environment) smuggle further headers into the request.
        if (!isToken(name) || hasLineBreakOrNul(value))
            throw UrlError(UrlError::Code::other, "invalid header \"" + name + "\"");
    }
    if (request.url.absoluteString().empty()) throw UrlError(UrlError::Code::badURL, "empty URL");
    if (hasLineBreakOrNul(userAgent)) throw UrlError(UrlError::Code::other, "invalid user agent");
}

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's headers exactly as given, and the blanks that keep libcurl
// from adding its own.
HeaderList headerListFor(const HttpRequest& request) {
    HeaderList list;
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) throw UrlError(UrlError::Code::other, "out of memory");
        (void)list.release();
        list.reset(grown);
    };
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        // "name;" is libcurl's form for a header with an empty value ("name:"
        // would remove the header instead).
        add(value.empty() ? name + ";" : name + ": " + value);
        if (equalsIgnoringCase(name, "content-type")) hasContentType = true;
    }
    // libcurl would add "expect: 100-continue" to larger bodies and wait for
    // the server's interim answer; a default client sends the body at once.
    add("Expect:");
    // libcurl labels a body it sends as form data unless told otherwise; this
    // layer adds no header the caller did not ask for.
    const bool sendsBody = request.method != "GET" && request.method != "HEAD";
    if (sendsBody && !hasContentType) add("Content-Type:");
    return list;
}

// The transfer's state for the callbacks: its limits from the request.
void prepareTransfer(Transfer& transfer, const HttpRequest& request, const CurlHttpSession::Options& options,
                     CURL* handle) {
    transfer.options = &options;
    transfer.request = &request;
    transfer.handle = handle;
    transfer.idleLimit = std::chrono::milliseconds(milliseconds(request.timeout));
    if (request.deadline > 0)
        transfer.deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds(request.deadline));
    if (request.cancelled) transfer.cancelled = &request.cancelled;
}

// Everything but the URL, which changes with each redirect: protocols, TLS,
// timeouts, caps, the callbacks, the method and the body.
void configure(CURL* h, const HttpRequest& request, const CurlHttpSession::Options& options, Transfer& transfer,
               curl_slist* headers, char* errorText) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by performFollowingRedirects, one by one, where
    // the rules allow.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.connectTimeout));
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

// Sends the request to its URL and on through the redirects that
// isRedirectFollowed allows; returns the first answer that is not one.
HttpResponse performFollowingRedirects(CURL* h, const HttpRequest& request, long maxRedirects, Transfer& transfer,
                                       char* errorText) {
    Url current = request.url;
    for (long redirects = 0;; ++redirects) {
        transfer.response = HttpResponse{};
        transfer.headerBytes = 0;
        transfer.connectedAt.reset();
        transfer.bytesMoved = 0;
        errorText[0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, current.absoluteString().c_str());

        const CURLcode result = curl_easy_perform(h);
        if (result != CURLE_OK) {
            long osErrno = 0;
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
            std::string detail = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result);
            const UrlError::Code code = codeFor(result, osErrno, transfer);
            // Without a connection the server was never reached: say which
            // one. A stop asked for is no failure to reach anything.
            if (!transfer.connectedAt && code != UrlError::Code::cancelled)
                throw UrlError::unreached(code, current, std::move(detail));
            throw UrlError(code, std::move(detail));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        transfer.response.status = static_cast<int>(status);

        char* location = nullptr;
        if (!isFollowableRedirect(status) || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
            location == nullptr)
            return std::move(transfer.response);
        // The same request goes on, method, body and headers unchanged, but
        // only where the token may go; anything else is the caller's to see.
        const auto next = Url::parse(location);
        if (!next || !isRedirectFollowed(current, *next)) throw UrlError::redirectRefused(location);
        if (redirects >= maxRedirects)
            throw UrlError(UrlError::Code::httpTooManyRedirects, "more than " + std::to_string(maxRedirects));
        current = *next;
    }
}

}  // namespace

HttpResponse CurlHttpSession::send(const HttpRequest& request) {
    checkRequest(request, options_.userAgent);
    // Asked to stop before anything went out: nothing goes out.
    if (request.cancelled && request.cancelled()) throw UrlError(UrlError::Code::cancelled, "stopped before sending");

    const Pool::Lease lease(*pool_);
    Transfer transfer;
    prepareTransfer(transfer, request, options_, lease.handle());
    const HeaderList headers = headerListFor(request);
    char errorText[CURL_ERROR_SIZE] = {0};
    configure(lease.handle(), request, options_, transfer, headers.get(), errorText);
    return performFollowingRedirects(lease.handle(), request, options_.maxRedirects, transfer, errorText);
}

HttpSession& HttpSession::shared() {
    // Never destroyed: a client in a detached thread or a static destructor
    // may still send while the process exits.
    static CurlHttpSession* const session = new CurlHttpSession();
    return *session;
}

}  // namespace corvane
