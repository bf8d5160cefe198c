// The shared text helpers, and the stepped wait that a stop request ends.
#include "core/platform/text_pieces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/platform/clock.hpp"
#include "core/platform/error.hpp"

namespace corvane {
namespace {

using Pieces = std::vector<std::string>;

TEST(TextPieces, SplitKeepsOrDropsEmptyPiecesAndJoinUndoesAKeepingSplit) {
    struct Case {
        const char* list;
        Pieces kept;
        Pieces dropped;
    } cases[] = {
        {"", {""}, {}},
        {"a", {"a"}, {"a"}},
        {"a,b", {"a", "b"}, {"a", "b"}},
        {",a,,b,", {"", "a", "", "b", ""}, {"a", "b"}},
        {",", {"", ""}, {}},
        {" a , b ", {" a ", " b "}, {" a ", " b "}},  // verbatim
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::split(c.list, ',', text::EmptyPieces::keep), c.kept) << c.list;
        EXPECT_EQ(text::split(c.list, ',', text::EmptyPieces::drop), c.dropped) << c.list;
        EXPECT_EQ(text::join(c.kept, ","), c.list) << c.list;
    }
    EXPECT_EQ(text::join({}, ", "), "");
    EXPECT_EQ(text::join({"x", "y", "z"}, ", "), "x, y, z");
}

TEST(TextPieces, TrimTakesOnlyTheGivenCharactersAndOnlyAtTheEnds) {
    EXPECT_EQ(text::trim(" \t a b\t ", text::blanksAndTabs), "a b");
    EXPECT_EQ(text::trim("\n a \n", text::blanksAndTabs), "\n a \n");
    EXPECT_EQ(text::trim("\r\n\v\f a \t\n", text::blanksAndLineEnds), "a");
    EXPECT_EQ(text::trim(" \t ", text::blanksAndTabs), "");
    EXPECT_EQ(text::trim("", text::blanksAndTabs), "");
}

TEST(TextPieces, ValueAfterTheFirstMatchingArgument) {
    const Pieces args{"run", "--interval", "60", "--interval", "5", "--last"};
    EXPECT_EQ(text::valueAfter(args, "--interval"), "60");
    EXPECT_EQ(text::valueAfter(args, "--last"), std::nullopt);
    EXPECT_EQ(text::valueAfter(args, "--missing"), std::nullopt);
    EXPECT_EQ(text::valueAfter(args, "run"), "--interval");
    EXPECT_EQ(text::valueAfter({}, "--x"), std::nullopt);
}

TEST(WaitInSteps, StepsOfAtMostASecondUntilDoneOrStopped) {
    struct Case {
        double seconds;
        int stopAfterSteps;  // -1: never
        std::vector<double> steps;
        bool whole;
    } cases[] = {
        {3.5, -1, {1, 1, 1, 0.5}, true},
        {0.25, -1, {0.25}, true},
        {0, -1, {}, true},
        {-4, -1, {}, true},
        {std::nan(""), -1, {}, true},
        {5, 2, {1, 1}, false},
        {2, 2, {1, 1}, false},  // a stop during the last step still counts
        {3, 0, {}, false},
        {0, 0, {}, false},
    };
    for (const auto& c : cases) {
        std::vector<double> steps;
        const bool whole = waitInSteps(
            c.seconds, [&](double s) { steps.push_back(s); },
            [&] { return c.stopAfterSteps >= 0 && static_cast<int>(steps.size()) >= c.stopAfterSteps; });
        EXPECT_EQ(steps, c.steps) << c.seconds;
        EXPECT_EQ(whole, c.whole) << c.seconds;
    }
    EXPECT_THROW(waitInSteps(
                     2, [](double) { throw CancelledError(); }, [] { return false; }),
                 CancelledError);
}

}  // namespace
}  // namespace corvane
