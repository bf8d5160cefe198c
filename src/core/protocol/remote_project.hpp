// A project as the site knows it (listed and renamed through Uploader).
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/protocol/wire_fields.hpp"

namespace corvane {

struct RemoteProject {
    std::string id;           // the site's identifier, used in the rename path
    std::string displayName;  // the name shown on the site
    std::string pathHash;     // the salted path hash the samples carry

    bool operator==(const RemoteProject&) const = default;
};

template <>
struct WireFields<RemoteProject> {
    static constexpr const char* name = "project";
    static constexpr std::tuple fields{
        WireField{"id", &RemoteProject::id},
        WireField{"displayName", &RemoteProject::displayName},
        WireField{"pathHash", &RemoteProject::pathHash},
    };
};

// The answer of the project list.
struct RemoteProjectList {
    std::vector<RemoteProject> projects;

    bool operator==(const RemoteProjectList&) const = default;
};

template <>
struct WireFields<RemoteProjectList> {
    static constexpr const char* name = "project list";
    static constexpr std::tuple fields{WireField{"projects", &RemoteProjectList::projects}};
};

// The body of a rename. An empty name gives the project back its default name.
struct ProjectRename {
    static constexpr size_t maxDisplayNameBytes = 100;
    std::string displayName;

    bool operator==(const ProjectRename&) const = default;
};

template <>
struct WireFields<ProjectRename> {
    static constexpr const char* name = "rename";
    static constexpr std::tuple fields{WireField{"displayName", &ProjectRename::displayName,
                                                 FieldRule::displayText(ProjectRename::maxDisplayNameBytes)}};
};

// All three camel-case keys are required strings. Throws DecodingError.
RemoteProject remoteProjectFromJSON(const nlohmann::json& object);
nlohmann::json toJSON(const RemoteProject& project);
nlohmann::json toJSON(const RemoteProjectList& list);
nlohmann::json toJSON(const ProjectRename& rename);

}  // namespace corvane
