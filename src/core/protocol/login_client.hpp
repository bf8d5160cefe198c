// The two unauthenticated calls of the browser sign-in: ask for a code and a
// verification link, then poll until the user approved, denied or the code
// expired. The loops around them belong to the callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol/http.hpp"
#include "core/protocol/url.hpp"

namespace corvane {

class LoginClient {
public:
    static constexpr double standardTimeout = 15;

    struct StartResponse {
        std::string code;             // passed back on every poll
        std::string verificationUrl;  // the link the user opens
        int64_t expiresInSeconds = 0;
        // The short code the approval page shows, for the user to compare;
        // optional: a site without one still signs in.
        std::optional<std::string> userCode;
        bool operator==(const StartResponse&) const = default;
    };

    // The outcome of one poll.
    struct PollStatus {
        enum class Kind { approved, pending, denied, expired };
        Kind kind = Kind::pending;
        std::string token;  // approved only
        std::string url;    // approved only: the site URL to store with the token

        static PollStatus approved(std::string token, std::string url) {
            return {Kind::approved, std::move(token), std::move(url)};
        }
        static PollStatus pending() { return {Kind::pending, {}, {}}; }
        static PollStatus denied() { return {Kind::denied, {}, {}}; }
        static PollStatus expired() { return {Kind::expired, {}, {}}; }
        bool operator==(const PollStatus&) const = default;
    };

    LoginClient(Url baseURL, double timeout);
    // Sends through `session`, which must outlive this value.
    LoginClient(Url baseURL, double timeout, HttpSession& session);

    // POST "api/cli-auth/start" (content-type only, no body). 201: the decoded
    // answer (DecodingError when a key is missing or mistyped). Any other
    // status: UploadError::server(status, body). Transport failures: UrlError.
    StartResponse start() const;

    // GET "api/cli-auth/poll?code=<code>", no headers. 200: "approved" with
    // both token and url gives approved; "denied" and "expired" their cases;
    // anything else (case-sensitive) pending. A missing "status" is a
    // DecodingError; any other HTTP status UploadError::server.
    PollStatus poll(const std::string& code) const;

    const Url& baseURL() const { return baseURL_; }

private:
    Url baseURL_;
    double timeout_;
    HttpSession* session_;
};

}  // namespace corvane
