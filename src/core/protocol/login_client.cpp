/*
 * Performs the two HTTP exchanges of the browser sign-in, each built, sent and decoded within one
 * call. start() yields the code that the caller hands to poll(), which maps the site's answer to
 * one of four outcomes. Nothing about a running sign-in is kept in the object, only the base URL,
 * the timeout and a borrowed session. In both calls the status is checked before the body is
 * parsed, so an error page surfaces as a server error and not as a JSON failure.
 */
#include "core/protocol/login_client.hpp"

#include <nlohmann/json.hpp>

#include "core/platform/json_bytes.hpp"
#include "core/protocol/upload_error.hpp"

namespace corvane {

LoginClient::LoginClient(Url baseURL, double timeout)
    : LoginClient(std::move(baseURL), timeout, HttpSession::shared()) {}

// Held as a pointer and not owned, so copies of a client send through the same session.
LoginClient::LoginClient(Url baseURL, double timeout, HttpSession& session)
    : baseURL_(std::move(baseURL)), timeout_(timeout), session_(&session) {}

LoginClient::StartResponse LoginClient::start() const {
    HttpRequest r;
    r.method = "POST";
    r.url = baseURL_.appendingPath("api/cli-auth/start");
    r.timeout = timeout_;
    r.connectTimeout = timeout_;
    r.headers = {{"content-type", "application/json"}};
    const HttpResponse response = session_->send(r);
    // Sign-in failures are plain server errors: no token is involved yet, so
    // a 401 or 429 means nothing special here.
    if (response.status != 201) throw UploadError::server(response.status, decodeUTF8Lossy(response.body));
    const nlohmann::json answer = jsonio::parse(response.body);
    jsonio::requireObject(answer, "sign-in start");
    StartResponse start;
    start.code = jsonio::requireString(answer, "code");
    start.verificationUrl = jsonio::requireString(answer, "verificationUrl");
    start.expiresInSeconds = jsonio::requireInt64(answer, "expiresInSeconds");
    start.userCode = jsonio::optionalString(answer, "userCode");
    return start;
}

LoginClient::PollStatus LoginClient::poll(const std::string& code) const {
    HttpRequest r;
    r.method = "GET";
    r.url = baseURL_.appendingPath("api/cli-auth/poll").withQuery({{"code", code}});
    r.timeout = timeout_;
    r.connectTimeout = timeout_;
    const HttpResponse response = session_->send(r);
    if (response.status != 200) throw UploadError::server(response.status, decodeUTF8Lossy(response.body));
    const nlohmann::json answer = jsonio::parse(response.body);
    jsonio::requireObject(answer, "sign-in poll");
    const std::string status = jsonio::requireString(answer, "status");
    const auto token = jsonio::optionalString(answer, "token");
    const auto url = jsonio::optionalString(answer, "url");
    if (status == "approved") {
        // An approval without both parts cannot be stored: keep waiting.
        if (token && url) return PollStatus::approved(*token, *url);
        return PollStatus::pending();
    }
    if (status == "denied") return PollStatus::denied();
    if (status == "expired") return PollStatus::expired();
    // An unknown status word ends up here too, so it keeps the caller polling instead of ending
    // the sign-in.
    return PollStatus::pending();
}

}  // namespace corvane
