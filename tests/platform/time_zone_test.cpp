// Which zone the computer is in, and days and offsets there (ICU's zone data).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/platform/timezone.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::TempDir;

// Seconds since the epoch of a UTC date-time.
int64_t utc(int y, unsigned mo, unsigned d, int h, int mi = 0) {
    namespace c = std::chrono;
    const c::sys_days date{c::year_month_day{c::year{y}, c::month{mo}, c::day{d}}};
    return date.time_since_epoch().count() * 86400 + h * 3600 + mi * 60;
}

TEST(TimeZone, OnlyZonesOfTheDatabaseAreNamed) {
    for (const char* zone : {"Europe/Berlin", "America/New_York", "EST5EDT", "UTC", "Etc/UTC", "Etc/GMT+8", "GMT",
                             "US/Eastern", "Asia/Tokyo", "EST", "NZ"})
        EXPECT_TRUE(TimeZone::named(zone)) << zone;
    for (const char* notZone : {"", "Foo/Bar", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5", "GMT+5", "UTC+01:00",
                                "right/Asia/Tokyo", "posix/Asia/Tokyo", "europe/berlin", "Etc/Unknown", "PST", "JST",
                                "CST", "SystemV/EST5", "localtime", "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo "})
        EXPECT_FALSE(TimeZone::named(notZone)) << notZone;
    EXPECT_EQ(TimeZone::named("US/Eastern")->identifier(), "US/Eastern") << "kept as written, not canonicalised";
}

TEST(TimeZone, TheTZVariableCountsOnlyWhenItNamesAZone) {
    TempDir dir;
    // The system's zone, as the /etc/localtime link names it (the link
    // target need not exist; only its path is read).
    std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", dir / "localtime");
    std::filesystem::create_symlink("/usr/share/zoneinfo/Nowhere/Atlantis", dir / "localtime-unknown");
    dir.write("timezone", "Europe/Berlin\n");
    const std::string link = dir / "localtime", noLink = dir / "no-such-link", file = dir / "timezone",
                      noFile = dir / "no-such-file";

    struct Case {
        std::optional<std::string_view> tz;
        std::string localtime, timezoneFile;
        const char* expected;
    } cases[] = {
        {"EST5EDT", link, file, "EST5EDT"},
        {"America/New_York", link, file, "America/New_York"},
        {":America/New_York", link, file, "America/New_York"},
        {":/usr/share/zoneinfo/America/New_York", link, file, "America/New_York"},
        {"/var/db/timezone/zoneinfo/Europe/Paris", link, file, "Europe/Paris"},
        {"right/America/New_York", link, file, "America/New_York"},
        {"/usr/share/zoneinfo/posix/America/New_York", link, file, "America/New_York"},
        // Not zone names: the system's zone instead, for the name and the days.
        {"CET-1CEST,M3.5.0,M10.5.0/3", link, file, "Asia/Tokyo"},
        {"Foo/Bar", link, file, "Asia/Tokyo"},
        {"PST", link, file, "Asia/Tokyo"},
        {"", link, file, "Asia/Tokyo"},
        {":", link, file, "Asia/Tokyo"},
        {"/etc/localtime", link, file, "Asia/Tokyo"},
        {std::nullopt, link, file, "Asia/Tokyo"},
        // No usable link: the zone file; neither: UTC.
        {"Foo/Bar", noLink, file, "Europe/Berlin"},
        {std::nullopt, dir / "localtime-unknown", file, "Europe/Berlin"},
        {"Foo/Bar", noLink, noFile, "UTC"},
        {std::nullopt, file, noFile, "UTC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeZone::resolve(c.tz, c.localtime, c.timezoneFile).identifier(), c.expected)
            << (c.tz ? std::string(*c.tz) : "(unset)") << " with " << c.localtime;
}

TEST(TimeZone, OffsetsHoldBeyondTheLastListedTransition) {
    const TimeZone newYork = *TimeZone::named("America/New_York");
    const TimeZone berlin = *TimeZone::named("Europe/Berlin");
    const TimeZone est5edt = *TimeZone::named("EST5EDT");
    struct Case {
        const TimeZone& zone;
        int64_t at;
        int64_t offset;
    } cases[] = {
        {newYork, utc(2025, 1, 15, 12), -5 * 3600},
        {newYork, utc(2025, 7, 1, 12), -4 * 3600},
        // Compiled zone files list transitions up to 2037; the rule goes on.
        {newYork, utc(2040, 7, 1, 12), -4 * 3600},
        {newYork, utc(2040, 1, 15, 12), -5 * 3600},
        {newYork, utc(2099, 7, 1, 12), -4 * 3600},
        {berlin, utc(2045, 7, 1, 12), 2 * 3600},
        {berlin, utc(2045, 12, 1, 12), 1 * 3600},
        {est5edt, utc(2050, 7, 1, 12), -4 * 3600},
        // The change itself: 2025-03-09 07:00 UTC (02:00 EST).
        {newYork, utc(2025, 3, 9, 6, 59), -5 * 3600},
        {newYork, utc(2025, 3, 9, 7, 0), -4 * 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(c.zone.offsetAt(c.at), c.offset) << c.zone.identifier() << " at " << c.at;
}

TEST(LocalDays, DaysOfInstantsInTheZone) {
    struct Case {
        const char* zone;
        int64_t at;
        const char* day;
    } cases[] = {
        {"America/Los_Angeles", utc(2025, 3, 1, 0, 30), "2025-02-28"},
        {"UTC", utc(2025, 3, 1, 0, 30), "2025-03-01"},
        {"Asia/Tokyo", utc(2025, 2, 28, 15, 0), "2025-03-01"},
        {"Asia/Tokyo", utc(2025, 2, 28, 14, 59), "2025-02-28"},
        {"EST5EDT", utc(2025, 3, 1, 3, 30), "2025-02-28"},
        {"Pacific/Kiritimati", utc(2025, 3, 1, 10, 0), "2025-03-02"},
        // After 2037: EDT, so 04:30 UTC is 00:30 on the 1st, not 23:30 on the 30th.
        {"America/New_York", utc(2045, 7, 1, 4, 30), "2045-07-01"},
        {"America/New_York", utc(2045, 12, 1, 4, 30), "2045-11-30"},
        {"UTC", utc(1969, 12, 31, 23, 59), "1969-12-31"},
    };
    for (const auto& c : cases) {
        LocalDays days(*TimeZone::named(c.zone));
        EXPECT_EQ(days.dayOf(c.at), c.day) << c.zone << " at " << c.at;
    }
    // One calculator across a change of offset and back: the remembered span
    // never answers for an instant outside it.
    LocalDays newYork(*TimeZone::named("America/New_York"));
    const int64_t change = utc(2025, 3, 9, 7, 0);
    EXPECT_EQ(newYork.dayOf(utc(2025, 3, 9, 4, 30)), "2025-03-08");  // 23:30 EST
    EXPECT_EQ(newYork.dayOf(change + 17 * 3600), "2025-03-09");
    EXPECT_EQ(newYork.dayOf(utc(2025, 3, 10, 3, 30)), "2025-03-09");  // 23:30 EDT
    EXPECT_EQ(newYork.dayOf(utc(2025, 3, 9, 4, 30)), "2025-03-08");
}

}  // namespace
}  // namespace corvane
