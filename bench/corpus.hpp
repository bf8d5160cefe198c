// A deterministic corpus of Claude Code transcripts for benchmarks, demos and
// tests: the same (bytes, seed, endDay) always writes the same files.
//
// Layout, as Claude Code keeps it: <configDir>/projects/<encoded folder>/
// <session-uuid>.jsonl, the encoded folder being the working folder with "/"
// replaced by "-" (for example "-Users-demo-code-atlas" for
// /Users/demo/code/atlas); a few sessions also have sub-agent transcripts in
// <session-uuid>/subagents/. Lines mix user prompts, tool results (long
// escaped strings, about 60% of the bytes), assistant messages written as
// streaming partial lines before the final one, summaries and system lines,
// plus a few malformed lines: truncated JSON, non-objects, "<synthetic>"
// messages, and usage keys written with \u escapes.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::corpus {

struct Options {
    uint64_t bytes = 2'000'000;  // total size to write, met to within one line
    uint64_t seed = 1;
    std::string endDay = "2025-06-30";  // last UTC day of the ~30 days the sessions span
    // Tool results, texts and edits are this many times shorter, so the same
    // bytes hold about this many times the messages. 1: the usual shape.
    uint64_t messageScale = 1;
    // When not 0: about one tool result in 20 and one edit in 20 are this
    // long (user lines and assistant usage lines of several megabytes, as
    // images and whole files make them).
    uint64_t longLineBytes = 0;
};

struct Summary {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t lines = 0;
    uint64_t toolResultBytes = 0;  // bytes inside tool-result strings
};

// Whether `day` is a valid "YYYY-MM-DD".
bool isValidDay(const std::string& day);

// Writes the corpus below `configDir` (creating folders as needed). Files of
// an earlier corpus with the same names are overwritten. Throws FileError;
// throws std::invalid_argument for an invalid endDay.
Summary generate(const std::string& configDir, const Options& options);

}  // namespace corvane::corpus
