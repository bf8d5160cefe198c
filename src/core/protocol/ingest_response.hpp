// The site's counts for one ingest request, and the summed result of an upload.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/protocol/wire_fields.hpp"

namespace corvane {

// Every received sample is exactly one of inserted, duplicates or contested.
struct IngestResponse {
    int64_t received = 0;
    int64_t inserted = 0;         // messages new to the account
    int64_t duplicates = 0;       // messages already stored with exactly these counts
    int64_t contested = 0;        // messages already stored with other counts; the larger count of each kind is kept
    int64_t observedLive = 0;     // inserted messages dated the account's current day
    int64_t projectsTouched = 0;  // distinct projects that gained or changed a message

    bool operator==(const IngestResponse&) const = default;

    // Adds another batch's answer: counts are summed (saturating: the counts
    // come from the server, and a hostile answer must not overflow them),
    // projectsTouched is the larger of the two (batches of one upload touch
    // overlapping projects).
    void accumulate(const IngestResponse& batch);
};

template <>
struct WireFields<IngestResponse> {
    static constexpr const char* name = "ingest response";
    static constexpr std::tuple fields{
        WireField{"received", &IngestResponse::received},
        WireField{"inserted", &IngestResponse::inserted},
        WireField{"duplicates", &IngestResponse::duplicates},
        WireField{"contested", &IngestResponse::contested},
        WireField{"observedLive", &IngestResponse::observedLive},
        WireField{"projectsTouched", &IngestResponse::projectsTouched},
    };
};

// All six camel-case keys are required whole numbers; other keys are ignored.
// Throws DecodingError.
IngestResponse ingestResponseFromJSON(const nlohmann::json& object);
nlohmann::json toJSON(const IngestResponse& response);

}  // namespace corvane
