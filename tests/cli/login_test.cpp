// `login` in-process against a scripted loopback site: the polling rules,
// every ending, what is stored and what is handed to the browser opener.
// Waits go to a sleeper that advances a simulated clock.
#include "cli/login_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "cli/commands.hpp"
#include "core/build_settings.hpp"
#include "core/state/credential_store.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

using nlohmann::json;
using testing::ScriptedAnswer;
using testing::ScriptedServer;

// Holds the path without a query; the tests compare the query, such as code=C-1, separately on the
// recorded requests.
const std::string kPollPath = "/api/cli-auth/poll";

// Everything one login run touches: the scripted site, a temporary home, captured output, a
// simulated clock and a recording opener. A test queues the site's answers in the order the login
// asks for them, start() first and then the polls, and calls run() last. Output, sleeps and opened
// links pile up over the object's life, so each case in a loop builds a fresh Harness and can
// compare the whole text.
struct Harness {
    ScriptedServer server;
    testing::TempDir home;
    std::ostringstream out, err;
    std::vector<double> sleeps;
    // Moves only through the sleeper set in run(), so 600 simulated seconds cost no real time and
    // the number of polls before a deadline is exact.
    SystemTime now = fromSecondsSinceEpoch(1'800'000'000);
    std::vector<std::string> opened;
    // Has to be filled before run(), which builds the command's whole environment from it.
    std::map<std::string, std::string> variables;

    std::string link() const { return server.urlString("/cli-auth/approve?code=C-1"); }

    // The expiry goes out unaltered, so zero, negative and extreme values reach the login as the
    // site would send them. Only an absent link falls back to link(); an empty string is sent as
    // it is, which the unusable-link test relies on.
    void start(int64_t expiresIn = 600, std::optional<std::string> link = std::nullopt) {
        server.enqueue("POST", "/api/cli-auth/start",
                       ScriptedAnswer::json(201, json{{"code", "C-1"},
                                                      {"verificationUrl", link.value_or(this->link())},
                                                      {"expiresInSeconds", expiresIn}}));
    }
    // Polls consume these answers in the order they were queued, so a test reads as the sequence
    // of replies from the site.
    void poll(ScriptedAnswer answer) { server.enqueue("GET", kPollPath, std::move(answer)); }
    void poll(const char* status) { poll(ScriptedAnswer::json(200, json{{"status", status}})); }
    // The body matters only when this failure ends the login: it then follows the status in the
    // message, as in "Server error 503: the fifth".
    void failedPoll(const std::string& body = "busy") { poll(ScriptedAnswer::text(500, body)); }

    // Empty args stand for a login aimed at the scripted site. A test that wants no --url has to
    // pass {"login"} itself, otherwise the default adds one.
    int run(std::vector<std::string> args = {}) {
        if (args.empty()) args = {"login", "--url", server.urlString()};
        // The fixed environment keeps the HOME and CORVANE_URL of the machine running the tests
        // out of the result. The program name "cv" is what the expected messages and usage lines
        // begin with.
        Context ctx{.args = std::move(args),
                    .progName = "cv",
                    .environment = Environment::fixed(home.path(), variables),
                    .out = out,
                    .err = err};
        // Clock and sleeper work as a pair: the login reads `now`, and each wait pushes it
        // forward, 2.0 seconds becoming 2000 ms. If the sleeper did not advance it, a site that
        // keeps answering "pending" would never reach the deadline.
        ctx.clock = [this] { return now; };
        ctx.sleeper = [this](double s) {
            sleeps.push_back(s);
            now += std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
        };
        // open() launches nothing unless its program is an executable file, so a real one is named
        // here to get past that check. The function beside it replaces the launch and only records
        // the link.
        BrowserOpener opener{"/bin/sh",
                             [this](const std::string&, const std::string& link) { opened.push_back(link); }};
        return login(ctx, opener);
    }

    // Reads through a new store on each call, so a test sees what reached the disk and not
    // something the login held in memory. Empty when there is no sign-in.
    std::optional<StoredCredentials> stored() const { return CredentialStore(home.path()).load(); }
    // Built from link(), so it matches only runs whose start answer carried the default link.
    std::string opening() const {
        return "Opening " + link() +
               " in your browser to sign in\u2026\n(if nothing opens, paste that link into one yourself)\n";
    }
    // The leading newline follows the one that ends opening(), which leaves a blank line between
    // the two messages.
    static std::string signedIn() {
        return "\nSigned in. `cv me`, `cv sync` and `cv run` will use this from now on.\n";
    }
};

// The script is 4 failures, 1 pending, 4 failures and 1 approval: 10 polls. Without the reset, the
// first failure after "pending" would be the fifth counted and the login would end at poll 6.
TEST(Login, ToleratesFourFailedPollsInARowAndAPendingAnswerResetsTheCount) {
    Harness h;
    h.start();
    for (int i = 0; i < 4; ++i) h.failedPoll();
    h.poll("pending");
    for (int i = 0; i < 4; ++i) h.failedPoll();
    // The site answers with the URL the token belongs to, not the one asked.
    h.poll(ScriptedAnswer::json(200,
                                json{{"status", "approved"}, {"token", "tok-1"}, {"url", "https://other.example/x"}}));

    EXPECT_EQ(h.run(), 0) << h.err.str();
    EXPECT_EQ(h.out.str(), h.opening() + Harness::signedIn());
    EXPECT_EQ(h.err.str(), "");
    EXPECT_EQ(h.stored(), (StoredCredentials{"https://other.example/x", "tok-1"}));
    // The file holds a token, so only its owner may read or write it.
    EXPECT_EQ(testing::permissionsOf(CredentialStore(h.home.path()).file()), 0600u);
    EXPECT_EQ(h.opened, std::vector<std::string>{h.link()});
    // Ten waits for ten polls means the first poll is preceded by a wait too, and that failures do
    // not lengthen the interval.
    EXPECT_EQ(h.sleeps, std::vector<double>(10, 2.0)) << "one 2-second wait before every poll";

    const auto polls = h.server.requests("GET", kPollPath);
    ASSERT_EQ(polls.size(), 10u);
    for (const auto& p : polls) EXPECT_EQ(p.query, "code=C-1");
}

TEST(Login, PrintsTheUserCodeBesideTheLinkAndPollsWithThePollCode) {
    Harness h;
    // Queued by hand because start() sends no user code. The poll code also differs from the C-1
    // inside the link, so the query checked below shows which of the two the login used.
    h.server.enqueue("POST", "/api/cli-auth/start",
                     ScriptedAnswer::json(201, json{{"code", "secret-poll-code"},
                                                    {"userCode", "ABCD-\x1b[2JEFGH"},
                                                    {"verificationUrl", h.link()},
                                                    {"expiresInSeconds", 600}}));
    h.poll(ScriptedAnswer::json(200, json{{"status", "approved"}, {"token", "t"}, {"url", "https://x.example/"}}));

    EXPECT_EQ(h.run(), 0) << h.err.str();
    // Text from the site is made safe for the terminal.
    EXPECT_EQ(h.out.str(), h.opening() + "The page should show the code ABCD-\uFFFD[2JEFGH.\n" + Harness::signedIn());
    const auto polls = h.server.requests("GET", kPollPath);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].query, "code=secret-poll-code");
}

TEST(Login, TheFifthFailedPollInARowEndsTheLoginWithItsDescription) {
    Harness h;
    h.start();
    // These bodies differ from the fifth one, so the expected message proves that the last failure
    // is described and not the first.
    for (int i = 0; i < 4; ++i) h.failedPoll("earlier");
    h.poll(ScriptedAnswer::text(503, "the fifth"));
    // Must stay unused: a login that tolerated one failure too many would pick up this approval
    // and return 0.
    h.poll(ScriptedAnswer::json(200, json{{"status", "approved"}, {"token", "t"}, {"url", "https://x.example/"}}));

    EXPECT_EQ(h.run(), 1);
    EXPECT_EQ(h.err.str(), "cv login failed: Server error 503: the fifth\n");
    EXPECT_EQ(h.out.str(), h.opening());
    EXPECT_EQ(h.server.requests("GET", kPollPath).size(), 5u);
    EXPECT_FALSE(h.stored());
}

TEST(Login, EndingsWithoutASignIn) {
    struct Case {
        const char* name;
        // The site's status words in order. Each list ends with the word that should stop the
        // login, so pollCount equals its length; a smaller count would mean an earlier word was
        // taken as final.
        std::vector<const char*> polls;
        std::string tail;
        size_t pollCount;
    } cases[] = {
        {"denied", {"pending", "denied"}, "\nDenied from the browser -- nothing saved.\n", 2},
        {"expired by the site",
         {"pending", "pending", "expired"},
         "\nThat link expired before it was approved. Run `cv login` again.\n",
         3},
        // Case-sensitive: "Denied" is just another pending answer.
        {"unknown words are pending",
         {"Denied", "waiting", "denied"},
         "\nDenied from the browser -- nothing saved.\n",
         3},
    };
    for (const auto& c : cases) {
        Harness h;
        h.start();
        for (const char* p : c.polls) h.poll(p);
        EXPECT_EQ(h.run(), 1) << c.name;
        EXPECT_EQ(h.out.str(), h.opening() + c.tail) << c.name;
        // Denial and expiry are answers, not errors: they are told on standard output, and only
        // the exit status of 1 marks them as no sign-in.
        EXPECT_EQ(h.err.str(), "") << c.name;
        EXPECT_EQ(h.server.requests("GET", kPollPath).size(), c.pollCount) << c.name;
        EXPECT_FALSE(h.stored()) << c.name;
    }
}

// The deadline is compared before each wait, not between the wait and its poll. With 5 s, the
// check at 4 s still passes, so the login sleeps to 6 s and polls once more before it stops. With
// 0 the deadline equals the current time, which already counts as passed.
TEST(Login, TheLocalDeadlineEndsPollingEvenWhileTheSiteSaysPending) {
    for (int64_t expiresIn : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min(), int64_t{5}}) {
        Harness h;
        h.start(expiresIn);
        // A default answer instead of queued ones, because the number of polls is what is being
        // measured and a queue could run out first.
        h.server.setDefault("GET", kPollPath, ScriptedAnswer::json(200, json{{"status", "pending"}}));
        EXPECT_EQ(h.run(), 1) << expiresIn;
        EXPECT_EQ(h.out.str(), h.opening() + "\nThat link expired before it was approved. Run `cv login` again.\n");
        EXPECT_EQ(h.opened.size(), 1u) << "the browser opens before the deadline is checked";
        // 0 or less: not a single poll. 5 s: polls at 2, 4 and 6 s; at 6 s the deadline has passed.
        const size_t expected = expiresIn > 0 ? 3 : 0;
        EXPECT_EQ(h.server.requests("GET", kPollPath).size(), expected) << expiresIn;
        EXPECT_EQ(h.sleeps.size(), expected) << expiresIn;
    }

    // An expiry no clock can add is capped instead of overflowing into the past.
    Harness h;
    h.start(std::numeric_limits<int64_t>::max());
    // The pending answer forces another deadline check after the clock has moved. A wrapped expiry
    // would lie in the past and end the login with 1 before the approval.
    h.poll("pending");
    h.poll(ScriptedAnswer::json(200, json{{"status", "approved"}, {"token", "t"}, {"url", "https://x.example/"}}));
    EXPECT_EQ(h.run(), 0) << h.out.str();
}

TEST(Login, OnlyAnHttpOrHttpsLinkIsEverOpened) {
    for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "x-other-app://do?it=1", "ssh://host/",
                             "not a link", "", "https://", "/cli-auth/approve?code=C-1"}) {
        Harness h;
        h.start(600, link);
        EXPECT_EQ(h.run(), 1) << link;
        EXPECT_EQ(h.err.str(), "server returned an unusable link\n") << link;
        EXPECT_EQ(h.out.str(), "") << link;
        EXPECT_TRUE(h.opened.empty()) << link;
        EXPECT_TRUE(h.server.requests("GET", kPollPath).empty()) << link;
    }
    // Both web schemes are fine, whatever host the site names.
    for (const char* link : {"https://sign-in.example.com/approve?code=C-1", "HTTP://127.0.0.1:9/a"}) {
        Harness h;
        // An expiry of 0 ends the login right after the browser step, so no poll has to be
        // scripted; the status of 1 is that expiry, not a refused link. The upper-case HTTP shows
        // that the scheme is matched without regard to case.
        h.start(0, link);
        EXPECT_EQ(h.run(), 1) << link;
        EXPECT_EQ(h.opened.size(), 1u) << link;
    }
}

TEST(Login, StartFailuresAndUnusableSiteAddresses) {
    {
        Harness h;
        // Plain text where the JSON start answer belongs is a failure even with status 200, and
        // the message quotes both status and body.
        h.server.enqueue("POST", "/api/cli-auth/start", ScriptedAnswer::text(200, "not now"));
        EXPECT_EQ(h.run(), 1);
        EXPECT_EQ(h.err.str(), "cv login failed: Server error 200: not now\n");
        EXPECT_EQ(h.out.str(), "");
    }
    {
        Harness h;  // nothing listens on port 9: a transport failure
        EXPECT_EQ(h.run({"login", "--url", "http://127.0.0.1:9/"}), 1);
        // rfind with position 0 can match only at the very start, so this checks the prefix alone;
        // the rest is the transport's own wording.
        EXPECT_EQ(h.err.str().rfind("cv login failed: ", 0), 0u) << h.err.str();
        EXPECT_TRUE(h.server.requests().empty());
    }
    // The reason first, then the usage line.
    const struct {
        std::string url;
        std::string reason;
    } unusable[] = {
        {"not a url", "--url \"not a url\" is not a web address -- one starts with http:// or https://"},
        {"ftp://example.com/", "--url \"ftp://example.com/\" is not an http or https address"},
        {"file:///tmp", "--url \"file:///tmp\" is not an http or https address"},
        {"", std::string("--url is empty -- give the site's address, such as ") + build::defaultSiteURL},
        {"  ", std::string("--url is empty -- give the site's address, such as ") + build::defaultSiteURL},
        {"https://", "--url \"https://\" is not a usable web address"},
        {"http://a b/\x1b[2J", "--url \"http://a b/\uFFFD[2J\" is not a usable web address"},
        {"https://" + std::string(100, 'x') + " y",
         "--url \"https://" + std::string(51, 'x') + "\u2026\" is not a usable web address"},
    };
    for (const auto& c : unusable) {
        Harness h;
        // Status 2 marks wrong usage, as opposed to 1 for a login that was tried and failed. No
        // request may have been made by then.
        EXPECT_EQ(h.run({"login", "--url", c.url}), 2) << c.url;
        EXPECT_EQ(h.err.str(), "cv login: " + c.reason + "\nusage: cv login [--url URL]\n") << c.url;
        EXPECT_EQ(h.out.str(), "") << c.url;
        EXPECT_TRUE(h.server.requests().empty());
    }
    {
        Harness h;
        // The message names the variable instead of --url, so the user knows which setting to
        // correct.
        h.variables["CORVANE_URL"] = "mailto:x@example.com";
        EXPECT_EQ(h.run({"login"}), 2);
        EXPECT_EQ(h.err.str(),
                  "cv login: CORVANE_URL \"mailto:x@example.com\" is not a web address -- one starts with http:// or "
                  "https://\nusage: cv login [--url URL]\n");
    }
    {
        // Without --url the environment names the site.
        Harness h;
        // Only the start request is needed to show which site was contacted, so the login is made
        // to expire at once.
        h.start(0);
        h.variables["CORVANE_URL"] = h.server.urlString();
        EXPECT_EQ(h.run({"login"}), 1);
        EXPECT_EQ(h.server.requests("POST", "/api/cli-auth/start").size(), 1u);
    }
}

TEST(Login, CredentialsThatCannotBeWrittenEndTheLoginBeforeTheSiteIsAsked) {
    // A folder where the credentials file goes (the atomic rename cannot
    // replace it), a file where their folder goes.
    const struct {
        const char* name;
        std::function<void(const testing::TempDir&)> prepare;
        // A function and not a string, because the message contains the path of a temporary home
        // that exists only once the case runs.
        std::function<std::string(const testing::TempDir&)> reason;
    } cases[] = {
        {"folder in the file's place",
         [](const testing::TempDir& home) { std::filesystem::create_directories(CredentialStore(home.path()).file()); },
         [](const testing::TempDir& home) {
             return "could not write " + CredentialStore(home.path()).file() + ": Is a directory";
         }},
        {"file in the folder's place", [](const testing::TempDir& home) { home.write(".claude", "x"); },
         [](const testing::TempDir& home) {
             return "could not create folder " + (home / ".claude") + ": Not a directory";
         }},
    };
    for (const auto& c : cases) {
        Harness h;
        c.prepare(h.home);
        h.start();
        // Together with start() this scripts a login that would succeed, so an empty request list
        // below can only mean that the storage check came first.
        h.poll(ScriptedAnswer::json(200, json{{"status", "approved"}, {"token", "t"}, {"url", "https://x.example/"}}));
        EXPECT_EQ(h.run(), 1) << c.name;
        EXPECT_EQ(h.err.str(), "cv login failed: " + c.reason(h.home) +
                                   " -- the sign-in could not be stored, so it was not started\n")
            << c.name;
        EXPECT_EQ(h.out.str(), "") << c.name;
        EXPECT_TRUE(h.server.requests().empty()) << c.name << ": no code asked for, no token lost";
        EXPECT_TRUE(h.opened.empty()) << c.name;
    }
    // The check leaves nothing behind: no folder it had to make, no probe file.
    Harness h;
    // The login gets past the storage check and then expires without saving, so whatever is left
    // in the home would come from the check itself.
    h.start(0);
    EXPECT_EQ(h.run(), 1);
    EXPECT_FALSE(std::filesystem::exists(h.home / ".claude"));
    Harness existing;
    existing.home.write(".claude/settings.json", "{}");
    existing.start(0);
    EXPECT_EQ(existing.run(), 1);
    // Counts the entries of the folder: settings.json must be the only one, so the user's folder
    // survives and no extra file stays in it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(existing.home / ".claude"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(Login, AnApprovalNamingNoUsableSiteIsAFailedLoginAndKeepsTheEarlierSignIn) {
    for (const char* url : {"", "not a url", "ftp://x.example/", "https://"}) {
        Harness h;
        // Seeds an earlier sign-in, so the test can tell "nothing saved" from "the old one was
        // overwritten or cleared".
        CredentialStore(h.home.path()).save({"https://old.example/", "old"});
        h.start();
        h.poll(ScriptedAnswer::json(200, json{{"status", "approved"}, {"token", "new"}, {"url", url}}));
        EXPECT_EQ(h.run(), 1) << url;
        EXPECT_EQ(h.out.str(), h.opening()) << url;
        EXPECT_EQ(h.err.str(), std::string("cv login failed: the site approved the sign-in but named no usable site "
                                           "address (\"") +
                                   url + "\") -- nothing saved\n")
            << url;
        EXPECT_EQ(h.stored(), (StoredCredentials{"https://old.example/", "old"})) << url;
    }
}

TEST(Login, ANewSignInReplacesTheStoredOne) {
    Harness h;
    CredentialStore(h.home.path()).save({"https://old.example/", "old"});
    h.start();
    h.poll(ScriptedAnswer::json(200, json{{"status", "approved"}, {"token", "new"}, {"url", h.server.urlString()}}));
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.stored(), (StoredCredentials{h.server.urlString(), "new"}));
}

struct LogoutOutcome {
    int status;
    std::string out, err;
};

// Goes through dispatch(), which picks the command from the first argument, whereas Harness::run
// calls login() directly. No clock or sleeper is set.
LogoutOutcome logout(const testing::TempDir& home) {
    std::ostringstream out, err;
    Context ctx{
        .args = {"logout"}, .progName = "cv", .environment = Environment::fixed(home.path()), .out = out, .err = err};
    const int status = dispatch(ctx);
    return {status, out.str(), err.str()};
}

TEST(Logout, SaysWhetherItRemovedASignInAndFailsWhenItCouldNot) {
    testing::TempDir home;
    const CredentialStore store(home.path());
    store.save({"https://x.example/", "t"});
    const auto first = logout(home);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "signed out -- stored credentials removed.\n");
    EXPECT_EQ(first.err, "");
    EXPECT_FALSE(store.load());
    EXPECT_FALSE(std::filesystem::exists(store.file()));

    // Run twice to show that signing out with nothing stored is a success that can be repeated,
    // not an error.
    for (int i = 0; i < 2; ++i) {
        const auto again = logout(home);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, "already signed out -- no stored credentials.\n");
        EXPECT_EQ(again.err, "");
    }
    testing::TempDir noFolder;  // not even ".claude"
    EXPECT_EQ(logout(noFolder).out, "already signed out -- no stored credentials.\n");

    // Something that cannot be removed: a folder in the file's place. (The
    // reason is the platform's: EISDIR on Linux, EPERM on macOS.)
    testing::TempDir blocked;
    const CredentialStore blockedStore(blocked.path());
    // Creating "x" below the file's path turns that path into a folder that is not empty, so
    // removing it as an empty folder would fail as well.
    std::filesystem::create_directories(blockedStore.file() + "/x");
    // Makes the same removal fail here first to learn the platform's wording. errno has to be read
    // on the very next line, before another call can change it.
    ASSERT_NE(::unlink(blockedStore.file().c_str()), 0);
    const std::string reason = std::strerror(errno);
    const auto failed = logout(blocked);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "cv logout failed: could not remove " + blockedStore.file() + ": " + reason +
                              " -- nothing was removed\n");
    // The contents must survive: logout may not fall back to deleting the folder recursively.
    EXPECT_TRUE(std::filesystem::exists(blockedStore.file() + "/x"));
}

TEST(Logout, AnImmutableFileIsAFailureAndStaysSignedIn) {
    testing::TempDir home;
    const CredentialStore store(home.path());
    store.save({"https://x.example/", "t"});
    const auto chattr = [&](const char* change) {
        return std::system(("chattr " + std::string(change) + " '" + store.file() + "' 2>/dev/null").c_str()) == 0;
    };
    // Setting the flag takes a file system that supports it and enough privilege, so a failing
    // chattr skips the test instead of failing it.
    if (!chattr("+i")) GTEST_SKIP() << "this file system or user cannot make a file immutable";
    const auto r = logout(home);
    // Cleared before any check, because the temporary home could not be deleted while it holds an
    // immutable file.
    chattr("-i");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cv logout failed: could not remove " + store.file() +
                         ": Operation not permitted -- nothing was removed\n");
    EXPECT_EQ(store.load(), (StoredCredentials{"https://x.example/", "t"}));
}

// --- the browser opener --------------------------------------------------------

TEST(BrowserOpener, FindsXdgOpenOnTheSearchPathSkippingWhatCannotRunIt) {
#ifdef __APPLE__
    GTEST_SKIP() << "macOS always uses /usr/bin/open";
#endif
    testing::TempDir dirs;
    const std::string notExecutable = dirs.write("a/xdg-open", "#!/bin/sh\n");
    std::filesystem::create_directories(dirs / "b/xdg-open");  // a folder of that name
    const std::string good = dirs.write("c/xdg-open", "#!/bin/sh\n");
    ::chmod(good.c_str(), 0755);
    // As usable as the one in "c", so the expected result also proves that the first match in path
    // order wins.
    const std::string later = dirs.write("d/xdg-open", "#!/bin/sh\n");
    ::chmod(later.c_str(), 0755);
    (void)notExecutable;

    const auto openerFor = [](const std::string& path) {
        return BrowserOpener::system(Environment::fixed("/", {{"PATH", path}})).program;
    };
    // The path begins with an empty entry and a relative one; the search has to go past both, then
    // past the plain file in "a" and the folder in "b".
    EXPECT_EQ(openerFor(":relative:" + (dirs / "a") + ":" + (dirs / "b") + ":" + (dirs / "c") + ":" + (dirs / "d")),
              good);
    EXPECT_EQ(openerFor(dirs / "a"), std::nullopt);
    EXPECT_EQ(openerFor(""), std::nullopt);
    // An environment without PATH gives the same result as an empty PATH: no program.
    EXPECT_EQ(BrowserOpener::system(Environment::fixed("/", {})).program, std::nullopt);
}

TEST(BrowserOpener, HandsTheLinkAsOneArgumentToARealProgramAndDoesNotWait) {
    testing::TempDir dir;
    // The script writes to a .tmp name and renames it when done, so once this path exists its
    // content is complete and the loop below cannot read half a record.
    const std::string record = dir / "opened.txt";
    // Records its arguments one per line, then lingers: open() must not wait for it.
    const std::string program =
        dir.write("opener", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".tmp'\nmv '" +
                                record + ".tmp' '" + record + "'\nsleep 5\n");
    ::chmod(program.c_str(), 0755);

    // Holds a semicolon, $(...), an ampersand, quotes and backticks. Passed through a shell, it
    // would be split or expanded and the recorded line would differ.
    const Url link = *Url::parse("http://127.0.0.1:8787/cli-auth/approve?code=A;$(touch%20x)&y='z'`id`");
    const auto started = std::chrono::steady_clock::now();
    BrowserOpener{program}.open(link);
    // The program sleeps 5 seconds, so an open() that waited for it would go well over this limit
    // of 2.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Waits in real time, at most 100 times 50 ms or 5 seconds, since the program runs on after
    // open() has returned.
    for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The script prints one line per argument, so a single line equal to the link means exactly
    // one argument arrived unaltered.
    EXPECT_EQ(testing::readFile(record), link.absoluteString() + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x")) << "the link is never shell text";
}

TEST(BrowserOpener, WithoutAnExecutableOpenerNothingIsLaunched) {
    testing::TempDir dir;
    const std::string plainFile = dir.write("opener", "#!/bin/sh\n");
    int launches = 0;
    const auto count = [&](const std::string&, const std::string&) { ++launches; };
    const Url link = *Url::parse("https://example.com/");
    BrowserOpener{std::nullopt, count}.open(link);
    BrowserOpener{plainFile, count}.open(link);
    BrowserOpener{dir / "missing", count}.open(link);
    // A folder usually carries the execute permission, so a test of that permission alone would
    // accept it; the opener must also see that it is not a file.
    BrowserOpener{dir.path(), count}.open(link);
    EXPECT_EQ(launches, 0);
    // /bin/sh passes the check, so the launch function is really called. Its exception must not
    // leave open(), because a browser that fails to start should not end the login; if it escaped,
    // this test would fail.
    BrowserOpener{"/bin/sh", [](const std::string&, const std::string&) { throw std::runtime_error("no"); }}.open(link);
}

}  // namespace
}  // namespace corvane::cli
