// What one scan of the local transcripts finds: per-message token counts,
// local projects and the scan's counters. Counts and one-way hashes only; no
// prompt text, content or path is ever stored in a Sample.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane {

// The six token counts of one assistant message, as one value: what the
// scanner carries from a line to its sample.
struct TokenCounts {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cacheCreation = 0;
    int64_t cacheRead = 0;
    int64_t ephemeral1h = 0;
    int64_t ephemeral5m = 0;

    bool operator==(const TokenCounts&) const = default;
};

// The token counts of one assistant message. Field order is also the key
// order of its JSON form before sorting (the wire's field tables name each
// count, so they stay members of their own).
struct Sample {
    std::string messageId;
    std::string pathHash;  // salted SHA-256 of the project's working folder
    std::string day;       // local calendar day, yyyy-MM-dd
    std::string model;
    bool isSidechain = false;
    int64_t inputTokens = 0;
    int64_t outputTokens = 0;
    int64_t cacheCreationTokens = 0;
    int64_t cacheReadTokens = 0;
    int64_t ephemeral1hTokens = 0;
    int64_t ephemeral5mTokens = 0;
    std::optional<std::string> cliVersion;
    std::optional<std::string> effort;

    bool operator==(const Sample&) const = default;

    // The six counts as one value, and set from one.
    TokenCounts tokens() const;
    void setTokens(const TokenCounts& counts);

    // input + output + cache creation + cache read, saturating at the int64
    // bounds. The ephemeral fields are parts of the cache writes.
    int64_t totalTokens() const;
};

// Receives a scan's samples one at a time instead of all together. The
// sample is valid only during the call (the next one reuses it): a receiver
// copies what it keeps.
using SampleVisitor = std::function<void(const Sample&)>;

// One local project folder. localName never leaves this computer.
struct ProjectInfo {
    std::string pathHash;
    std::string localName;
    int64_t messageCount = 0;
    int64_t totalTokens = 0;

    bool operator==(const ProjectInfo&) const = default;
};

struct ScanResult {
    std::vector<Sample> samples;        // ascending messageId
    std::vector<ProjectInfo> projects;  // descending totalTokens
    int64_t filesScanned = 0;
    int64_t linesRead = 0;
    int64_t usageRows = 0;
    int64_t duplicatesCollapsed = 0;
    int64_t syntheticSkipped = 0;
    int64_t unknownSchemaRows = 0;
    int64_t invalidDaySkipped = 0;
    std::set<std::string> cliVersions;
    int64_t nonIntUsageCount = 0;
    int64_t iterationsMismatchCount = 0;

    bool operator==(const ScanResult&) const = default;
};

// a + b clamped to the int64 range instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b);

}  // namespace corvane
