/*
 * Encodes the heartbeat's body and answer as JSON, both through the shared wirejson encoder.
 */
#include "core/protocol/heartbeat.hpp"

#include "core/protocol/wire_json.hpp"

namespace corvane {

nlohmann::json toJSON(const HeartbeatBody& body) { return wirejson::encode(body); }

nlohmann::json toJSON(const HeartbeatAnswer& answer) { return wirejson::encode(answer); }

}  // namespace corvane
