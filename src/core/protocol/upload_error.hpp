// The error type of the site's API, with the texts shown to the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/error.hpp"
#include "core/protocol/text.hpp"

namespace corvane {

class UploadError : public Error {
public:
    enum class Kind { forbiddenFields, rateLimited, server, unauthorized };

    // The ingest endpoint refused these field names (422 with "fields").
    static UploadError forbiddenFields(std::vector<std::string> fields);
    // 429; `retryAfter` in seconds exactly as the server sent it (may be
    // negative; the retry rule clamps it, the description does not).
    static UploadError rateLimited(int64_t retryAfter);
    // Any other failure status; 0 when the answer was not an HTTP response.
    // `body` is kept whole; only the description shortens it.
    static UploadError server(int status, std::string body);
    // 401: the agent token was refused.
    static UploadError unauthorized();

    Kind kind() const { return kind_; }
    const std::vector<std::string>& fields() const { return fields_; }
    int64_t retryAfter() const { return retryAfter_; }
    int status() const { return status_; }
    const std::string& body() const { return body_; }

    // "Refused by server: forbidden fields a, b", "Rate limited. Retry in 15s.",
    // "Server error 500: <summary>", "Agent token is invalid or was revoked.".
    std::string description() const override { return what(); }

    // A server body as shown to the user: trimmed of white space; an HTML
    // page becomes "unexpected response (check the server URL)"; control
    // characters replaced (terminalSafe); more than 200 user-perceived
    // characters are cut to 200 followed by "…". Refused field names in the
    // description are made terminal-safe too.
    static std::string summarize(std::string_view body);

    bool operator==(const UploadError& other) const {
        return kind_ == other.kind_ && fields_ == other.fields_ && retryAfter_ == other.retryAfter_ &&
               status_ == other.status_ && body_ == other.body_;
    }

private:
    UploadError(Kind kind, std::vector<std::string> fields, int64_t retryAfter, int status, std::string body);

    Kind kind_;
    std::vector<std::string> fields_;
    int64_t retryAfter_ = 0;
    int status_ = 0;
    std::string body_;
};

// An ingest batch answered with success whose "received" count is not the
// number of samples sent: the samples did not all arrive (a body lost on the
// way, a site that read something else). Neither worth retrying at once nor
// a rejection of the payload, so the payload stays queued.
class IncompleteDeliveryError : public Error {
public:
    IncompleteDeliveryError(int64_t sent, int64_t received);
    int64_t sent() const { return sent_; }
    int64_t received() const { return received_; }

private:
    int64_t sent_;
    int64_t received_;
};

}  // namespace corvane
