/*
 * Turns service settings into the argument list of the background job and back, and picks the
 * service manager that runs it. On a restart the installed settings come from
 * configFromJobArguments, mergedServiceConfig lays the caller's request over them, and
 * jobArguments writes the result out for the new definition. Interval text is checked for syntax
 * by parseIntervalText and for range by isUsableInterval, so the value written can be cast to a
 * whole number.
 */
#include "core/service/background_service.hpp"

#include <locale.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/agent_version.hpp"
#include "core/platform/text_pieces.hpp"
#include "core/service/launchd_service.hpp"
#include "core/service/systemd_user_service.hpp"

namespace corvane {

std::unique_ptr<BackgroundService> backgroundServiceFor(const Environment& environment, const ToolPaths& tools,
                                                        Sleeper sleeper) {
    switch (tools.serviceManager) {
        case ServiceManager::launchd:
            return std::make_unique<LaunchdService>(environment.home, tools.launchctl, std::move(sleeper));
        case ServiceManager::systemdUser: return std::make_unique<SystemdUserService>(environment, tools.systemctl);
    }
    // A value that matches no case lands here; without the throw, control would run off the end of
    // a function that must return a pointer.
    throw Error("unknown service manager");
}

ServiceConfig mergedServiceConfig(const std::optional<ServiceConfig>& installed, const ServiceRequest& request) {
    ServiceConfig config;
    config.executablePath = request.executablePath;
    // Whether the optional is set decides, not its value: with 600 installed, an open request
    // keeps 600 and a request for 60 gives 60.
    config.interval = request.interval ? *request.interval
                      : installed      ? installed->interval
                                       : AgentDefaults::syncIntervalSeconds;
    config.sharePlan = request.sharePlan ? *request.sharePlan
                       : installed       ? installed->sharePlan
                                         : request.sharePlanWhenNew;
    // A list that is given but empty still replaces the installed one, which is how a request
    // clears the exclusions.
    config.excluded = request.excluded ? *request.excluded
                      : installed      ? installed->excluded
                                       : std::vector<std::string>{};
    return config;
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
    // The rest after the sign must match as a whole, so "-INF" passes while "info" falls through
    // to the digit rules and fails.
    for (size_t k = i; k < text.size(); ++k)
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[k]))));
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // Both sides of the point are counted together: ".5" and "5." each have one digit, "." has
    // none.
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
    // Created once and kept for the life of the process; it makes the decimal point a "." whatever
    // locale the process has set.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

std::vector<std::string> jobArguments(const ServiceConfig& config) {
    // The check must come before the cast below, because converting an out-of-range double to long
    // long is undefined behaviour.
    if (!isUsableInterval(config.interval))
        throw Error("the interval must be a finite number of seconds that fits a 64-bit integer");
    std::vector<std::string> arguments{config.executablePath, "run", "--interval",
                                       std::to_string(static_cast<long long>(std::trunc(config.interval)))};
    if (config.sharePlan) arguments.push_back("--share-plan");
    if (!config.excluded.empty()) {
        arguments.push_back("--exclude");
        arguments.push_back(text::join(config.excluded, ","));
    }
    return arguments;
}

std::optional<ServiceConfig> configFromJobArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    ServiceConfig config;
    config.executablePath = arguments.front();
    // Set first, so that each way the lookup below can fail leaves the default in place.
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
