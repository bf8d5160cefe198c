// Fuzz target: the input is an ingest request body as the site receives it.
// The site decodes well-formed bodies with a fast simdjson decoder and hands
// everything else to the general decoder; both must agree wherever the fast
// one answers, and a refusal must always be an IngestRejected (400 or 422).
// Whatever the site accepts, the client's encoder must write back to a body
// the site accepts again as the same payload, through the fast decoder.
//
// The fast decoder is private to the validation unit, so the unit is compiled
// into this target (the library's copy of it is then never linked in).
#include "site/ingest_validation.cpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"

namespace {

using namespace corvane;

// The general decoder alone: JSON, then no keys outside the format, then the
// typed decoding. Nothing when it refuses the body.
std::optional<IngestPayload> decodeGeneral(std::string_view body) {
    nlohmann::json document;
    try {
        document = jsonio::parse(body);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    std::vector<std::string> unknown;
    site::noteUnknown<IngestPayload>(document, unknown);
    if (auto samples = document.find("samples"); samples != document.end() && samples->is_array())
        for (const auto& sample : *samples)
            if (sample.is_object()) site::noteUnknown<Sample>(sample, unknown);
    if (!unknown.empty()) return std::nullopt;
    try {
        return payloadFromJSON(document);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// The site's answer to a body: the payload, or the status of the refusal.
struct Outcome {
    std::optional<IngestPayload> payload;
    int status = 0;
};

Outcome validate(std::string_view body) {
    try {
        return {site::validateIngestBody(body), 200};
    } catch (const site::IngestRejected& rejected) {
        fuzz::check(rejected.status() == 400 || rejected.status() == 422, "a refusal is 400 or 422");
        fuzz::check(rejected.status() != 422 || !rejected.fields().empty(), "a 422 names the refused fields");
        return {std::nullopt, rejected.status()};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body = fuzz::bytes(data, size);

    const auto fast = site::decodeWellFormed(body);
    const auto general = decodeGeneral(body);
    if (fast) {
        fuzz::check(general.has_value(), "the general decoder accepts what the fast decoder accepts");
        fuzz::check(*fast == *general, "the fast and the general decoder give the same payload");
    }

    const Outcome outcome = validate(body);
    if (general) {
        // Only the value rules can refuse a body both decoders read.
        fuzz::check(outcome.payload.has_value() || outcome.status == 400, "a decodable body is accepted or a 400");
        if (outcome.payload) fuzz::check(*outcome.payload == *general, "the site stores what the decoder read");
    } else {
        fuzz::check(!outcome.payload.has_value(), "the site accepts only bodies the general decoder reads");
    }

    if (outcome.payload) {
        const std::string again = encodeSorted(*outcome.payload);
        const auto reread = site::decodeWellFormed(again);
        fuzz::check(reread.has_value(), "the fast decoder reads the client's own encoding");
        fuzz::check(*reread == *outcome.payload, "the client's encoding reads back as the same payload");
        const Outcome second = validate(again);
        fuzz::check(second.payload == outcome.payload, "the site accepts the client's encoding of an accepted payload");
    }
    return 0;
}
