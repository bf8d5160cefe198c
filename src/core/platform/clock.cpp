/*
 * Supplies the real clock and sleeper behind the time seams, and converts time points to and from
 * UTC text. The real sleeper runs sleepOn, which naps repeatedly and measures what is left on
 * continuousSeconds, so a nap that ends early does no harm. waitInSteps works above any sleeper
 * and cuts a long wait into short steps between which a stop can be noticed. Platform differences
 * are confined to the choice of clock and of the single nap.
 */
#include "core/platform/clock.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/platform/linux_calls.hpp"
#include "core/platform/portable_fallbacks.hpp"

namespace corvane {

Clock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

namespace {

// Splits seconds into whole seconds and nanoseconds: 2.25 gives 2 and 250000000. The value must be
// finite and fit time_t, which is why callers cap it first. The nanoseconds are held below one
// billion, the limit the sleep calls accept.
timespec toTimespec(double seconds) {
    timespec ts{};
    const double whole = std::floor(seconds);
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = std::min(static_cast<long>((seconds - whole) * 1e9), 999999999L);
    return ts;
}

// One nap of at most `seconds`; it may end early (a signal), the caller
// measures what is left.
void nap(double seconds) {
#if CORVANE_LINUX_CALLS
    // A sleep on CLOCK_BOOTTIME counts the time the computer was suspended.
    const timespec ts = toTimespec(std::min(seconds, 86400.0 * 365));
    ::clock_nanosleep(CLOCK_BOOTTIME, 0, &ts, nullptr);
#else
    // Elsewhere sleeps pause while the computer does; short naps bound how
    // long a wait overruns after a wake.
    portable::napBriefly(seconds);
#endif
}

}  // namespace

namespace portable {

double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void napBriefly(double seconds) {
    // The one-second cap makes the caller look at its clock again soon. An early end by a signal
    // is not reported here; sleepOn finds the remainder itself.
    const timespec ts = toTimespec(std::min(seconds, 1.0));
    ::nanosleep(&ts, nullptr);
}

}  // namespace portable

double continuousSeconds() {
#if CORVANE_LINUX_CALLS
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
#elif defined(__APPLE__)
    // On macOS CLOCK_MONOTONIC_RAW is the continuous clock
    // (mach_continuous_time): it keeps counting while the computer sleeps.
    return static_cast<double>(::clock_gettime_nsec_np(CLOCK_MONOTONIC_RAW)) / 1e9;
#else
    return portable::monotonicSeconds();
#endif
}

void sleepOn(double seconds, const std::function<double()>& now, const std::function<void(double)>& napFor) {
    // Written as a negated comparison so that NaN, which fails every comparison, returns as well.
    if (!(seconds > 0)) return;
    // The deadline is fixed once, so errors of single naps do not add up. If a 5-second wait is
    // woken after 2, the next nap is asked for 3.
    const double deadline = now() + seconds;
    for (double left = seconds; left > 0; left = deadline - now()) napFor(left);
}

Sleeper realSleeper() {
    // On Linux the nap and the measuring clock both use CLOCK_BOOTTIME, so they agree about time
    // spent suspended.
    return [](double seconds) { sleepOn(seconds, continuousSeconds, nap); };
}

bool waitInSteps(double seconds, const Sleeper& sleeper, const std::function<bool()>& stopRequested) {
    // Counts the seconds requested, not the time measured. A wait of 2.5 takes steps of 1, 1 and
    // 0.5 and asks for a stop four times. Even a wait of 0 asks once, so a pending stop still
    // gives false.
    for (double slept = 0;;) {
        if (stopRequested()) return false;
        if (!(slept < seconds)) return true;
        const double step = std::min(seconds - slept, 1.0);
        sleeper(step);
        slept += step;
    }
}

SystemTime fromSecondsSinceEpoch(double seconds) {
    // The value must lie within the clock's range; converting a larger double to its integer ticks
    // is undefined.
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds)));
}

std::string iso8601UTC(SystemTime t) {
    // Floor rather than a plain cast matters before 1970: half a second before the epoch gives
    // 23:59:59 of the previous day, where truncation toward zero would give midnight.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    const time_t tt = static_cast<time_t>(secs);
    struct tm utc {};
    gmtime_r(&tt, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

bool parseISO8601UTC(const std::string& text, SystemTime& out) {
    // The fixed length makes every index used below valid. On any failure out is left untouched.
    if (text.size() != 20) return false;
    auto digits = [&](size_t at, size_t n, int& value) {
        value = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (!digits(0, 4, y) || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' || !digits(8, 2, d) ||
        text[10] != 'T' || !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
        !digits(17, 2, s) || text[19] != 'Z')
        return false;
    // Second 60 is accepted for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return false;
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                          std::chrono::day{static_cast<unsigned>(d)}};
    // Rejects days the month does not have, such as 2023-02-29.
    if (!ymd.ok()) return false;
    const std::chrono::sys_seconds at =
        std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
    // The clock counts nanoseconds in 64 bits (1677-09-21 to 2262-04-11): a date
    // outside that range cannot be held and is not read.
    using std::chrono::seconds;
    // The limits are compared in whole seconds because turning a year such as 9999 into
    // nanoseconds would overflow before it could be tested.
    constexpr auto latest = std::chrono::duration_cast<seconds>(SystemTime::duration::max());
    constexpr auto earliest = std::chrono::duration_cast<seconds>(SystemTime::duration::min());
    if (at.time_since_epoch() > latest || at.time_since_epoch() < earliest) return false;
    out = SystemTime(std::chrono::duration_cast<SystemTime::duration>(at.time_since_epoch()));
    return true;
}

}  // namespace corvane
