// Time zones of the time-zone database (ICU's copy of it): which zone the
// computer is in, and the calendar day of an instant there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class TimeZone {
public:
    // The zone of the time-zone database with exactly this identifier
    // ("Europe/Berlin", "EST5EDT", "UTC"). Nothing for anything else: POSIX
    // rule texts ("CET-1CEST,M3.5.0,M10.5.0/3"), custom offsets ("GMT+5"),
    // unknown names, and the short names that ICU keeps only for Java
    // ("PST", "JST").
    static std::optional<TimeZone> named(std::string_view identifier);

    // The computer's current zone: the TZ variable when it names a zone of the
    // database, else the system's zone, else UTC. The identifier and the days
    // always come from the one zone chosen here.
    static TimeZone current();

    // current() with its inputs passed in. `tz` is the TZ variable (an
    // optional leading ":"; a zone folder path is read as the name below
    // "zoneinfo/"; the "posix/" and "right/" trees count as the zone they
    // hold). The system's zone is the zone folder path that `localtimeLink`
    // points to, else the name in `timezoneFile`.
    static TimeZone resolve(std::optional<std::string_view> tz, const std::string& localtimeLink,
                            const std::string& timezoneFile);

    const std::string& identifier() const { return identifier_; }

    // Seconds east of UTC at the instant.
    int64_t offsetAt(int64_t unixSeconds) const;
    // The instants around `unixSeconds` that share its offset: [begin, end).
    // Either end may be open (INT64_MIN, INT64_MAX).
    struct Span {
        int64_t begin, end, offset;
    };
    Span spanAt(int64_t unixSeconds) const;

    // The same zone in rules of its own. Copies of a TimeZone share one ICU
    // zone, which works out and caches its transition rules on first use; that
    // is not safe from two threads at once, so a thread gets its own copy.
    TimeZone separateCopy() const;

private:
    struct Rules;
    TimeZone(std::string identifier, std::shared_ptr<const Rules> rules);

    std::string identifier_;
    std::shared_ptr<const Rules> rules_;
};

// Calendar days "yyyy-MM-dd" of instants in one zone. Remembers the span of
// the last offset it looked up, so that a run of nearby instants costs one
// zone lookup. Not thread-safe: one per thread, each with its own copy of
// the zone's rules.
class LocalDays {
public:
    explicit LocalDays(TimeZone zone);
    const TimeZone& zone() const { return zone_; }
    // Days since 1970-01-01 of the local calendar day holding the instant.
    int64_t dayNumberOf(int64_t unixSeconds);
    std::string dayOf(int64_t unixSeconds);

private:
    TimeZone zone_;
    TimeZone::Span span_;
};

// "yyyy-MM-dd" of a day number (days since 1970-01-01).
std::string formatDayNumber(int64_t dayNumber);

// The identifier of TimeZone::current().
std::string currentTimeZoneIdentifier();

}  // namespace corvane
