// JSON trees of the wire records, driven by their field tables (see
// wire_fields.hpp). Include only from source files: it brings in the JSON
// library.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "core/platform/error.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/protocol/text.hpp"
#include "core/protocol/wire_fields.hpp"

namespace corvane::wirejson {

// What every answer of a corvane site that is not JSON says when it is an
// HTML page.
inline constexpr const char* notACorvaneSite = "this does not look like a corvane site -- check the URL";

// The body of a site's answer as JSON. Throws DecodingError: for an HTML
// page, notACorvaneSite; for any other body that is not JSON, the parser's
// text.
inline nlohmann::json parseAnswer(std::string_view body) {
    try {
        return jsonio::parse(body);
    } catch (const DecodingError&) {
        if (looksLikeMarkup(body)) throw DecodingError(notACorvaneSite);
        throw;
    }
}

template <WireRecord Record>
Record decode(const nlohmann::json& object);

template <WireRecord Record>
nlohmann::json encode(const Record& record);

namespace detail {

// A required member object: missing or null reads as missing.
inline const nlohmann::json& requireObjectMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DecodingError(std::string("The data couldn't be read because the key \"") + key + "\" is missing.");
    return jsonio::requireObject(*it, key);
}

inline const nlohmann::json* optionalObjectMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &jsonio::requireObject(*it, key);
}

template <class T>
void decodeRequired(const nlohmann::json& o, const char* key, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = jsonio::requireString(o, key);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = jsonio::requireBool(o, key);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        out = jsonio::requireInt64(o, key);
    } else if constexpr (std::is_same_v<T, double>) {
        out = jsonio::requireNumber(o, key);
    } else if constexpr (WireRecord<T>) {
        out = decode<T>(requireObjectMember(o, key));
    } else {
        static_assert(IsVector<T>::value && WireRecord<typename T::value_type>, "no JSON form for this member");
        const nlohmann::json& items = jsonio::requireArray(o, key);
        out.clear();
        out.reserve(items.size());
        for (const auto& item : items) out.push_back(decode<typename T::value_type>(item));
    }
}

template <class T>
void decodeOptional(const nlohmann::json& o, const char* key, std::optional<T>& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = jsonio::optionalString(o, key);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = jsonio::optionalBool(o, key);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        const auto value = jsonio::optionalInt64(o, key);
        out = value ? std::optional<int64_t>(*value) : std::nullopt;
    } else if constexpr (std::is_same_v<T, double>) {
        out = jsonio::optionalNumber(o, key);
    } else {
        static_assert(WireRecord<T>, "no JSON form for this member");
        const nlohmann::json* member = optionalObjectMember(o, key);
        out = member ? std::optional<T>(decode<T>(*member)) : std::nullopt;
    }
}

template <class T>
nlohmann::json encodeValue(const T& value, const FieldRule& rule) {
    if constexpr (std::is_same_v<T, double>) {
        // Whole counts go out as JSON integers ("1500", not "1500.0").
        if (rule.wholeAsInteger && std::trunc(value) == value && std::fabs(value) < 9.0e15)
            return static_cast<int64_t>(value);
        return value;
    } else if constexpr (WireRecord<T>) {
        return encode<T>(value);
    } else if constexpr (IsVector<T>::value) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& item : value) items.push_back(encodeValue(item, rule));
        return items;
    } else {
        return value;
    }
}

}  // namespace detail

// Every required key must be present and non-null with its JSON type, in
// table order (the first failing key is the one named); optional keys may be
// missing or null; undeclared keys are ignored. Throws DecodingError.
template <WireRecord Record>
Record decode(const nlohmann::json& object) {
    jsonio::requireObject(object, WireFields<Record>::name);
    Record record{};
    forEachField<Record>([&](const auto& field) {
        auto& member = record.*field.member;
        if constexpr (IsOptional<std::decay_t<decltype(member)>>::value)
            detail::decodeOptional(object, field.cKey(), member);
        else
            detail::decodeRequired(object, field.cKey(), member);
    });
    return record;
}

// Every field under its key; absent optional members are left out.
template <WireRecord Record>
nlohmann::json encode(const Record& record) {
    nlohmann::json object = nlohmann::json::object();
    forEachField<Record>([&](const auto& field) {
        const auto& member = record.*field.member;
        if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
            if (member) object[field.cKey()] = detail::encodeValue(*member, field.rule);
        } else {
            object[field.cKey()] = detail::encodeValue(member, field.rule);
        }
    });
    return object;
}

}  // namespace corvane::wirejson
