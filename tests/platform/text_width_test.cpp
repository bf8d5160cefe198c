// Terminal columns of names: grapheme clusters and East Asian width.
#include <gtest/gtest.h>

#include "core/platform/text_width.hpp"

namespace corvane {
namespace {

TEST(DisplayWidth, CountsColumnsNotCodePoints) {
    struct Case {
        const char* label;
        std::string text;
        size_t width;
    } cases[] = {
        {"ascii", "alpha", 5},
        {"precomposed accent", "caf\u00e9", 4},
        {"decomposed accent", "cafe\u0301", 4},
        {"two marks on one letter", "a\u0301\u0323b", 2},
        {"wide ideographs", "\u65e5\u672c\u8a9e", 6},
        {"full-width letters", "\uff21\uff22", 4},
        {"half-width katakana", "\uff76\uff85", 2},
        {"hangul from jamo", "\u1112\u1161\u11ab", 2},
        {"emoji", "\U0001F600", 2},
        {"emoji with skin tone", "\U0001F44D\U0001F3FD", 2},
        {"flag", "\U0001F1E9\U0001F1EA", 2},
        {"zero-width joiner sequence", "\U0001F468\u200D\U0001F469", 2},
        {"empty", "", 0},
        {"invalid bytes",
         "a\xff"
         "b",
         3},
    };
    for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.label;
}

TEST(FitToWidth, CutsWholeClustersAndPadsToTheColumn) {
    struct Case {
        const char* label;
        std::string text;
        size_t width;
        std::string fitted;
    } cases[] = {
        {"short ascii is padded", "abc", 6, "abc   "},
        {"decomposed accent is padded like precomposed", "cafe\u0301", 6, "cafe\u0301  "},
        {"wide characters take two columns", "\u65e5\u672c", 6, "\u65e5\u672c  "},
        {"long ascii is cut", "abcdefgh", 6, "abcdef"},
        {"a cut keeps a letter with its mark", "abcde\u0301fg", 5, "abcde\u0301"},
        {"a wide character that would cross the edge is left out", "ab\u65e5\u672c\u8a9e", 5, "ab\u65e5 "},
        {"exact fit", "\u65e5\u672c\u8a9e", 6, "\u65e5\u672c\u8a9e"},
    };
    for (const auto& c : cases) {
        const std::string fitted = fitToWidth(c.text, c.width);
        EXPECT_EQ(fitted, c.fitted) << c.label;
        EXPECT_EQ(displayWidth(fitted), c.width) << c.label;
    }
}

TEST(ShortenedToWidth, KeepsWhatFitsAndMarksACut) {
    const struct {
        std::string text;
        size_t width;
        std::string shortened;
    } cases[] = {
        {"abc", 6, "abc"},  // never padded
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcde\u2026"},
        {"abcde\u0301fg", 6, "abcde\u0301\u2026"},
        {"ab\u65e5\u672c", 4, "ab\u2026"},  // the wide character would cross the edge
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortenedToWidth(c.text, c.width), c.shortened) << c.text;
        EXPECT_LE(displayWidth(shortenedToWidth(c.text, c.width)), c.width) << c.text;
    }
}

}  // namespace
}  // namespace corvane
