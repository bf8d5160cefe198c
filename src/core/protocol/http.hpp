// The HTTP layer every site client sends through: a small session interface,
// its libcurl implementation and the transport error type. Tests replace the
// session (any HttpSession) or point the real one at a loopback server.
#pragma once

#include <cstddef>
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
        badServerResponse,
        dataLengthExceedsMaximum,
        other,
    };

    // `detail` is the transport's own wording (curl's error text), kept for
    // diagnostics; description() is the fixed user-facing text of `code`.
    explicit UrlError(Code code, std::string detail = {});

    Code code() const { return code_; }
    const std::string& detail() const { return detail_; }

    // The user-facing text of a code, e.g. "The request timed out.".
    static const char* describe(Code code);

private:
    Code code_;
    std::string detail_;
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
    // Seconds for the whole exchange, connection included.
    double timeout = 60;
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

// The real session on libcurl. Behaves as a default client: follows up to
// `maxRedirects` redirects (http and https only), always verifies TLS peers
// and host names, uses the environment's proxy settings, adds no user agent
// or other header of its own, caches nothing. Keeps connections alive and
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
