// Dates of transcript lines: RFC 3339 internet date-times to instants, which
// the scanner turns into local days with LocalDays (core/platform/timezone).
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

}  // namespace corvane::scan
