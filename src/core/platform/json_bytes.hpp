// The byte rules of the JSON that corvane writes to disk: keys sorted at every
// level, compact, "/" written as "\/", UTF-8 passed through unescaped.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::jsonio {

// Sorted, compact, with "/" escaped. nlohmann::json keeps object keys in a
// sorted map, so dump() already sorts; a "/" can only occur inside a string,
// so escaping every "/" of the dump is exact.
std::string sortedCompact(const nlohmann::json& value);

// Compact, key order as the object holds it (used for request bodies).
std::string compact(const nlohmann::json& value);

// Parses `text`; throws DecodingError when it is not JSON.
nlohmann::json parse(std::string_view text);

// Typed member access for decoders. Each throws DecodingError naming the key
// when the member is missing (required forms) or has the wrong JSON type.
const nlohmann::json& requireObject(const nlohmann::json& value, const char* what);
std::string requireString(const nlohmann::json& object, const char* key);
bool requireBool(const nlohmann::json& object, const char* key);
long long requireInt64(const nlohmann::json& object, const char* key);
double requireNumber(const nlohmann::json& object, const char* key);
const nlohmann::json& requireArray(const nlohmann::json& object, const char* key);
// Optional forms: absent or null gives nothing; any other wrong type throws.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<bool> optionalBool(const nlohmann::json& object, const char* key);
std::optional<long long> optionalInt64(const nlohmann::json& object, const char* key);
std::optional<double> optionalNumber(const nlohmann::json& object, const char* key);

// True when `value` is a JSON number with an exact whole value in int64 range.
bool isWholeInt64(const nlohmann::json& value, long long& out);

}  // namespace corvane::jsonio
