// The unit of submission and its JSON forms, shared by the upload request,
// the outbox files and the export file.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/usage/records.hpp"

namespace corvane {

struct IngestPayload {
    std::string installKey;
    std::string agentVersion;
    std::string platform;  // always "darwin"
    std::string timezone;  // IANA identifier
    std::optional<std::string> claudePlan;
    std::optional<std::string> claudeAccountHash;
    std::vector<Sample> samples;

    bool operator==(const IngestPayload&) const = default;

    // Same envelope, other samples: one batch of an upload.
    IngestPayload withSamples(std::vector<Sample> batch) const;
};

nlohmann::json toJSON(const Sample& sample);
nlohmann::json toJSON(const IngestPayload& payload);

// The keys of both records are listed once, in ingest_format.hpp.
// Decoders: every always-present key is required with its JSON type; the
// optional keys may be missing or null; unknown keys are ignored. Throw
// DecodingError.
Sample sampleFromJSON(const nlohmann::json& object);
IngestPayload payloadFromJSON(const nlohmann::json& object);
IngestPayload decodePayload(std::string_view text);

// Sorted-key compact forms ("/" written as "\/"), the bytes of outbox entries,
// export lines and upload bodies. Written directly rather than through a JSON
// tree: an upload encodes every sample of every sync, and this is several
// times faster; the bytes are those of jsonio::sortedCompact(toJSON(...)).
std::string encodeSorted(const Sample& sample);
std::string encodeSorted(const IngestPayload& payload);
// The payload's envelope with `samples` in place of its own (one batch).
std::string encodeSortedBatch(const IngestPayload& envelope, std::span<const Sample> samples);
// A JSON array of the samples' sorted forms.
std::string encodeSortedSamples(std::span<const Sample> samples);

// The export file's text: one sorted sample object per line, each ending
// in a line feed.
std::string exportNDJSON(const std::vector<Sample>& samples);

}  // namespace corvane
