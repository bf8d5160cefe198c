/*
 * Finds the user's time zone and turns Unix times into local calendar days, with ICU supplying the
 * rules. Resolution tries the TZ value, then the system's localtime link, then the zone file, and
 * ends at UTC; each candidate name must pass the same check in named(). A zone answers with a
 * span, the stretch of time around an instant that has one UTC offset. LocalDays keeps the last
 * span, so nearby times need no new lookup.
 */
#include "core/platform/timezone.hpp"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/platform/files.hpp"

namespace corvane {

// Copies of a TimeZone share one Rules object through a shared pointer to const; separateCopy() is
// the way to get an independent one.
struct TimeZone::Rules {
    std::unique_ptr<icu::BasicTimeZone> zone;
};

namespace {

// Stands for "no transition on this side" at the end of a span; -kOpen - 1, the smallest int64,
// does so at the beginning.
constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();

// Identifiers ICU accepts only for compatibility with Java; the time-zone
// database has no zone of these names (glibc reads TZ=JST as UTC).
constexpr std::array<std::string_view, 25> kJavaOnlyNames = {
    "ACT", "AET", "AGT", "ART", "AST", "BET", "BST", "CAT", "CNT", "CST", "CTT", "EAT", "ECT",
    "IET", "IST", "JST", "MIT", "NET", "NST", "PLT", "PNT", "PRT", "PST", "SST", "VST"};

// "/usr/share/zoneinfo/posix/Europe/Berlin" -> "Europe/Berlin"; also the
// macOS layout "/var/db/timezone/zoneinfo/Europe/Berlin". Empty when the path
// is not below a zone folder.
std::string zoneFromPath(std::string_view path) {
    constexpr std::string_view marker = "zoneinfo/";
    // Searches from the right, so the last "zoneinfo/" in the path counts.
    const auto at = path.rfind(marker);
    if (at == std::string_view::npos) return {};
    return std::string(path.substr(at + marker.size()));
}

// The "posix/" tree holds the same zones; "right/" the same civil time on a
// clock that counts leap seconds. Both name the zone they hold.
std::string_view withoutTreePrefix(std::string_view name) {
    for (std::string_view prefix : {"posix/", "right/"})
        if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
    return name;
}

// Gives nothing for an empty or unknown value, and resolve() then goes on to the system's
// settings. ":Europe/Paris" and "/usr/share/zoneinfo/posix/Europe/Paris" both end up as
// "Europe/Paris".
std::optional<TimeZone> fromTZVariable(std::string_view tz) {
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    if (tz.empty()) return std::nullopt;
    if (tz.front() == '/') {
        const std::string name = zoneFromPath(tz);
        if (name.empty()) return std::nullopt;
        return TimeZone::named(withoutTreePrefix(name));
    }
    return TimeZone::named(withoutTreePrefix(tz));
}

std::optional<TimeZone> systemZone(const std::string& localtimeLink, const std::string& timezoneFile) {
    char target[4096];
    // readlink adds no terminating zero, so the length `n` bounds the name. It fails when the path
    // is not a symbolic link, and the zone file is tried next.
    const ssize_t n = ::readlink(localtimeLink.c_str(), target, sizeof target - 1);
    if (n > 0) {
        const std::string name = zoneFromPath(std::string_view(target, static_cast<size_t>(n)));
        // A target outside a zone folder gives an empty name, which named() refuses.
        if (auto zone = TimeZone::named(withoutTreePrefix(name))) return zone;
    }
    // Debian and its kin also name the zone in a one-line file.
    const files::FileRead read = files::readRegularFile(timezoneFile, 4096);
    if (read.ok()) {
        std::string_view name = read.bytes;
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ' || name.back() == '\r'))
            name.remove_suffix(1);
        if (auto zone = TimeZone::named(withoutTreePrefix(name))) return zone;
    }
    return std::nullopt;
}

// Rounds towards negative infinity for a positive `b`, so times before 1970 land on the right day:
// floorDiv(-1, 86400) is -1, where plain division would give 0.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

TimeZone::TimeZone(std::string identifier, std::shared_ptr<const Rules> rules)
    : identifier_(std::move(identifier)), rules_(std::move(rules)) {}

std::optional<TimeZone> TimeZone::named(std::string_view identifier) {
    // The upper limit also keeps the length within the int32_t that ICU takes below.
    if (identifier.empty() || identifier.size() > 128) return std::nullopt;
    for (std::string_view javaOnly : kJavaOnlyNames)
        if (identifier == javaOnly) return std::nullopt;
    if (identifier.substr(0, 8) == "SystemV/") return std::nullopt;
    const icu::UnicodeString id =
        icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
    icu::UnicodeString canonical;
    UBool isSystemZone = false;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(id, canonical, isSystemZone, status);
    // Custom offsets ("GMT+5") are valid for ICU but not zones of the database.
    if (U_FAILURE(status) || !isSystemZone) return std::nullopt;
    // The zone is made from the name as given; the canonical form only served the check, so an
    // alias keeps its own name as the identifier.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
    if (basic == nullptr) return std::nullopt;
    // Ownership moves only after the cast has succeeded; until then the unique_ptr frees the zone
    // on the early return.
    zone.release();
    auto rules = std::make_shared<Rules>();
    rules->zone.reset(basic);
    return TimeZone(std::string(identifier), std::move(rules));
}

TimeZone TimeZone::resolve(std::optional<std::string_view> tz, const std::string& localtimeLink,
                           const std::string& timezoneFile) {
    if (tz)
        if (auto zone = fromTZVariable(*tz)) return *zone;
    if (auto zone = systemZone(localtimeLink, timezoneFile)) return *zone;
    return *named("UTC");
}

TimeZone TimeZone::current() {
    const char* tz = std::getenv("TZ");
    // An unset TZ is passed as no value and an empty one as an empty string; both lead to the
    // system's settings.
    return resolve(tz != nullptr ? std::optional<std::string_view>(tz) : std::nullopt, "/etc/localtime",
                   "/etc/timezone");
}

int64_t TimeZone::offsetAt(int64_t unixSeconds) const { return spanAt(unixSeconds).offset; }

// The span is half-open: `begin` belongs to it and `end` does not. The offset is in seconds east
// of UTC and includes daylight saving time.
TimeZone::Span TimeZone::spanAt(int64_t unixSeconds) const {
    const icu::BasicTimeZone& zone = *rules_->zone;
    const UDate at = static_cast<UDate>(unixSeconds) * 1000.0;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The false argument says that `at` is UTC, not local time.
    zone.getOffset(at, false, raw, dst, status);
    if (U_FAILURE(status)) raw = dst = 0;
    // ICU gives milliseconds: raw 3600000 plus 3600000 of daylight saving becomes 7200 seconds.
    Span span{-kOpen - 1, kOpen, (static_cast<int64_t>(raw) + dst) / 1000};
    icu::TimeZoneTransition transition;
    // ICU works in milliseconds; zone transitions fall on whole seconds.
    if (zone.getPreviousTransition(at, true, transition))
        span.begin = static_cast<int64_t>(std::floor(transition.getTime() / 1000.0));
    // Here false leaves out a transition exactly at `at`, while true above includes it, so an
    // instant on a transition starts its new span.
    if (zone.getNextTransition(at, false, transition))
        span.end = static_cast<int64_t>(std::floor(transition.getTime() / 1000.0));
    // If the bounds do not enclose the instant asked for, the span shrinks to that single second,
    // so a caller that caches it reuses the offset for no other time.
    if (span.begin > unixSeconds || span.end <= unixSeconds) span = Span{unixSeconds, unixSeconds + 1, span.offset};
    return span;
}

TimeZone TimeZone::separateCopy() const {
    std::unique_ptr<icu::TimeZone> copy(rules_->zone->clone());
    auto* basic = dynamic_cast<icu::BasicTimeZone*>(copy.get());
    if (basic == nullptr) return *this;  // every zone named() accepts is a BasicTimeZone
    copy.release();
    auto rules = std::make_shared<Rules>();
    rules->zone.reset(basic);
    return TimeZone(identifier_, std::move(rules));
}

// The initial span {0, 0, 0} contains no instant, which makes the first call look one up.
LocalDays::LocalDays(TimeZone zone) : zone_(zone.separateCopy()), span_{0, 0, 0} {}

// Replaces the cached span when the time lies outside it, so one LocalDays must not be used by
// several threads at once without a lock.
int64_t LocalDays::dayNumberOf(int64_t unixSeconds) {
    if (unixSeconds < span_.begin || unixSeconds >= span_.end) span_ = zone_.spanAt(unixSeconds);
    // With an offset of 7200, second 86399 (23:59:59 UTC on 1970-01-01) becomes 93599 and falls on
    // day 1, which is 1970-01-02.
    return floorDiv(unixSeconds + span_.offset, 86400);
}

std::string LocalDays::dayOf(int64_t unixSeconds) { return formatDayNumber(dayNumberOf(unixSeconds)); }

std::string formatDayNumber(int64_t dayNumber) {
    using namespace std::chrono;
    // The offset is already part of the day number, so it is read as a plain count of days from
    // 1970-01-01, which is day 0.
    const year_month_day date{sys_days(days(dayNumber))};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::string currentTimeZoneIdentifier() { return TimeZone::current().identifier(); }

}  // namespace corvane
