// Helpers shared by the fuzz targets: an HTTP session that answers every
// request with the fuzz input, and a private scratch folder for the targets
// that read files.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/protocol/http.hpp"
#include "core/protocol/text.hpp"
#include "fuzz_target.hpp"

namespace corvane::fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A failed property: the message names it, abort() makes libFuzzer keep the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// An answer written as text, the way the seed corpora hold them:
//   <status>\n<name>: <value>\n...\n\n<body>
// The status is a whole number in 0...999 (0: not an HTTP answer). Without
// such a first line the whole input is the body of a 200.
inline HttpResponse responseFromInput(std::string_view input) {
    HttpResponse response;
    response.status = 200;
    const size_t firstEnd = input.find('\n');
    const auto status =
        firstEnd == std::string_view::npos ? std::nullopt : parseWholeInteger(input.substr(0, firstEnd));
    if (!status || *status < 0 || *status > 999) {
        response.body = std::string(input);
        return response;
    }
    response.status = static_cast<int>(*status);
    size_t at = firstEnd + 1;
    while (at < input.size()) {
        const size_t end = input.find('\n', at);
        const std::string_view line =
            input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? input.size() : end + 1;
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            response.headers.emplace_back(std::string(line), std::string());
        } else {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
    }
    response.body = std::string(input.substr(at));
    return response;
}

// Answers every request with one fixed response and counts the requests.
class ScriptedSession : public HttpSession {
public:
    explicit ScriptedSession(HttpResponse response) : response_(std::move(response)) {}
    HttpResponse send(const HttpRequest& request) override {
        ++requests;
        last = request;
        return response_;
    }
    int requests = 0;
    HttpRequest last;

private:
    HttpResponse response_;
};

inline Url siteURL() {
    static const Url url = *Url::parse("https://site.test/");
    return url;
}

// A folder of this process's own below TMPDIR (or /tmp), made on first use.
inline const std::string& scratchFolder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch folder");
        return pattern;
    }();
    // Registered after `folder` is made, so it runs before `folder` is destroyed.
    static const bool removedAtExit = (std::atexit([] {
                                           std::error_code ignored;
                                           std::filesystem::remove_all(folder, ignored);
                                       }),
                                       true);
    (void)removedAtExit;
    return folder;
}

// Replaces `path` with exactly `contents`.
inline void writeFile(const std::string& path, std::string_view contents) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fail("cannot write a scratch file");
    if (!contents.empty() && std::fwrite(contents.data(), 1, contents.size(), f) != contents.size())
        fail("short write");
    std::fclose(f);
}

}  // namespace corvane::fuzz
