// The field tables of the wire records. Each record that travels between the
// agent and the site names its fields once, in a specialisation of
// WireFields<Record>: the JSON key, the member, and the rule its value keeps.
// The encoders, the decoders and the site's checks all walk that one table,
// so a key cannot be spelled differently on the two sides.
//
// Whether a field is required follows from its member's type: std::optional
// members are optional (absent or null on the wire), every other member is
// required. A member whose type has a table of its own is a nested object; a
// std::vector of such a type is an array of objects.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane {

// What a field's value must keep beyond its JSON type (checked by
// wireLimitBreach, wire_limits.hpp).
struct FieldRule {
    enum class Text : uint8_t {
        any,
        bounded,      // 1 ... maxBytes bytes
        atMost,       // 0 ... maxBytes bytes
        displayText,  // 0 ... maxBytes bytes, no control characters
        lowerHex64,
        calendarDay,
    };
    Text text = Text::any;
    size_t maxBytes = 0;          // bounded, atMost, displayText
    int64_t maxCount = -1;        // whole numbers: 0 ... maxCount; -1: no range
    bool wholeAsInteger = false;  // a double written as a JSON integer when it is whole

    static constexpr FieldRule bounded(size_t maxBytes) { return {Text::bounded, maxBytes, -1, false}; }
    static constexpr FieldRule atMost(size_t maxBytes) { return {Text::atMost, maxBytes, -1, false}; }
    static constexpr FieldRule displayText(size_t maxBytes) { return {Text::displayText, maxBytes, -1, false}; }
    static constexpr FieldRule lowerHex64() { return {Text::lowerHex64, 0, -1, false}; }
    static constexpr FieldRule calendarDay() { return {Text::calendarDay, 0, -1, false}; }
    static constexpr FieldRule count(int64_t maxCount) { return {Text::any, 0, maxCount, false}; }
    static constexpr FieldRule whole() { return {Text::any, 0, -1, true}; }
};

// One field: its JSON key (a string literal, so key.data() is also a C
// string), the member that holds it, and its rule.
template <class Record, class Member>
struct WireField {
    using RecordType = Record;
    using MemberType = Member;
    std::string_view key;
    Member Record::*member;
    FieldRule rule{};

    const char* cKey() const { return key.data(); }
};
template <class Record, class Member>
WireField(std::string_view, Member Record::*, FieldRule = {}) -> WireField<Record, Member>;

// Specialised for every wire record with `static constexpr const char* name`
// (how decoding errors name an object of this kind) and
// `static constexpr std::tuple fields`.
template <class Record>
struct WireFields;

template <class T>
concept WireRecord = requires {
    WireFields<T>::fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class Field>
inline constexpr bool isRequired = !IsOptional<typename Field::MemberType>::value;

template <class Record>
inline constexpr size_t fieldCount = std::tuple_size_v<std::decay_t<decltype(WireFields<Record>::fields)>>;

// Calls `visit(field)` for every field of Record, in table order.
template <class Record, class Visit>
constexpr void forEachField(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, WireFields<Record>::fields);
}

// Calls `visit(field, index)` for fields in table order until one returns
// true; returns whether one did.
template <class Record, class Visit>
constexpr bool anyField(Visit&& visit) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return (visit(std::get<I>(WireFields<Record>::fields), I) || ...);
    }
    (std::make_index_sequence<fieldCount<Record>>{});
}

// Bit i set for every required field i (fields in table order).
template <class Record>
constexpr uint64_t requiredFieldMask() {
    static_assert(fieldCount<Record> <= 64);
    uint64_t mask = 0;
    size_t index = 0;
    forEachField<Record>([&](const auto& field) {
        if (isRequired<std::decay_t<decltype(field)>>) mask |= uint64_t{1} << index;
        ++index;
    });
    return mask;
}

// True when `key` names a field of Record.
template <class Record>
constexpr bool isWireKey(std::string_view key) {
    return anyField<Record>([&](const auto& field, size_t) { return field.key == key; });
}

template <class MemberPointer>
struct MemberOwner;
template <class Record, class Member>
struct MemberOwner<Member Record::*> {
    using type = Record;
};

// The key of the field that `Member` (a pointer to a member) is read into;
// a member that is no field of its record's table does not compile.
template <auto Member>
constexpr std::string_view findWireKey() {
    using Record = typename MemberOwner<decltype(Member)>::type;
    std::string_view key;
    forEachField<Record>([&](const auto& field) {
        if constexpr (std::is_same_v<decltype(field.member), decltype(Member)>)
            if (field.member == Member) key = field.key;
    });
    if (key.empty()) throw "the member is no field of its wire record";
    return key;
}
template <auto Member>
inline constexpr std::string_view wireKey = findWireKey<Member>();

// The table's indices in ascending key order: the order of the sorted forms.
template <class Record>
constexpr std::array<size_t, fieldCount<Record>> sortedFieldOrder() {
    std::array<std::string_view, fieldCount<Record>> keys{};
    size_t at = 0;
    forEachField<Record>([&](const auto& field) { keys[at++] = field.key; });
    std::array<size_t, fieldCount<Record>> order{};
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    for (size_t i = 1; i < order.size(); ++i)
        if (keys[order[i - 1]] == keys[order[i]]) throw "a wire record names one key twice";
    return order;
}

// Calls `visit(field, index)` for every field of Record in ascending key
// order; `index` is the field's place in the table.
template <class Record>
inline constexpr auto sortedFieldOrderOf = sortedFieldOrder<Record>();

template <class Record, class Visit>
constexpr void forEachFieldSorted(Visit&& visit) {
    constexpr const auto& order = sortedFieldOrderOf<Record>;
    [&]<size_t... I>(std::index_sequence<I...>) {
        (visit(std::get<order[I]>(WireFields<Record>::fields), order[I]), ...);
    }
    (std::make_index_sequence<fieldCount<Record>>{});
}

}  // namespace corvane
