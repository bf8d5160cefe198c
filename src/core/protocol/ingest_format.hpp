// The ingest format, defined once for the agent and the site: every key of
// the envelope and of a sample, the member it fills, and the limits its value
// keeps. The agent's encoders and decoder, its screening of samples, and the
// site's allowed keys, checks and fast decoder all read these tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/wire_fields.hpp"

namespace corvane {

// Text lengths are counted in bytes of UTF-8. Texts with a limit must not be
// empty either.
struct IngestLimits {
    // Envelope.
    static constexpr size_t maxInstallKeyBytes = 256;
    static constexpr size_t maxAgentVersionBytes = 256;
    static constexpr size_t maxPlatformBytes = 64;
    static constexpr size_t maxClaudePlanBytes = 64;
    static constexpr size_t maxClaudeAccountHashBytes = 128;
    // Samples.
    static constexpr size_t maxMessageIdBytes = 256;
    static constexpr size_t maxModelBytes = 128;
    static constexpr size_t maxCliVersionBytes = 64;
    static constexpr size_t maxEffortBytes = 64;
    // The largest count one message may report; a single message never comes
    // near it, and it keeps the site's sums far from overflow.
    static constexpr int64_t maxTokensPerCount = 1'000'000'000'000;
};

// Table order is the order in which decoders and limit checks meet the keys
// (the first failing key is the one reported).
template <>
struct WireFields<Sample> {
    static constexpr const char* name = "sample";
    static constexpr auto tokens = FieldRule::count(IngestLimits::maxTokensPerCount);
    static constexpr std::tuple fields{
        WireField{"messageId", &Sample::messageId, FieldRule::bounded(IngestLimits::maxMessageIdBytes)},
        WireField{"pathHash", &Sample::pathHash, FieldRule::lowerHex64()},
        WireField{"day", &Sample::day, FieldRule::calendarDay()},
        WireField{"model", &Sample::model, FieldRule::bounded(IngestLimits::maxModelBytes)},
        WireField{"isSidechain", &Sample::isSidechain},
        WireField{"inputTokens", &Sample::inputTokens, tokens},
        WireField{"outputTokens", &Sample::outputTokens, tokens},
        WireField{"cacheCreationTokens", &Sample::cacheCreationTokens, tokens},
        WireField{"cacheReadTokens", &Sample::cacheReadTokens, tokens},
        WireField{"ephemeral1hTokens", &Sample::ephemeral1hTokens, tokens},
        WireField{"ephemeral5mTokens", &Sample::ephemeral5mTokens, tokens},
        WireField{"cliVersion", &Sample::cliVersion, FieldRule::bounded(IngestLimits::maxCliVersionBytes)},
        WireField{"effort", &Sample::effort, FieldRule::bounded(IngestLimits::maxEffortBytes)},
    };
};

// The time zone has no limit here: the site checks it against its own zone
// data.
template <>
struct WireFields<IngestPayload> {
    static constexpr const char* name = "payload";
    static constexpr std::tuple fields{
        WireField{"installKey", &IngestPayload::installKey, FieldRule::bounded(IngestLimits::maxInstallKeyBytes)},
        WireField{"agentVersion", &IngestPayload::agentVersion, FieldRule::bounded(IngestLimits::maxAgentVersionBytes)},
        WireField{"platform", &IngestPayload::platform, FieldRule::bounded(IngestLimits::maxPlatformBytes)},
        WireField{"timezone", &IngestPayload::timezone},
        WireField{"claudePlan", &IngestPayload::claudePlan, FieldRule::bounded(IngestLimits::maxClaudePlanBytes)},
        WireField{"claudeAccountHash", &IngestPayload::claudeAccountHash,
                  FieldRule::bounded(IngestLimits::maxClaudeAccountHashBytes)},
        WireField{"samples", &IngestPayload::samples},
    };
};

}  // namespace corvane
