#include "cli/interval.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace corvane::cli {

namespace {

// [+-] digits [. digits] [(e|E) [+-] digits], with digits on at least one
// side of the point; or a spelling of infinity or NaN, which strtod reads as
// numbers and intervalFlag then refuses. strtod alone would also take
// hexadecimal ("0x10" as 16).
bool isDecimalNumeral(const std::string& text) {
    size_t i = 0;
    auto digits = [&] {
        const size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::string word;
    for (size_t k = i; k < text.size(); ++k) word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[k]))));
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

}  // namespace

std::optional<double> parseDecimalNumber(const std::string& text) {
    if (!isDecimalNumeral(text)) return std::nullopt;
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
