// The HTTP layer every site client sends through: a small session interface,
// its libcurl implementation and the transport error type. Tests replace the
// session (any HttpSession) or point the real one at a loopback server.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/error.hpp"
#include "core/protocol/url.hpp"

namespace corvane {

// A transport failure: no HTTP answer arrived (refused or dropped connection,
// timeout, unknown host, TLS failure, ...). HTTP statuses are never UrlErrors.
class UrlError : public Error {
public:
    enum class Code {
        timedOut,
        networkConnectionLost,
        cannotConnectToHost,
        notConnectedToInternet,
        dnsLookupFailed,
        cannotFindHost,
        secureConnectionFailed,
        cancelled,
        badURL,
        unsupportedURL,
        httpTooManyRedirects,
        redirectToOtherOrigin,
        badServerResponse,
        dataLengthExceedsMaximum,
        other,
    };

    // `detail` is the transport's own wording (curl's error text), kept for
    // diagnostics; description() is the fixed user-facing text of `code`.
    explicit UrlError(Code code, std::string detail = {});

    // redirectToOtherOrigin: the server sent the request on to `address`
    // (another host, port or scheme), which is not followed. The description
    // names the address (without user information, terminal-safe).
    static UrlError redirectRefused(std::string_view address);

    // A failure before any connection to `url` was ready (name lookup, TCP,
    // TLS): the description names the host it could not reach, with the port
    // when it is not the scheme's own, before the code's text, as in "could
    // not reach corvane.example.com: Could not connect to the server.".
    static UrlError unreached(Code code, const Url& url, std::string detail);

    Code code() const { return code_; }
    const std::string& detail() const { return detail_; }
    // The host (and port) that could not be reached, as the description
    // shows it (terminal-safe); empty unless made by unreached().
    const std::string& unreachedHost() const { return unreachedHost_; }

    // The user-facing text of a code, e.g. "The request timed out.".
    static const char* describe(Code code);

private:
    UrlError(Code code, std::string detail, const std::string& description);

    Code code_;
    std::string detail_;
    std::string unreachedHost_;
};

// The code for a failed libcurl transfer (`curlCode` is a CURLcode, `osErrno`
// curl's CURLINFO_OS_ERRNO, `networkAvailable` whether any non-loopback
// interface is up). The table lives with the implementation in http.cpp.
UrlError::Code urlErrorCodeForCurl(int curlCode, long osErrno, bool networkAvailable);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header named `name`.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    Url url;
    // Sent exactly as written (names keep their case), in order. Nothing else
    // is added beyond what the transport itself always sends (host, accept,
    // content-length).
    HttpHeaders headers;
    // Sent with every method except GET and HEAD (an empty body is sent as
    // "content-length: 0"); ignored for GET and HEAD.
    std::string body;
    // Idle timeout: once connected, the exchange fails with timedOut when no
    // byte has been sent or received for this many seconds. A slow transfer
    // that keeps moving is never cut off.
    double timeout = 60;
    // Seconds allowed for making the connection (name lookup, TCP and TLS).
    double connectTimeout = 60;
    // Overall limit on the whole exchange, connection and redirects
    // included: past it the request fails with timedOut even while bytes keep
    // trickling in (a server that sends one header line every few seconds
    // never trips the idle timeout). 0: none.
    double deadline = 0;
    // Asked about once a second while the request runs; once it answers
    // true the request is abandoned with UrlError::Code::cancelled.
    std::function<bool()> cancelled;
    // When set, the final answer's body is handed over here piece by piece
    // instead of being kept in HttpResponse::body (a redirect's body is
    // dropped); returning false ends the transfer with Code::cancelled.
    // The session's body limit still applies.
    std::function<bool(std::string_view piece)> bodySink;
};

struct HttpResponse {
    // The HTTP status; 0 when the answer was not an HTTP response (only an
    // injected session can produce that).
    int status = 0;
    // Headers of the final answer (after redirects), in the order received.
    HttpHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// Sends one request and waits for the complete answer. Thread-safe.
// Throws UrlError on a transport failure; any HTTP status is a response.
class HttpSession {
public:
    virtual ~HttpSession() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;

    // The process-wide session, created on first use and never destroyed (so
    // no client outlives it). Every client takes it unless given another.
    static HttpSession& shared();
};

// Whether a redirect from `from` to `to` is followed: only to the same
// origin (scheme, host and port), or from http to https on the same host
// (same port, or 80 to 443). The request then goes on unchanged, method,
// body and headers (the token) included.
bool isRedirectFollowed(const Url& from, const Url& to);

// "corvane/<version> libcurl/<version>", sent as User-Agent on every request.
std::string defaultUserAgent();

// The real session on libcurl. Follows up to `maxRedirects` redirects (301,
// 302, 303, 307, 308) that isRedirectFollowed allows, re-sending the same
// method and body; any other redirect fails with
// UrlError::redirectRefused(new address). Always verifies TLS peers and host
// names, uses the environment's proxy settings, sends `userAgent` and no
// other header of its own, caches nothing. Keeps connections alive and
// reuses them across requests (see CurlHttpSession::send).
class CurlHttpSession : public HttpSession {
public:
    struct Options {
        // Largest answer body that is buffered; a longer one fails with
        // UrlError::Code::dataLengthExceedsMaximum.
        size_t maxBodyBytes = size_t{64} * 1024 * 1024;
        // Largest total size of the answer's header lines.
        size_t maxHeaderBytes = size_t{1} * 1024 * 1024;
        long maxRedirects = 16;
        std::string userAgent = defaultUserAgent();
    };

    CurlHttpSession();
    explicit CurlHttpSession(Options options);
    ~CurlHttpSession() override;
    CurlHttpSession(const CurlHttpSession&) = delete;
    CurlHttpSession& operator=(const CurlHttpSession&) = delete;

    HttpResponse send(const HttpRequest& request) override;

private:
    struct Pool;
    Options options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace corvane
