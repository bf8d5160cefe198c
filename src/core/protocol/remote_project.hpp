// A project as the site knows it (listed and renamed through Uploader).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

struct RemoteProject {
    std::string id;           // the site's identifier, used in the rename path
    std::string displayName;  // the name shown on the site
    std::string pathHash;     // the salted path hash the samples carry

    bool operator==(const RemoteProject&) const = default;
};

// All three camel-case keys are required strings. Throws DecodingError.
RemoteProject remoteProjectFromJSON(const nlohmann::json& object);
nlohmann::json toJSON(const RemoteProject& project);

}  // namespace corvane
