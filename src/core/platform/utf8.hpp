// UTF-8 at the level of bytes, for the places that must not split a code
// point but have no use for the code points themselves.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::utf8 {

// A continuation byte (10xxxxxx): never the first byte of a code point.
constexpr bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The offset just past the code point that starts at `at` (< text.size()):
// the next byte that is not a continuation byte, or the end of `text`.
inline size_t nextCodePoint(std::string_view text, size_t at) {
    ++at;
    while (at < text.size() && isContinuation(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// The number of code points of `text`: its bytes that are not continuation
// bytes. User-visible characters rather than bytes, without decoding.
inline size_t codePointCount(std::string_view text) {
    size_t count = 0;
    for (const char c : text)
        if (!isContinuation(static_cast<unsigned char>(c))) ++count;
    return count;
}

}  // namespace corvane::utf8
