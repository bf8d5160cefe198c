// Dates of transcript lines: RFC 3339 internet date-times to local calendar
// days. Used by the scanner's hot loop, which calls tzset() once per scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::scan {

// Seconds since the Unix epoch of "yyyy-MM-ddTHH:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"
// ("t" and "z" may be lower case). Fractions are dropped: they never move an
// instant across a day boundary. Nothing when the text is not such a date-time.
std::optional<int64_t> parseInternetDateTime(std::string_view text);

// "yyyy-MM-dd" of `seconds` in the process's current time zone (localtime_r:
// the caller runs tzset() after any change of TZ). Nothing when the instant
// cannot be converted.
std::optional<std::string> localDayOf(int64_t seconds);

}  // namespace corvane::scan
