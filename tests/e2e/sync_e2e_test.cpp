// The real corvane against the real corvane-site, as a user runs them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/state/agent_state.hpp"
#include "core/state/credential_store.hpp"
#include "core/state/outbox_store.hpp"
#include "support/samples.hpp"
#include "support/site_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measured on the steady clock, so a change of the system time during a test cannot shift the
// result.
double secondsSince(steady_clock::time_point start) {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
int countMatches(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

struct Destination {
    std::map<std::string, std::string> env;
};

// Hands the URL and the token to corvane through its environment, so the home under test needs no
// stored sign-in. The URL includes the port, which means the map stays usable after a site restart
// only if the new process takes the same port.
Destination destination(const SiteProcess& site, const std::string& token) {
    return {{{"CORVANE_URL", site.url()}, {"CORVANE_TOKEN", token}}};
}

// Syncs the same unchanged home twice. The first run must insert all samples; the second sends
// them again and must leave the site's total as it was.
TEST(SyncEndToEnd, DeliversEverySampleAndCountsAResyncAsDuplicates) {
    TempDir home, data;
    generateCorpus(home.path(), 1'500'000, 3);
    // Taken from the generated home before any sync, this is the figure that the site's all-time
    // count is compared with after both runs.
    const long long corpusTotal = corpusTotalTokens(home.path());
    // With an empty corpus the totals below would match at 0 without anything having been
    // delivered.
    ASSERT_GT(corpusTotal, 0);

    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    const auto first = runCorvane(home.path(), {"sync"}, destination(site, token).env);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("heartbeat ok\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("(plan not shared -- pass --share-plan to include it)\n"), std::string::npos);

    std::smatch m;
    // The number of samples is read from the output instead of being fixed here. If the first run
    // prints "uploading 120 samples", it must also report 120 received, 120 inserted and 0
    // duplicates, and the second run 120 received, 0 inserted and 120 duplicates.
    ASSERT_TRUE(std::regex_search(first.out, m, std::regex(R"(\nuploading (\d+) samples to )")));
    const std::string samples = m[1];
    EXPECT_NE(first.out.find("received " + samples + ", inserted " + samples + ", duplicates 0"), std::string::npos)
        << first.out;
    // The JSON number is read as a double, which holds whole numbers exactly up to 2^53, so
    // comparing for equality is sound here.
    EXPECT_EQ(site.me(token)["tokens"]["all_time"].get<double>(), static_cast<double>(corpusTotal));

    const auto second = runCorvane(home.path(), {"sync"}, destination(site, token).env);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("heartbeat ok (already counted recently)\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("received " + samples + ", inserted 0, duplicates " + samples), std::string::npos)
        << second.out;
    EXPECT_EQ(site.me(token)["tokens"]["all_time"].get<double>(), static_cast<double>(corpusTotal));

    // The state file describes the latest run, here the second sync. A one-shot sync has no cycle,
    // hence no interval in the record.
    const auto state = AgentStateStore::atDefaultLocation(home.path()).load();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->mode, "sync");
    EXPECT_EQ(state->lastSyncOk, true);
    EXPECT_EQ(state->lastHeartbeatOk, true);
    EXPECT_FALSE(state->intervalSeconds);
    EXPECT_EQ(state->url, site.url());
}

TEST(SyncEndToEnd, SiteDownQueuesThePayloadAndTheNextSyncDeliversIt) {
    TempDir home, data;
    generateCorpus(home.path(), 600'000, 5);
    const long long corpusTotal = corpusTotalTokens(home.path());

    // Held by pointer so that a second process can take its place later in the test, on the same
    // database and port.
    auto site = std::make_unique<SiteProcess>(data / "site.db");
    const std::string token = site->signIn();
    const int port = site->port();
    // URL, token and port are collected while the site is up; the same environment then serves
    // both the failing sync and the one that succeeds.
    const auto env = destination(*site, token).env;
    site->stop();

    const auto down = runCorvane(home.path(), {"sync"}, env);
    EXPECT_EQ(down.status, 1);
    // Heartbeat and upload are separate requests that fail for the same reason, so both lines must
    // carry this text.
    const std::string unreachable =
        "could not reach 127.0.0.1:" + std::to_string(port) + ": Could not connect to the server.";
    EXPECT_NE(down.out.find("heartbeat FAILED: " + unreachable +
                            "\n"
                            "  (this day may not count toward streak eligibility)\n"),
              std::string::npos)
        << down.out;
    EXPECT_NE(down.out.find("upload failed: " + unreachable + "\n"), std::string::npos) << down.out;
    // Pins the form of the queued file's name: 13 digits, a dash, eight upper-case hex digits and
    // ".json". The pending number must agree with the store's own count checked below.
    EXPECT_TRUE(
        std::regex_search(down.out, std::regex(R"(queued for retry: \d{13}-[0-9A-F]{8}\.json \(1 pending\)\n)")))
        << down.out;
    EXPECT_EQ(down.err, "") << "the failure is reported on standard output";
    ASSERT_EQ(OutboxStore::atDefaultLocation(home.path()).count(), 1);
    // A failed sync is recorded as well, with both results set to false.
    const auto failedState = AgentStateStore::atDefaultLocation(home.path()).load();
    ASSERT_TRUE(failedState);
    EXPECT_EQ(failedState->lastSyncOk, false);
    EXPECT_EQ(failedState->lastHeartbeatOk, false);

    // The new process starts before the assignment destroys the old object, so the port is free
    // only because of the earlier stop(). Reusing the database keeps the token valid, and reusing
    // the port keeps the URL in `env` right.
    site = std::make_unique<SiteProcess>(data / "site.db", port);
    const auto up = runCorvane(home.path(), {"sync"}, env);
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_NE(up.out.find("retrying 1 queued submission(s)\u2026\n  delivered 1\n"), std::string::npos) << up.out;
    EXPECT_EQ(OutboxStore::atDefaultLocation(home.path()).count(), 0);
    // The queued payload and the fresh one carry the same messages: counted once.
    EXPECT_EQ(site->me(token)["tokens"]["all_time"].get<double>(), static_cast<double>(corpusTotal));
}

TEST(SyncEndToEnd, RevokedTokenSignsOutLocally) {
    TempDir home, data;
    generateCorpus(home.path(), 200'000, 7);
    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    // Stored in the home, not passed in the environment, because the test is about corvane
    // removing its own stored sign-in.
    CredentialStore(home.path()).save({site.url(), token});
    site.revoke(token);

    const auto result = runCorvane(home.path(), {"sync"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("heartbeat FAILED: Agent token is invalid or was revoked.\n"), std::string::npos);
    EXPECT_NE(result.out.find("upload failed: Agent token is invalid or was revoked.\n"), std::string::npos);
    EXPECT_NE(result.out.find("token was revoked or is no longer valid -- signed out locally.\n"
                              "run `corvane login` to reconnect.\n"),
              std::string::npos)
        << result.out;
    EXPECT_FALSE(CredentialStore(home.path()).load());
    EXPECT_EQ(OutboxStore::atDefaultLocation(home.path()).count(), 1) << "the payload is still kept";

    // With the stored sign-in gone and none in the environment, sync has no destination. It ends
    // with status 2 and the usage line, where the rejected token above gave status 1.
    const auto again = runCorvane(home.path(), {"sync"});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "usage: corvane sync --url URL --token TOKEN   (or run `corvane login`)\n");
}

// Both cases share one site and token but have a home of their own, so the damage done to one home
// cannot affect the other.
TEST(SyncEndToEnd, UnusableLocalStateIsReportedOrSkippedAsDesigned) {
    TempDir data;
    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();

    {  // The state file cannot be written: syncing goes on.
        TempDir home;
        generateCorpus(home.path(), 100'000, 9);
        // A directory at the state file's path can be neither opened for writing nor replaced by
        // renaming a file over it, whichever user runs the test.
        std::filesystem::create_directories(AgentStateStore::atDefaultLocation(home.path()).file());
        const auto r = runCorvane(home.path(), {"sync"}, destination(site, token).env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("received "), std::string::npos);
    }
    {  // The outbox cannot be listed: the sync fails before recording anything.
        TempDir home;
        generateCorpus(home.path(), 100'000, 9);
        home.write(testing::agentFolder() + "/outbox", "a file where the folder should be");
        const auto r = runCorvane(home.path(), {"sync"}, destination(site, token).env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("corvane sync failed: "), std::string::npos) << r.err;
        // No upload may have begun, and below no state may be saved: the unreadable outbox has to
        // stop the sync before either step.
        EXPECT_EQ(r.out.find("uploading"), std::string::npos);
        EXPECT_FALSE(AgentStateStore::atDefaultLocation(home.path()).load());
    }
}

// Starts with 48 queued payloads and the site down. The retry keeps all 48, the sync's own payload
// makes 49, and dropping the oldest brings the queue back to 48 with a recorded loss of 1.
TEST(SyncEndToEnd, FullOutboxDropsTheOldestAndWarns) {
    TempDir home, data;
    generateCorpus(home.path(), 100'000, 11);
    auto site = std::make_unique<SiteProcess>(data / "site.db");
    const std::string token = site->signIn();
    const auto env = destination(*site, token).env;
    const int port = site->port();
    site->stop();

    const OutboxStore outbox = OutboxStore::atDefaultLocation(home.path());
    // A payload without samples would count as delivered without a request.
    const IngestPayload queued = agentPayload("KEY-0000-0000-0000-0000", "UTC",
                                              {acceptedSample("msg_queued", "2026-12-01", "claude-sonnet-4-5", 0, 5)});
    // The entries are dated one second apart from an hour ago, so the last is still over 59
    // minutes old. That gives them a definite order and makes the payload queued by the sync the
    // newest.
    const auto base = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 48; ++i)
        outbox.enqueue(OutboxStore::entryFor(queued, *Url::parse(env.at("CORVANE_URL"))),
                       base + std::chrono::seconds(i));
    // Remembered before the sync runs, since afterwards this entry is no longer in the list.
    const std::string oldest = outbox.pending().front();

    const auto r = runCorvane(home.path(), {"sync"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("retrying 48 queued submission(s)\u2026\n"
                         "  still failing, keeping 48 queued: could not reach 127.0.0.1:" +
                         std::to_string(port) + ": Could not connect to the server.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(48 pending)\nWARNING: 1 older queued submission(s) were dropped to make room -- that "
                         "data was never uploaded.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(outbox.count(), 48);
    EXPECT_FALSE(std::filesystem::exists(oldest));
    const auto state = AgentStateStore::atDefaultLocation(home.path()).load();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lastPruneLoss, 1);
    EXPECT_TRUE(state->lastPruneAt);
}

// --- run -------------------------------------------------------------------

TEST(RunEndToEnd, SigtermDuringTheSettleWaitStopsPromptlyWithoutARequest) {
    TempDir home, data;
    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    auto env = destination(site, token).env;
    // runCorvane takes the home as an argument; a BackgroundProcess has to be given it as HOME.
    env["HOME"] = home.path();
    BackgroundProcess run(CORVANE_BINARY, {"run", "--interval", "1"}, {env, home.path(), 60});
    ASSERT_TRUE(run.waitForOutput("Ctrl-C to stop.\n", 10)) << run.out() << run.err();
    // Leaves time after the printed line for the start record to be written and the settle wait to
    // begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto signalled = steady_clock::now();
    run.signal(SIGTERM);
    const auto status = run.wait(10);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // About half a second of the 5 s has passed at the signal. A wait that ran its full length
    // would take some 4.5 s more and miss this limit.
    EXPECT_LT(secondsSince(signalled), 3.0) << "the 5 s settle wait must be cut short";
    // Comparing the whole output also proves that no "sync starting" line was printed.
    EXPECT_EQ(run.out(), "corvane running -- syncing every 1s. Ctrl-C to stop.\n\nstopping.\n");
    const auto state = AgentStateStore::atDefaultLocation(home.path()).load();
    ASSERT_TRUE(state) << "the start record is written before the wait";
    EXPECT_EQ(state->mode, "run");
    EXPECT_EQ(state->rapidStarts, 0);
    EXPECT_FALSE(state->lastSyncAt) << "no cycle ran";
    EXPECT_EQ(site.me(token)["tokens"]["all_time"].get<double>(), 0.0);
}

// A restart (a changed setting, a new login) is not a fresh install: until
// its first cycle the new run's record still says when the last push was,
// how it went and why, and what waits in the queue.
TEST(RunEndToEnd, ARestartKeepsTheLastPushUntilItsOwnFirstCycle) {
    TempDir home, data;
    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    auto env = destination(site, token).env;
    env["HOME"] = home.path();
    // Cut to whole seconds so that the equality checks below do not depend on how finely the state
    // file stores times.
    const SystemTime lastPush = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 10min;
    AgentState before;
    // Serves as a marker: a process started by this test cannot have pid 1, so any other pid in
    // the file means the new run has written its record.
    before.pid = 1;
    before.mode = "run";
    // Puts the previous start 2 h 10 min back, which must not count as a rapid restart:
    // rapidStarts is expected to be 0.
    before.startedAt = lastPush - 2h;
    before.url = site.url();
    before.intervalSeconds = 300;
    before.lastSyncAt = lastPush;
    // The two results differ on purpose, so a record that mixed them up or reset both would be
    // noticed.
    before.lastSyncOk = false;
    before.lastHeartbeatOk = true;
    before.lastFailure = "Could not connect to the server.";
    before.queuedSubmissions = 4;
    before.lastPruneLoss = 2;
    before.lastPruneAt = lastPush;
    AgentStateStore::atDefaultLocation(home.path()).save(before);

    // The interval and the plan flag differ from the old record. The new one must take these from
    // the command line while it carries the push history over.
    BackgroundProcess run(CORVANE_BINARY, {"run", "--interval", "60", "--share-plan"}, {env, home.path(), 60});
    ASSERT_TRUE(run.waitForOutput("Ctrl-C to stop.\n", 10)) << run.out() << run.err();
    // Written right after that line, before the settle wait.
    std::optional<AgentState> state;
    // Polls for up to 100 × 50 ms, 5 s in all. An absent file or one that still has pid 1 keeps
    // the loop going; if time runs out, the checks below fail.
    for (int i = 0; i < 100 && (!state || state->pid == 1); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state = AgentStateStore::atDefaultLocation(home.path()).load();
    }
    // `state` was loaded before this signal, so nothing written during shutdown can affect the
    // checks. Stopping now also keeps a first cycle from starting.
    run.signal(SIGTERM);
    ASSERT_TRUE(run.wait(10));
    ASSERT_TRUE(state);
    EXPECT_NE(state->pid, 1);
    EXPECT_GT(state->startedAt, before.startedAt);
    EXPECT_TRUE(state->sharePlan);
    EXPECT_EQ(state->intervalSeconds, 60.0);
    EXPECT_EQ(state->rapidStarts, 0);
    EXPECT_EQ(state->lastSyncAt, lastPush);
    EXPECT_EQ(state->lastSyncOk, false);
    EXPECT_EQ(state->lastHeartbeatOk, true);
    EXPECT_EQ(state->lastFailure, before.lastFailure);
    EXPECT_EQ(state->queuedSubmissions, 4);
    EXPECT_EQ(state->lastPruneLoss, 2);
    EXPECT_EQ(state->lastPruneAt, lastPush);
}

// A stop request during a cycle ends it at once, requests in flight
// included, and loses nothing: what was not delivered is queued.
TEST(RunEndToEnd, SigintDuringACycleEndsItAndQueuesWhatWasNotDelivered) {
    TempDir home, data;
    // A much larger corpus than in the other tests, to keep the cycle busy long enough for the
    // signal to arrive during it.
    generateCorpus(home.path(), 40'000'000, 13);
    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    auto env = destination(site, token).env;
    env["HOME"] = home.path();
    env["TZ"] = "UTC";
    BackgroundProcess run(CORVANE_BINARY, {"run", "--interval", "1"}, {env, home.path(), 120});
    // This line appears only after the settle wait, so the limit has to be well above 5 s.
    ASSERT_TRUE(run.waitForOutput("] sync starting\n", 30)) << run.out() << run.err();
    run.signal(SIGINT);
    const std::string atSignal = run.out();
    const auto status = run.wait(60);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string out = run.out();
    ASSERT_EQ(atSignal.find("] sync ok"), std::string::npos) << "the signal must land during the cycle";
    // Either result is accepted, because the upload may or may not have finished when the signal
    // takes effect. The cycle must still print its closing line before "stopping.".
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\n\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] sync (ok|FAILED[^\n]*)\n\nstopping\.\n$)")))
        << out;
    // With an interval of 1 s another cycle would soon follow if the stop request were lost.
    EXPECT_EQ(countMatches(out, "sync starting"), 1) << "no second cycle after the stop request";
    const bool delivered = out.find("received ") != std::string::npos;
    const int64_t queued = OutboxStore::atDefaultLocation(home.path()).count();
    // Delivered with an empty queue passes, and so does undelivered with one entry. Delivered with
    // one entry queued fails, as does undelivered with none, which would mean lost data.
    EXPECT_TRUE(delivered != (queued == 1)) << "delivered or queued, exactly one of them; queued " << queued << "\n"
                                            << out;
}

// "inf" can be read as a floating-point number, so it takes a check of the value, not just of the
// syntax, to refuse it. URL and token are supplied so that a missing sign-in cannot be the reason
// for the failure.
TEST(RunEndToEnd, RefusesAnIntervalThatCannotBeUsed) {
    TempDir home;
    const auto r =
        runCorvane(home.path(), {"run", "--interval", "inf", "--url", "http://127.0.0.1:9/", "--token", "t"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Status 2 is also what a sync without a sign-in returns, so the message has to name the
    // option at fault.
    EXPECT_NE(r.err.find("--interval"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvane::testing
