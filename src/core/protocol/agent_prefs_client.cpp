/*
 * Sends the project-names preference to the site as one JSON PATCH with a bearer token. The
 * session is borrowed, the shared one unless the caller passes another, and whatever its send
 * throws reaches the caller, since nothing is caught here.
 */
#include "core/protocol/agent_prefs_client.hpp"

#include <nlohmann/json.hpp>

#include "core/platform/json_bytes.hpp"
#include "core/protocol/upload_error.hpp"
#include "core/protocol/wire_json.hpp"

namespace corvane {

nlohmann::json toJSON(const AgentPrefs& prefs) { return wirejson::encode(prefs); }

AgentPrefsClient::AgentPrefsClient(Url baseURL, std::string token, double timeout)
    : AgentPrefsClient(std::move(baseURL), std::move(token), timeout, HttpSession::shared()) {}

AgentPrefsClient::AgentPrefsClient(Url baseURL, std::string token, double timeout, HttpSession& session)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), timeout_(timeout), session_(&session) {}

void AgentPrefsClient::setShowProjectNames(bool show) const {
    HttpRequest r;
    r.method = "PATCH";
    r.url = baseURL_.appendingPath("api/agent/prefs");
    r.timeout = timeout_;
    r.connectTimeout = timeout_;
    r.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + token_}};
    r.body = jsonio::compact(toJSON(AgentPrefs{show}));
    const HttpResponse response = session_->send(r);
    // On success the answer's body is not looked at. On failure it becomes the error's text,
    // decoded lossily so that invalid UTF-8 does not hide the status.
    if (response.status != 200) throw UploadError::server(response.status, decodeUTF8Lossy(response.body));
}

}  // namespace corvane
