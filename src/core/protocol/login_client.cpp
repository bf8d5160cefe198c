/*
 * Makes the two sign-in requests and turns the site's answers into typed results. A caller takes
 * the code from start() and hands it to poll() until the outcome is no longer pending. Both check
 * the HTTP status before parsing, so the body of a refused request ends up in the UploadError and
 * never reaches the JSON decoder. Nothing is remembered between calls, so the caller must keep the
 * code.
 */
#include "core/protocol/login_client.hpp"

#include <nlohmann/json.hpp>

#include "core/platform/json_bytes.hpp"
#include "core/protocol/upload_error.hpp"
#include "core/protocol/wire_json.hpp"

namespace corvane {

LoginClient::LoginClient(Url baseURL, double timeout)
    : LoginClient(std::move(baseURL), timeout, HttpSession::shared()) {}

LoginClient::LoginClient(Url baseURL, double timeout, HttpSession& session)
    : baseURL_(std::move(baseURL)), timeout_(timeout), session_(&session) {}

LoginClient::StartResponse LoginClient::start() const {
    HttpRequest r;
    r.method = "POST";
    r.url = baseURL_.appendingPath("api/cli-auth/start");
    r.timeout = timeout_;
    r.connectTimeout = timeout_;
    r.headers = {{"content-type", "application/json"}};
    // Only 201 counts as success here: even a 200 throws, whereas poll() expects exactly 200.
    const HttpResponse response = session_->send(r);
    // Sign-in failures are plain server errors: no token is involved yet, so
    // a 401 or 429 means nothing special here.
    if (response.status != 201) throw UploadError::server(response.status, decodeUTF8Lossy(response.body));
    return wirejson::decode<StartResponse>(wirejson::parseAnswer(response.body));
}

LoginClient::PollStatus LoginClient::poll(const std::string& code) const {
    HttpRequest r;
    r.method = "GET";
    r.url = baseURL_.appendingPath("api/cli-auth/poll").withQuery({{"code", code}});
    r.timeout = timeout_;
    r.connectTimeout = timeout_;
    const HttpResponse response = session_->send(r);
    if (response.status != 200) throw UploadError::server(response.status, decodeUTF8Lossy(response.body));
    const auto answer = wirejson::decode<PollBody>(wirejson::parseAnswer(response.body));
    if (answer.status == PollBody::approved) {
        // An approval without both parts cannot be stored: keep waiting.
        if (answer.token && answer.url) return PollStatus::approved(*answer.token, *answer.url);
        return PollStatus::pending();
    }
    // The words must match exactly: "Denied" or an unknown word falls through to pending, and a
    // caller's loop goes on.
    if (answer.status == PollBody::denied) return PollStatus::denied();
    if (answer.status == PollBody::expired) return PollStatus::expired();
    return PollStatus::pending();
}

// Uses the same field table as the decoding in start(), so a key changed there changes on both
// sides.
nlohmann::json toJSON(const LoginClient::StartResponse& start) { return wirejson::encode(start); }

nlohmann::json toJSON(const LoginClient::PollBody& poll) { return wirejson::encode(poll); }

}  // namespace corvane
