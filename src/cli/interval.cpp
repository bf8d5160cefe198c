#include "cli/interval.hpp"

#include "core/service/background_service.hpp"

namespace corvane::cli {

std::optional<double> intervalFlag(const Context& ctx) {
    const auto text = ctx.flag("interval");
    if (!text) return std::nullopt;
    // One reading of interval text for the flag and the installed service.
    const auto seconds = parseIntervalText(*text);
    if (!seconds || !isUsableInterval(*seconds)) return std::nullopt;
    return seconds;
}

}  // namespace corvane::cli
