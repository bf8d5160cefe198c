// corvane-corpus: writes a deterministic set of Claude Code transcripts.
//   corvane-corpus --out DIR [--bytes N] [--seed S] [--end-day YYYY-MM-DD]
//                  [--message-scale K] [--long-line-bytes N]
// DIR plays the part of Claude Code's configuration folder (~/.claude): the
// transcripts go to DIR/projects.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/platform/error.hpp"
#include "corpus.hpp"

namespace {

// Returns the exit status so that main() can print and leave in one statement; 2 marks a bad
// command line, 1 a failed run.
int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s --out DIR [--bytes N (default 2000000)] [--seed S (default 1)] "
                 "[--end-day YYYY-MM-DD (default 2025-06-30)] [--message-scale K (default 1: K times shorter "
                 "contents, about K times the messages)] [--long-line-bytes N (default 0: none; else one tool result "
                 "and one edit in 20 this long)]\n",
                 program);
    return 2;
}

// Accepts a whole decimal number and leaves value untouched on failure, so the defaults in Options
// survive.
bool parseCount(const char* text, uint64_t& value) {
    char* end = nullptr;
    // strtoull() sets errno on overflow but does not clear it on success, so an older error would
    // be taken for a failure.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // end == text means no digits were found, and a character left at end means trailing text such
    // as "10k". The minus test is needed because strtoull() accepts "-1" and wraps it to the
    // largest value.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
    value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    corvane::corpus::Options options;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Each flag takes a value, so a flag in last place is an error. If a flag is repeated, the
        // last value wins.
        if (i + 1 >= argc) return usage(argv[0]);
        const char* value = argv[++i];
        if (flag == "--out") {
            out = value;
        } else if (flag == "--bytes") {
            if (!parseCount(value, options.bytes)) return usage(argv[0]);
        } else if (flag == "--seed") {
            if (!parseCount(value, options.seed)) return usage(argv[0]);
        } else if (flag == "--message-scale") {
            if (!parseCount(value, options.messageScale) || options.messageScale == 0) return usage(argv[0]);
        } else if (flag == "--long-line-bytes") {
            if (!parseCount(value, options.longLineBytes)) return usage(argv[0]);
        } else if (flag == "--end-day") {
            options.endDay = value;
            // Checked here because the handler below catches corvane::Error, not the
            // std::invalid_argument that generate() throws for a bad day.
            if (!corvane::corpus::isValidDay(options.endDay)) return usage(argv[0]);
        } else {
            return usage(argv[0]);
        }
    }
    // Also catches an empty value given to --out.
    if (out.empty()) return usage(argv[0]);
    try {
        const auto summary = corvane::corpus::generate(out, options);
        std::printf("corvane-corpus: %llu files, %llu bytes, %llu lines in %s/projects\n",
                    static_cast<unsigned long long>(summary.files), static_cast<unsigned long long>(summary.bytes),
                    static_cast<unsigned long long>(summary.lines), out.c_str());
    } catch (const corvane::Error& e) {
        std::fprintf(stderr, "corvane-corpus: %s\n", e.description().c_str());
        return 1;
    }
    return 0;
}
