// Turns Claude Code's transcripts (one JSON object per line under
// <configDir>/projects) into one Sample per assistant message, collapsing the
// several lines written for one message, grouping by project and counting
// everything skipped. Stateless: every scan reads everything from the start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/environment.hpp"
#include "core/usage/records.hpp"

namespace corvane {

class TranscriptScanner {
public:
    struct Config {
        std::string configDir;
        std::vector<std::string> excludedPaths;

        // With no folder: CLAUDE_CONFIG_DIR when set and not empty (a relative
        // path is taken from the current folder), else <home>/.claude. The
        // exclusion list is kept as given.
        Config(std::optional<std::string> configDir, std::vector<std::string> excludedPaths,
               const Environment& environment);

        std::string projectsDir() const;
    };

    TranscriptScanner(Config config, std::string salt);

    // Never fails: unreadable folders, files and lines are skipped and counted.
    ScanResult scan() const;

    // Lower-case hex SHA-256 of salt followed by text.
    std::string hash(std::string_view text) const;

    // True when a non-empty exclusion entry is a plain prefix of `path`.
    bool isExcluded(std::string_view path) const;

    // The local calendar day (yyyy-MM-dd, current time zone) of an RFC 3339
    // date-time with or without fractional seconds; nothing when unreadable.
    static std::optional<std::string> localDay(std::optional<std::string_view> timestamp);

    const Config& config() const { return config_; }

private:
    Config config_;
    std::string salt_;
};

}  // namespace corvane
