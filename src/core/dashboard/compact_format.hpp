// The short number, money, interval and age texts of the terminal screens.
// Pure functions of their arguments; the exact bytes are part of the screens.
#pragma once

#include <cstdint>
#include <string>

#include "core/platform/clock.hpp"

namespace corvane {

namespace CompactFormat {

// Token counts: "1.25B", "3M", "3.4M", "2K", "999" (C printf rounding, so
// 1500 gives "2K"). Values below 1000, negative ones included, as "%.0f".
std::string tokens(double x);

// US dollars: "$1,234.50", "$-3.00"; from a million on "$1.50M". Two
// fraction digits of the shortest decimal form of x, ties to even. A value
// that rounds to zero has no sign. Not finite: printf's text ("$nan",
// "$-inf"; infinity takes the million branch, "$infM").
std::string usd(double x);

// "every 5m", "every 1h", "every 90s". The seconds are rounded to a whole
// number, halves away from zero. Negative values and NaN give "every 0s";
// a value beyond the signed 64-bit range (infinity included) is capped at
// its largest value.
std::string cadence(double seconds);

// "12s ago", "5m ago", "48h ago" (no day unit). A date after `now` gives
// "0s ago".
std::string age(SystemTime date, SystemTime now);

}  // namespace CompactFormat

// Decimal text with "," every three digits: 1234567 -> "1,234,567",
// -1000 -> "-1,000". Exact over the whole int64 range.
std::string grouped(int64_t value);

}  // namespace corvane
