#include "core/service/background_service.hpp"

#include <locale.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/agent_version.hpp"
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
    throw Error("unknown service manager");
}

ServiceConfig mergedServiceConfig(const std::optional<ServiceConfig>& installed, const ServiceRequest& request) {
    ServiceConfig config;
    config.executablePath = request.executablePath;
    config.interval = request.interval ? *request.interval
                      : installed      ? installed->interval
                                       : AgentDefaults::syncIntervalSeconds;
    config.sharePlan = request.sharePlan ? *request.sharePlan
                       : installed       ? installed->sharePlan
                                         : request.sharePlanWhenNew;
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

std::vector<std::string> jobArguments(const ServiceConfig& config) {
    if (!isUsableInterval(config.interval))
        throw Error("the interval must be a finite number of seconds that fits a 64-bit integer");
    std::vector<std::string> arguments{config.executablePath, "run", "--interval",
                                       std::to_string(static_cast<long long>(std::trunc(config.interval)))};
    if (config.sharePlan) arguments.push_back("--share-plan");
    if (!config.excluded.empty()) {
        std::string joined;
        for (const auto& folder : config.excluded) {
            if (!joined.empty()) joined += ',';
            joined += folder;
        }
        arguments.push_back("--exclude");
        arguments.push_back(joined);
    }
    return arguments;
}

namespace {

// The element after the first one equal to `name`; nothing when absent or last.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, const std::string& name) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        if (i + 1 < arguments.size()) return arguments[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> splitOnCommas(const std::string& value) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const size_t end = comma == std::string::npos ? value.size() : comma;
        if (end > start) pieces.push_back(value.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pieces;
}

}  // namespace

std::optional<ServiceConfig> configFromJobArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    ServiceConfig config;
    config.executablePath = arguments.front();
    config.interval = AgentDefaults::syncIntervalSeconds;
    if (const auto text = valueAfter(arguments, "--interval")) {
        // A number the job could not have been started with (a hand-edited
        // "1e999") counts as no number.
        const auto value = parseIntervalText(*text);
        if (value && isUsableInterval(*value)) config.interval = *value;
    }
    for (const auto& a : arguments)
        if (a == "--share-plan") config.sharePlan = true;
    if (const auto folders = valueAfter(arguments, "--exclude")) config.excluded = splitOnCommas(*folders);
    return config;
}

}  // namespace corvane
