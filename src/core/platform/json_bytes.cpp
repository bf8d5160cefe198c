/*
 * Writes JSON values as text, parses text into JSON, and reads typed members out of parsed
 * objects. The typed readers go through one lookup that separates "not an object" from "key
 * absent"; the required forms then throw on an absent or null member, while the optional forms
 * return nothing. Failures of parsing and reading surface as DecodingError, so callers need to
 * handle just that type.
 */
#include "core/platform/json_bytes.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/platform/error.hpp"

namespace corvane::jsonio {

using nlohmann::json;

std::string sortedCompact(const json& value) {
    // The replace handler turns invalid UTF-8 into the replacement character; the library's
    // default would throw here. The false argument leaves non-ASCII text unescaped.
    const std::string dumped = value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    // The extra sixteenth is room for the added backslashes; text with more slashes than that just
    // makes the string grow.
    out.reserve(dumped.size() + dumped.size() / 16);
    for (char c : dumped) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json parse(std::string_view text) {
    try {
        // The whole input must be one JSON value: empty text, or text left over after the value,
        // is an error too.
        return json::parse(text.begin(), text.end());
    } catch (const json::exception&) {
        // The library's own text ("[json.exception.parse_error.101] ...")
        // means nothing to the user.
        throw DecodingError("The data couldn't be read because it isn't valid JSON.");
    }
}

namespace {

[[noreturn]] void missing(const char* key) {
    throw DecodingError(std::string("The data couldn't be read because the key \"") + key + "\" is missing.");
}
[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw DecodingError(std::string("The data couldn't be read because \"") + key + "\" is not " + expected + ".");
}

// Gives a pointer into `object`, or nullptr when the key is absent. A member that is present but
// null comes back as a real pointer, so callers test is_null() as well. The pointer is good only
// while `object` lives unchanged.
const json* find(const json& object, const char* key) {
    if (!object.is_object()) throw DecodingError("The data couldn't be read because it is not a JSON object.");
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool isWholeInt64(const json& value, long long& out) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<unsigned long long>();
            // Numbers from 2^63 up fit the unsigned type but would turn negative in the cast
            // below.
            if (u > static_cast<unsigned long long>(INT64_MAX)) return false;
            out = static_cast<long long>(u);
            return true;
        }
        out = value.get<long long>();
        return true;
    }
    if (value.is_number_float()) {
        // These tests must come before the cast, since converting a NaN, an infinity or an
        // out-of-range double to an integer is undefined behaviour.
        const double d = value.get<double>();
        // 2^63 itself is out of range; -2^63 is in range.
        if (!std::isfinite(d) || std::trunc(d) != d || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return false;
        out = static_cast<long long>(d);
        return true;
    }
    return false;
}

// Hands the same reference back so the check can be used inside an expression; `what` takes the
// place of the key in the error text.
const json& requireObject(const json& value, const char* what) {
    if (!value.is_object()) wrongType(what, "an object");
    return value;
}

std::string requireString(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) missing(key);
    if (!v->is_string()) wrongType(key, "a string");
    return v->get<std::string>();
}

bool requireBool(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) missing(key);
    if (!v->is_boolean()) wrongType(key, "a boolean");
    return v->get<bool>();
}

long long requireInt64(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) missing(key);
    long long out = 0;
    if (!isWholeInt64(*v, out)) wrongType(key, "a whole number");
    return out;
}

double requireNumber(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) missing(key);
    if (!v->is_number()) wrongType(key, "a number");
    // Integers are accepted and converted; beyond 2^53 the double may be a rounded value.
    return v->get<double>();
}

// Returns a reference into `object`, not a copy, so the object must outlive its use.
const json& requireArray(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) missing(key);
    if (!v->is_array()) wrongType(key, "an array");
    return *v;
}

std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) wrongType(key, "a string");
    return v->get<std::string>();
}

std::optional<bool> optionalBool(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) wrongType(key, "a boolean");
    return v->get<bool>();
}

std::optional<long long> optionalInt64(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    long long out = 0;
    // A fraction or a number outside the int64 range throws here too; only absence or null gives
    // nothing.
    if (!isWholeInt64(*v, out)) wrongType(key, "a whole number");
    return out;
}

std::optional<double> optionalNumber(const json& object, const char* key) {
    const json* v = find(object, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number()) wrongType(key, "a number");
    return v->get<double>();
}

}  // namespace corvane::jsonio
