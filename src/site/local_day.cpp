/*
 * Converts between day numbers and text, and finds the current day in a named time zone.
 * localDay() takes the zone's offset from zoneFor(), which keeps one table of resolved zones
 * guarded by the mutex, and then does plain arithmetic on seconds. Names that fail
 * isPlausibleZoneName() become UTC without a database lookup or a table entry.
 */
#include "site/local_day.hpp"

#include <chrono>
#include <cstdio>

#include "core/protocol/ingest_limits.hpp"

namespace corvane::site {

using namespace std::chrono;

std::optional<int64_t> parseDay(const std::string& text) { return calendarDayNumber(text); }

// Counts from 1970-01-01 in both directions: 0 gives "1970-01-01" and -1 gives "1969-12-31".
std::string formatDay(int64_t dayNumber) {
    const year_month_day date{sys_days(days(dayNumber))};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

bool isPlausibleZoneName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    size_t componentStart = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        // The loop runs one step past the end so that the last component is checked like the
        // others: "Europe/" fails there on its empty tail.
        if (i == name.size() || name[i] == '/') {
            const std::string component = name.substr(componentStart, i - componentStart);
            if (component.empty() || component == "." || component == "..") return false;
            componentStart = i + 1;
            continue;
        }
        const char c = name[i];
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '+' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// Call with mutex_ held, and use the result before releasing it: a later call may clear the table
// the reference points into.
const TimeZone& ZoneDirectory::zoneFor(const std::string& zone) {
    static const TimeZone utc = *TimeZone::named("UTC");
    if (!isPlausibleZoneName(zone)) return utc;
    if (auto it = loaded_.find(zone); it != loaded_.end()) return it->second;
    // Remember misses too, so a bogus name costs one lookup; the table is
    // bounded because clients choose the names.
    if (loaded_.size() >= 4096) loaded_.clear();
    return loaded_.emplace(zone, TimeZone::named(zone).value_or(utc)).first->second;
}

int64_t ZoneDirectory::localDay(const std::string& zone, SystemTime now) {
    const int64_t seconds = duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    int64_t offset = 0;
    {
        std::lock_guard lock(mutex_);
        offset = zoneFor(zone).offsetAt(seconds);
    }
    // With an offset of -18000, second 97200 (03:00 on day 1 in UTC) becomes 79200, which is still
    // day 0.
    const int64_t local = seconds + offset;
    // Floor division: instants before 1970 belong to negative days.
    return local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
}

}  // namespace corvane::site
