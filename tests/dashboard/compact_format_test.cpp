#include "core/dashboard/compact_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CompactFormat, Tokens) {
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {999.5, "1000"},  // below the K range, printf rounds (ties to even: 999.5 -> 1000)
        {1500, "2K"},     // printf's rounding of 1.5
        {2500, "2K"},     // ... and of 2.5: ties to even
        {999'999, "1000K"},
        {1'000'000, "1M"},
        {3'000'000, "3M"},
        {3'400'000, "3.4M"},
        {3'450'000, "3.5M"},
        {999'999'999, "1000.0M"},
        {1'000'000'000, "1.00B"},
        {1'250'000'000, "1.25B"},
        {2e12, "2000.00B"},
        {-5, "-5"},
        {-1500, "-1500"},  // negative values never take a unit
        {0.4, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(CompactFormat::tokens(c.x), c.text) << c.x;
}

TEST(CompactFormat, UsdGroupsAndRoundsTheDecimalFormTiesToEven) {
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {0, "$0.00"},
        {12, "$12.00"},
        {-3, "$-3.00"},
        {1234.5, "$1,234.50"},
        {1234567.0 / 2, "$617,283.50"},
        {999'999.99, "$999,999.99"},
        {999'999.995, "$1,000,000.00"},  // rounds up past the million, still below it as a double
        {1'000'000, "$1.00M"},
        {1'234'567.891, "$1.23M"},
        {0.125, "$0.12"},  // tie, 2 is even
        {0.135, "$0.14"},  // tie, 3 is odd
        {2.675, "$2.68"},  // a hair below 2.675 in binary; the decimal form is a tie
        {0.126, "$0.13"},
        {-0.001, "$0.00"},  // rounds to zero: no sign
        {-1234.567, "$-1,234.57"},
        {1e-9, "$0.00"},
        {-5'000'000, "$-5,000,000.00"},  // the million form is for large positive amounts only
    };
    for (const auto& c : cases) EXPECT_EQ(CompactFormat::usd(c.x), c.text) << c.x;
    EXPECT_EQ(CompactFormat::usd(kNaN).substr(0, 2), "$n") << "printf's text, never a crash";
}

TEST(CompactFormat, Cadence) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {300, "every 5m"},
        {3600, "every 1h"},
        {90, "every 90s"},
        {0, "every 0s"},
        {59.4, "every 59s"},
        {59.5, "every 1m"},  // halves away from zero: 60
        {0.5, "every 1s"},
        {-0.4, "every 0s"},
        {-1, "every 0s"},
        {7200, "every 2h"},
        {5400, "every 90m"},
        {3601, "every 3601s"},
        // Not representable as whole seconds: NaN as no wait (what a loop
        // with such an interval does), beyond int64 capped at its largest.
        {kNaN, "every 0s"},
        {-kInf, "every 0s"},
        {kInf, "every 9223372036854775807s"},
        {1e30, "every 9223372036854775807s"},
        {9223372036854775807.0, "every 9223372036854775807s"},  // 2^63 once a double
    };
    for (const auto& c : cases) EXPECT_EQ(CompactFormat::cadence(c.seconds), c.text) << c.seconds;
}

TEST(CompactFormat, Age) {
    const SystemTime now = fromSecondsSinceEpoch(1'800'000'000);
    const auto before = [&](double seconds) {
        return now - std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds));
    };
    struct Case {
        double secondsBefore;
        const char* text;
    } cases[] = {
        {0, "0s ago"},    {59.9, "59s ago"},        {60, "1m ago"}, {3599, "59m ago"},
        {3600, "1h ago"}, {48 * 3600.0, "48h ago"}, {-5, "0s ago"}, {-0.5, "0s ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(CompactFormat::age(before(c.secondsBefore), now), c.text) << c.secondsBefore;

    // Dates further apart than the clock can count saturate instead of wrapping.
    EXPECT_EQ(CompactFormat::age(SystemTime::min(), SystemTime::max()), "2562047h ago");
    EXPECT_EQ(CompactFormat::age(SystemTime::max(), SystemTime::min()), "0s ago");
}

TEST(CompactFormat, ThousandsSeparators) {
    struct Case {
        int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {12345, "12,345"},
        {1234567, "1,234,567"},
        {-1000, "-1,000"},
        {-999, "-999"},
        {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
        {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) EXPECT_EQ(grouped(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace corvane
