#include "core/protocol/ingest_response.hpp"

#include <algorithm>
#include <limits>

#include "core/platform/json_bytes.hpp"

namespace corvane {

namespace {

// The counts come from the server: a hostile answer must not overflow them.
void addSaturating(int64_t& total, int64_t value) {
    if (__builtin_add_overflow(total, value, &total))
        total = value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

void IngestResponse::accumulate(const IngestResponse& batch) {
    addSaturating(received, batch.received);
    addSaturating(inserted, batch.inserted);
    addSaturating(duplicates, batch.duplicates);
    addSaturating(contested, batch.contested);
    addSaturating(observedLive, batch.observedLive);
    projectsTouched = std::max(projectsTouched, batch.projectsTouched);
}

IngestResponse ingestResponseFromJSON(const nlohmann::json& object) {
    jsonio::requireObject(object, "ingest response");
    IngestResponse r;
    r.received = jsonio::requireInt64(object, "received");
    r.inserted = jsonio::requireInt64(object, "inserted");
    r.duplicates = jsonio::requireInt64(object, "duplicates");
    r.contested = jsonio::requireInt64(object, "contested");
    r.observedLive = jsonio::requireInt64(object, "observedLive");
    r.projectsTouched = jsonio::requireInt64(object, "projectsTouched");
    return r;
}

nlohmann::json toJSON(const IngestResponse& r) {
    return {{"received", r.received},         {"inserted", r.inserted},
            {"duplicates", r.duplicates},     {"contested", r.contested},
            {"observedLive", r.observedLive}, {"projectsTouched", r.projectsTouched}};
}

}  // namespace corvane
