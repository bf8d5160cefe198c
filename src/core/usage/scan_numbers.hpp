// JSON numbers that the transcript parser cannot hold. simdjson's DOM parser
// refuses a whole document when one number in it is an integer outside
// [-2^63, 2^64) or a value beyond the double range (it reports NUMBER_ERROR),
// although such a number is valid JSON. The scanner then re-parses the line
// with those numbers replaced, so a huge value in a field it ignores changes
// nothing and a huge token count is read as out of range.
#pragma once

#include <string>
#include <string_view>

namespace corvane::scan {

// Exactly the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view token);

// Copies `line` into `out` with every number outside strings that the parser
// cannot represent replaced by 1e300 or -1e300 (a double outside the signed
// 64-bit range, so every count rule treats it as out of range). Everything
// else is copied byte for byte. False when a number-like token outside strings
// is not a JSON number or a string is unterminated: the line is not JSON.
bool replaceUnrepresentableNumbers(std::string_view line, std::string& out);

}  // namespace corvane::scan
