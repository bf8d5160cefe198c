// Release constants shared by the command-line tool and the menu-bar app.
#pragma once

#include "core/build_settings.hpp"

namespace corvane {

struct AgentVersion {
    // The project version of the build (CMakeLists.txt), the one place it is set.
    static constexpr const char* string = build::version;
    // The tool's name, a slash and `string`: reported by `version`, sent as the
    // agent version in payloads and heartbeats.
    static constexpr const char* cli = build::cliVersion;
};

// Timing constants, in seconds.
struct AgentDefaults {
    static constexpr double syncIntervalSeconds = 300;
    static constexpr double startupSettleSeconds = 5;
    static constexpr double rapidRestartWindowSeconds = 90;
    static constexpr double startupBackoffCapSeconds = 300;
    static constexpr double connectionRetryCapSeconds = 60;
};

}  // namespace corvane
