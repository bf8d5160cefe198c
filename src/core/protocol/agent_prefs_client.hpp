// The account-wide preference for showing project names on the site.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/protocol/http.hpp"
#include "core/protocol/url.hpp"
#include "core/protocol/wire_fields.hpp"

namespace corvane {

// The body of the preference request and of the site's answer to it.
struct AgentPrefs {
    bool showProjectNames = false;

    bool operator==(const AgentPrefs&) const = default;
};

template <>
struct WireFields<AgentPrefs> {
    static constexpr const char* name = "preferences";
    static constexpr std::tuple fields{WireField{"showProjectNames", &AgentPrefs::showProjectNames}};
};

nlohmann::json toJSON(const AgentPrefs& prefs);

class AgentPrefsClient {
public:
    AgentPrefsClient(Url baseURL, std::string token, double timeout);
    // Sends through `session`, which must outlive this value.
    AgentPrefsClient(Url baseURL, std::string token, double timeout, HttpSession& session);

    // PATCH "api/agent/prefs" with {"showProjectNames": show}. Only 200 is
    // success; every other status (401 and 429 included) is
    // UploadError::server(status, body). Transport failures: UrlError.
    void setShowProjectNames(bool show) const;

private:
    Url baseURL_;
    std::string token_;
    double timeout_;
    HttpSession* session_;
};

}  // namespace corvane
