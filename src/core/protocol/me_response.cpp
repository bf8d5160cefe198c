/*
 * Reads and writes the standing through its WireFields tables; text is parsed first, then takes
 * the same path as an object.
 */
#include "core/protocol/me_response.hpp"

#include "core/protocol/wire_json.hpp"

namespace corvane {

MeResponse meResponseFromJSON(const nlohmann::json& object) { return wirejson::decode<MeResponse>(object); }

MeResponse decodeMeResponse(std::string_view text) { return meResponseFromJSON(wirejson::parseAnswer(text)); }

nlohmann::json toJSON(const MeResponse& me) { return wirejson::encode(me); }

}  // namespace corvane
