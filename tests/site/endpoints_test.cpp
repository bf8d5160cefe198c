// Heartbeat, projects, preferences, downloads, the rate limit and errors for
// unknown routes.
#include "site/site_fixture.hpp"
#include "support/temp_home.hpp"

namespace corvane::site::testing {
namespace {

using EndpointsTest = SiteTest;

TEST_F(EndpointsTest, HeartbeatIsRecordedOncePerInstallAndDay) {
    const std::string token = tokenFor("alice");
    auto beat = [&](const std::string& body) {
        auto result = client().Post("/api/heartbeat", bearer(token), body, "application/json");
        EXPECT_TRUE(result);
        return result;
    };
    const std::string first = R"({"installKey":"install-1","platform":"darwin","agentVersion":"corvane/0.1.27"})";
    EXPECT_EQ(bodyOf(beat(first)), json({{"recorded", true}}));
    EXPECT_EQ(bodyOf(beat(first)), json({{"recorded", false}}));
    // Without the optional version, and from another install.
    EXPECT_EQ(bodyOf(beat(R"({"installKey":"install-2","platform":"darwin"})")), json({{"recorded", true}}));
    clock.advance(86400);
    EXPECT_EQ(bodyOf(beat(first)), json({{"recorded", true}}));

    // The limits are those of the ingest envelope, worded alike; an empty
    // version is no version.
    const auto body = [](const std::string& key, const std::string& platform,
                         std::optional<std::string> version = std::nullopt) {
        json b = {{"installKey", key}, {"platform", platform}};
        if (version) b["agentVersion"] = *version;
        return b.dump();
    };
    EXPECT_EQ(beat(body(std::string(256, 'k'), std::string(64, 'p'), std::string(256, 'v')))->status, 200);
    EXPECT_EQ(beat(body("install-3", "darwin", ""))->status, 200);
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {R"({"platform":"darwin"})", "The data couldn't be read because the key \"installKey\" is missing."},
        {R"({"installKey":1,"platform":"darwin"})",
         "The data couldn't be read because \"installKey\" is not a string."},
        {R"({"installKey":"","platform":"darwin"})", "installKey must not be empty"},
        {body(std::string(257, 'k'), "darwin"), "installKey is longer than 256 bytes"},
        {body("install-1", ""), "platform must not be empty"},
        {body("install-1", std::string(65, 'p')), "platform is longer than 64 bytes"},
        {body("install-1", "darwin", std::string(257, 'v')), "agentVersion is longer than 256 bytes"},
        {"[1]", "the body must be a JSON object"},
        {"nope", "the body must be a JSON object"},
    };
    for (const auto& c : cases) {
        auto result = beat(c.body);
        ASSERT_TRUE(result) << c.body;
        EXPECT_EQ(result->status, 400) << c.body;
        EXPECT_EQ(bodyOf(result)["error"], c.error) << c.body;
    }
}

TEST_F(EndpointsTest, ProjectsAreListedAndRenamedPerAccount) {
    const std::string alice = tokenFor("alice"), bob = tokenFor("bob");
    ASSERT_TRUE(ingest(alice, payloadJSON({makeSample("a", "2025-03-10", "m", 1, 1, 0, 0, hashA),
                                           makeSample("b", "2025-03-10", "m", 1, 1, 0, 0, hashB)})));
    auto listed = client().Get("/api/projects", bearer(alice));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200);
    const json projects = bodyOf(listed)["projects"];
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0]["pathHash"], hashA);
    EXPECT_EQ(projects[0]["displayName"], "project-aaaaaaaa");
    EXPECT_EQ(projects[1]["pathHash"], hashB);
    const std::string id = projects[0]["id"];

    auto rename = [&](const std::string& token, const std::string& projectId, const std::string& body) {
        auto result = client().Patch(("/api/projects/" + projectId).c_str(), bearer(token), body, "application/json");
        EXPECT_TRUE(result);
        return result;
    };
    auto renamed = rename(alice, id, R"({"displayName":"Corvane <core>"})");
    ASSERT_EQ(renamed->status, 200);
    EXPECT_EQ(bodyOf(renamed), json({{"id", id}, {"displayName", "Corvane <core>"}, {"pathHash", hashA}}));
    EXPECT_EQ(bodyOf(client().Get("/api/projects", bearer(alice)))["projects"][0]["displayName"], "Corvane <core>");

    EXPECT_EQ(rename(bob, id, R"({"displayName":"mine now"})")->status, 404);  // not Bob's project
    EXPECT_EQ(rename(alice, "prj_none", R"({"displayName":"x"})")->status, 404);
    const std::string longest(100, 'x');
    EXPECT_EQ(bodyOf(rename(alice, id, json({{"displayName", longest}}).dump()))["displayName"], longest);
    const std::string notAString = "displayName must be a string";
    const std::string notAName = "displayName must be at most 100 characters without control characters";
    for (const auto& [refused, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"displayName":7})", notAString},
             {R"({"name":"x"})", notAString},
             {R"({"displayName":null})", notAString},
             {R"({"displayName":"line\nbreak"})", notAName},
             {R"({"displayName":"del\u007f"})", notAName},
             {json({{"displayName", std::string(101, 'x')}}).dump(), notAName},
         }) {
        auto result = rename(alice, id, refused);
        EXPECT_EQ(result->status, 400) << refused;
        EXPECT_EQ(bodyOf(result)["error"], error) << refused;
    }
    EXPECT_EQ(bodyOf(rename(alice, id, R"({"displayName":""})"))["displayName"], "project-aaaaaaaa");
    EXPECT_EQ(bodyOf(client().Get("/api/projects", bearer(bob)))["projects"], json::array());
}

TEST_F(EndpointsTest, ShowProjectNamesPreference) {
    const std::string token = tokenFor("alice");
    auto set = [&](const std::string& body) {
        return client().Patch("/api/agent/prefs", bearer(token), body, "application/json");
    };
    auto on = set(R"({"showProjectNames":true})");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->status, 200);
    EXPECT_EQ(bodyOf(on), json({{"showProjectNames", true}}));
    EXPECT_EQ(bodyOf(set(R"({"showProjectNames":false})")), json({{"showProjectNames", false}}));
    // The type is strict: text is not converted to a boolean, and a body without the key is
    // refused rather than read as false.
    EXPECT_EQ(set(R"({"showProjectNames":"yes"})")->status, 400);
    EXPECT_EQ(set(R"({})")->status, 400);
}

TEST_F(EndpointsTest, DownloadsServeExactlyTheTwoFiles) {
    corvane::testing::TempDir root;
    // Two files to serve, one neighbour in the same folder and one file outside it. The texts of
    // the last two are what the loop below searches the answers for.
    root.write("downloads/version.txt", "0.1.28\n");
    root.write("downloads/CorvaneAgent.zip", std::string("PK\x03\x04zip", 7));
    root.write("downloads/notes.txt", "not served");
    root.write("secret.txt", "top secret");
    SiteConfig config;
    config.downloadsDir = root / "downloads";
    startSite(config);

    auto version = client().Get("/downloads/version.txt");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(version->body, "0.1.28\n");
    auto zip = client().Get("/downloads/CorvaneAgent.zip");
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->status, 200);
    EXPECT_EQ(zip->body, std::string("PK\x03\x04zip", 7));
    EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");

    // The targets cover parent segments, plain and percent-encoded, an unlisted neighbour, the
    // bare folder, other letter case and a doubled slash. "versionXtxt" would match if the dot in
    // a route pattern stood for any character.
    for (const char* target :
         {"/downloads/../secret.txt", "/downloads/..%2Fsecret.txt", "/downloads/%2e%2e/secret.txt",
          "/downloads/version.txt/../../secret.txt", "/downloads/notes.txt", "/downloads/", "/downloads/VERSION.TXT",
          "/downloads/versionXtxt", "/downloads//version.txt", "/secret.txt", "/../secret.txt"}) {
        const std::string answer = rawRequest(site->port(), "GET", target);
        EXPECT_EQ(statusOfRaw(answer), 404) << target << "\n" << answer;
        // Several targets contain "secret" themselves, so this also fails when an error answer
        // repeats the requested path.
        EXPECT_EQ(answer.find("secret"), std::string::npos) << target;
        EXPECT_EQ(answer.find("not served"), std::string::npos) << target;
    }

    // Without a downloads folder there is nothing to serve.
    startSite({});
    auto none = client().Get("/downloads/version.txt");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
}

TEST_F(EndpointsTest, RateLimitAnswers429WithRetryAfterPerAccount) {
    SiteConfig config;
    config.rateLimitPerMinute = 3;
    startSite(config);
    const std::string alice = tokenFor("alice"), bob = tokenFor("bob");
    for (int i = 0; i < 3; ++i) {
        auto ok = client().Get("/api/v1/me", bearer(alice));
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200) << "request " << i;
    }
    // Still inside the window that opened with the first request: 60 - 20 leaves the 40 seconds
    // expected in Retry-After.
    clock.advance(20);
    auto limited = client().Get("/api/v1/me", bearer(alice));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->get_header_value("Retry-After"), "40");
    EXPECT_TRUE(bodyOf(limited)["error"].is_string());
    // An ingest past the limit stores nothing.
    auto refused = ingest(alice, payloadJSON({makeSample("m", "2025-03-10", "m", 1, 1)}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);

    // Another token has its own allowance.
    auto other = client().Get("/api/v1/me", bearer(bob));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);

    // A new window opens a minute after the first request.
    clock.advance(40);
    const json standing = me(alice);
    // Zero tokens shows that the ingest answered with 429 left nothing behind; 20 + 40 seconds
    // have passed, so this read is admitted again.
    EXPECT_EQ(standing["tokens"]["all_time"], 0);
}

TEST_F(EndpointsTest, UnknownRoutesAndMethodsAnswerWithJSONErrors) {
    const std::string token = tokenFor("alice");
    // The token is valid, so the 404 is about the route and not about the credentials.
    auto unknown = client().Get("/api/v2/me", bearer(token));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(bodyOf(unknown), json({{"error", "not found"}}));

    auto wrongMethod = client().Get("/api/ingest", bearer(token));
    ASSERT_TRUE(wrongMethod);
    // Any client error will do here; what counts is that it is not a 5xx and carries a JSON error.
    EXPECT_GE(wrongMethod->status, 400);
    EXPECT_LT(wrongMethod->status, 500);
    EXPECT_TRUE(bodyOf(wrongMethod)["error"].is_string());

    // A bodiless POST without Content-Length is answered at once, not after a read timeout.
    const std::string answer = rawRequest(site->port(), "POST", "/api/cli-auth/start");
    EXPECT_EQ(statusOfRaw(answer), 201) << answer;
}

}  // namespace
}  // namespace corvane::site::testing
