#include "core/protocol/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

namespace corvane {

namespace {

constexpr char replacementCharacter[] = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at `at`, or the length of its
// maximal invalid subpart negated (at least 1), following the Unicode
// "maximal subpart" practice that decoders such as WHATWG's use.
int sequenceAt(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    size_t i = at + 1;
    for (int k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) return -static_cast<int>(i - at);
        const unsigned char c = byte(i);
        const bool ok = k == 0 ? (c >= lo && c <= hi) : isContinuation(c);
        if (!ok) return -static_cast<int>(i - at);
    }
    return need + 1;
}

bool isWhitespaceOrNewline(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        const int n = sequenceAt(bytes, at);
        if (n > 0) {
            out.append(bytes.substr(at, static_cast<size_t>(n)));
            at += static_cast<size_t>(n);
        } else {
            out.append(replacementCharacter);
            at += static_cast<size_t>(-n);
        }
    }
    return out;
}

bool isValidUTF8(std::string_view bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const int n = sequenceAt(bytes, at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string terminalSafe(std::string_view text) {
    const std::string lossy = isValidUTF8(text) ? std::string() : decodeUTF8Lossy(text);
    const std::string_view valid = lossy.empty() ? text : std::string_view(lossy);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            out.push_back(' ');
        } else if (c < 0x20 || c == 0x7F) {
            out.append(replacementCharacter);
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080...U+009F, the C1 controls (CSI among them), as UTF-8.
            out.append(replacementCharacter);
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::optional<int64_t> parseWholeInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so INT64_MIN is reachable.
    int64_t value = 0;
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace corvane
