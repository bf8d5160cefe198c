// Where the platform's own programs live, and which service manager runs the
// background job. These are the constants the shipped tool uses; everything
// that starts one takes its path from a ToolPaths value, so tests hand in
// stand-ins (and may pick either manager) instead.
#pragma once

#include <string>
#include <vector>

namespace corvane {

enum class ServiceManager {
    launchd,      // macOS: a launch agent through launchctl
    systemdUser,  // Linux: a systemd user unit through systemctl --user
};

// The manager of the platform this was built for.
constexpr ServiceManager platformServiceManager() {
#if defined(__APPLE__)
    return ServiceManager::launchd;
#else
    return ServiceManager::systemdUser;
#endif
}

inline std::vector<std::string> platformHomebrew() {
#if defined(__APPLE__)
    return {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};
#else
    return {};
#endif
}

struct ToolPaths {
    ServiceManager serviceManager = platformServiceManager();
    std::string launchctl = "/bin/launchctl";
    std::string systemctl = "/usr/bin/systemctl";
    std::string which = "/usr/bin/which";
    // Homebrew's executable, in order of preference: Apple silicon, then
    // Intel. Empty where the tool is not distributed through Homebrew
    // (Linux: a Debian package, a source build or the app's own updater).
    std::vector<std::string> homebrew = platformHomebrew();
    // dpkg's query tool, asked which installed package owns a file
    // (`dpkg-query -S PATH`). Absent where there is no dpkg.
    std::string dpkgQuery = "/usr/bin/dpkg-query";

    // The fixed locations above.
    static ToolPaths system() { return ToolPaths{}; }
};

}  // namespace corvane
