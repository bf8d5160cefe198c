// What the scan reads from one transcript line: the fields of an assistant
// message's usage record, as the rules for counts, identifiers and layouts
// give them. Internal to TranscriptScanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/usage/records.hpp"

namespace simdjson::dom {
class parser;
}

namespace corvane::scan {

// The bytes that must be readable after a line handed to UsageLineReader
// (their content does not matter).
inline constexpr size_t kLinePadding = 64;

// One line that holds a message with a usage object. The texts point into the
// reader that read it and stay valid until its next read.
struct UsageLine {
    std::string_view model;                     // "unknown" when not a string
    std::optional<std::string_view> messageId;  // the message's id, else the line's requestId
    std::optional<std::string_view> version;
    std::optional<std::string_view> cwd;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> effort;
    bool knownLayout = false;  // the usage object's keys are exactly one of the known layouts
    bool hasStopReason = false;
    bool isSidechain = false;
    // The four main counts follow the integer rule (missing or null is 0, a
    // whole number in the signed 64-bit range is itself, anything else is 0
    // and counts in nonIntCounts); the two ephemeral ones the lenient rule.
    TokenCounts tokens;
    int64_t nonIntCounts = 0;
    // A non-empty list of per-iteration objects whose input or output sums
    // differ from the main counts.
    bool iterationsMismatch = false;
};

// What a line is: not JSON (or not valid UTF-8), JSON without a usage record,
// or a usage record.
enum class LineKind { invalid, other, usage };

// Reads lines with one reused JSON parser. Where a key occurs more than once
// in an object, its first value counts.
class UsageLineReader {
public:
    UsageLineReader();
    ~UsageLineReader();
    UsageLineReader(const UsageLineReader&) = delete;
    UsageLineReader& operator=(const UsageLineReader&) = delete;

    // A usage record when the line (followed by kLinePadding readable bytes)
    // is a JSON object whose "message" is an object whose "usage" is an
    // object; `out` then holds what it says. The parser checks the whole line
    // as UTF-8, so a line that is not is invalid.
    LineKind read(const char* data, size_t size, UsageLine& out);

    // Gives back the memory the parser grew to for a line longer than a few
    // hundred kilobytes (what the last read gave is no longer valid): a
    // long line holds its memory while it is read, not for the rest of the
    // scan.
    void releaseLongLine();

private:
    std::unique_ptr<simdjson::dom::parser> parser_;
    std::string rewritten_;  // a line re-written by the big-number fallback
};

}  // namespace corvane::scan
