// The limits an ingest payload must keep, defined once for both sides: the
// site refuses a body that breaks them (400), and the agent leaves out the
// samples that break them before it sends anything, so that one odd
// transcript line never blocks the rest of an account's usage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/ingest_format.hpp"
#include "core/protocol/wire_limits.hpp"

namespace corvane {

// The first limit `sample` breaks, worded after its JSON key, for example
// "inputTokens must lie between 0 and 1000000000000" or "model must not be
// empty"; nothing when the sample keeps every limit. Checks the fields in the
// order of WireFields<Sample>: messageId, a pathHash of 64 lower-case
// hexadecimal characters, a day that is a real calendar date "yyyy-MM-dd",
// model, the six counts, cliVersion and effort. When the day is valid and
// `dayNumber` is given, it receives the day as days since 1970-01-01.
std::optional<std::string> sampleLimitBreach(const Sample& sample, int64_t* dayNumber = nullptr);

// The same for the envelope's texts (installKey, agentVersion, platform,
// claudePlan, claudeAccountHash, as WireFields<IngestPayload> limits them). The time zone is checked by the site
// against its own zone data.
std::optional<std::string> envelopeLimitBreach(const IngestPayload& payload);

// The limit `installKey` breaks as an envelope's install key, worded as
// envelopeLimitBreach words it; nothing when it can be sent.
std::optional<std::string> installKeyLimitBreach(const std::string& installKey);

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
};
ScreenedPayload screenSamples(IngestPayload payload);

// Adds `more` to `into`, merging entries with the same reason.
void mergeLeftOut(std::vector<LeftOutSamples>& into, const std::vector<LeftOutSamples>& more);

}  // namespace corvane
