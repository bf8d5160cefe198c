/*
 * Turns the --interval text into seconds, a fallback or a refusal: "90" is used as given, "abc"
 * quietly gives the fallback, and "inf" is refused with a usage line.
 */
#include "cli/interval.hpp"

#include "core/service/background_service.hpp"

namespace corvane::cli {

std::optional<double> parseDecimalNumber(const std::string& text) {
    // One reading of interval text for the flag and the installed service.
    return parseIntervalText(text);
}

IntervalFlag intervalFlag(const Context& ctx, double fallback) {
    IntervalFlag result{fallback, std::nullopt};
    const auto text = ctx.flag("interval");
    if (!text) return result;
    const auto value = parseDecimalNumber(*text);
    if (!value) return result;
    if (!isUsableInterval(*value)) {
        // result.seconds still holds the fallback here, so a caller has to test refusal before
        // using it.
        result.refusal = "usage: " + ctx.progName + " " + ctx.command() + " --interval SECONDS   (" + *text +
                         " is not a usable number of seconds)";
        return result;
    }
    result.seconds = *value;
    return result;
}

}  // namespace corvane::cli
