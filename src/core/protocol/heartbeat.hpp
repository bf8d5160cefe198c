// The heartbeat's body and the site's answer to it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/protocol/ingest_format.hpp"
#include "core/protocol/wire_fields.hpp"

namespace corvane {

// The same install key, platform and agent version as the ingest envelope.
struct HeartbeatBody {
    std::string installKey;
    std::string platform;
    std::optional<std::string> agentVersion;  // left out when not given

    bool operator==(const HeartbeatBody&) const = default;
};

template <>
struct WireFields<HeartbeatBody> {
    static constexpr const char* name = "heartbeat";
    static constexpr std::tuple fields{
        WireField{"installKey", &HeartbeatBody::installKey, FieldRule::bounded(IngestLimits::maxInstallKeyBytes)},
        WireField{"platform", &HeartbeatBody::platform, FieldRule::bounded(IngestLimits::maxPlatformBytes)},
        WireField{"agentVersion", &HeartbeatBody::agentVersion, FieldRule::atMost(IngestLimits::maxAgentVersionBytes)},
    };
};

// The site's answer: false when this install's heartbeat of the day was
// already counted. The agent reads it leniently (Uploader::heartbeat).
struct HeartbeatAnswer {
    bool recorded = true;

    bool operator==(const HeartbeatAnswer&) const = default;
};

template <>
struct WireFields<HeartbeatAnswer> {
    static constexpr const char* name = "heartbeat answer";
    static constexpr std::tuple fields{WireField{"recorded", &HeartbeatAnswer::recorded}};
};

nlohmann::json toJSON(const HeartbeatBody& body);
nlohmann::json toJSON(const HeartbeatAnswer& answer);

}  // namespace corvane
