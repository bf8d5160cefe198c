#include "core/protocol/update_checker.hpp"

#include <gtest/gtest.h>

#include "core/build_settings.hpp"
#include "protocol/protocol_fixtures.hpp"
#include "support/scripted_server.hpp"

namespace corvane {
namespace {

using Result = UpdateChecker::CheckResult;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

TEST(UpdateChecker, DownloadBaseURLIsTheBuildSetting) {
    const Url& base = UpdateChecker::downloadBaseURL();
    EXPECT_EQ(base.absoluteString(), Url::parse(build::downloadBaseURL)->absoluteString());
    EXPECT_EQ(base.scheme(), "https");
    EXPECT_EQ(&base, &UpdateChecker::downloadBaseURL());
}

TEST(UpdateChecker, Results) {
    const std::string host = Url::parse(build::defaultSiteURL)->host();
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        std::string current;
        std::optional<std::string> available;  // the published version when an update is offered
        std::optional<std::string> failure;    // the message when the check failed
    } cases[] = {
        {"newer patch", ScriptedAnswer::text(200, "0.1.28\n"), "0.1.27", "0.1.28", std::nullopt},
        {"surrounded by blank lines", ScriptedAnswer::text(200, "\n\t 1.0.0 \r\n\n"), "0.1.27", "1.0.0", std::nullopt},
        {"numeric, not text, comparison", ScriptedAnswer::text(200, "0.2.0"), "0.10.0", std::nullopt, std::nullopt},
        {"same version", ScriptedAnswer::text(200, "0.1.27"), "0.1.27", std::nullopt, std::nullopt},
        {"older version", ScriptedAnswer::text(200, "0.1.26"), "0.1.27", std::nullopt, std::nullopt},
        {"doubled dot", ScriptedAnswer::text(200, "1..2.3"), "0.1.27", "1..2.3", std::nullopt},
        {"running version with suffix never updates", ScriptedAnswer::text(200, "9.9.9"), "0.1.27-beta", std::nullopt,
         std::nullopt},
        {"prefixed version", ScriptedAnswer::text(200, "v0.2.0"), "0.1.27", std::nullopt,
         "The update server reported a version we couldn't read."},
        {"two numbers", ScriptedAnswer::text(200, "0.2"), "0.1.27", std::nullopt,
         "The update server reported a version we couldn't read."},
        {"four numbers", ScriptedAnswer::text(200, "0.2.0.1"), "0.1.27", std::nullopt,
         "The update server reported a version we couldn't read."},
        {"inner blank", ScriptedAnswer::text(200, "0.2. 1"), "0.1.27", std::nullopt,
         "The update server reported a version we couldn't read."},
        {"empty file", ScriptedAnswer::text(200, ""), "0.1.27", std::nullopt,
         "The update server didn't report a version."},
        {"blank lines only", ScriptedAnswer::text(200, "\n \n\t\n"), "0.1.27", std::nullopt,
         "The update server didn't report a version."},
        {"invalid utf-8", ScriptedAnswer::text(200, "0.2.0\xFF"), "0.1.27", std::nullopt,
         "The update server didn't report a version."},
        {"404", ScriptedAnswer::html(404, "<html/>"), "0.1.27", std::nullopt,
         "The update server returned 404. Try again shortly."},
        {"201 is not 200", ScriptedAnswer::text(201, "0.2.0"), "0.1.27", std::nullopt,
         "The update server returned 201. Try again shortly."},
        {"unreachable in time", ScriptedAnswer::text(200, "0.2.0").delayed(3), "0.1.27", std::nullopt,
         "Couldn't reach " + host + " \u2014 check your connection and try again."},
        {"connection dropped", ScriptedAnswer::dropped(), "0.1.27", std::nullopt,
         "Couldn't reach " + host + " \u2014 check your connection and try again."},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        CurlHttpSession session;
        server.enqueue(c.answer);
        const UpdateChecker checker(0.5, session, server.baseURL("/downloads/"));
        const Result result = checker.checkForUpdate(c.current);
        if (c.available) {
            EXPECT_EQ(result, Result::available({*c.available, server.baseURL("/downloads/CorvaneAgent.zip")}))
                << c.label;
        } else if (c.failure) {
            EXPECT_EQ(result, Result::failed(*c.failure)) << c.label;
        } else {
            EXPECT_EQ(result, Result::upToDate()) << c.label;
        }
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u) << c.label;
        EXPECT_EQ(seen[0].method, "GET") << c.label;
        EXPECT_EQ(seen[0].path, "/downloads/version.txt") << c.label;
        EXPECT_FALSE(seen[0].hasHeader("authorization")) << c.label;
        EXPECT_FALSE(seen[0].hasHeader("content-type")) << c.label;
    }
}

TEST(UpdateChecker, NonHTTPResponse) {
    testing::FixedSession session(HttpResponse{});
    const UpdateChecker checker(15, session, *Url::parse("https://s.example/downloads/"));
    EXPECT_EQ(checker.checkForUpdate("0.1.27"), Result::failed("The update server sent a response we couldn't read."));
}

TEST(UpdateChecker, IsNewer) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"0.1.28", "0.1.27", true}, {"0.2.0", "0.1.99", true},   {"1.0.0", "0.99.99", true},
        {"0.2.0", "0.10.0", false}, {"0.1.27", "0.1.27", false}, {"0.1.26", "0.1.27", false},
        {"1..2.3", "1.2.2", true},  {".1.2.4.", "1.2.3", true},  {"+1.0.0", "0.9.9", true},
        {"-1.0.0", "0.0.0", false}, {"0.2", "0.1.0", false},     {"0.2.0", "0.1.27-beta", false},
        {"1.x.2.3", "1.2.2", true},  // the unreadable piece is skipped, leaving 1.2.3
        {"", "0.1.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateChecker::isNewer(c.candidate, c.current), c.newer) << c.candidate << " than " << c.current;
}

}  // namespace
}  // namespace corvane
