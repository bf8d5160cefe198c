/*
 * Converts project records through their WireFields tables, so keys change there and not here; the
 * list and the rename are only encoded.
 */
#include "core/protocol/remote_project.hpp"

#include "core/protocol/wire_json.hpp"

namespace corvane {

RemoteProject remoteProjectFromJSON(const nlohmann::json& object) { return wirejson::decode<RemoteProject>(object); }

nlohmann::json toJSON(const RemoteProject& project) { return wirejson::encode(project); }

nlohmann::json toJSON(const RemoteProjectList& list) { return wirejson::encode(list); }

nlohmann::json toJSON(const ProjectRename& rename) { return wirejson::encode(rename); }

}  // namespace corvane
