// The limits an ingest payload must keep, defined once for both sides: the
// site refuses a body that breaks them (400), and the agent leaves out the
// samples that break them before it sends anything, so that one odd
// transcript line never blocks the rest of an account's usage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/ingest_payload.hpp"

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

// The first limit `sample` breaks, worded after its JSON key, for example
// "inputTokens must lie between 0 and 1000000000000" or "model must not be
// empty"; nothing when the sample keeps every limit. Checks messageId, a
// pathHash of 64 lower-case hexadecimal characters, a day that is a real
// calendar date "yyyy-MM-dd", model, the six counts, cliVersion and effort.
std::optional<std::string> sampleLimitBreach(const Sample& sample);

// The same for the envelope's texts (installKey, agentVersion, platform,
// claudePlan, claudeAccountHash). The time zone is checked by the site
// against its own zone data.
std::optional<std::string> envelopeLimitBreach(const IngestPayload& payload);

// Samples left out for one reason.
struct LeftOutSamples {
    std::string reason;  // as sampleLimitBreach words it
    int64_t count = 0;

    bool operator==(const LeftOutSamples&) const = default;
};

// `payload` without the samples that break a limit (the others keep their
// order), and what was left out, one entry per reason in the order first met.
struct ScreenedPayload {
    IngestPayload payload;
    std::vector<LeftOutSamples> leftOut;

    int64_t leftOutCount() const;
};
ScreenedPayload screenSamples(IngestPayload payload);

// Adds `more` to `into`, merging entries with the same reason.
void mergeLeftOut(std::vector<LeftOutSamples>& into, const std::vector<LeftOutSamples>& more);

}  // namespace corvane
