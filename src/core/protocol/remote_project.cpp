#include "core/protocol/remote_project.hpp"

#include "core/platform/json_bytes.hpp"

namespace corvane {

RemoteProject remoteProjectFromJSON(const nlohmann::json& object) {
    jsonio::requireObject(object, "project");
    RemoteProject p;
    p.id = jsonio::requireString(object, "id");
    p.displayName = jsonio::requireString(object, "displayName");
    p.pathHash = jsonio::requireString(object, "pathHash");
    return p;
}

nlohmann::json toJSON(const RemoteProject& p) {
    return {{"id", p.id}, {"displayName", p.displayName}, {"pathHash", p.pathHash}};
}

}  // namespace corvane
