// The real corvane, against the real corvane-site or a scripted loopback
// server, where a sync used to lose data or a sign-in: samples the site
// refuses, a wrong destination, a token from flags or the environment, a
// state file that cannot be read, a stop request during a retry wait.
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
#include "support/scripted_server.hpp"
#include "support/site_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

using std::chrono::steady_clock;

// One assistant message of a transcript line.
std::string transcriptLine(const std::string& id, const std::string& model, long long input, long long output) {
    // Callers join these strings with a plain +, so whatever ends a line has to come from text().
    // Counts are passed on as given, negative ones too, which is how the first test gets samples
    // the site refuses.
    return AssistantLine{.id = id, .model = model, .inputTokens = input, .outputTokens = output}.text();
}

// The whole session goes in with one call. The path lies below the temporary home, which the tests
// then hand to the program as its HOME.
void writeTranscript(const TempDir& home, const std::string& lines) {
    home.write(".claude/projects/-w-p/session.jsonl", lines);
}

// Day and model are fixed, so queued samples differ only in id and counts. Nothing is checked
// here: a negative count goes into the queue as it stands.
Sample queuedSample(const std::string& id, int64_t input, int64_t output) {
    return acceptedSample(id, "2026-12-01", "claude-sonnet-4-5", input, output);
}

// Key and time zone are the same for each payload, so all queued entries look like the work of one
// agent.
IngestPayload queuedPayload(std::vector<Sample> samples) {
    return agentPayload("KEY-0000-0000-0000-0000", "UTC", std::move(samples));
}

// Gives a sync its address and token through the environment alone, with no flags. The map is
// returned by value, so a test can add HOME and TZ to its own copy.
std::map<std::string, std::string> destination(const SiteProcess& site, const std::string& token) {
    return {{"CORVANE_URL", site.url()}, {"CORVANE_TOKEN", token}};
}

// The total as the site reports it: input plus output tokens of what it has stored. A message with
// 10 in and 5 out adds 15, so a sample lost or counted twice shows up as a wrong sum.
double allTime(const SiteProcess& site, const std::string& token) {
    return site.me(token)["tokens"]["all_time"].get<double>();
}

// Covers both ways a refused sample can reach an upload: fresh from the transcript, and from an
// entry already in the queue. In both, one such sample must not hold back its neighbours.
TEST(SyncFailuresEndToEnd, SamplesTheSiteWouldRefuseAreLeftOutAndTheRestIsDelivered) {
    TempDir home, data;
    // msg_2 and msg_5 fail on a negative input count, msg_3 on a model name of 200 bytes where 128
    // are allowed. That leaves msg_1 with 15 tokens and msg_4 with 30.
    writeTranscript(home, transcriptLine("msg_1", "claude-sonnet-4-5", 10, 5) +
                              transcriptLine("msg_2", "claude-sonnet-4-5", -5, 5) +
                              transcriptLine("msg_3", std::string(200, 'm'), 10, 5) +
                              transcriptLine("msg_4", "claude-opus-4-1", 20, 10) +
                              transcriptLine("msg_5", "claude-sonnet-4-5", -1, 1));
    // Queued by an agent that did not leave such samples out yet.
    SiteProcess site(data / "site.db");
    // The entry records the address it is meant for, so the site has to exist before anything is
    // queued. q_1 is acceptable and q_2 is not, within one and the same submission.
    OutboxStore::atDefaultLocation(home.path())
        .enqueue(OutboxStore::entryFor(queuedPayload({queuedSample("q_1", 3, 4), queuedSample("q_2", -7, 1)}),
                                       *Url::parse(site.url())),
                 std::chrono::system_clock::now() - std::chrono::hours(1));

    const std::string token = site.signIn();
    const auto r = runCorvane(home.path(), {"sync"}, destination(site, token));
    // Leaving samples out is reported but is no failure: the exit status stays 0.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Samples are grouped by reason, so msg_2 and msg_5 share one line with the count 2. Both
    // lines are searched for as one string, which also pins their order.
    EXPECT_NE(r.out.find("left out 2 sample(s) that the site would refuse: inputTokens must lie between 0 and "
                         "1000000000000\n"
                         "left out 1 sample(s) that the site would refuse: model is longer than 128 bytes\n"),
              std::string::npos)
        << r.out;
    // The first number counts submissions, not samples: q_1 and q_2 travel in one entry. It is
    // delivered with q_1 alone, and q_2 gets its own line below.
    EXPECT_NE(r.out.find("retrying 1 queued submission(s)\u2026\n  delivered 1\n"
                         "  left out 1 queued sample(s) that the site would refuse: inputTokens must lie between 0 "
                         "and 1000000000000\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(unique messages\s+5 )"))) << "the scan still counts all five\n"
                                                                                 << r.out;
    // Only msg_1 and msg_4 are in the fresh upload; q_1 went out with the retried entry and is not
    // counted here.
    EXPECT_NE(r.out.find("\nuploading 2 samples to "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("received 2, inserted 2, duplicates 0"), std::string::npos) << r.out;
    // An entry that lost a sample to the check still counts as delivered. Were it kept for the
    // sake of q_2, it would be retried at each sync without end.
    EXPECT_EQ(OutboxStore::atDefaultLocation(home.path()).count(), 0);
    // msg_1, msg_4 and q_1, which makes 52. A negative sample that slipped through would pull the
    // sum down.
    EXPECT_EQ(allTime(site, token), 15.0 + 30.0 + 7.0);
}

// The queue goes from 3 entries to 4 during the sync to the wrong address, then to 1 after the
// sync to the right one.
TEST(SyncFailuresEndToEnd, AWrongDestinationKeepsTheQueue) {
    TempDir home, data;
    writeTranscript(home, transcriptLine("msg_1", "claude-sonnet-4-5", 10, 5));
    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    // One store object serves the whole test, while the child processes change the folder behind
    // it. The counts below therefore have to reflect what is on disk at the time of each call.
    const OutboxStore outbox = OutboxStore::atDefaultLocation(home.path());
    const auto base = std::chrono::system_clock::now() - std::chrono::hours(1);
    // Two entries of the earlier form, which name no site, and one for this site.
    for (int i = 0; i < 2; ++i)
        home.write(agentFolder() + "/outbox/000000000000" + std::to_string(i) + "-AAAAAAAA.json",
                   encodeSorted(queuedPayload({queuedSample("q_" + std::to_string(i), 1, 1)})));
    // Unlike the two files written by hand, this entry goes through entryFor and so carries the
    // site's address.
    outbox.enqueue(OutboxStore::entryFor(queuedPayload({queuedSample("q_2", 1, 1)}), *Url::parse(site.url())), base);

    const std::string wrongURL = site.url() + "no/such/base/";
    // The host is the running site and only the path is wrong, so the program gets a real 404
    // answer instead of a failed connection. A 404 must not be taken as a verdict on the payload.
    const auto wrong = runCorvane(home.path(), {"sync", "--url", wrongURL, "--token", token});
    EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
    EXPECT_NE(
        wrong.out.find("retrying 3 queued submission(s)\u2026\n  still failing, keeping 3 queued: Server error 404"),
        std::string::npos)
        << wrong.out;
    EXPECT_EQ(wrong.out.find("dropped"), std::string::npos) << wrong.out;
    EXPECT_EQ(outbox.count(), 4) << "three kept, the fresh payload queued for the wrong address";

    const auto right = runCorvane(home.path(), {"sync"}, destination(site, token));
    ASSERT_EQ(right.status, 0) << right.out << right.err;
    // The announced number covers the whole queue, including the entry that is then passed over: 3
    // delivered and 1 kept make 4.
    EXPECT_NE(right.out.find("retrying 4 queued submission(s)\u2026\n  delivered 3\n"), std::string::npos) << right.out;
    EXPECT_NE(right.out.find("  kept 1 queued for another site\n"), std::string::npos) << right.out;
    EXPECT_EQ(outbox.count(), 1) << "the entry for the wrong address waits for a sync to it";
    // Three queued samples of 1 + 1 tokens give 6, and msg_1 gives 15, so 21. msg_1 counts once,
    // because its other copy is still queued for the wrong address.
    EXPECT_EQ(allTime(site, token), 3 * 2.0 + 15.0);
}

// A rejected token may only cost the user the saved login if it came from there. Here it comes
// from outside, once by each route.
TEST(SyncFailuresEndToEnd, ARejectedTokenFromFlagsOrEnvironmentKeepsTheSavedLogin) {
    TempDir data;
    SiteProcess site(data / "site.db");
    const std::string saved = site.signIn();
    // Two sign-ins give two separate tokens, so revoking one leaves the other valid for the second
    // sync of each case.
    const std::string rejected = site.signIn();
    site.revoke(rejected);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
    } cases[] = {
        {"flags", {"sync", "--url", site.url(), "--token", rejected}, {}},
        {"environment", {"sync"}, destination(site, rejected)},
    };
    for (const auto& c : cases) {
        // A new home for each case, so that neither the queue nor the login of the first case can
        // help the second one pass.
        TempDir home;
        writeTranscript(home, transcriptLine("msg_1", "claude-sonnet-4-5", 10, 5));
        // Saved before the sync and for the same address, so the program does have a login that it
        // could wrongly remove.
        CredentialStore(home.path()).save({site.url(), saved});
        const auto r = runCorvane(home.path(), c.args, c.environment);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_NE(r.out.find("upload failed: Agent token is invalid or was revoked.\n"), std::string::npos)
            << c.label << "\n"
            << r.out;
        EXPECT_NE(r.out.find("token was rejected -- it came from --token or CORVANE_TOKEN, so the saved login was "
                             "left in place.\n"),
                  std::string::npos)
            << c.label << "\n"
            << r.out;
        // Ends the test before the next line would dereference an empty result.
        ASSERT_TRUE(CredentialStore(home.path()).load()) << c.label;
        EXPECT_EQ(CredentialStore(home.path()).load()->token, saved) << c.label;

        // The saved login still works, and delivers what was queued.
        const auto again = runCorvane(home.path(), {"sync"});
        // This run gets neither flags nor variables, so address and token can only come from the
        // saved login.
        EXPECT_EQ(again.status, 0) << c.label << "\n" << again.out << again.err;
        EXPECT_NE(again.out.find("  delivered 1\n"), std::string::npos) << c.label << "\n" << again.out;
    }
}

// The order matters here: the upload succeeds first, and the state file fails only afterwards. An
// error at that late point must not be handled like a failed upload, or the payload would be
// queued and sent a second time.
TEST(SyncFailuresEndToEnd, ADeliveredPayloadIsNotQueuedAgainWhenTheStateFileFails) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves more address space than the limit below allows.
    GTEST_SKIP() << "needs an address-space limit, which a sanitized binary cannot run under";
#endif
    TempDir home, data;
    writeTranscript(home, transcriptLine("msg_1", "claude-sonnet-4-5", 10, 5));
    // A state file that never ends: reading it runs out of memory under the
    // address-space limit below, after the upload has been delivered.
    const std::string state = AgentStateStore::atDefaultLocation(home.path()).file();
    // The home is new and the folder does not exist yet; creating the link would fail without it.
    std::filesystem::create_directories(std::filesystem::path(state).parent_path());
    std::filesystem::create_symlink("/dev/zero", state);

    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    // runProcess is called directly here, so HOME and TZ are added by hand to the address and
    // token.
    auto environment = destination(site, token);
    environment["HOME"] = home.path();
    environment["TZ"] = "UTC";
    // prlimit sets the limit of 300,000,000 bytes and then runs the program under it, so the test
    // process itself stays unlimited.
    const auto r =
        runProcess("/usr/bin/prlimit", {"--as=300000000", CORVANE_BINARY, "sync"}, {environment, home.path(), 120});
    // The data has arrived, so the sync counts as a success even though the state could not be
    // read.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("received 1, inserted 1, duplicates 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("upload failed"), std::string::npos) << r.out;
    EXPECT_EQ(OutboxStore::atDefaultLocation(home.path()).count(), 0) << "a delivered payload is never queued";
    EXPECT_EQ(allTime(site, token), 15.0);
}

TEST(RunFailuresEndToEnd, AStopRequestEndsARetryWaitAndQueuesThePayload) {
    TempDir home;
    writeTranscript(home, transcriptLine("msg_1", "claude-sonnet-4-5", 10, 5));
    ScriptedServer site;
    // A complete answer with zero totals, so that the run gets past this request and on to the
    // upload.
    site.setDefault(
        "GET", "/api/v1/me",
        ScriptedAnswer::json(200, R"({"handle":"ada","total_players":1,"streak_days":0,)"
                                  R"("tokens":{"all_time":0,"today":0,"yesterday":0,"week":0,"vs_yesterday":0},)"
                                  R"("spend_usd":{"all_time":0,"today":0,"week":0},"by_model":[]})"));
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, "{}"));
    // The longest wait the retry rule knows.
    site.setDefault("POST", "/api/ingest", ScriptedAnswer::json(429, "{}").withHeader("retry-after", "120"));

    std::map<std::string, std::string> environment{
        {"HOME", home.path()}, {"TZ", "UTC"}, {"CORVANE_URL", site.urlString()}, {"CORVANE_TOKEN", "tok"}};
    BackgroundProcess run(CORVANE_BINARY, {"run", "--interval", "300"}, {environment, home.path(), 60});
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    // The signal must not go out before the first upload attempt has arrived, as there would be no
    // retry wait to interrupt. The deadline keeps a run that never uploads from hanging the test.
    while (site.requests("POST", "/api/ingest").empty() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(site.requests("POST", "/api/ingest").empty()) << run.out() << run.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside the 120 s wait

    // Taken before the signal is sent, so the measured time covers its delivery as well as the
    // shutdown.
    const auto signalled = steady_clock::now();
    run.signal(SIGTERM);
    // The 20 s given here are far less than the 120 s of the retry wait, so a program that sits
    // the wait out is still running and the result is empty.
    const auto status = run.wait(20);
    ASSERT_TRUE(status) << "still waiting out the retry\n" << run.out();
    // The signal is handled: the program ends by itself with status 0 instead of being killed by
    // SIGTERM.
    EXPECT_EQ(*status, 0);
    EXPECT_LT(steady_clock::now() - signalled, std::chrono::seconds(5)) << "well inside launchd's 10 s";
    const std::string out = run.out();
    // An upload cut short by the stop is treated as failed, so its payload goes to the queue
    // instead of being lost with the process.
    EXPECT_NE(out.find("upload failed: The operation was cancelled.\nqueued for retry: "), std::string::npos) << out;
    EXPECT_NE(out.find("\nstopping.\n"), std::string::npos) << out;
    EXPECT_EQ(site.requests("POST", "/api/ingest").size(), 1u) << "no further attempt after the stop";
    EXPECT_EQ(OutboxStore::atDefaultLocation(home.path()).count(), 1);
}

// A site that keeps a request alive with a byte now and then never trips
// the idle timeout; a stop request must still end `run` at once.
TEST(RunFailuresEndToEnd, AStopRequestCutsARequestInFlight) {
    TempDir home;
    writeTranscript(home, transcriptLine("msg_1", "claude-sonnet-4-5", 10, 5));
    ScriptedServer site;
    site.setDefault(
        "GET", "/api/v1/me",
        ScriptedAnswer::json(200, R"({"handle":"ada","total_players":1,"streak_days":0,)"
                                  R"("tokens":{"all_time":0,"today":0,"yesterday":0,"week":0,"vs_yesterday":0},)"
                                  R"("spend_usd":{"all_time":0,"today":0,"week":0},"by_model":[]})"));
    // A 200 whose body trickles out over two minutes, a byte every 4 s.
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, std::string(30, ' ') + "{}").trickled(32, 4));
    // An upload would succeed if it were tried, so the empty request list at the end shows that
    // none was.
    site.setDefault("POST", "/api/ingest", ScriptedAnswer::json(200, "{}"));

    std::map<std::string, std::string> environment{
        {"HOME", home.path()}, {"TZ", "UTC"}, {"CORVANE_URL", site.urlString()}, {"CORVANE_TOKEN", "tok"}};
    BackgroundProcess run(CORVANE_BINARY, {"run", "--interval", "300"}, {environment, home.path(), 60});
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    // The heartbeat is the request to be cut, so this loop waits for it and not for the upload.
    while (site.requests("POST", "/api/heartbeat").empty() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(site.requests("POST", "/api/heartbeat").empty()) << run.out() << run.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the answer is under way

    const auto signalled = steady_clock::now();
    run.signal(SIGTERM);
    const auto status = run.wait(20);
    ASSERT_TRUE(status) << "still reading the trickle\n" << run.out();
    EXPECT_EQ(*status, 0);
    EXPECT_LT(steady_clock::now() - signalled, std::chrono::seconds(5)) << "well inside launchd's 10 s";
    const std::string out = run.out();
    // The wording differs from the test above: there a wait was cancelled, here a request that was
    // being read.
    EXPECT_NE(out.find("heartbeat FAILED: The request was cancelled.\n"), std::string::npos) << out;
    // The upload fails with the same message without having reached the server, and its payload is
    // still queued.
    EXPECT_NE(out.find("upload failed: The request was cancelled.\nqueued for retry: "), std::string::npos) << out;
    EXPECT_NE(out.find("\nstopping.\n"), std::string::npos) << out;
    EXPECT_TRUE(site.requests("POST", "/api/ingest").empty()) << "nothing more is sent after the stop";
    EXPECT_EQ(OutboxStore::atDefaultLocation(home.path()).count(), 1);
}

}  // namespace
}  // namespace corvane::testing
