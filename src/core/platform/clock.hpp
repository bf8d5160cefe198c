// Time seams. Tests replace the clock and the sleeper; nothing in the core
// library calls the system clock or sleeps directly.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvane {

using SystemTime = std::chrono::system_clock::time_point;

// Returns the current wall-clock time.
using Clock = std::function<SystemTime()>;

// Waits the given number of seconds. May throw CancelledError when the wait
// is cut short on purpose.
using Sleeper = std::function<void(double seconds)>;

Clock systemClock();
// Sleeps on the monotonic clock; an interrupted sleep resumes for the remainder.
Sleeper realSleeper();

// Seconds since the Unix epoch as a double.
double secondsSinceEpoch(SystemTime t);
SystemTime fromSecondsSinceEpoch(double seconds);

// "2025-03-01T09:30:00Z": ISO 8601 internet date-time in UTC, whole seconds
// (truncated toward the past).
std::string iso8601UTC(SystemTime t);
// Parses exactly the form iso8601UTC writes; nothing else.
bool parseISO8601UTC(const std::string& text, SystemTime& out);

}  // namespace corvane
