/*
 * Checks the sign-in client and the agent preferences client by the requests they send and by how
 * they read scripted answers. Most tests queue an answer on a scripted server, make one client
 * call, then compare either the decoded value or the error thrown. Requests the server has seen
 * stay recorded, so method, path, headers and body can be checked afterwards. Failures fall into
 * three groups: UploadError for an unexpected status, DecodingError for an accepted status with an
 * unusable body, and UrlError when no answer comes in time.
 */
#include "core/protocol/login_client.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "core/platform/error.hpp"
#include "core/protocol/agent_prefs_client.hpp"
#include "core/protocol/upload_error.hpp"
#include "protocol/protocol_fixtures.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::ScriptedAnswer;
using testing::ScriptedServer;
using testing::uploadErrorOf;

// Kept small because PollFailures waits for it to run out; an answer delayed by 3 must arrive
// after it.
constexpr double shortTimeout = 0.5;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char may hold.
std::string lowerCased(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Each call to client() builds a new LoginClient over the same server and session, so answers
// queued on the server serve whichever client asks next.
struct Fixture : testing::LoopbackSite {
    LoginClient client(std::string basePath = "/") {
        return LoginClient(server.baseURL(basePath), shortTimeout, session);
    }
};

TEST(LoginClient, Start) {
    Fixture f;
    f.server.enqueue(
        "POST", "/site/api/cli-auth/start",
        ScriptedAnswer::json(
            201, R"({"code":"AB-12","verificationUrl":"https://s.example/v?c=AB-12","expiresInSeconds":600,"x":1})"));
    // The base path comes before the API path: "/site" gives /site/api/cli-auth/start, the path
    // the answer was queued for.
    const auto start = f.client("/site").start();
    // The unknown key "x" is ignored, and the absent userCode reads as nullopt. The extra
    // parentheses keep the preprocessor from splitting the braced list at its commas into separate
    // macro arguments.
    EXPECT_EQ(start, (LoginClient::StartResponse{"AB-12", "https://s.example/v?c=AB-12", 600, std::nullopt}));
    const auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // No token exists at this stage; an approved poll is what delivers one.
    EXPECT_FALSE(seen[0].hasHeader("authorization"));
    EXPECT_EQ(seen[0].body, "");

    // The user code, when the site sends one, is read beside the poll code.
    f.server.enqueue("POST", "/site/api/cli-auth/start",
                     ScriptedAnswer::json(201, R"({"code":"cvp_secret","userCode":"ABCD-EFGH",)"
                                               R"("verificationUrl":"https://s.example/v?code=ABCD-EFGH",)"
                                               R"("expiresInSeconds":600})"));
    const auto withUserCode = f.client("/site").start();
    EXPECT_EQ(withUserCode.code, "cvp_secret");
    EXPECT_EQ(withUserCode.userCode, "ABCD-EFGH");
}

TEST(LoginClient, StartFailures) {
    // The status is judged before the body: the 200 case fails as a server error although its body
    // is JSON, while the last three cases have the right 201 and fail in decoding. An HTML error
    // body is replaced by a hint instead of being quoted.
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        std::optional<std::string> description;  // nothing: a DecodingError
    } cases[] = {
        {"200 is not 201", ScriptedAnswer::json(200, R"({"code":"x"})"), R"(Server error 200: {"code":"x"})"},
        {"401 stays a server error", ScriptedAnswer::json(401, "nope"), "Server error 401: nope"},
        {"429 stays a server error", ScriptedAnswer::json(429, "slow down").withHeader("retry-after", "5"),
         "Server error 429: slow down"},
        {"html", ScriptedAnswer::html(502, "<html/>"), "Server error 502: unexpected response (check the server URL)"},
        {"missing expiresInSeconds", ScriptedAnswer::json(201, R"({"code":"x","verificationUrl":"u"})"), std::nullopt},
        {"fractional expiresInSeconds",
         ScriptedAnswer::json(201, R"({"code":"x","verificationUrl":"u","expiresInSeconds":1.5})"), std::nullopt},
        {"not json", ScriptedAnswer::text(201, "ok"), std::nullopt},
    };
    for (const auto& c : cases) {
        // A new server for each case keeps an unused answer from reaching the next one.
        Fixture f;
        f.server.enqueue(c.answer);
        if (c.description) {
            const auto e = uploadErrorOf([&] { f.client().start(); });
            // Stops here when no UploadError was caught, since the next lines dereference it.
            ASSERT_TRUE(e) << c.label;
            EXPECT_EQ(e->kind(), UploadError::Kind::server) << c.label;
            EXPECT_EQ(e->description(), *c.description) << c.label;
        } else {
            EXPECT_THROW(f.client().start(), DecodingError) << c.label;
        }
    }
}

// The sign-in's answers read as the other answers do: an HTML page says that
// the URL names no corvane site.
TEST(LoginClient, AnHTMLPageWhereJSONWasExpectedSaysItIsNoCorvaneSite) {
    Fixture f;
    f.server.setDefault("POST", "/api/cli-auth/start", ScriptedAnswer::html(201, "<html>a blog</html>"));
    f.server.setDefault("GET", "/api/cli-auth/poll", ScriptedAnswer::html(200, "<html>a blog</html>"));
    // Two lambdas never share a type, so both are wrapped in std::function to fit one braced list.
    for (const auto& call :
         {std::function<void()>([&] { f.client().start(); }), std::function<void()>([&] { f.client().poll("c"); })}) {
        try {
            call();
            // Reached only if the call returns normally, which would mean the HTML was accepted as
            // an answer.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.description(), "this does not look like a corvane site -- check the URL");
        }
    }
}

TEST(LoginClient, PollRequest) {
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(200, R"({"status":"pending"})"));
    // The code holds characters with a meaning in a query. The space must become %20, & must
    // become %26 and = must become %3d; a bare & would end the code parameter after "a b".
    f.client().poll("a b&c=d");
    const auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/api/cli-auth/poll");
    // Hex digits of percent-encoding compare without case.
    EXPECT_EQ(lowerCased(seen[0].query), "code=a%20b%26c%3dd");
    EXPECT_FALSE(seen[0].hasHeader("authorization"));
    EXPECT_FALSE(seen[0].hasHeader("content-type"));
}

TEST(LoginClient, PollOutcomes) {
    using PS = LoginClient::PollStatus;
    // Approval counts only with both token and url present; otherwise the result is pending, as it
    // is for an unknown status. Expired stands even when a token and url come along.
    struct Case {
        const char* label;
        std::string body;
        PS expected;
    } cases[] = {
        {"approved", R"({"status":"approved","token":"t","url":"https://s.example"})",
         PS::approved("t", "https://s.example")},
        {"approved without url", R"({"status":"approved","token":"t"})", PS::pending()},
        {"approved with null token", R"({"status":"approved","token":null,"url":"u"})", PS::pending()},
        {"pending", R"({"status":"pending"})", PS::pending()},
        {"denied", R"({"status":"denied"})", PS::denied()},
        {"Denied compares case-sensitively", R"({"status":"Denied"})", PS::pending()},
        {"expired", R"({"status":"expired","token":"t","url":"u"})", PS::expired()},
        {"unknown status", R"({"status":"weird"})", PS::pending()},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(ScriptedAnswer::json(200, c.body));
        EXPECT_EQ(f.client().poll("code"), c.expected) << c.label;
    }
}

TEST(LoginClient, PollFailures) {
    // One fixture serves the whole test, so each answer is queued just before the call that uses
    // it up.
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(410, "gone"));
    const auto e = uploadErrorOf([&] { f.client().poll("c"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), 410) << "a 410 is not expired";
    // A missing or non-string status is a decoding error, unlike an unknown string, which reads as
    // pending.
    f.server.enqueue(ScriptedAnswer::json(200, R"({"token":"t"})"));
    EXPECT_THROW(f.client().poll("c"), DecodingError);
    f.server.enqueue(ScriptedAnswer::json(200, R"({"status":1})"));
    EXPECT_THROW(f.client().poll("c"), DecodingError);
    // The body has no status, so it would raise DecodingError if it were read; UrlError therefore
    // shows that the timeout of 0.5 ended the call first.
    f.server.enqueue(ScriptedAnswer::json(200, "{}").delayed(3));
    EXPECT_THROW(f.client().poll("c"), UrlError);
}

TEST(LoginClient, NonHTTPResponse) {
    // The session hands back a default-constructed response without any server, and both calls
    // must report it as an UploadError with status 0.
    testing::FixedSession session(HttpResponse{});
    const LoginClient client(*Url::parse("https://s.example/"), 15, session);
    const auto start = uploadErrorOf([&] { client.start(); });
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status(), 0);
    const auto poll = uploadErrorOf([&] { client.poll("c"); });
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->status(), 0);
}

// ---------------------------------------------------------------------------

TEST(AgentPrefsClient, SetShowProjectNames) {
    ScriptedServer server;
    CurlHttpSession session;
    const AgentPrefsClient client(server.baseURL("/base"), "tok", shortTimeout, session);
    // The body is not valid JSON, yet the call must succeed, so a 200 alone decides success.
    server.enqueue(ScriptedAnswer::json(200, "ignored"));
    client.setShowProjectNames(false);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].path, "/base/api/agent/prefs");
    EXPECT_EQ(seen[0].json(), (json{{"showProjectNames", false}}));
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");

    // The server's text is trimmed before it is quoted: " revoked \n" becomes "revoked". An empty
    // body leaves nothing after the colon, and even 204 counts as a failure.
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        std::string description;
    } cases[] = {
        {"401 is a plain server error", ScriptedAnswer::json(401, " revoked \n"), "Server error 401: revoked"},
        {"429 is a plain server error", ScriptedAnswer::json(429, "later").withHeader("retry-after", "5"),
         "Server error 429: later"},
        {"204 is not success", ScriptedAnswer::text(204, ""), "Server error 204: "},
    };
    for (const auto& c : cases) {
        server.enqueue(c.answer);
        const auto e = uploadErrorOf([&] { client.setShowProjectNames(true); });
        ASSERT_TRUE(e) << c.label;
        EXPECT_EQ(e->kind(), UploadError::Kind::server) << c.label;
        EXPECT_EQ(e->description(), c.description) << c.label;
    }
    // The server is shared by the whole test: one successful call plus three failing cases make 4
    // requests, so a retry after the 429 would raise the count.
    EXPECT_EQ(server.requests().size(), 4u) << "no retries";
}

}  // namespace
}  // namespace corvane
