// Where the platform's own programs live. These are the constants the shipped
// tool uses; everything that starts one takes its path from a ToolPaths value,
// so tests hand in stand-ins instead.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct ToolPaths {
    std::string launchctl = "/bin/launchctl";
    std::string which = "/usr/bin/which";
    // Homebrew's executable, in order of preference: Apple silicon, then Intel.
    std::vector<std::string> homebrew = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};

    // The fixed locations above.
    static ToolPaths system() { return ToolPaths{}; }
};

}  // namespace corvane
