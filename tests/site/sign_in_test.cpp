// Browser sign-in: start, the approval page and its POST forms, polling,
// denial, expiry, single hand-out of the token, and escaping of what the
// pages echo.
#include <optional>

#include "site/site_fixture.hpp"
#include "support/approval_browser.hpp"

namespace corvane::site::testing {
namespace {

using corvane::testing::ApprovalBrowser;

// One sign-in as the start call reported it. When the request gets no response, start() returns
// this with three empty strings.
struct Started {
    std::string code;      // the agent's poll code
    std::string userCode;  // what the browser and the terminal show
    // Holds the user code in its query and not the poll code, so showing the link does not give
    // away the right to poll.
    std::string verificationUrl;
};

// Plays both sides of a sign-in: start() and poll() act as the agent through the plain client,
// while browser() acts as the person approving and keeps its state between pages. Time moves only
// when a test advances the clock.
class SignIn : public SiteTest {
protected:
    // Uses EXPECT and an explicit return because the fatal ASSERT macros expand to a bare return,
    // which does not compile in a function that returns a value.
    Started start() {
        auto result = client().Post("/api/cli-auth/start", "", "application/json");
        EXPECT_TRUE(result);
        // Without a response there is nothing behind the arrow operator, so the checks below must
        // not be reached.
        if (!result) return {};
        EXPECT_EQ(result->status, 201) << result->body;
        const json body = bodyOf(result);
        EXPECT_EQ(body["expiresInSeconds"], 600);
        // value() falls back to an empty string for a missing key, so a reply lacking one shows up
        // as a failed comparison of the bytes below.
        Started started{body.value("code", ""), body.value("userCode", ""), body.value("verificationUrl", "")};
        // The bytes: compact, the keys in ascending order.
        EXPECT_EQ(result->body, R"({"code":")" + started.code + R"(","expiresInSeconds":600,"userCode":")" +
                                    started.userCode + R"(","verificationUrl":")" + started.verificationUrl + "\"}");
        return started;
    }

    // Works for codes the site recognises: pending, approved, denied and expired all arrive with
    // status 200 and differ in the body. Tests that expect 400 or 404 call the client directly. A
    // poll that returns approved uses the code up, so a test must keep that answer.
    json poll(const std::string& code) {
        auto result = client().Get("/api/cli-auth/poll", httplib::Params{{"code", code}}, httplib::Headers{});
        EXPECT_TRUE(result);
        if (!result) return json();
        EXPECT_EQ(result->status, 200) << result->body;
        // Parsing and dumping again gives sorted keys without spaces. A reply with other spacing
        // or key order would parse to the same value yet differ from its own dump.
        EXPECT_EQ(result->body, bodyOf(result).dump()) << "compact, the keys in ascending order";
        return bodyOf(result);
    }

    // The path and query of a verification URL, for the test's own client.
    static std::string target(const std::string& url) {
        const size_t afterScheme = url.find("://");
        return url.substr(url.find('/', afterScheme + 3));
    }

    // The test's browser, on the site running now.
    ApprovalBrowser& browser() {
        // startSite() can replace the site in the middle of a test, and a browser is tied to the
        // URL it was built with. While the URL stays the same the same browser is returned, which
        // is what lets a session carry over from one sign-in to the next. A rebuild ends the life
        // of the earlier object, so don't hold the reference across startSite().
        if (!browser_ || browserSite_ != site->url()) {
            browser_.emplace(site->url());
            browserSite_ = site->url();
        }
        return *browser_;
    }
    httplib::Result openPage(const std::string& userCode) { return browser().openPage(userCode); }
    // Sends the form the way the site's own page would, so callers leave out the origin and the
    // form token. To control those, use the browser's post() instead.
    httplib::Result submit(const std::string& action, httplib::Params form) {
        return browser().submit(action, std::move(form));
    }
    // Has no trailing slash: tests append a host suffix to it or put it in front of a path.
    std::string origin() { return browser().origin(); }

private:
    // Empty until first use, because the URL it needs is known only once a site is running.
    std::optional<ApprovalBrowser> browser_;
    // The URL browser_ was built for; browser() compares it with the current site to notice a
    // restart.
    std::string browserSite_;
};

TEST_F(SignIn, ApprovalInTheBrowserHandsTheTokenToThePollExactlyOnce) {
    const Started started = start();
    ASSERT_EQ(started.userCode.size(), 9u);  // two groups of four
    EXPECT_EQ(started.verificationUrl, site->url() + "cli-auth/approve?code=" + started.userCode);
    // Polling a pending code does not use it up: the same code still yields the token after the
    // approval below.
    EXPECT_EQ(poll(started.code), json({{"status", "pending"}}));

    auto page = client().Get(target(started.verificationUrl).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(page->body.find(started.userCode), std::string::npos);
    // The action is relative, so it resolves against the page's own address and stays correct when
    // the site is served under a path prefix such as /base.
    EXPECT_NE(page->body.find("<form method=\"post\" action=\"approve\">"), std::string::npos);
    EXPECT_NE(page->body.find("<form method=\"post\" action=\"deny\">"), std::string::npos);
    // Tells browsers not to show the page inside a frame, where another page could lay its own
    // content over the approve button.
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");

    auto approved = submit("approve", {{"code", started.userCode}, {"handle", "alice"}});
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->status, 200);
    EXPECT_NE(approved->body.find("signed in as alice"), std::string::npos) << approved->body;

    const json answer = poll(started.code);
    EXPECT_EQ(answer["status"], "approved");
    EXPECT_EQ(answer["url"], site->url());
    // Must be fatal: converting a JSON value that is not a string to std::string throws on the
    // next line.
    ASSERT_TRUE(answer["token"].is_string());
    const std::string token = answer["token"];
    EXPECT_GE(token.size(), 32u);

    // The code is used up: the token is never handed out a second time.
    const json second = poll(started.code);
    // Comparing the whole object also proves that the second answer carries no token or url.
    EXPECT_EQ(second, json({{"status", "expired"}}));

    EXPECT_EQ(me(token)["handle"], "alice");
}

// The two codes split the roles. The user code travels in the link and can approve, the poll code
// stays with the agent and fetches the token, and neither is accepted in the other's place.
TEST_F(SignIn, WhoeverSeesTheLinkCannotPollForTheToken) {
    const Started started = start();
    ASSERT_FALSE(started.code.empty());
    EXPECT_NE(started.code, started.userCode);
    EXPECT_EQ(started.verificationUrl.find(started.code), std::string::npos) << "the poll code is in the link";
    // Approving first means a token is waiting, so the refusals below are tested at the moment
    // when there is something to hand out.
    ASSERT_TRUE(submit("approve", {{"code", started.userCode}, {"handle", "alice"}}));

    // The code in the link polls nothing; the page does not take the poll code.
    auto byLink = client().Get("/api/cli-auth/poll", httplib::Params{{"code", started.userCode}}, httplib::Headers{});
    ASSERT_TRUE(byLink);
    EXPECT_EQ(byLink->status, 404);
    auto pageByPollCode =
        client().Get("/cli-auth/approve", httplib::Params{{"code", started.code}}, httplib::Headers{});
    ASSERT_TRUE(pageByPollCode);
    EXPECT_EQ(pageByPollCode->status, 404);

    // The agent still gets its token.
    const json answer = poll(started.code);
    // Also shows that the two refused requests did not use up the approval.
    EXPECT_EQ(answer["status"], "approved");
    EXPECT_TRUE(answer["token"].is_string());
}

TEST_F(SignIn, DeniedCodeReportsDeniedAndCannotBeApprovedAfterwards) {
    const Started started = start();
    auto denied = submit("deny", {{"code", started.userCode}});
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 200);
    // Unlike an approval, a denial is not consumed by the poll that reports it: the second poll
    // below gets the same answer.
    EXPECT_EQ(poll(started.code), json({{"status", "denied"}}));

    auto late = submit("approve", {{"code", started.userCode}, {"handle", "alice"}});
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 409);
    EXPECT_EQ(poll(started.code), json({{"status", "denied"}}));
    // The refused approval must not leave an account behind, or the handle would be taken by
    // nobody's sign-in.
    EXPECT_FALSE(site->store().accountByHandle("alice"));
}

TEST_F(SignIn, CodesExpireAndTheirPagesSaySo) {
    const Started started = start();
    // Opened while the code is still valid, so the late approval below is refused for the expired
    // code and not for lack of a page to submit from.
    ASSERT_EQ(openPage(started.userCode)->status, 200);  // the page stays open in the browser
    // Probes both sides of the limit: at 599 seconds the code is pending, and at 600, the lifetime
    // announced by start(), it has already expired.
    clock.advance(599);
    EXPECT_EQ(poll(started.code)["status"], "pending");
    clock.advance(1);
    EXPECT_EQ(poll(started.code), json({{"status", "expired"}}));

    auto page = client().Get(target(started.verificationUrl).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 410);
    EXPECT_NE(page->body.find("expired"), std::string::npos);

    auto approve = submit("approve", {{"code", started.userCode}, {"handle", "alice"}});
    ASSERT_TRUE(approve);
    // The status tells the reasons apart: 410 for an expired code, 404 for an unknown one, 409 for
    // one already denied or a handle already taken, 403 for a form from the wrong place.
    EXPECT_EQ(approve->status, 410);
    EXPECT_FALSE(site->store().accountByHandle("alice"));
}

// Approval does not stop the code from running out. After 600 seconds the poll answers expired and
// nothing else, so the approval yields no token.
TEST_F(SignIn, AnApprovalNotPickedUpBeforeExpiryLapses) {
    const Started started = start();
    ASSERT_TRUE(submit("approve", {{"code", started.userCode}, {"handle", "alice"}}));
    clock.advance(600);
    EXPECT_EQ(poll(started.code), json({{"status", "expired"}}));
}

// Separates a code the site does not know, 404, from a request that names no code, 400. The poll
// address answers with a JSON error, the approval address with a page a person can read.
TEST_F(SignIn, UnknownOrMissingCodes) {
    auto unknown = client().Get("/api/cli-auth/poll?code=NOPE-NOPE-NOPE-NOPE");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(bodyOf(unknown)["error"].is_string());

    auto missing = client().Get("/api/cli-auth/poll");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);

    auto page = client().Get("/cli-auth/approve?code=NOPE-NOPE-NOPE-NOPE");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    EXPECT_NE(page->body.find("not a sign-in code"), std::string::npos);
}

TEST_F(SignIn, OnlyPostChangesACode) {
    const Started started = start();
    // Links that look like actions do nothing when followed with GET.
    for (const auto& path : {"/cli-auth/approve?code=" + started.userCode + "&handle=mallory",
                             "/cli-auth/deny?code=" + started.userCode}) {
        // The status is not checked, since GET on the approve address is a legitimate way to view
        // the page. What counts is that the code stays pending and no account appears.
        auto result = client().Get(path.c_str());
        ASSERT_TRUE(result) << path;
    }
    EXPECT_EQ(poll(started.code), json({{"status", "pending"}}));
    EXPECT_FALSE(site->store().accountByHandle("mallory"));
}

TEST_F(SignIn, HostileValuesAreEscapedOnEveryPage) {
    // Contains the five characters that matter in HTML text and quoted attributes: both angle
    // brackets, both quotes and the ampersand.
    const std::string hostile = "<script>alert(1)</script>\"'&";
    // One replacement per character. An escaper that handled the ampersand last would also rewrite
    // its own output, turning &lt; into &amp;lt; and failing this comparison.
    const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;";

    auto page = client().Get("/cli-auth/approve", httplib::Params{{"code", hostile}}, httplib::Headers{});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_NE(page->body.find(escaped), std::string::npos) << page->body;

    auto denied = submit("deny", {{"code", hostile}});
    ASSERT_TRUE(denied);
    // Only the raw tag is ruled out here; the deny answer is not required to echo the code at all.
    EXPECT_EQ(denied->body.find("<script>"), std::string::npos);

    // A hostile handle is refused, and the form that says so shows it escaped.
    const Started started = start();
    auto refused = submit("approve", {{"code", started.userCode}, {"handle", hostile}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body.find("<script>"), std::string::npos);
    EXPECT_NE(refused->body.find(escaped), std::string::npos) << refused->body;
    // A refused handle does not spend the code, so the person can correct the form and try again.
    EXPECT_EQ(poll(started.code)["status"], "pending");
}

TEST_F(SignIn, TakenHandleKeepsTheCodePending) {
    // The handle has to belong to an account before the sign-in starts. The test's browser has no
    // session, so its approval asks for a new account.
    tokenFor("alice");
    const Started started = start();
    // Upper case on purpose: handles that differ only in case count as the same one.
    auto taken = submit("approve", {{"code", started.userCode}, {"handle", "ALICE"}});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 409);
    EXPECT_NE(taken->body.find("taken"), std::string::npos);
    EXPECT_EQ(poll(started.code)["status"], "pending");
}

TEST_F(SignIn, TheBrowserSessionSignsLaterAgentsIntoTheSameAccount) {
    const Started first = start();
    auto approved = submit("approve", {{"code", first.userCode}, {"handle", "alice"}});
    ASSERT_TRUE(approved);
    const std::string setCookie = approved->get_header_value("Set-Cookie");
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(setCookie.rfind("corvane_session=", 0), 0u) << setCookie;
    // HttpOnly keeps scripts in a page from reading the cookie. SameSite=Lax leaves it out of POST
    // requests coming from other sites but still sends it when a person follows a link to the
    // approval page.
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(setCookie.find("SameSite=Lax"), std::string::npos);
    const std::string firstToken = poll(first.code)["token"];

    const Started second = start();
    auto page = openPage(second.userCode);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("signed in as <strong>alice</strong>"), std::string::npos) << page->body;
    // With a session the account is already decided, so the page offers no field for a handle, and
    // the form below sends none.
    EXPECT_EQ(page->body.find("name=\"handle\""), std::string::npos);

    auto again = submit("approve", {{"code", second.userCode}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    const std::string secondToken = poll(second.code)["token"];
    // Each sign-in gets a token of its own. The first one keeps working, and a total of one player
    // shows that no second account was made.
    EXPECT_NE(firstToken, secondToken);
    EXPECT_EQ(me(secondToken)["handle"], "alice");
    EXPECT_EQ(me(firstToken)["total_players"], 1);

    // The session ends: the same browser is asked for a new account again.
    clock.advance(SiteStore::sessionLifetimeSeconds);
    // Started after the jump so that its code is fresh and only the session has run out.
    const Started third = start();
    auto later = openPage(third.userCode);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body.find("signed in as"), std::string::npos);
    EXPECT_NE(later->body.find("name=\"handle\""), std::string::npos);
}

TEST_F(SignIn, FormsFromAnotherOriginOrWithoutTheBrowsersTokenChangeNothing) {
    // The victim's browser is signed in and has the approval page open.
    const Started own = start();
    ASSERT_EQ(submit("approve", {{"code", own.userCode}, {"handle", "victim"}})->status, 200);
    const Started attackers = start();
    ASSERT_EQ(openPage(attackers.userCode)->status, 200);
    // A genuine token from the open page, so that a case which sends it is refused for its headers
    // or its missing cookies.
    const std::string token = browser().formToken();
    // An empty token would make every case fail for the wrong reason.
    ASSERT_FALSE(token.empty());

    struct Case {
        const char* name;
        const char* action;
        httplib::Params form;
        httplib::Headers headers;
        // True sends the form from the signed-in browser, false from a new one that holds no
        // cookies.
        bool withCookies;
    };
    const std::string evil = "http://evil.example";
    const std::vector<Case> cases = {
        {"no Origin or Referer", "approve", {{"code", attackers.userCode}, {"form_token", token}}, {}, true},
        {"foreign Origin", "approve", {{"code", attackers.userCode}, {"form_token", token}}, {{"Origin", evil}}, true},
        {"Origin null", "approve", {{"code", attackers.userCode}, {"form_token", token}}, {{"Origin", "null"}}, true},
        {"foreign Referer",
         "approve",
         {{"code", attackers.userCode}, {"form_token", token}},
         {{"Referer", evil + "/page"}},
         true},
        {"look-alike Origin",
         "approve",
         {{"code", attackers.userCode}, {"form_token", token}},
         {{"Origin", origin() + ".evil.example"}},
         true},
        {"no form token", "approve", {{"code", attackers.userCode}}, {{"Origin", origin()}}, true},
        {"wrong form token",
         "approve",
         {{"code", attackers.userCode}, {"form_token", std::string(64, 'a')}},
         {{"Origin", origin()}},
         true},
        {"deny, foreign Origin",
         "deny",
         {{"code", attackers.userCode}, {"form_token", token}},
         {{"Origin", evil}},
         true},
        // Without the victim's cookies (a page that makes a new account):
        // the token belongs to another browser.
        {"new account, no cookie",
         "approve",
         {{"code", attackers.userCode}, {"handle", "mallory"}, {"form_token", token}},
         {{"Origin", origin()}},
         false},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so no cookie from an earlier case can reach a later one.
        ApprovalBrowser stranger(site->url());
        // post() sends the form and headers as given, where submit() would fill in the missing
        // parts and hide what is being tested.
        auto result = (c.withCookies ? browser() : stranger).post(c.action, c.form, c.headers);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, 403) << c.name;
        // Checked inside the loop so a failure names the case that changed the code, and so the
        // next case is known to start from a pending one.
        EXPECT_EQ(poll(attackers.code), json({{"status", "pending"}})) << c.name;
    }
    EXPECT_FALSE(site->store().accountByHandle("mallory"));

    // The page's own form, identified by its Referer alone, still works.
    auto fromPage = browser().post("deny", {{"code", attackers.userCode}, {"form_token", token}},
                                   {{"Referer", target(attackers.verificationUrl).insert(0, origin())}});
    ASSERT_TRUE(fromPage);
    // The same browser and form token that were refused above succeed once the Referer is the
    // site's own, which shows the refusals came from the details each case spoiled.
    EXPECT_EQ(fromPage->status, 200) << fromPage->body;
    EXPECT_EQ(poll(attackers.code), json({{"status", "denied"}}));
}

TEST_F(SignIn, AutoApproveHandsOutATokenForANewAccountAtOnce) {
    SiteConfig config;
    config.autoApprove = true;
    // Replaces the site the fixture started, so start() and poll() below talk to the one with this
    // setting. No browser takes part.
    startSite(config);
    const Started started = start();
    const json answer = poll(started.code);
    ASSERT_EQ(answer["status"], "approved");
    const std::string handle = me(answer["token"])["handle"];
    EXPECT_EQ(handle.rfind("player-", 0), 0u) << handle;
}

TEST_F(SignIn, HandedOutUrlsFollowThePublicUrlOrTheHostTheClientReached) {
    SiteConfig config;
    // Has a path and no trailing slash. The links must keep the path and join with a single slash,
    // and the url handed to the agent gains a slash at the end.
    config.publicUrl = "https://corvane.example.com/base";
    config.autoApprove = true;
    startSite(config);
    Started started = start();
    EXPECT_EQ(started.verificationUrl, "https://corvane.example.com/base/cli-auth/approve?code=" + started.userCode);
    EXPECT_EQ(poll(started.code)["url"], "https://corvane.example.com/base/");

    // Without a public URL the links follow the Host header. The request still goes to the test's
    // own site, so the name devbox.local need not resolve.
    startSite({});
    auto viaHost = client().Post("/api/cli-auth/start", {{"Host", "devbox.local:8787"}}, "", "application/json");
    ASSERT_TRUE(viaHost);
    EXPECT_EQ(bodyOf(viaHost)["verificationUrl"].get<std::string>().rfind(
                  "http://devbox.local:8787/cli-auth/approve?code=", 0),
              0u);
    // A Host that does not look like one is not echoed into links.
    auto forged = client().Post("/api/cli-auth/start", {{"Host", "evil.example/x?@"}}, "", "application/json");
    ASSERT_TRUE(forged);
    // A slash, question mark or at sign cannot be part of a plain host and port, so the link falls
    // back to the site's own URL.
    EXPECT_EQ(bodyOf(forged)["verificationUrl"].get<std::string>().rfind(site->url(), 0), 0u);
}

}  // namespace
}  // namespace corvane::site::testing
