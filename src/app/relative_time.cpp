#include "app/relative_time.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane {

namespace {

struct Unit {
    long long seconds;
    const char* one;
    const char* many;
};

// Largest first. Months and years are the calendar's averages.
constexpr Unit units[] = {
    {365LL * 86400, "yr.", "yr."}, {30LL * 86400, "mo.", "mo."}, {7LL * 86400, "wk.", "wk."}, {86400, "day", "days"},
    {3600, "hr.", "hr."},          {60, "min.", "min."},         {1, "sec.", "sec."},
};

// The wait from `elapsed` until `target` seconds have elapsed, rounded up
// to whole milliseconds.
std::chrono::milliseconds waitUntil(long long target, SystemTime::duration elapsed) {
    using namespace std::chrono;
    const auto wait = duration_cast<SystemTime::duration>(seconds(target)) - elapsed;
    return std::max(milliseconds(1), ceil<milliseconds>(wait));
}

}  // namespace

std::chrono::milliseconds untilRelativeTimeChanges(SystemTime then, SystemTime now) {
    using namespace std::chrono;
    const SystemTime::duration elapsed = now - then;
    const long long delta = duration_cast<seconds>(elapsed).count();  // toward zero, as the text counts
    if (elapsed < SystemTime::duration::zero() && delta <= -1) {
        // "in N units" counts down: it changes once fewer than N whole units remain.
        const long long magnitude = -delta;
        for (const Unit& unit : units) {
            if (magnitude < unit.seconds) continue;
            const long long floor = magnitude / unit.seconds * unit.seconds;
            const auto wait = -elapsed - duration_cast<SystemTime::duration>(seconds(floor)) + SystemTime::duration(1);
            return std::max(milliseconds(1), ceil<milliseconds>(wait));
        }
    }
    // "now" until a whole second has passed.
    if (delta < 1) return waitUntil(1, elapsed);
    for (const Unit& unit : units) {
        if (delta < unit.seconds) continue;
        // The next whole count of this unit, or a larger unit reached first
        // (four weeks become a month at thirty days).
        long long next = (delta / unit.seconds + 1) * unit.seconds;
        for (const Unit& larger : units)
            if (larger.seconds > delta) next = std::min(next, larger.seconds);
        return waitUntil(next, elapsed);
    }
    return waitUntil(delta + 1, elapsed);
}

std::chrono::milliseconds untilAgeChanges(SystemTime then, SystemTime now) {
    using namespace std::chrono;
    const SystemTime::duration elapsed = now - then;
    const long long s = duration_cast<seconds>(elapsed).count();
    if (s < 1) return waitUntil(1, elapsed);  // "0s ago", a future date included
    if (s < 60) return waitUntil(s + 1, elapsed);
    if (s < 3600) return waitUntil((s / 60 + 1) * 60, elapsed);
    return waitUntil((s / 3600 + 1) * 3600, elapsed);
}

std::string relativeTimeText(SystemTime then, SystemTime now) {
    using namespace std::chrono;
    // The cast drops fractions towards zero, so 0.9 seconds in either direction becomes 0 and
    // reads "now".
    const long long delta = duration_cast<seconds>(now - then).count();
    const bool past = delta >= 0;
    const long long magnitude = past ? delta : -delta;
    if (magnitude < 1) return "now";
    for (const Unit& unit : units) {
        if (magnitude < unit.seconds) continue;
        // The first unit that fits wins, so the table must stay sorted. For 5400 seconds that is
        // the hour: 5400 / 3600 = 1, giving "1 hr. ago".
        const long long count = magnitude / unit.seconds;
        const std::string phrase = std::to_string(count) + " " + (count == 1 ? unit.one : unit.many);
        return past ? phrase + " ago" : "in " + phrase;
    }
    return "now";
}

std::string elapsedText(long long seconds) {
    if (seconds > 59) return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
    return std::to_string(seconds) + "s";
}

std::string compactTokens(long long n) {
    char text[64];
    // Negative counts fall into the branch below 1,000 and are printed in full.
    if (n >= 1'000'000'000)
        std::snprintf(text, sizeof text, "%.2fB", static_cast<double>(n) / 1e9);
    else if (n < 1'000)
        std::snprintf(text, sizeof text, "%lld", n);
    else if (n < 1'000'000)
        std::snprintf(text, sizeof text, "%.1fK", static_cast<double>(n) / 1000);
    else
        std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(n) / 1e6);
    return text;
}

}  // namespace corvane
