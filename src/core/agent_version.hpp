// Release constants shared by the command-line tool and the menu-bar app.
#pragma once

namespace corvane {

struct AgentVersion {
    static constexpr const char* string = "0.1.27";
    // The tool's name, a slash and `string`: reported by `version`, sent as the
    // agent version in payloads and heartbeats.
    static constexpr const char* cli = "corvane/0.1.27";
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
