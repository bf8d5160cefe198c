// Calendar days as the site counts them: "yyyy-MM-dd" text, day numbers since
// 1970-01-01, and the current day in an account's IANA time zone.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/clock.hpp"
#include "core/platform/timezone.hpp"

namespace corvane::site {

// Days since 1970-01-01 of a valid "yyyy-MM-dd" (exactly that form, a real
// calendar date); nothing otherwise.
std::optional<int64_t> parseDay(const std::string& text);
std::string formatDay(int64_t dayNumber);

// A time-zone identifier that may name a file below the zone folder: letters,
// digits, "_", "+", "-" and "/" separators, no empty, "." or ".." component,
// at most 64 characters.
bool isPlausibleZoneName(const std::string& name);

// Resolves zone names through the time-zone database (TimeZone::named),
// remembering the zones it has met. Unknown, implausible or unusable names
// count as UTC. Thread-safe.
class ZoneDirectory {
public:
    // Day number of `now` as a calendar day in `zone`.
    int64_t localDay(const std::string& zone, SystemTime now);

private:
    const TimeZone& zoneFor(const std::string& zone);

    std::mutex mutex_;
    std::map<std::string, TimeZone> loaded_;
};

}  // namespace corvane::site
