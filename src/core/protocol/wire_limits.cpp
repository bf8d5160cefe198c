#include "core/protocol/wire_limits.hpp"

#include <algorithm>
#include <chrono>

namespace corvane {

std::optional<int64_t> calendarDayNumber(std::string_view text) {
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
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count();
}

namespace wirelimits {

bool isLowerHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool hasControlCharacters(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<std::string> textBreach(std::string_view key, const FieldRule& rule, std::string_view text,
                                      int64_t* dayNumber) {
    // Worded only on a breach: every sample of every upload passes here.
    const auto said = [&](std::string_view what) { return std::string(key) + std::string(what); };
    const auto limit = [&] { return std::to_string(rule.maxBytes); };
    switch (rule.text) {
        case FieldRule::Text::any: return std::nullopt;
        case FieldRule::Text::bounded:
            if (text.empty()) return said(" must not be empty");
            [[fallthrough]];
        case FieldRule::Text::atMost:
            if (text.size() > rule.maxBytes) return said(" is longer than " + limit() + " bytes");
            return std::nullopt;
        case FieldRule::Text::displayText:
            if (text.size() > rule.maxBytes || hasControlCharacters(text))
                return said(" must be at most " + limit() + " characters without control characters");
            return std::nullopt;
        case FieldRule::Text::lowerHex64:
            if (!isLowerHex64(text)) return said(" must be 64 lower-case hexadecimal characters");
            return std::nullopt;
        case FieldRule::Text::calendarDay: {
            const auto day = calendarDayNumber(text);
            if (!day) return said(" must be a calendar date yyyy-MM-dd");
            if (dayNumber) *dayNumber = *day;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace wirelimits
}  // namespace corvane
