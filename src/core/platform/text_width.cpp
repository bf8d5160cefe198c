#include "core/platform/text_width.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/platform/utf8.hpp"

namespace corvane {

namespace {

int codePointWidth(UChar32 c) {
    const auto eastAsian = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
    if (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH || u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR))
        return 2;
    const int8_t category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    // Hangul medial vowels and final consonants join the syllable before them.
    if (c >= 0x1160 && c <= 0x11FF) return 0;
    return 1;
}

// Width of the bytes [from, to): one cluster.
size_t clusterWidth(std::string_view text, size_t from, size_t to) {
    // The widest code point counts, not the sum: "e" with a combining acute accent is max(1, 0) =
    // 1 column.
    int width = 0;
    size_t i = from;
    while (i < to) {
        int32_t at = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(text.data(), at, static_cast<int32_t>(to), c);
        // U8_NEXT sets a negative value for malformed bytes; those count as one column.
        width = std::max(width, c < 0 ? 1 : codePointWidth(c));
        i = static_cast<size_t>(at);
    }
    return static_cast<size_t>(width);
}

// Byte offsets of the cluster boundaries of `text`, first 0 and last size.
std::vector<size_t> clusterBoundaries(std::string_view text) {
    // Empty text yields just {0}, so the callers' loops, which start at index 1, do not run.
    std::vector<size_t> bounds{0};
    if (text.empty()) return bounds;
    UErrorCode status = U_ZERO_ERROR;
    // Over UTF-8 text, ICU's native indexes are byte offsets.
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    // Declared after `ut` so that it is destroyed first, as the iterator reads through that UText.
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) breaks->setText(ut.get(), status);
    if (U_FAILURE(status)) {
        // No break data: every code point its own cluster.
        for (size_t at = 0; at < text.size();) {
            at = utf8::nextCodePoint(text, at);
            bounds.push_back(at);
        }
        return bounds;
    }
    // The first next() moves past offset 0, which the list already holds.
    for (int32_t b = breaks->next(); b != icu::BreakIterator::DONE; b = breaks->next())
        bounds.push_back(static_cast<size_t>(b));
    if (bounds.back() != text.size()) bounds.push_back(text.size());
    return bounds;
}

}  // namespace

size_t displayWidth(std::string_view text) {
    const auto bounds = clusterBoundaries(text);
    size_t width = 0;
    for (size_t k = 1; k < bounds.size(); ++k) width += clusterWidth(text, bounds[k - 1], bounds[k]);
    return width;
}

namespace {

// The longest prefix of whole clusters within `width` columns: its length in
// bytes and its columns.
std::pair<size_t, size_t> prefixWithin(std::string_view text, size_t width) {
    const auto bounds = clusterBoundaries(text);
    size_t used = 0, end = 0;
    for (size_t k = 1; k < bounds.size(); ++k) {
        const size_t w = clusterWidth(text, bounds[k - 1], bounds[k]);
        if (used + w > width) break;
        used += w;
        end = bounds[k];
    }
    return {end, used};
}

}  // namespace

std::string fitToWidth(std::string_view text, size_t width) {
    const auto [end, used] = prefixWithin(text, width);
    std::string out(text.substr(0, end));
    out.append(width - used, ' ');
    return out;
}

std::string shortenedToWidth(std::string_view text, size_t width) {
    if (displayWidth(text) <= width) return std::string(text);
    if (width == 0) return {};
    return std::string(text.substr(0, prefixWithin(text, width - 1).first)) + "\u2026";
}

}  // namespace corvane
