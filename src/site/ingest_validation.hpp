// Checks an ingest request body before anything is stored: the envelope and
// every sample must carry exactly the keys of the ingest format with their
// JSON types and sensible values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/error.hpp"
#include "core/protocol/ingest_payload.hpp"

namespace corvane::site {

// The body was refused. `status` is 422 when keys outside the format were
// sent (`fields` names them, each once, in the order first seen), 400 when
// the body is malformed (not JSON, a missing key, a wrong type, an invalid
// value); what() says what is wrong.
class IngestRejected : public Error {
public:
    IngestRejected(int status, std::string message, std::vector<std::string> fields = {})
        : Error(std::move(message)), status_(status), fields_(std::move(fields)) {}
    int status() const { return status_; }
    const std::vector<std::string>& fields() const { return fields_; }

private:
    int status_;
    std::vector<std::string> fields_;
};

// A body that passed every check, and each sample's day as days since
// 1970-01-01 (days[i] belongs to payload.samples[i]).
struct ValidIngest {
    IngestPayload payload;
    std::vector<int64_t> days;
};

// The deepest nesting of arrays and objects any body may have; an ingest
// body needs three levels (payload, samples, sample).
inline constexpr size_t maxJsonDepth = 8;

// True when `text`, read as JSON, opens more than `limit` arrays or objects
// inside each other. One pass over the bytes, nothing built: a body is
// measured before any tree of it is.
bool nestsDeeperThan(std::string_view text, size_t limit);

// Decodes and checks `body`. Beyond the keys and types: the envelope and
// every sample keep the limits of IngestLimits (envelopeLimitBreach,
// sampleLimitBreach), which the agent also screens with, and the time zone
// is a plausible zone name. Throws IngestRejected.
ValidIngest checkIngestBody(std::string_view body);
// The same, without the day numbers.
IngestPayload validateIngestBody(std::string_view body);

}  // namespace corvane::site
