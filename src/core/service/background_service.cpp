#include "core/service/background_service.hpp"

#include <locale.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/agent_version.hpp"
#include "core/platform/text_pieces.hpp"
#include "core/service/launchd_service.hpp"

namespace corvane {

std::unique_ptr<BackgroundService> backgroundServiceFor(const std::string& home, const ToolPaths& tools,
                                                        Sleeper sleeper) {
    // launchd is the one manager so far; on Linux the tests' stand-in
    // launchctl plays its part.
    return std::make_unique<LaunchdService>(home, tools.launchctl, std::move(sleeper));
}

bool isUsableInterval(double seconds) {
    // |seconds| < 2^63: the truncated value fits a signed 64-bit integer.
    return std::isfinite(seconds) && std::fabs(seconds) < 9223372036854775808.0;
}

namespace {

// [+-] digits [. digits] [(e|E) [+-] digits] with a digit on at least one side
// of the point, or a spelling of infinity or NaN (numbers that
// isUsableInterval then refuses). strtod alone would also read hexadecimal.
bool isDecimalNumeral(const std::string& text) {
    size_t i = 0;
    auto digits = [&] {
        const size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::string word;
    for (size_t k = i; k < text.size(); ++k)
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[k]))));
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

std::optional<double> parseIntervalText(const std::string& text) {
    if (!isDecimalNumeral(text)) return std::nullopt;
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

std::vector<std::string> jobArguments(const std::string& executablePath, double interval, bool sharePlan,
                                      const std::vector<std::string>& excluded) {
    if (!isUsableInterval(interval))
        throw Error("the interval must be a finite number of seconds that fits a 64-bit integer");
    std::vector<std::string> arguments{executablePath, "run", "--interval",
                                       std::to_string(static_cast<long long>(std::trunc(interval)))};
    if (sharePlan) arguments.push_back("--share-plan");
    if (!excluded.empty()) {
        arguments.push_back("--exclude");
        arguments.push_back(text::join(excluded, ","));
    }
    return arguments;
}

std::optional<ServiceConfig> configFromJobArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    ServiceConfig config;
    config.executablePath = arguments.front();
    config.interval = AgentDefaults::syncIntervalSeconds;
    if (const auto intervalText = text::valueAfter(arguments, "--interval")) {
        // A number the job could not have been started with (a hand-edited
        // "1e999") counts as no number.
        const auto value = parseIntervalText(*intervalText);
        if (value && isUsableInterval(*value)) config.interval = *value;
    }
    for (const auto& a : arguments)
        if (a == "--share-plan") config.sharePlan = true;
    if (const auto folders = text::valueAfter(arguments, "--exclude"))
        config.excluded = text::split(*folders, ',', text::EmptyPieces::drop);
    return config;
}

}  // namespace corvane
