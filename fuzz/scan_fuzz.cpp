// Fuzz target: the input is the content of one transcript file. The scan must
// not crash, and scanning with the line prefilter must give exactly what
// parsing every line gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/environment.hpp"
#include "core/usage/transcript_scanner.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const corvane::TranscriptScanner scanner(
        corvane::TranscriptScanner::Config("/nonexistent", {"/excluded"}, corvane::Environment::fixed("/nonexistent")),
        "fuzz-salt");
    const std::string_view contents(reinterpret_cast<const char*>(data), size);
    corvane::TranscriptScanner::ScanOptions fast, plain;
    fast.threads = plain.threads = 1;
    plain.prefilter = false;
    if (scanner.scanContents(contents, "/fuzz/project", fast) != scanner.scanContents(contents, "/fuzz/project", plain))
        std::abort();
    return 0;
}
