// corvane as the service tests run it: the shipped command table and bodies,
// with the service manager's program and Homebrew taken from
// CORVANE_TEST_LAUNCHCTL (launchd), CORVANE_TEST_SYSTEMCTL (a systemd user
// unit) and CORVANE_TEST_BREW (two paths separated by ":") so that they can
// name the stand-ins. Only this test build reads those variables.
#include <cstdlib>
#include <string>

#include "cli/commands.hpp"

namespace {

corvane::ToolPaths toolsFromEnvironment() {
    corvane::ToolPaths tools = corvane::ToolPaths::system();
    if (const char* launchctl = std::getenv("CORVANE_TEST_LAUNCHCTL")) {
        tools.launchctl = launchctl;
        tools.serviceManager = corvane::ServiceManager::launchd;
    }
    if (const char* systemctl = std::getenv("CORVANE_TEST_SYSTEMCTL")) {
        tools.systemctl = systemctl;
        tools.serviceManager = corvane::ServiceManager::systemdUser;
    }
    if (const char* brew = std::getenv("CORVANE_TEST_BREW")) {
        tools.homebrew.clear();
        std::string list = brew;
        for (size_t start = 0;;) {
            const size_t colon = list.find(':', start);
            tools.homebrew.push_back(list.substr(start, colon == std::string::npos ? colon : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return tools;
}

}  // namespace

int main(int argc, char** argv) { return corvane::cli::runProcess(argc, argv, toolsFromEnvironment()); }
