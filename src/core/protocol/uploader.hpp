// The client of the site's authenticated API: ingest upload, heartbeat,
// standing, projects. An immutable value, cheap to copy, safe to use from any
// thread; every call is blocking and issues its requests one after another.
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/upload_error.hpp"
#include "core/protocol/url.hpp"

namespace corvane {

struct IngestPayload;
struct IngestResponse;
struct MeResponse;
struct RemoteProject;

class Uploader {
public:
    // What both executables use.
    static constexpr int64_t standardBatchSize = 1000;
    static constexpr double standardTimeout = 30;
    // The overall limit of one request (HttpRequest::deadline): minutes, so
    // that a batch on a slow link still goes through, yet a server that
    // keeps a request alive with a byte now and then cannot hold it for ever.
    static constexpr double requestDeadline = 10 * 60;
    // Attempts of the retry rule for uploads and heartbeats.
    static constexpr int standardAttempts = 3;

    // Sends through HttpSession::shared(). `sleeper` takes every wait of the
    // retry rule; a CancelledError it throws ends the call with that error.
    Uploader(Url baseURL, std::string token, int64_t batchSize, double timeout, Sleeper sleeper = realSleeper());
    // Sends through `session`, which must outlive this value and its copies.
    Uploader(Url baseURL, std::string token, int64_t batchSize, double timeout, Sleeper sleeper, HttpSession& session);

    // This client, with every request abandoned (UrlError::Code::cancelled)
    // once `stopRequested` answers true; it is asked about once a second.
    Uploader cancelledWhen(std::function<bool()> stopRequested) const;

    // Sends the payload's samples in batches of at most batchSize (all in one
    // request when batchSize <= 0), one after another, each under the retry
    // rule, and returns the answers summed (projectsTouched: the maximum).
    // No samples: all zeros, nothing sent. The first batch failure that the
    // retries do not absorb is thrown unchanged; later batches are not sent.
    // A batch answered with a "received" other than its size fails with
    // IncompleteDeliveryError.
    IngestResponse upload(const IngestPayload& payload) const;

    // Reports that this install ran a sync, under the retry rule with
    // `attempts` attempts (0: fails with "Server error 0: retries exhausted",
    // nothing sent). Accepts any 2xx; returns the answer's boolean
    // "recorded", or true when the answer does not say.
    bool heartbeat(const std::string& installKey, const std::string& platform,
                   const std::optional<std::string>& agentVersion, int attempts) const;

    // The user's standing. No retry.
    MeResponse me() const;
    // The user's projects in the order of the answer. No retry.
    std::vector<RemoteProject> projects() const;
    // Gives project `id` a display name (sent unchanged). No retry.
    void renameProject(const std::string& id, const std::string& displayName) const;

    // Worth retrying now: UploadError::server with status >= 500, and the
    // transport codes timedOut, networkConnectionLost, cannotConnectToHost,
    // notConnectedToInternet, dnsLookupFailed. False for everything else.
    static bool isTransient(const std::exception& error);
    // Never worth retrying, because the payload itself was refused:
    // forbiddenFields, and server with status 400, 413 or 422. False for
    // everything else, other 4xx statuses included.
    static bool isPermanentRejection(const std::exception& error);

    // The wait before the next attempt after `error` failed attempt `attempt`
    // (0-based): rateLimited waits retryAfter clamped to 1..120; a transient
    // error waits 2^attempt; anything else is not retried (nothing).
    static std::optional<double> retryDelay(const std::exception& error, int attempt);

    // Runs `send` up to `attempts` times under the retry rule: waits through
    // the sleeper between attempts, never after the last one; a failure that
    // retryDelay does not retry is rethrown at once, unchanged.
    template <class Send>
    auto withRetry(int attempts, Send&& send) const -> decltype(send());

    // The request for `path` (relative, e.g. "api/ingest") below baseURL:
    // method, timeout (idle and connect), requestDeadline, the stop check,
    // "content-type: application/json" and "authorization: Bearer <token>",
    // and no other header.
    HttpRequest request(std::string_view path, std::string_view method) const;

    // The error for a failure status: 401 unauthorized; 429 rateLimited with
    // "retry-after" (60 when missing, not an integer, or no HTTP response);
    // anything else server(status, body decoded as lossy UTF-8).
    static UploadError standardError(int status, std::string_view body, const HttpResponse* http);

    const Url& baseURL() const { return baseURL_; }
    const std::string& token() const { return token_; }
    int64_t batchSize() const { return batchSize_; }
    double timeout() const { return timeout_; }
    const Sleeper& sleeper() const { return sleeper_; }
    HttpSession& session() const { return *session_; }

private:
    // One ingest request carrying `body`, a batch already encoded.
    IngestResponse post(const std::string& body) const;
    bool sendHeartbeat(const std::string& installKey, const std::string& platform,
                       const std::optional<std::string>& agentVersion) const;

    Url baseURL_;
    std::string token_;
    int64_t batchSize_;
    double timeout_;
    Sleeper sleeper_;
    HttpSession* session_;
    std::function<bool()> stopRequested_;
};

template <class Send>
auto Uploader::withRetry(int attempts, Send&& send) const -> decltype(send()) {
    if (attempts <= 0) throw UploadError::server(0, "retries exhausted");
    for (int attempt = 0;; ++attempt) {
        double wait = 0;
        try {
            return send();
        } catch (const std::exception& error) {
            const auto delay = retryDelay(error, attempt);
            if (!delay || attempt + 1 >= attempts) throw;
            wait = *delay;
        }
        // Outside the handler, so a cancellation from the sleeper replaces
        // the failure cleanly.
        sleeper_(wait);
    }
}

}  // namespace corvane
