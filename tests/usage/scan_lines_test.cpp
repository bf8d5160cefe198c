// The vectorised line splitter against the plain definition: every kernel
// this processor has, fed whole or in random pieces, must find the same lines
// and the same lines that may hold usage.
#include "core/usage/scan_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace corvane::scan {

// Static rather than in the unnamed namespace, so that argument-dependent
// lookup from inside GoogleTest finds them.
static bool operator==(const LineSpan& a, const LineSpan& b) { return a.begin == b.begin && a.length == b.length; }
static bool operator==(const SplitLines& a, const SplitLines& b) {
    return a.count == b.count && a.mayHoldUsage == b.mayHoldUsage;
}
static std::ostream& operator<<(std::ostream& os, const SplitLines& l) {
    os << l.count << " lines, may hold usage:";
    for (const LineSpan& span : l.mayHoldUsage) os << " {" << span.begin << ", " << span.length << "}";
    return os;
}

namespace {

// Non-empty lines split at LF, one CR dropped before it, mayHoldUsage per line.
SplitLines reference(const std::string& text) {
    SplitLines lines;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        size_t length = end - begin;
        if (length > 0 && text[begin + length - 1] == '\r') --length;
        if (length > 0) {
            ++lines.count;
            if (mayHoldUsage(std::string_view(text).substr(begin, length)))
                lines.mayHoldUsage.push_back({begin, length});
        }
        begin = end + 1;
    }
    return lines;
}

// Text plus 128 bytes of padding that would be marks if they were read as data.
std::vector<char> padded(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    const std::string junk = "\n\"usage\"\\u0075\n\"message\"\n";
    for (size_t i = 0; i < 128; ++i) buffer.push_back(junk[i % junk.size()]);
    return buffer;
}

std::string randomText(std::mt19937& rng) {
    static const char* pieces[] = {"\"usage\"", "\"message\"", "\\u0075",     "\\u006d",  "\\u006D", "\\u001b", "\\u00",
                                   "\\\\u0075", "\"usagE\"",   "\"us\nage\"", "\"u",      "e\"",     "\r\n",    "\n",
                                   "\r",        "\\",          "{\"a\":1}",   "\xc3\xa9", "usage",   "message", " "};
    static const char letters[] = "\n\r\"\\u0067esagmx {}:,";
    std::string text;
    const size_t length = rng() % 700;
    while (text.size() < length) {
        if (rng() % 3 == 0)
            text += pieces[rng() % std::size(pieces)];
        else
            text += letters[rng() % (std::size(letters) - 1)];
    }
    return text;
}

TEST(LineSplitter, EveryKernelFindsTheLinesOfThePlainDefinition) {
    const std::vector<std::string> fixed = {
        "",
        "\n\n\r\n",
        "{\"message\":{\"usage\":{}}}",
        "{\"message\":{\"usage\":{}}}\r\n{\"message\":1}\n\"usage\"",
        "{\"\\u006dessage\":1}\n{\"x\":\"\\u001b\"}\n",
        std::string(1000, 'x') + "\"usage\"\"message\"" + std::string(40, 'y'),
        "\"usage\"\"message\"",  // the line ends where a check would read past the data
        "x\\u007",               // an escape cut short by the end of the data
        "\"usag",
    };
    std::mt19937 rng(12345);
    std::vector<std::string> texts = fixed;
    for (int i = 0; i < 400; ++i) texts.push_back(randomText(rng));

    const auto kernels = availableSplitKernels();
    ASSERT_FALSE(kernels.empty());
    for (const SplitKernel kernel : kernels) {
        for (const std::string& text : texts) {
            const auto expected = reference(text);
            const auto buffer = padded(text);

            SplitLines whole;
            LineSplitter(kernel).advance(buffer.data(), text.size(), true, whole);
            ASSERT_EQ(whole, expected) << nameOf(kernel) << " on: " << text;

            // The same text arriving in random pieces.
            SplitLines pieces;
            LineSplitter splitter(kernel);
            for (size_t available = 0; available < text.size();) {
                available = std::min(text.size(), available + 1 + rng() % 90);
                splitter.advance(buffer.data(), available, false, pieces);
            }
            splitter.advance(buffer.data(), text.size(), true, pieces);
            ASSERT_EQ(pieces, expected) << nameOf(kernel) << " in pieces on: " << text;
        }
    }
}

// Each key and escape at every offset within the widest block, with the data
// arriving in two pieces cut at every point around it: a mark near the end of
// a block is checked only once every byte it needs has come.
TEST(LineSplitter, MarksAtEveryOffsetAndEveryCutAreFound) {
    const std::string others[] = {"\"message\"", "\"usage\"", "\\u0075"};
    for (const std::string& key : others) {
        for (size_t at = 56; at < 136; ++at) {
            std::string text = std::string(at, 'x') + key + std::string(20, 'y');
            if (key != "\\u0075") text = (key == "\"usage\"" ? "\"message\"" : "\"usage\"") + text;
            text += "\n{}\n";
            const auto expected = reference(text);
            ASSERT_EQ(expected.mayHoldUsage.size(), 1u) << text;
            const auto buffer = padded(text);
            for (const SplitKernel kernel : availableSplitKernels()) {
                for (size_t cut = at; cut < at + 100 && cut < text.size(); ++cut) {
                    SplitLines lines;
                    LineSplitter splitter(kernel);
                    splitter.advance(buffer.data(), cut, false, lines);
                    splitter.advance(buffer.data(), text.size(), true, lines);
                    ASSERT_EQ(lines, expected) << nameOf(kernel) << ", cut at " << cut << ": " << text;
                }
            }
        }
    }
}

// A line too long to hold is looked through in pieces that overlap by
// kOverlap bytes; whatever the kernel and the cuts, the answer is the whole
// line's.
TEST(LineSplitter, MarksOfAPieceAtATimeGiveTheAnswerOfTheWholeLine) {
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string line = randomText(rng);
        line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
        const bool whole = mayHoldUsage(line);
        const std::vector<char> buffer = padded(line);
        for (const SplitKernel kernel : availableSplitKernels()) {
            const LineSplitter splitter(kernel);
            UsageMarks marks;
            size_t at = 0;
            while (at < line.size()) {
                const size_t end = std::min(line.size(), at + UsageMarks::kOverlap + 1 + rng() % 80);
                splitter.markPiece(buffer.data() + at, end - at, marks);
                if (end == line.size()) break;
                at = end - UsageMarks::kOverlap;
            }
            ASSERT_EQ(marks.mayHoldUsage(), whole) << nameOf(kernel) << ": " << line;
        }
    }
}

TEST(LineSplitter, IsReadyForTheNextBufferAfterTheLast) {
    LineSplitter splitter;
    const std::string firstText = "a\nbb\n\"usage\"\"message\"";
    const auto first = padded(firstText);
    SplitLines lines;
    splitter.advance(first.data(), firstText.size(), true, lines);
    EXPECT_EQ(lines, (SplitLines{3, {{5, 16}}}));
    const std::string secondText = "ccc\n\"\\u0075\"";
    const auto second = padded(secondText);
    lines.clear();
    splitter.advance(second.data(), secondText.size(), true, lines);
    EXPECT_EQ(lines, (SplitLines{2, {{4, 8}}}));
}

}  // namespace
}  // namespace corvane::scan
