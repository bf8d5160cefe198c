/*
 * Walks a record's WireFields table to word the first rule its values break, and uses that answer
 * to split a payload's samples into those kept and a tally of those left out. One template serves
 * samples and envelopes alike, and the public checks are thin calls into it. A breach is returned
 * as text, not thrown, and no state is kept between calls.
 */
#include "core/protocol/ingest_limits.hpp"

#include <algorithm>
#include <chrono>

namespace corvane {

namespace {

bool isLowerHex64(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first rule of Record's table that `record` breaks. `dayNumber`, when
// given, receives the value of a calendar-day field.
template <class Record>
std::optional<std::string> limitBreach(const Record& record, int64_t* dayNumber) {
    std::optional<std::string> breach;
    anyField<Record>([&](const auto& field, size_t) {
        using Member = typename std::decay_t<decltype(field)>::MemberType;
        const Member& value = record.*field.member;
        const FieldRule& rule = field.rule;
        // The branch is chosen at compile time by the member's type. Members that are neither text
        // nor int64_t, such as isSidechain and the sample list, match no branch and pass.
        if constexpr (std::is_same_v<Member, std::string> || std::is_same_v<Member, std::optional<std::string>>) {
            const std::string* text = nullptr;
            if constexpr (IsOptional<Member>::value)
                text = value ? &*value : nullptr;
            else
                text = &value;
            // An absent optional breaks nothing, so effort may be missing, but when present it
            // must not be empty.
            if (text == nullptr) return false;
            switch (rule.text) {
                case FieldRule::Text::any: break;
                case FieldRule::Text::bounded:
                    if (text->empty())
                        breach = std::string(field.key) + " must not be empty";
                    else if (text->size() > rule.maxBytes)
                        breach = std::string(field.key) + " is longer than " + std::to_string(rule.maxBytes) + " bytes";
                    break;
                case FieldRule::Text::lowerHex64:
                    if (!isLowerHex64(*text))
                        breach = std::string(field.key) + " must be 64 lower-case hexadecimal characters";
                    break;
                case FieldRule::Text::calendarDay: {
                    const auto day = calendarDayNumber(*text);
                    // dayNumber is written only for a valid day, and before the later fields are
                    // checked: a good day followed by an empty model sets it and still returns a
                    // breach.
                    if (!day)
                        breach = std::string(field.key) + " must be a calendar date yyyy-MM-dd";
                    else if (dayNumber)
                        *dayNumber = *day;
                    break;
                }
            }
        } else if constexpr (std::is_same_v<Member, int64_t>) {
            // A negative maxCount switches the range check off. Both ends are allowed: with a
            // limit of 1000000000000, that value passes and one more fails.
            if (rule.maxCount >= 0 && (value < 0 || value > rule.maxCount))
                breach = std::string(field.key) + " must lie between 0 and " + std::to_string(rule.maxCount);
        }
        return breach.has_value();
    });
    return breach;
}

}  // namespace

std::optional<int64_t> calendarDayNumber(std::string_view text) {
    // Checking the length first keeps the fixed positions below inside the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const size_t starts[3] = {0, 5, 8};
    const size_t lengths[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (size_t i = 0; i < lengths[p]; ++i) {
            const char c = text[starts[p] + i];
            if (c < '0' || c > '9') return std::nullopt;
            parts[p] = parts[p] * 10 + (c - '0');
        }
    }
    const std::chrono::year_month_day date{std::chrono::year{parts[0]},
                                           std::chrono::month{static_cast<unsigned>(parts[1])},
                                           std::chrono::day{static_cast<unsigned>(parts[2])}};
    // Needed because sys_days would otherwise roll an excess day over: 2023-02-30 would count as
    // 2023-03-02. Days before 1970 come out negative, so 1969-12-31 gives -1.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count();
}

std::optional<std::string> sampleLimitBreach(const Sample& s, int64_t* dayNumber) { return limitBreach(s, dayNumber); }

std::optional<std::string> envelopeLimitBreach(const IngestPayload& p) { return limitBreach(p, nullptr); }

std::optional<std::string> installKeyLimitBreach(const std::string& installKey) {
    // An envelope that keeps every other limit, so that only the key can fail.
    IngestPayload probe;
    probe.installKey = installKey;
    // One byte satisfies a bounded text. The optional texts stay absent and are skipped.
    probe.agentVersion = "-";
    probe.platform = "-";
    return envelopeLimitBreach(probe);
}

void mergeLeftOut(std::vector<LeftOutSamples>& into, const std::vector<LeftOutSamples>& more) {
    for (const auto& entry : more) {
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
    // Samples before the first breach have already passed, so they move over unchecked. The loop
    // starts at the failing one, which is checked again for its wording.
    std::move(payload.samples.begin(), first, std::back_inserter(kept));
    for (auto it = first; it != payload.samples.end(); ++it) {
        if (auto breach = sampleLimitBreach(*it)) {
            // Two samples with the same breach end up as one entry with count 2.
            mergeLeftOut(result.leftOut, {{std::move(*breach), 1}});
        } else {
            kept.push_back(std::move(*it));
        }
    }
    // The old list now holds moved-from samples, so it must be replaced before the payload moves
    // into the result.
    payload.samples = std::move(kept);
    result.payload = std::move(payload);
    return result;
}

}  // namespace corvane
