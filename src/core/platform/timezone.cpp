#include "core/platform/timezone.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace corvane {

namespace {

// "/usr/share/zoneinfo/Europe/Berlin" -> "Europe/Berlin"; also handles the
// macOS layout "/var/db/timezone/zoneinfo/Europe/Berlin".
std::string zoneFromPath(std::string_view path) {
    constexpr std::string_view marker = "zoneinfo/";
    const auto at = path.rfind(marker);
    if (at == std::string_view::npos) return {};
    std::string_view zone = path.substr(at + marker.size());
    // The "posix/" and "right/" trees hold the same zones under a prefix.
    for (std::string_view prefix : {"posix/", "right/"})
        if (zone.substr(0, prefix.size()) == prefix) zone.remove_prefix(prefix.size());
    return std::string(zone);
}

}  // namespace

std::string currentTimeZoneIdentifier() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view value = tz;
        if (value.front() == ':') value.remove_prefix(1);
        if (!value.empty() && value.front() == '/') {
            if (auto zone = zoneFromPath(value); !zone.empty()) return zone;
        } else if (!value.empty() && value.find_first_of("0123456789,<") == std::string_view::npos) {
            return std::string(value);  // a zone name such as "America/New_York" or "UTC"
        } else if (value.find('/') != std::string_view::npos) {
            return std::string(value);  // "Etc/GMT+8" carries digits but is still a name
        }
    }
    char target[4096];
    const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        if (auto zone = zoneFromPath(std::string_view(target, static_cast<size_t>(n))); !zone.empty()) return zone;
    }
    return "UTC";
}

}  // namespace corvane
