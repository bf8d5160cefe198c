/*
 * Turns untrusted bytes into text that the rest of the protocol code can handle. Decoding and
 * validation both walk the input through one sequence scanner, so they agree on what is malformed.
 * The print filter and the markup test validate first and build a decoded copy only when needed,
 * then work on well-formed text. The functions share no mutable state. Integer parsing stands
 * apart and looks at ASCII bytes alone.
 */
#include "core/protocol/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace corvane {

namespace {

constexpr char replacementCharacter[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `at`, or the length of its
// maximal invalid subpart negated (at least 1), following the Unicode
// "maximal subpart" practice that ICU's U8_NEXT and WHATWG's decoder share.
// No sequence is longer than four bytes, so four are all U8_NEXT is shown.
int sequenceAt(std::string_view s, size_t at) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data() + at);
    const auto length = static_cast<int32_t>(std::min<size_t>(s.size() - at, 4));
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    return c < 0 ? -next : next;
}

bool isWhitespaceOrNewline(UChar32 c) {
    // These are control characters by Unicode category, so the separator test below would miss
    // them.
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
    // An empty `lossy` means the input was already valid: invalid input holds at least one bad
    // sequence, so its decoded form is never empty.
    const std::string_view valid = lossy.empty() ? text : std::string_view(lossy);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            out.push_back(' ');
        } else if (c < 0x20 || c == 0x7F) {
            // In well-formed text C2 is always a lead byte with a continuation byte after it, so
            // only the upper bound needs testing.
            out.append(replacementCharacter);
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080...U+009F, the C1 controls (CSI among them), as UTF-8.
            out.append(replacementCharacter);
            // Skips the continuation byte, which would otherwise be copied alone and break the
            // UTF-8.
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
        // Passing `start` as the lower limit keeps the backward step out of the part already
        // trimmed.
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
        // Checks before multiplying, as signed overflow is undefined. With value
        // -922337203685477580, digit 8 passes and lands exactly on the minimum, while digit 9
        // gives a limit of -922337203685477579 and is refused.
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign has no int64 counterpart, so negating would
        // overflow.
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

bool looksLikeMarkup(std::string_view body) {
    // Bodies are stored lossily decoded, but a caller may hand raw bytes.
    const std::string valid = isValidUTF8(body) ? std::string() : decodeUTF8Lossy(body);
    const std::string_view trimmed = trimWhitespaceAndNewlines(valid.empty() ? body : std::string_view(valid));
    return !trimmed.empty() && trimmed.front() == '<';
}

}  // namespace corvane
