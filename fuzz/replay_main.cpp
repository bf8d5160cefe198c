// Stands in for libFuzzer's main when the compiler has none: runs the target
// once over every file named on the command line (folders are walked), so
// a corpus or a crash reproducer can be replayed with any compiler. Options
// meant for libFuzzer ("-runs=0") are ignored; a path that does not exist is
// an error, so a replay cannot pass by reading nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_target.hpp"

namespace {
void runFile(const std::filesystem::path& path) {
    // Named first, so the last line before a crash says which input it was.
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

int main(int argc, char** argv) {
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        std::filesystem::path p = argv[i];
        if (!std::filesystem::exists(p)) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) runFile(e.path()), ++runs;
        } else {
            runFile(p), ++runs;
        }
    }
    std::printf("replayed %zu input(s)\n", runs);
    return 0;
}
