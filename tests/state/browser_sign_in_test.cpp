// The browser sign-in's rules, driven step by step as the app drives them
// (a simulated clock, answers handed in) and by the blocking driver against a
// scripted loopback site.
#include "core/state/browser_sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "core/platform/error.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::ScriptedAnswer;
using State = BrowserSignIn::State;
using Poll = LoginClient::PollStatus;

// Counts 365 days, or 31,536,000 seconds. The int64_t start keeps multiples such as 99 * kYear,
// about 3.1 billion, out of 32-bit arithmetic.
constexpr int64_t kYear = int64_t{365} * 24 * 3600;

// The member order matters: home and now are initialized before signIn, whose initializer uses
// home's path and hands over a clock that reads now. That clock captures this, so a copied or
// moved Harness would leave signIn reading the clock of the old one.
struct Harness {
    testing::TempDir home;
    SystemTime now = fromSecondsSinceEpoch(1'800'000'000);
    BrowserSignIn signIn{CredentialStore(home.path()), [this] { return now; }};

    // Hands in a start answer directly, with no server involved. The defaults give a usable link
    // and ten minutes, so a test names only the value it is about.
    void start(int64_t expiresIn = 600, std::string link = "https://example.com/approve?code=C-1") {
        signIn.started({"C-1", std::move(link), expiresIn, std::nullopt});
    }
    // Changes only the clock value; signIn learns of it the next time it reads the clock.
    void advance(int64_t seconds) { now += std::chrono::seconds(seconds); }
    // Reads through a new CredentialStore, so the result is what lies on disk and not what signIn
    // holds in memory.
    std::optional<StoredCredentials> stored() const { return CredentialStore(home.path()).load(); }
};

TEST(BrowserSignIn, TheLifetimeIsClampedSoNoAnswerOverflowsTheDeadline) {
    const int64_t longest = BrowserSignIn::longestLifetimeSeconds;
    struct Case {
        int64_t expiresIn;
        bool waiting;           // keepWaiting() right after the start
        int64_t deadlineAfter;  // seconds from the start
    } cases[] = {
        {std::numeric_limits<int64_t>::max(), true, longest},
        {int64_t{10'000'000'000'000'000}, true, longest},  // 1e16 s: past what nanoseconds can count from now
        {600, true, 600},
        {1, true, 1},
        {0, false, 0},
        {-5, false, -5},
        {std::numeric_limits<int64_t>::min(), false, -longest},
    };
    // Each case needs a new Harness, because a sign-in that has ended does not start again.
    for (const auto& c : cases) {
        Harness h;
        const SystemTime startedAt = h.now;
        h.start(c.expiresIn);
        // A negative lifetime is kept, not raised to zero: -5 puts the deadline five seconds
        // before the start. Both extremes are cut to the same distance, forwards or backwards.
        EXPECT_EQ(h.signIn.deadline(), startedAt + std::chrono::seconds(c.deadlineAfter)) << c.expiresIn;
        // With a lifetime of 0 the deadline equals the current time and the wait is already over,
        // while 1 still waits. The deadline itself therefore counts as expired.
        EXPECT_EQ(h.signIn.keepWaiting(), c.waiting) << c.expiresIn;
        EXPECT_EQ(h.signIn.state(), c.waiting ? State::waiting : State::expired) << c.expiresIn;
    }

    // A huge lifetime waits (almost a hundred years later still) and then ends.
    Harness h;
    h.start(std::numeric_limits<int64_t>::max());
    h.advance(99 * kYear);
    EXPECT_TRUE(h.signIn.keepWaiting());
    // The clock now stands exactly 100 * kYear after the start, so the longest lifetime lies above
    // 99 and at most 100 of these years.
    h.advance(kYear);
    EXPECT_FALSE(h.signIn.keepWaiting());
    EXPECT_EQ(h.signIn.state(), State::expired);
}

TEST(BrowserSignIn, FourFailedPollsInARowAreForgivenAndTheFifthEndsIt) {
    Harness h;
    h.start();
    for (int i = 0; i < 4; ++i) h.signIn.pollFailed("earlier");
    EXPECT_EQ(h.signIn.failuresInARow(), 4);
    h.signIn.polled(Poll::pending());  // the count starts again
    EXPECT_EQ(h.signIn.failuresInARow(), 0);
    // Eight failures have now been reported in total. A limit on the total instead of on the run
    // would have ended the sign-in here.
    for (int i = 0; i < 4; ++i) h.signIn.pollFailed("earlier");
    EXPECT_TRUE(h.signIn.keepWaiting());
    h.signIn.pollFailed("the fifth");
    EXPECT_EQ(h.signIn.state(), State::failed);
    // The earlier failures carried another text, so this shows that the message of the last one is
    // kept.
    EXPECT_EQ(h.signIn.error(), "the fifth");
    EXPECT_FALSE(h.signIn.keepWaiting());
    h.signIn.polled(Poll::approved("t", "https://x.example/"));
    EXPECT_EQ(h.signIn.state(), State::failed) << "an ended sign-in takes no more answers";
    EXPECT_FALSE(h.stored());
}

TEST(BrowserSignIn, Endings) {
    {
        Harness h;
        h.start();
        h.signIn.polled(Poll::pending());
        // The approval's address has another host than the link, so the stored address must come
        // from the approval.
        h.signIn.polled(Poll::approved("tok", "https://other.example/x"));
        EXPECT_EQ(h.signIn.state(), State::signedIn);
        // The order is address then token, the reverse of the arguments of Poll::approved.
        const StoredCredentials approval{"https://other.example/x", "tok"};
        EXPECT_EQ(h.signIn.credentials(), approval);
        EXPECT_EQ(h.stored(), approval);
    }
    for (const auto& [answer, ending] :
         {std::pair{Poll::denied(), State::denied}, std::pair{Poll::expired(), State::expired}}) {
        Harness h;
        h.start();
        h.signIn.polled(answer);
        EXPECT_EQ(h.signIn.state(), ending);
        EXPECT_FALSE(h.stored());
    }
    {
        Harness h;  // storing fails: a folder where the file goes
        // The folder occupies the path of the credentials file, so the save after the approval
        // cannot succeed. The sign-in must then end as failed, with a message, and not claim to be
        // signed in.
        std::filesystem::create_directories(CredentialStore(h.home.path()).file());
        h.start();
        h.signIn.polled(Poll::approved("tok", "https://x.example/"));
        EXPECT_EQ(h.signIn.state(), State::failed);
        EXPECT_FALSE(h.signIn.error().empty());
    }
    for (const char* link : {"javascript:alert(1)", "file:///etc/passwd", "", "/relative"}) {
        Harness h;
        // The lifetime is an ordinary 600 seconds, so the link alone causes the ending.
        h.start(600, link);
        EXPECT_EQ(h.signIn.state(), State::unusableLink) << link;
        EXPECT_FALSE(h.signIn.link()) << link;
    }
    {
        Harness h;
        // No start answer comes first: a failed start ends the sign-in directly and its message is
        // kept word for word.
        h.signIn.startFailed("Server error 500: down");
        EXPECT_EQ(h.signIn.state(), State::failed);
        EXPECT_EQ(h.signIn.error(), "Server error 500: down");
    }
}

TEST(BrowserSignIn, ACancelledSignInStoresNothingAndEndingsStay) {
    {
        Harness h;
        h.start();
        h.signIn.cancel();
        EXPECT_FALSE(h.signIn.keepWaiting());
        // Stands for an answer that was already on its way when the user cancelled. It must
        // neither change the state nor reach the disk.
        h.signIn.polled(Poll::approved("late", "https://x.example/"));
        EXPECT_EQ(h.signIn.state(), State::cancelled);
        EXPECT_FALSE(h.stored());
    }
    {
        Harness h;  // before the start answer
        // The cancel arrives while the start request is still open, so the later start answer must
        // not bring the sign-in back or offer a link.
        h.signIn.cancel();
        h.start();
        EXPECT_EQ(h.signIn.state(), State::cancelled);
        EXPECT_FALSE(h.signIn.link());
    }
    {
        Harness h;  // after an ending, cancel changes nothing
        h.start();
        h.signIn.polled(Poll::denied());
        h.signIn.cancel();
        EXPECT_EQ(h.signIn.state(), State::denied);
    }
}

TEST(BrowserSignIn, TheBlockingDriverWaitsBeforeEveryPollAndStopsWhenCancelled) {
    testing::ScriptedServer server;
    server.enqueue(
        "POST", "/api/cli-auth/start",
        ScriptedAnswer::json(201, nlohmann::json{{"code", "C-9"},
                                                 {"verificationUrl", "https://example.com/a?code=C-9"},
                                                 {"expiresInSeconds", std::numeric_limits<int64_t>::max()}}));
    // Polls stay pending and the lifetime is the longest possible, so only the cancel can end the
    // loop.
    server.setDefault("GET", "/api/cli-auth/poll", ScriptedAnswer::json(200, nlohmann::json{{"status", "pending"}}));
    Harness h;
    std::vector<double> waits;
    int linksShown = 0;
    // The third wait is cut short and the user cancels during it.
    const Sleeper sleeper = [&](double seconds) {
        waits.push_back(seconds);
        // The simulated clock moves with the wait, so no real time passes.
        h.advance(static_cast<int64_t>(seconds));
        if (waits.size() == 3) {
            // The state is set before the throw, so run() finds the sign-in already cancelled when
            // the wait breaks off. The exception does not leave run(), since the test calls it
            // without a catch.
            h.signIn.cancel();
            throw CancelledError();
        }
    };
    h.signIn.run(LoginClient(server.baseURL(), 5), sleeper, [&](const BrowserSignIn& waiting) {
        ++linksShown;
        EXPECT_EQ(waiting.state(), State::waiting);
        EXPECT_EQ(waiting.link()->absoluteString(), "https://example.com/a?code=C-9");
    });
    EXPECT_EQ(linksShown, 1);
    EXPECT_EQ(h.signIn.state(), State::cancelled);
    EXPECT_EQ(waits, std::vector<double>(3, BrowserSignIn::pollSeconds));
    const auto polls = server.requests("GET", "/api/cli-auth/poll");
    // The order is wait, poll, wait, poll, wait, cancel: three waits but two polls. A driver that
    // polled first would have sent three.
    ASSERT_EQ(polls.size(), 2u) << "no poll after the cancel";
    EXPECT_EQ(polls[0].query, "code=C-9");
    EXPECT_FALSE(h.stored());
}

}  // namespace
}  // namespace corvane
