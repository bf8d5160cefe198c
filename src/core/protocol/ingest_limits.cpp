/*
 * Checks samples, envelopes and a lone install key against the limit tables, and splits a payload
 * into what is kept and what is left out. The breach functions all lead to wireLimitBreach, where
 * no text means the value passed. In screening, that text is also the reason under which left-out
 * samples are counted.
 */
#include "core/protocol/ingest_limits.hpp"

#include <algorithm>

namespace corvane {

std::optional<std::string> sampleLimitBreach(const Sample& s, int64_t* dayNumber) {
    return wireLimitBreach(s, dayNumber);
}

std::optional<std::string> envelopeLimitBreach(const IngestPayload& p) { return wireLimitBreach(p); }

std::optional<std::string> installKeyLimitBreach(const std::string& installKey) {
    // An envelope that keeps every other limit, so that only the key can fail.
    IngestPayload probe;
    probe.installKey = installKey;
    // Limited texts must not be empty, so "-" fills the required ones; the optional texts stay
    // unset.
    probe.agentVersion = "-";
    probe.platform = "-";
    return envelopeLimitBreach(probe);
}

void mergeLeftOut(std::vector<LeftOutSamples>& into, const std::vector<LeftOutSamples>& more) {
    for (const auto& entry : more) {
        // Entries match on the whole reason text: {A, 2} merged with {A, 1} and {B, 1} gives {A,
        // 3}, {B, 1}.
        auto same = std::find_if(into.begin(), into.end(), [&](const auto& e) { return e.reason == entry.reason; });
        if (same != into.end()) {
            same->count += entry.count;
        } else {
            into.push_back(entry);
        }
    }
}

ScreenedPayload screenSamples(IngestPayload payload) {
    ScreenedPayload result;
    // Almost every scan keeps every limit: then the samples are not copied.
    auto first = std::find_if(payload.samples.begin(), payload.samples.end(),
                              [](const Sample& s) { return sampleLimitBreach(s).has_value(); });
    if (first == payload.samples.end()) {
        result.payload = std::move(payload);
        return result;
    }
    std::vector<Sample> kept;
    kept.reserve(payload.samples.size());
    // Samples before `first` have already passed, so they move over unchecked; the loop starts at
    // `first` itself to record its reason.
    std::move(payload.samples.begin(), first, std::back_inserter(kept));
    for (auto it = first; it != payload.samples.end(); ++it) {
        if (auto breach = sampleLimitBreach(*it)) {
            mergeLeftOut(result.leftOut, {{std::move(*breach), 1}});
        } else {
            kept.push_back(std::move(*it));
        }
    }
    payload.samples = std::move(kept);
    result.payload = std::move(payload);
    return result;
}

}  // namespace corvane
