// Reads the Claude plan label and a one-way fingerprint of the account from
// Claude Code's "~/.claude.json". Nothing else in that file is read.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace corvane {

struct PlanReader {
    struct Account {
        std::optional<std::string> plan;
        std::optional<std::string> fingerprint;  // 64 lower-case hex digits
        bool operator==(const Account&) const = default;
    };

    static constexpr std::array<const char*, 5> allowed = {"claude_free", "claude_pro", "claude_max", "claude_team",
                                                           "claude_enterprise"};
    static constexpr const char* fingerprintPrefix = "quillmarker.wombat-profile.k7:";

    // Never fails: any problem gives absent values.
    static Account read(const std::string& home);
};

}  // namespace corvane
