// The two unauthenticated calls of the browser sign-in: ask for a code and a
// verification link, then poll until the user approved, denied or the code
// expired. The loops around them belong to the callers.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/http.hpp"
#include "core/protocol/url.hpp"
#include "core/protocol/wire_fields.hpp"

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

    // The poll's answer as it travels.
    struct PollBody {
        // The words of `status`; any other reads as pending.
        static constexpr std::string_view pending = "pending";
        static constexpr std::string_view approved = "approved";
        static constexpr std::string_view denied = "denied";
        static constexpr std::string_view expired = "expired";

        std::string status;
        std::optional<std::string> token;  // approved only
        std::optional<std::string> url;    // approved only
        bool operator==(const PollBody&) const = default;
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

template <>
struct WireFields<LoginClient::StartResponse> {
    static constexpr const char* name = "sign-in start";
    static constexpr std::tuple fields{
        WireField{"code", &LoginClient::StartResponse::code},
        WireField{"verificationUrl", &LoginClient::StartResponse::verificationUrl},
        WireField{"expiresInSeconds", &LoginClient::StartResponse::expiresInSeconds},
        WireField{"userCode", &LoginClient::StartResponse::userCode},
    };
};

template <>
struct WireFields<LoginClient::PollBody> {
    static constexpr const char* name = "sign-in poll";
    static constexpr std::tuple fields{
        WireField{"status", &LoginClient::PollBody::status},
        WireField{"token", &LoginClient::PollBody::token},
        WireField{"url", &LoginClient::PollBody::url},
    };
};

// The site's answers, as it writes them.
nlohmann::json toJSON(const LoginClient::StartResponse& start);
nlohmann::json toJSON(const LoginClient::PollBody& poll);

}  // namespace corvane
