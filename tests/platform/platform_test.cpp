/*
 * Runs small helpers for paths, times, JSON and URLs over tables of inputs, without touching the
 * disk or the network. Where a helper has a counterpart, the two are checked as a pair: a parsed
 * time is written out again, and a parsed URL is extended and turned back into text. A parse that
 * later lines depend on is asserted, so a refusal ends the test before its result is used. Most
 * messages carry the input, which tells the failing row of a table.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/platform/clock.hpp"
#include "core/platform/files.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/protocol/url.hpp"

namespace corvane {
namespace {

// One trailing slash does not count as an empty last component. The root is its own last component
// and its own parent, and a bare name has the parent ".".
TEST(Files, LastComponentAndParent) {
    struct Case {
        const char* path;
        const char* last;
        const char* parent;
    } cases[] = {
        {"/Users/x/work", "work", "/Users/x"},
        {"/Users/x/work/", "work", "/Users/x"},
        {"/", "/", "/"},
        {"relative", "relative", "."},
        {"/top", "top", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::lastComponent(c.path), c.last) << c.path;
        EXPECT_EQ(files::parentPath(c.path), c.parent) << c.path;
    }
}

TEST(Clock, ISO8601WholeSecondsUTCOnly) {
    SystemTime t;
    ASSERT_TRUE(parseISO8601UTC("2025-03-01T09:30:00Z", t));
    EXPECT_EQ(iso8601UTC(t), "2025-03-01T09:30:00Z");
    // Rounding would give 09:30:01 here.
    EXPECT_EQ(iso8601UTC(t + std::chrono::milliseconds(999)), "2025-03-01T09:30:00Z") << "truncated";
    // One form only is accepted: a fraction, a written offset even of zero, a space in place of
    // the T and a day that does not exist are each refused.
    for (const char* bad : {"2025-03-01T09:30:00.5Z", "2025-03-01T09:30:00+00:00", "2025-02-30T00:00:00Z",
                            "2025-03-01 09:30:00Z", "", "yesterday"})
        EXPECT_FALSE(parseISO8601UTC(bad, t)) << bad;
}

// A state file may hold any four-digit year; the clock holds 1677...2262.
TEST(Clock, ISO8601OutsideTheClocksRangeIsRefused) {
    SystemTime t;
    // The clock counts nanoseconds from 1970 in a signed 64-bit number, which ends on 2262-04-11
    // at 23:47:16. Midnight of the 12th is thus just outside and midnight of the 11th inside; the
    // lower end falls on 1677-09-21 in the same way. Without the check the count would overflow
    // into an unrelated time.
    for (const char* bad : {"4052-12-16T09:35:00Z", "2262-04-12T00:00:00Z", "9999-12-31T23:59:59Z",
                            "0000-01-01T00:00:00Z", "1677-09-21T00:00:00Z"})
        EXPECT_FALSE(parseISO8601UTC(bad, t)) << bad;
    for (const char* good : {"2262-04-11T00:00:00Z", "1677-09-22T00:00:00Z", "1970-01-01T00:00:00Z"}) {
        ASSERT_TRUE(parseISO8601UTC(good, t)) << good;
        EXPECT_EQ(iso8601UTC(t), good);
    }
}

// Keys are sorted at every depth, also in an object within an array, while the array keeps its
// order. Characters outside ASCII stay as they are.
TEST(JsonBytes, SortedCompactEscapesSlashOnlyInStrings) {
    const auto j = nlohmann::json::parse(R"({"b":"a/b","a":[1,{"z":true,"y":null}],"c":"é"})");
    EXPECT_EQ(jsonio::sortedCompact(j), R"({"a":[1,{"y":null,"z":true}],"b":"a\/b","c":"é"})");
}

// The value decides, not the spelling: 12.0 and 1e3 are whole, 12.5 is refused and not cut to 12.
// One above the largest int64 is refused as well; a plain cast would turn 18446744073709551615
// into -1.
TEST(JsonBytes, WholeInt64Rule) {
    struct Case {
        const char* json;
        bool whole;
        long long value;
    } cases[] = {
        {"12", true, 12},
        {"12.0", true, 12},
        {"-3", true, -3},
        {"1e3", true, 1000},
        {"12.5", false, 0},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"18446744073709551615", false, 0},
        {"\"12\"", false, 0},
        {"true", false, 0},
        {"null", false, 0},
    };
    for (const auto& c : cases) {
        long long out = 0;
        EXPECT_EQ(jsonio::isWholeInt64(nlohmann::json::parse(c.json), out), c.whole) << c.json;
        // The output is only looked at after a success; nothing is required of it otherwise.
        if (c.whole) {
            EXPECT_EQ(out, c.value) << c.json;
        }
    }
}

TEST(Url, ParsesAbsoluteHttpOnlyAndJoinsPaths) {
    for (const char* bad : {"", "not a url", "example.com", "ftp://example.com/", "http://", "/relative"})
        EXPECT_FALSE(Url::parse(bad)) << bad;

    // Exactly one slash joins base and path, whether or not the base ends in one, and a query on
    // the base is dropped. The path is taken as raw text: its slashes stay, but a percent sign is
    // escaped again, so %2F becomes %252F.
    struct Case {
        const char* base;
        const char* path;
        const char* joined;
    } cases[] = {
        {"https://example.com", "api/ingest", "https://example.com/api/ingest"},
        {"https://example.com/", "api/ingest", "https://example.com/api/ingest"},
        {"https://example.com/base", "api/ingest", "https://example.com/base/api/ingest"},
        {"https://example.com/base/", "api/ingest", "https://example.com/base/api/ingest"},
        {"http://127.0.0.1:8080/x/?q=1", "api/projects/a b/c", "http://127.0.0.1:8080/x/api/projects/a%20b/c"},
        {"https://example.com", "api/projects/%2F?#", "https://example.com/api/projects/%252F%3f%23"},
    };
    for (const auto& c : cases) {
        const auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        EXPECT_EQ(base->appendingPath(c.path).absoluteString(), c.joined) << c.base << " + " << c.path;
    }
    // In a query value & has to be escaped, or it would start a new parameter; a space becomes %20
    // and not a plus sign.
    EXPECT_EQ(Url::parse("https://example.com/")
                  ->appendingPath("api/cli-auth/poll")
                  .withQuery({{"code", "a&b c"}})
                  .absoluteString(),
              "https://example.com/api/cli-auth/poll?code=a%26b%20c");
    // The host keeps its capital letter and comes without the port.
    EXPECT_EQ(Url::parse("https://Example.com:8443/x")->host(), "Example.com");
}

}  // namespace
}  // namespace corvane
