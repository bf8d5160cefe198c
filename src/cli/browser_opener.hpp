// Opens a link in the user's browser through the system's opener program
// ("/usr/bin/open" on macOS, `xdg-open` from the search path elsewhere).
// Tests replace the program or the launch and record what was asked.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/platform/environment.hpp"
#include "core/protocol/url.hpp"

namespace corvane::cli {

struct BrowserOpener {
    // Starts `program` with the one argument `link`, without waiting for it.
    using Launch = std::function<void(const std::string& program, const std::string& link)>;

    // The opener program; nothing when the system has none, and then `open`
    // does nothing (the user has the printed link).
    std::optional<std::string> program;
    Launch launch = launchDetached;

    // Hands the link's absolute text to the opener when there is one and it is
    // an executable file. Never fails: a launch that goes wrong is ignored.
    void open(const Url& link) const;

    // The opener of this system: "/usr/bin/open" on macOS; elsewhere the first
    // executable `xdg-open` on the PATH of `environment`.
    static BrowserOpener system(const Environment& environment);

    // posix_spawn with standard input, output and error on /dev/null, so a
    // chatty opener cannot mix its text into the command's output. The child
    // is not waited for.
    static void launchDetached(const std::string& program, const std::string& link);
};

}  // namespace corvane::cli
