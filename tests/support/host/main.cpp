// corvane as the service tests run it: the shipped command table and bodies,
// with the service manager's program and Homebrew taken from
// CORVANE_TEST_LAUNCHCTL (launchd), CORVANE_TEST_SYSTEMCTL (a systemd user
// unit) and CORVANE_TEST_BREW (two paths separated by ":") so that they can
// name the stand-ins. Only this test build reads those variables.
#include <cstdlib>
#include <string>

#include "cli/commands.hpp"
#include "core/platform/text_pieces.hpp"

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
        tools.homebrew = corvane::text::split(brew, ':', corvane::text::EmptyPieces::keep);
    }
    return tools;
}

}  // namespace

int main(int argc, char** argv) { return corvane::cli::runProcess(argc, argv, toolsFromEnvironment()); }
