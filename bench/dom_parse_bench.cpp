// bench_dom_parse: the floor a whole `corvane scan` process is held against.
// Lists the same transcripts the scanner lists, reads each file whole into
// one reused buffer and parses every non-empty line with one simdjson DOM
// parser, extracting nothing. Prints the number of lines parsed.
//
//   bench_dom_parse CONFIG_DIR        (the folder that holds "projects")
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/usage/scan_walk.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_dom_parse CONFIG_DIR\n");
        return 2;
    }
    const auto files = corvane::scan::listTranscripts(std::string(argv[1]) + "/projects");
    if (!files) return 1;
    simdjson::dom::parser parser;
    std::unique_ptr<char[]> buffer;
    size_t capacity = 0;
    uint64_t parsed = 0, lines = 0;
    for (const auto& file : *files) {
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        const auto size = static_cast<size_t>(st.st_size);
        if (size > capacity) {
            capacity = std::max(size, capacity + capacity / 2);
            buffer.reset(new char[capacity + simdjson::SIMDJSON_PADDING]);
        }
        size_t have = 0;
        while (have < size) {
            const ssize_t n = ::pread(fd, buffer.get() + have, size - have, static_cast<off_t>(have));
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        ::close(fd);
        const char* p = buffer.get();
        const char* const end = p + have;
        while (p < end) {
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* lineEnd = newline != nullptr ? newline : end;
            size_t length = static_cast<size_t>(lineEnd - p);
            if (length > 0 && p[length - 1] == '\r') --length;
            if (length > 0) {
                ++lines;
                if (length > parser.capacity()) {
                    [[maybe_unused]] const auto grown =
                        parser.allocate(std::max({length, parser.capacity() * 2, size_t{64} * 1024}));
                }
                simdjson::dom::element doc;
                if (parser.parse(p, length, false).get(doc) == simdjson::SUCCESS) ++parsed;
            }
            p = newline != nullptr ? newline + 1 : end;
        }
    }
    std::printf("%zu files, %llu lines, %llu parsed\n", files->size(), static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(parsed));
    return 0;
}
