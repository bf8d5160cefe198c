/*
 * Runs a table of previous starts and counts through StartupPacing::settle at one fixed time and
 * compares both values of each result.
 */
#include "core/state/startup_pacing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

using namespace std::chrono_literals;

const SystemTime now{1740821400s};

// A start less than 90 s after the previous one raises the count by one, and the first value
// doubles with it from 5: count 5 gives 5 × 32 = 160, count 6 would give 320 and is held at 300.
// At exactly 90 s, or with a previous start in the future, the result falls back to {5, 0}. A
// negative count works as 0, and the largest one stays as it is instead of overflowing.
TEST(StartupPacing, Settle) {
    struct Case {
        const char* label;
        std::optional<SystemTime> previousStartedAt;
        std::optional<int64_t> previousRapidStarts;
        StartupPacing::Settled expected;
    };
    const Case cases[] = {
        {"first start ever", std::nullopt, std::nullopt, {5, 0}},
        {"no previous start, stale count", std::nullopt, 4, {5, 0}},
        {"10 s ago without a count", now - 10s, std::nullopt, {10, 1}},
        {"10 s ago, count 0", now - 10s, 0, {10, 1}},
        {"count 1", now - 10s, 1, {20, 2}},
        {"count 2", now - 10s, 2, {40, 3}},
        {"count 3", now - 10s, 3, {80, 4}},
        {"count 4", now - 10s, 4, {160, 5}},
        {"count 5, 30 s ago", now - 30s, 5, {300, 6}},
        {"count 6", now - 10s, 6, {300, 7}},
        {"count 1000", now - 10s, 1000, {300, 1001}},
        {"largest count", now - 10s, std::numeric_limits<int64_t>::max(), {300, std::numeric_limits<int64_t>::max()}},
        {"count -2 (hand-edited), 1 s ago", now - 1s, -2, {10, 1}},
        {"same instant", now, 3, {80, 4}},
        {"just inside the window", now - 90s + 1ms, 0, {10, 1}},
        {"exactly 90 s ago", now - 90s, 3, {5, 0}},
        {"long ago", now - 1h, 3, {5, 0}},
        {"in the future (clock moved back)", now + 1s, 3, {5, 0}},
        {"far in the future", now + 24h, std::nullopt, {5, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StartupPacing::settle(c.previousStartedAt, c.previousRapidStarts, now), c.expected) << c.label;
}

}  // namespace
}  // namespace corvane
