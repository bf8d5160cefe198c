// The limits of a wire record's values, read from its field table: one check
// for every record, so the agent and the site word a broken limit alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/protocol/wire_fields.hpp"

namespace corvane {

// Days since 1970-01-01 of exactly "yyyy-MM-dd" with digits naming a real
// calendar date; nothing otherwise.
std::optional<int64_t> calendarDayNumber(std::string_view text);

namespace wirelimits {

bool isLowerHex64(std::string_view text);
// Any of U+0000...U+001F or U+007F.
bool hasControlCharacters(std::string_view text);

// The breach of `rule` by the text of field `key`, worded after the key.
std::optional<std::string> textBreach(std::string_view key, const FieldRule& rule, std::string_view text,
                                      int64_t* dayNumber);

}  // namespace wirelimits

// The first rule of Record's table that `record` breaks, worded after its
// JSON key ("installKey must not be empty", "inputTokens must lie between 0
// and 1000000000000"); nothing when it keeps every rule. Fields are checked in
// table order; absent optional texts keep every rule. `dayNumber`, when
// given, receives the value of a valid calendar-day field.
template <WireRecord Record>
std::optional<std::string> wireLimitBreach(const Record& record, int64_t* dayNumber = nullptr) {
    std::optional<std::string> breach;
    anyField<Record>([&](const auto& field, size_t) {
        using Member = typename std::decay_t<decltype(field)>::MemberType;
        const Member& value = record.*field.member;
        if constexpr (std::is_same_v<Member, std::string>) {
            breach = wirelimits::textBreach(field.key, field.rule, value, dayNumber);
        } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
            if (value) breach = wirelimits::textBreach(field.key, field.rule, *value, dayNumber);
        } else if constexpr (std::is_same_v<Member, int64_t>) {
            if (field.rule.maxCount >= 0 && (value < 0 || value > field.rule.maxCount))
                breach = std::string(field.key) + " must lie between 0 and " + std::to_string(field.rule.maxCount);
        }
        return breach.has_value();
    });
    return breach;
}

}  // namespace corvane
