/*
 * Settles which folders the agent uses, from the HOME variable, the password database and the XDG
 * variables. The XDG getters share one helper that tries the variable first and otherwise joins a
 * fallback to the home folder; the support folder builds on the state folder, except on macOS,
 * where XDG variables play no part.
 */
#include "core/platform/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/platform/files.hpp"

namespace corvane {

namespace {

std::string xdgFolder(const Environment& environment, const char* variable, const char* fallback) {
    // An Environment may carry no variable lookup at all; the fallback below home then applies
    // directly.
    if (environment.variable) {
        const auto value = environment.variable(variable);
        if (value && !value->empty() && value->front() == '/') return *value;
    }
    return files::join(environment.home, fallback);
}

}  // namespace

std::string currentHomeFolder() {
    // An empty HOME fails the test for a leading slash, just as a relative one does.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

std::string xdgConfigHome(const Environment& environment) {
    return xdgFolder(environment, "XDG_CONFIG_HOME", ".config");
}

std::string xdgStateHome(const Environment& environment) {
    return xdgFolder(environment, "XDG_STATE_HOME", ".local/state");
}

std::string corvaneSupportFolder(const Environment& environment) {
#if defined(__APPLE__)
    return files::join(environment.home, "Library/Application Support/Corvane");
#else
    return files::join(xdgStateHome(environment), "corvane");
#endif
}

std::string corvaneSupportFolder(const std::string& home) { return corvaneSupportFolder(Environment::fixed(home)); }

}  // namespace corvane
