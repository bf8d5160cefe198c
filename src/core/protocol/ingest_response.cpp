/*
 * Sums the answers to an upload's batches into one result, and converts an answer to and from JSON
 * through its WireFields table.
 */
#include "core/protocol/ingest_response.hpp"

#include <algorithm>

#include "core/protocol/wire_json.hpp"
#include "core/usage/records.hpp"

namespace corvane {

void IngestResponse::accumulate(const IngestResponse& batch) {
    received = saturatingAdd(received, batch.received);
    inserted = saturatingAdd(inserted, batch.inserted);
    duplicates = saturatingAdd(duplicates, batch.duplicates);
    contested = saturatingAdd(contested, batch.contested);
    observedLive = saturatingAdd(observedLive, batch.observedLive);
    // Batches touching 3 and 5 projects give 5, a lower bound when their projects differ.
    projectsTouched = std::max(projectsTouched, batch.projectsTouched);
}

IngestResponse ingestResponseFromJSON(const nlohmann::json& object) { return wirejson::decode<IngestResponse>(object); }

nlohmann::json toJSON(const IngestResponse& response) { return wirejson::encode(response); }

}  // namespace corvane
