// Short relative-time phrases for the panel and the first-sync window
// ("2 min. ago", "in 3 hr."), in the style of a platform relative date
// formatter with short units: the largest unit that fits, counted down
// (whole units, never rounded up), English only.
#pragma once

#include <chrono>
#include <string>

#include "core/platform/clock.hpp"

namespace corvane {

// `then` relative to `now`. Under one second either way reads "now".
std::string relativeTimeText(SystemTime then, SystemTime now);

// How long after `now` relativeTimeText(then, ...) first reads differently:
// when to redraw it, and not before. At least a millisecond.
std::chrono::milliseconds untilRelativeTimeChanges(SystemTime then, SystemTime now);

// The same for CompactFormat::age(then, ...) ("12s ago", "5m ago", "3h ago").
std::chrono::milliseconds untilAgeChanges(SystemTime then, SystemTime now);

// The first-sync window's running time: "42s", or "3m 7s" once above 59
// seconds. Negative counts stay in the short form ("-5s").
std::string elapsedText(long long seconds);

// Token totals as the panel shows them: 999, 1.5K, 2.3M, 1.20B.
std::string compactTokens(long long n);

}  // namespace corvane
