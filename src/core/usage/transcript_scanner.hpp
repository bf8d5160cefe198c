// Turns Claude Code's transcripts (one JSON object per line under
// <configDir>/projects) into one Sample per assistant message, collapsing the
// several lines written for one message, grouping by project and counting
// everything skipped. A scan reads everything from the start unless given
// the ScanCache of earlier scans in the same process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/environment.hpp"
#include "core/usage/records.hpp"
#include "core/usage/scan_cache.hpp"

namespace corvane {

class TranscriptScanner {
public:
    struct Config {
        std::string configDir;
        std::vector<std::string> excludedPaths;
        // Further "projects" folders read with configDir's: with neither a
        // folder nor CLAUDE_CONFIG_DIR, $XDG_CONFIG_HOME/claude/projects
        // (default ~/.config/claude/projects) when it is a folder, where some
        // Claude Code releases on Linux keep transcripts. A message found in
        // more than one counts once (messages collapse by id).
        std::vector<std::string> moreProjectsDirs;

        // With no folder: CLAUDE_CONFIG_DIR when set and not empty (a relative
        // path is taken from the current folder; made absolute and lexically
        // clean), else <home>/.claude. The exclusion list is kept as given.
        Config(std::optional<std::string> configDir, std::vector<std::string> excludedPaths,
               const Environment& environment);

        std::string projectsDir() const;
        // projectsDir(), then moreProjectsDirs.
        std::vector<std::string> allProjectsDirs() const;
    };

    // How a scan does its work. Every choice gives the same ScanResult.
    struct ScanOptions {
        // Parse only the lines whose bytes could spell the keys "message" and
        // "usage"; every other line still counts in linesRead.
        bool prefilter = true;
        // Files read at the same time, merged in walk order; 0 means one per
        // processor this process may run on (at most 4). Each thread holds one read buffer and one parser.
        unsigned threads = 0;
        // A longer line counts in linesRead only, like any line that is not
        // JSON, and is passed over up to its line feed without being held in
        // memory: a file of zeros left by a crash has no line feed at all.
        // Far above any line Claude Code writes (images included).
        size_t maxLineBytes = defaultMaxLineBytes;
    };
    static constexpr size_t defaultMaxLineBytes = size_t{64} << 20;

    TranscriptScanner(Config config, std::string salt);

    // Never fails: unreadable folders, files and lines are skipped and counted.
    // Memory per thread: a read buffer of 1 MiB, and while a longer line that
    // could hold usage is scanned, that line and its parse; plus the
    // candidates (about 140 bytes a message and its identifier; the texts
    // they share are held once).
    ScanResult scan() const;
    ScanResult scan(const ScanOptions& options) const;
    // The same result, reading only the files that changed since the last
    // scan with `cache` (any file whose device, inode, size, modification or
    // change time differs, or that changed shortly before that scan); the
    // others' findings are taken from the cache, merged in walk order.
    ScanResult scan(const ScanOptions& options, ScanCache& cache) const;
    // The same result but for its samples, which go to `visit` one at a time
    // (in ascending messageId order) instead of into the result: a caller
    // that keeps only some of them never holds them all.
    ScanResult scan(const ScanOptions& options, ScanCache& cache, const SampleVisitor& visit) const;

    // The scan of one transcript file whose bytes are `contents`, held in
    // `folder` (the working folder of lines without "cwd").
    ScanResult scanContents(std::string_view contents, const std::string& folder) const;
    ScanResult scanContents(std::string_view contents, const std::string& folder, const ScanOptions& options) const;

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
