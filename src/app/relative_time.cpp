/*
 * Turns times, durations and token counts into short display text. The functions keep no state,
 * and the caller passes in the current time, so equal inputs give equal text.
 */
#include "app/relative_time.hpp"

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

}  // namespace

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
