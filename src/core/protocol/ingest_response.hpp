// The site's counts for one ingest request, and the summed result of an upload.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace corvane {

struct IngestResponse {
    int64_t received = 0;
    int64_t inserted = 0;
    int64_t duplicates = 0;
    int64_t contested = 0;
    int64_t observedLive = 0;
    int64_t projectsTouched = 0;

    bool operator==(const IngestResponse&) const = default;

    // Adds another batch's answer: counts are summed, projectsTouched is the
    // larger of the two (batches of one upload touch overlapping projects).
    void accumulate(const IngestResponse& batch);
};

// All six camel-case keys are required whole numbers; other keys are ignored.
// Throws DecodingError.
IngestResponse ingestResponseFromJSON(const nlohmann::json& object);
nlohmann::json toJSON(const IngestResponse& response);

}  // namespace corvane
