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
// Sleeps until `seconds` have passed on continuousSeconds(), so time the
// computer spends asleep counts toward the wait; an interrupted sleep resumes
// for the remainder.
Sleeper realSleeper();

// Seconds on a monotonic clock that keeps running while the computer sleeps
// (CLOCK_BOOTTIME on Linux, the continuous clock on macOS; elsewhere
// CLOCK_MONOTONIC, which may not), from an arbitrary origin.
double continuousSeconds();

// The rule behind realSleeper with its clock and primitive sleep passed in:
// calls `nap` with the time still left until `now()` has advanced by
// `seconds`. A nap may end early or late; the clock decides. No wait for 0,
// negative or NaN seconds.
void sleepOn(double seconds, const std::function<double()>& now, const std::function<void(double)>& nap);

// A long wait that a stop request can end: `sleeper` is called with steps of
// at most one second until `seconds` have been slept, and `stopRequested` is
// asked before each step and after the last. Gives false as soon as it
// answers true (the rest of the wait is skipped), true when the whole wait
// passed without one. No step for 0, negative or NaN seconds. What a step
// throws passes through.
bool waitInSteps(double seconds, const Sleeper& sleeper, const std::function<bool()>& stopRequested);

// Seconds since the Unix epoch as a time point.
SystemTime fromSecondsSinceEpoch(double seconds);

// "2025-03-01T09:30:00Z": ISO 8601 internet date-time in UTC, whole seconds
// (truncated toward the past).
std::string iso8601UTC(SystemTime t);
// Parses exactly the form iso8601UTC writes; nothing else.
bool parseISO8601UTC(const std::string& text, SystemTime& out);

}  // namespace corvane
