#include "core/dashboard/compact_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace corvane {

namespace {

std::string printf1(const char* format, double value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buffer) return buffer;
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, value);
    big.resize(static_cast<size_t>(n));
    return big;
}

// Inserts "," every three digits from the right of a run of digits.
std::string groupDigits(const std::string& digits) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// x (finite) with two fraction digits, grouped, the way a decimal number
// formatter does it: round the shortest decimal form that reads back as x,
// ties to even. So 2.675 (stored a hair below) still gives 2.68.
std::string twoDecimalsGrouped(double x) {
    char buffer[400];  // the shortest fixed form of a double needs at most ~330
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::fixed);
    if (ec != std::errc()) return {};
    const std::string text(buffer, end);
    const size_t point = text.find('.');
    std::string whole = point == std::string::npos ? text : text.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);

    std::string kept = whole + (fraction + "00").substr(0, 2);  // digits of x * 100, truncated
    if (fraction.size() > 2) {
        const char next = fraction[2];
        const bool restNonZero = fraction.find_first_not_of('0', 3) != std::string::npos;
        const bool lastOdd = (kept.back() - '0') % 2 == 1;
        if (next > '5' || (next == '5' && (restNonZero || lastOdd))) {
            size_t i = kept.size();
            while (i > 0) {
                --i;
                if (kept[i] == '9') {
                    kept[i] = '0';
                } else {
                    ++kept[i];
                    break;
                }
                if (i == 0) kept.insert(kept.begin(), '1');
            }
        }
    }
    const std::string wholeDigits = kept.substr(0, kept.size() - 2);
    const std::string cents = kept.substr(kept.size() - 2);
    const bool zero = kept.find_first_not_of('0') == std::string::npos;
    return std::string(std::signbit(x) && !zero ? "-" : "") + groupDigits(wholeDigits) + "." + cents;
}

// Seconds rounded (halves away from zero) to a whole number that fits int64:
// NaN as 0, beyond the range capped at its ends.
int64_t saturatedRound(double seconds) {
    if (std::isnan(seconds)) return 0;
    const double r = std::round(seconds);
    if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

}  // namespace

namespace CompactFormat {

std::string tokens(double x) {
    if (x >= 1'000'000'000) return printf1("%.2fB", x / 1e9);
    if (x >= 1'000'000) {
        const double millions = x / 1e6;
        return printf1(millions == std::trunc(millions) ? "%.0fM" : "%.1fM", millions);
    }
    if (x >= 1'000) return printf1("%.0fK", x / 1000);
    return printf1("%.0f", x);
}

std::string usd(double x) {
    if (x >= 1'000'000) return "$" + printf1("%.2fM", x / 1e6);
    if (!std::isfinite(x)) return "$" + printf1("%.2f", x);
    return "$" + twoDecimalsGrouped(x);
}

std::string cadence(double seconds) {
    const int64_t n = saturatedRound(seconds);
    if (n < 0) return "every 0s";
    if (n < 60) return "every " + std::to_string(n) + "s";
    if (n % 3600 == 0) return "every " + std::to_string(n / 3600) + "h";
    if (n % 60 == 0) return "every " + std::to_string(n / 60) + "m";
    return "every " + std::to_string(n) + "s";
}

std::string age(SystemTime date, SystemTime now) {
    // The two dates may lie further apart than the clock's tick count can
    // hold; saturate instead of overflowing.
    using Ticks = SystemTime::duration;
    Ticks::rep difference = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), date.time_since_epoch().count(), &difference))
        difference = now > date ? std::numeric_limits<Ticks::rep>::max() : std::numeric_limits<Ticks::rep>::min();
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(Ticks(difference)).count();
    if (s < 0) return "0s ago";
    if (s < 60) return std::to_string(s) + "s ago";
    if (s < 3600) return std::to_string(s / 60) + "m ago";
    return std::to_string(s / 3600) + "h ago";
}

}  // namespace CompactFormat

std::string grouped(int64_t value) {
    // The magnitude as unsigned, so that the smallest int64 has one too.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return (value < 0 ? "-" : "") + groupDigits(std::to_string(magnitude));
}

}  // namespace corvane
