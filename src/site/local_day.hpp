// Calendar days as the site counts them: "yyyy-MM-dd" text, day numbers since
// 1970-01-01, and the current day in an account's IANA time zone.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"

namespace corvane::site {

// Days since 1970-01-01 of a valid "yyyy-MM-dd" (exactly that form, a real
// calendar date); nothing otherwise.
std::optional<int64_t> parseDay(const std::string& text);
std::string formatDay(int64_t dayNumber);

// A time-zone identifier that may name a file below the zone folder: letters,
// digits, "_", "+", "-" and "/" separators, no empty, "." or ".." component,
// at most 64 characters.
bool isPlausibleZoneName(const std::string& name);

// The UTC offsets of one zone, read from a compiled zone file (TZif).
class ZoneRules {
public:
    // Throws corvane::Error when `bytes` is not a TZif file.
    static ZoneRules parse(const std::string& bytes);
    static ZoneRules utc();
    // Seconds east of UTC at `unixSeconds`. Beyond the file's last transition
    // the last offset holds (the system's zone files list transitions up to 2037).
    int64_t offsetAt(int64_t unixSeconds) const;

private:
    std::vector<int64_t> transitions_;
    std::vector<uint8_t> typeOfTransition_;
    std::vector<int32_t> offsets_;
    int32_t initialOffset_ = 0;
};

// Resolves zone names against a zone folder (normally /usr/share/zoneinfo),
// remembering every zone it loaded. Unknown, implausible or unreadable names
// count as UTC. Thread-safe.
class ZoneDirectory {
public:
    explicit ZoneDirectory(std::string folder = "/usr/share/zoneinfo");
    // Day number of `now` as a calendar day in `zone`.
    int64_t localDay(const std::string& zone, SystemTime now);

private:
    const ZoneRules& rulesFor(const std::string& zone);

    std::string folder_;
    std::mutex mutex_;
    std::map<std::string, ZoneRules> loaded_;
};

}  // namespace corvane::site
