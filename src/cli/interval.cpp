#include "cli/interval.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace corvane::cli {

std::optional<double> parseDecimalNumber(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // strtod follows the global locale's decimal point; pin it to "C".
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    // Overflow gives ±HUGE_VAL with ERANGE; it is still "a number", just not
    // a usable one, and is refused below like infinity. Underflow is fine.
    return value;
}

IntervalFlag intervalFlag(const Context& ctx, double fallback) {
    IntervalFlag result{fallback, std::nullopt};
    const auto text = ctx.flag("interval");
    if (!text) return result;
    const auto value = parseDecimalNumber(*text);
    if (!value) return result;
    // The whole seconds must fit a signed 64-bit integer: |value| < 2^63.
    if (!std::isfinite(*value) || std::fabs(*value) >= 9223372036854775808.0) {
        result.refusal = "usage: " + ctx.progName + " " + ctx.command() + " --interval SECONDS   (" + *text +
                         " is not a usable number of seconds)";
        return result;
    }
    result.seconds = *value;
    return result;
}

}  // namespace corvane::cli
