/*
 * Checks where a command takes its site address and token from: flags, environment or the saved
 * sign-in. Each test builds a Context over a temporary home, calls one of the require functions
 * and looks at the returned destination or at the text left on the error stream. The rule under
 * test is that a saved token goes only with its own saved address.
 */
#include "cli/destination.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/state/credential_store.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

// Context refers to these streams instead of copying them, so the fixture has to outlive each
// context it makes. store writes to the same home that the context's environment names, which is
// how a saved sign-in becomes visible to the call.
struct Fixture {
    testing::TempDir home;
    std::ostringstream out, err;
    Context context(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        return Context{.args = std::move(args),
                       .progName = "cv",
                       .environment = Environment::fixed(home.path(), std::move(env)),
                       .out = out,
                       .err = err};
    }
    void store(std::string url, std::string token) {
        CredentialStore(home.path()).save({std::move(url), std::move(token)});
    }
};

TEST(Destination, SourcesNeverMix) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool stored;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"flags", {"sync", "--url", "https://a.example/", "--token", "t1"}, {}, true, {{"https://a.example/", "t1"}}},
        {"environment",
         {"sync"},
         {{"CORVANE_URL", "https://b.example/"}, {"CORVANE_TOKEN", "t2"}},
         true,
         {{"https://b.example/", "t2"}}},
        {"flag url with environment token",
         {"sync", "--url", "https://a.example/"},
         {{"CORVANE_TOKEN", "t2"}},
         false,
         {{"https://a.example/", "t2"}}},
        {"url without token never borrows the stored one",
         {"sync", "--url", "https://a.example/"},
         {},
         true,
         std::nullopt},
        {"token without url", {"sync"}, {{"CORVANE_TOKEN", "t2"}}, true, std::nullopt},
        {"url that does not parse", {"sync", "--url", "not a url", "--token", "t"}, {}, true, std::nullopt},
        {"stored sign-in", {"sync"}, {}, true, {{"https://stored.example/", "st"}}},
        {"nothing anywhere", {"sync"}, {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new home for each case, so a sign-in saved for one cannot satisfy the next.
        Fixture f;
        if (c.stored) f.store("https://stored.example/", "st");
        const auto d = requireDestination(f.context(c.args, c.env));
        // Fatal on a mismatch, because the checks below dereference `expected` whenever `d` holds
        // a value.
        ASSERT_EQ(d.has_value(), c.expected.has_value()) << c.label;
        if (d) {
            EXPECT_EQ(d->url.absoluteString(), c.expected->first) << c.label;
            EXPECT_EQ(d->token, c.expected->second) << c.label;
        }
    }
}

TEST(Destination, StoredUrlThatDoesNotParseIsNoDestination) {
    Fixture f;
    // Saving does not refuse the text; it is the later reading that yields no destination.
    f.store("::nonsense::", "st");
    EXPECT_FALSE(requireDestination(f.context({"me"})));
}

TEST(Destination, Messages) {
    Fixture f;
    // The three calls share one error stream, so their order here is the order of the lines
    // expected below.
    EXPECT_FALSE(requireDestinationOrExit(f.context({"sync"}), "cv sync --url URL --token TOKEN"));
    EXPECT_FALSE(requireLoginDestinationOrExit(f.context({"me"})));
    EXPECT_FALSE(requireLoginOrExit(f.context({"start"})));
    EXPECT_EQ(f.err.str(),
              "usage: cv sync --url URL --token TOKEN   (or run `cv login`)\n"
              "not signed in \u2014 run `cv login --url <site>`\n"
              "no saved login -- run `cv login` first.\n");
    f.store("https://stored.example/", "st");
    // A saved sign-in is enough for this check, even beside a --url value that is no web address.
    EXPECT_TRUE(requireLoginOrExit(f.context({"start", "--url", "x"})));
}

}  // namespace
}  // namespace corvane::cli
