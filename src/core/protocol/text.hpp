// Small text rules of the site protocol: lossy UTF-8 decoding of server
// bodies, making server text safe to print, Unicode white-space trimming and
// strict whole-integer reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// `bytes` as UTF-8 with every invalid sequence (each maximal invalid
// subpart) replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

bool isValidUTF8(std::string_view bytes);

// Text that came from a server, made safe for a terminal or the service log:
// invalid UTF-8 decoded as by decodeUTF8Lossy, tab, line feed and carriage
// return each become one blank (no forged log lines), and every other control
// character (U+0000...U+001F, U+007F, U+0080...U+009F: escape sequences
// included) becomes U+FFFD. Everything that reaches a terminal from a server
// goes through here.
std::string terminalSafe(std::string_view text);

// `text` (valid UTF-8) without leading and trailing white space and line
// breaks: every Unicode space, line or paragraph separator, U+0009...U+000D
// and U+0085.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// True when `body` (any bytes), past leading white space, starts with "<":
// an HTML page, which is what a base URL naming a web site rather than its
// API answers with.
bool looksLikeMarkup(std::string_view body);

// A whole decimal integer: an optional "+" or "-", then one or more ASCII
// digits and nothing else (no blanks, fraction or exponent), in int64 range.
std::optional<int64_t> parseWholeInteger(std::string_view text);

}  // namespace corvane
