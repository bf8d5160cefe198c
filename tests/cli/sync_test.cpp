// syncOnce in-process, against an unreachable site or a loopback server with
// scripted answers: what is queued, pruned, printed, recorded and signed out.
// Waits of the retry rule go to a recording sleeper.
#include "cli/sync.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "core/platform/files.hpp"
#include "core/protocol/upload_error.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/credential_store.hpp"
#include "core/state/outbox_store.hpp"
#include "support/samples.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

constexpr double kDay = 24 * 60 * 60;

// A loopback port with nothing listening: every request is refused at once.
Url unreachableSite() { return *Url::parse("http://127.0.0.1:9/"); }

struct Harness {
    testing::TempDir home;
    std::ostringstream out, err;
    std::vector<double> waits;
    std::set<std::string> oldEntries;  // names whose files count as created 15 days ago
    SystemTime now = std::chrono::system_clock::now();

    Harness() {
        // One assistant message, so the upload has something to send.
        home.write(".claude/projects/-w-p/s.jsonl", testing::AssistantLine{.inputTokens = 3, .outputTokens = 4}.text());
    }

    Context context() {
        Context ctx{
            .args = {"sync"}, .progName = "cv", .environment = Environment::fixed(home.path()), .out = out, .err = err};
        ctx.sleeper = [this](double s) { waits.push_back(s); };
        ctx.clock = [this] { return now; };
        ctx.creationDate = [this](const std::string& path) -> std::optional<SystemTime> {
            if (oldEntries.count(files::lastComponent(path)))
                return now - std::chrono::seconds(static_cast<long>(15 * kDay));
            return fileCreationDate(path);
        };
        return ctx;
    }

    SyncOptions options(bool verbose) { return {unreachableSite(), "token", false, "run", now, 60.0, verbose}; }
    SyncOptions options(const Url& url, bool fromStoredSignIn = false) {
        SyncOptions o{url, "token", false, "sync", now, std::nullopt, true, fromStoredSignIn};
        o.stopRequested = [] { return false; };
        return o;
    }
    int64_t queued() const { return OutboxStore::atDefaultLocation(home.path()).count(); }
};

using testing::ScriptedAnswer;
using testing::ScriptedServer;

ScriptedAnswer received(int count) {
    return ScriptedAnswer::json(200, nlohmann::json{{"received", count},
                                                    {"inserted", count},
                                                    {"duplicates", 0},
                                                    {"contested", 0},
                                                    {"observedLive", 0},
                                                    {"projectsTouched", 1}});
}

// Runs syncOnce; "unauthorized" after a rejected token, else the upload
// failure it reported or the description of what it threw; nothing when the
// sync went through.
std::optional<std::string> syncFailure(Context& ctx, const SyncOptions& options) {
    try {
        const SyncOutcome outcome = syncOnce(ctx, options);
        if (outcome.tokenRejected) return "unauthorized";
        return outcome.uploadFailure;
    } catch (const std::exception& e) {
        return describeError(e);
    }
}

QueuedEntry queuedPayload(const std::string& messageId, const Url& site = unreachableSite()) {
    return OutboxStore::entryFor(
        testing::agentPayload("K", "UTC", {testing::acceptedSample(messageId, "2026-12-01", "claude-sonnet-4-5")}),
        site);
}

TEST(SyncOnce, EntriesOlderThanTheMaximumAgeAreDroppedWhenANewOneIsQueued) {
    Harness h;
    const OutboxStore outbox = OutboxStore::atDefaultLocation(h.home.path());
    for (int i = 0; i < 3; ++i) {
        const auto queued =
            outbox.enqueue(queuedPayload("old" + std::to_string(i)), h.now - std::chrono::hours(400 + i));
        h.oldEntries.insert(files::lastComponent(queued.path));
    }
    const std::string recent = outbox.enqueue(queuedPayload("recent"), h.now - std::chrono::hours(1)).path;

    Context ctx = h.context();
    EXPECT_TRUE(syncFailure(ctx, h.options(/*verbose=*/false)));
    const std::string out = h.out.str();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(queued for retry: \d{13}-[0-9A-F]{8}\.json \(2 pending\)\n)")))
        << out;
    EXPECT_NE(
        out.find("WARNING: 3 older queued submission(s) were dropped to make room -- that data was never uploaded.\n"),
        std::string::npos)
        << out;
    EXPECT_TRUE(std::filesystem::exists(recent)) << "a young entry stays";
    const auto state = AgentStateStore::atDefaultLocation(h.home.path()).load();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lastPruneLoss, 3);
    EXPECT_EQ(state->lastPruneAt, std::chrono::floor<std::chrono::seconds>(h.now));
    EXPECT_EQ(state->lastSyncOk, false);
    EXPECT_EQ(state->intervalSeconds, 60.0);
}

TEST(SyncOnce, QuietFailurePrintsOnlyTheFailureLinesAndRetriesWithBackoff) {
    Harness h;
    Context ctx = h.context();
    const SyncOutcome outcome = syncOnce(ctx, h.options(/*verbose=*/false));
    EXPECT_EQ(outcome.uploadFailure, "could not reach 127.0.0.1:9: Could not connect to the server.") << h.out.str();
    EXPECT_FALSE(outcome.tokenRejected) << "a transport failure is no rejected token";
    const std::string out = h.out.str();
    EXPECT_TRUE(std::regex_match(
        out, std::regex("heartbeat FAILED: could not reach 127\\.0\\.0\\.1:9: Could not connect to the "
                        "server\\.\n"
                        "  \\(this day may not count toward streak eligibility\\)\n"
                        "upload failed: could not reach 127\\.0\\.0\\.1:9: Could not connect to the "
                        "server\\.\n"
                        "queued for retry: \\d{13}-[0-9A-F]{8}\\.json \\(1 pending\\)\n")))
        << out;
    // Heartbeat and upload each: three attempts, waits of 1 s and 2 s between
    // them, slept in steps of at most a second so that a stop is seen at once.
    EXPECT_EQ(h.waits, (std::vector<double>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(OutboxStore::atDefaultLocation(h.home.path()).count(), 1);
    EXPECT_EQ(h.err.str(), "");
}

TEST(SyncOnce, ARejectedTokenRemovesTheStoredSignInOnlyWhenItCameFromIt) {
    struct Case {
        const char* label;
        bool fromStoredSignIn;
        std::string storedToken;  // the token of the saved login
        bool signInRemains;
        std::string message;
    } cases[] = {
        {"--token or CORVANE_TOKEN", false, "token", true,
         "token was rejected -- it came from --token or CORVANE_TOKEN, so the saved login was left in place.\n"},
        {"the stored sign-in", true, "token", false,
         "token was revoked or is no longer valid -- signed out locally.\nrun `cv login` to reconnect.\n"},
        {"a login saved since the sync started", true, "newer-token", true,
         "token was revoked or is no longer valid -- a newer saved login was left in place.\n"},
        // Signed out since the sync started (an earlier cycle, a `logout`).
        {"nothing stored any more", true, "", false,
         "token was revoked or is no longer valid -- already signed out.\nrun `cv login` to reconnect.\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        ScriptedServer site;
        site.setDefault(ScriptedAnswer::json(401, R"({"error":"revoked"})"));
        const CredentialStore credentials(h.home.path());
        if (!c.storedToken.empty()) credentials.save({site.urlString(), c.storedToken});
        Context ctx = h.context();
        EXPECT_EQ(syncFailure(ctx, h.options(site.baseURL(), c.fromStoredSignIn)), "unauthorized") << c.label;
        EXPECT_EQ(credentials.load().has_value(), c.signInRemains) << c.label;
        EXPECT_NE(h.out.str().find(c.message), std::string::npos) << c.label << "\n" << h.out.str();
        EXPECT_EQ(h.queued(), 1) << c.label << ": the payload is kept";
    }
}

TEST(SyncOnce, AFailedHeartbeatNeverStopsTheUpload) {
    struct Case {
        const char* label;
        ScriptedAnswer heartbeat;
        std::string heartbeatLine;
        bool tokenRejected;  // and so the stored sign-in goes, after the delivery
    } cases[] = {
        {"heartbeat connection dropped", ScriptedAnswer::dropped(),
         "heartbeat FAILED: The network connection was lost.\n", false},
        {"heartbeat answered 401", ScriptedAnswer::json(401, R"({"error":"revoked"})"),
         "heartbeat FAILED: Agent token is invalid or was revoked.\n", true},
    };
    for (const auto& c : cases) {
        Harness h;
        ScriptedServer site;
        site.setDefault("POST", "/api/heartbeat", c.heartbeat);
        site.setDefault("POST", "/api/ingest", received(1));
        const CredentialStore credentials(h.home.path());
        credentials.save({site.urlString(), "token"});
        Context ctx = h.context();

        const SyncOutcome outcome = syncOnce(ctx, h.options(site.baseURL(), /*fromStoredSignIn=*/true));

        EXPECT_EQ(outcome.uploadFailure, std::nullopt) << c.label;
        EXPECT_EQ(outcome.tokenRejected, c.tokenRejected) << c.label;
        EXPECT_EQ(outcome.ok(), !c.tokenRejected) << c.label;
        const std::string out = h.out.str();
        const size_t heartbeat = out.find(c.heartbeatLine + "  (this day may not count toward streak eligibility)\n");
        const size_t delivered = out.find("received 1, inserted 1, duplicates 0, observed-live 0\n");
        const size_t signedOut = out.find(
            "token was revoked or is no longer valid -- signed out locally.\n"
            "run `cv login` to reconnect.\n");
        EXPECT_NE(heartbeat, std::string::npos) << c.label << "\n" << out;
        EXPECT_NE(delivered, std::string::npos) << c.label << "\n" << out;
        EXPECT_LT(heartbeat, delivered) << c.label;
        if (c.tokenRejected) {
            EXPECT_NE(signedOut, std::string::npos) << c.label << "\n" << out;
            EXPECT_LT(delivered, signedOut) << c.label << ": the sign-out follows the delivery";
        } else {
            EXPECT_EQ(signedOut, std::string::npos) << c.label << "\n" << out;
        }
        EXPECT_EQ(out.find("upload failed"), std::string::npos) << c.label << "\n" << out;
        EXPECT_EQ(credentials.load().has_value(), !c.tokenRejected) << c.label;
        EXPECT_EQ(site.requests("POST", "/api/ingest").size(), 1u) << c.label;
        EXPECT_EQ(h.queued(), 0) << c.label << ": a delivered payload is never queued";
        const auto state = AgentStateStore::atDefaultLocation(h.home.path()).load();
        ASSERT_TRUE(state) << c.label;
        EXPECT_EQ(state->lastSyncOk, true) << c.label;
        EXPECT_EQ(state->lastHeartbeatOk, false) << c.label;
    }
}

// The record says why the last cycle failed (the upload's reason before the
// heartbeat's, cut to a bounded length at a character boundary) and how many
// submissions wait; a cycle where everything went through says no reason.
TEST(SyncOnce, TheRecordSaysWhyTheLastCycleFailedAndHowManyWait) {
    Harness h;
    ScriptedServer site;
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, "{}"));
    site.setDefault("POST", "/api/ingest", received(1));
    Context ctx = h.context();
    const auto record = [&] { return AgentStateStore::atDefaultLocation(h.home.path()).load().value_or(AgentState{}); };
    std::string accents;
    for (int i = 0; i < 400; ++i) accents += "\u00E9";

    // The site fails every attempt of the upload: queued, and said why.
    for (int attempt = 0; attempt < 3; ++attempt)
        site.enqueue("POST", "/api/ingest", ScriptedAnswer::text(503, "busy " + accents));
    ASSERT_TRUE(syncFailure(ctx, h.options(site.baseURL())));
    AgentState state = record();
    EXPECT_EQ(state.lastSyncOk, false);
    EXPECT_EQ(state.queuedSubmissions, 1);
    ASSERT_TRUE(state.lastFailure);
    const std::string& failure = *state.lastFailure;
    EXPECT_EQ(failure.rfind("Server error 503: busy \u00E9", 0), 0u) << failure;
    EXPECT_LE(failure.size(), AgentState::failureTextLimit);
    ASSERT_GT(failure.size(), std::string("\u00E9\u2026").size());
    EXPECT_EQ(failure.substr(failure.size() - 5), "\u00E9\u2026") << "cut between characters, then marked";

    // The upload (and the queued entry) go through, the heartbeat does not.
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::dropped());
    ASSERT_EQ(syncFailure(ctx, h.options(site.baseURL())), std::nullopt) << h.out.str();
    state = record();
    EXPECT_EQ(state.lastSyncOk, true);
    EXPECT_EQ(state.lastHeartbeatOk, false);
    EXPECT_EQ(state.lastFailure, "The network connection was lost.");
    EXPECT_EQ(state.queuedSubmissions, 0);

    // Everything goes through: no reason left over.
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, "{}"));
    ASSERT_EQ(syncFailure(ctx, h.options(site.baseURL())), std::nullopt) << h.out.str();
    state = record();
    EXPECT_EQ(state.lastHeartbeatOk, true);
    EXPECT_EQ(state.lastFailure, std::nullopt);
    EXPECT_EQ(state.queuedSubmissions, 0);
}

TEST(SyncOnce, QueuedUsageGoesOnlyToItsSiteAndCarriesThePlanOnlyWhenSharedNow) {
    Harness h;
    h.home.write(".claude.json", R"({"oauthAccount":{"organizationType":"claude_max","accountUuid":"u-1"}})");
    ScriptedServer a, b;
    for (ScriptedServer* site : {&a, &b}) {
        site->setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, "{}"));
        site->setDefault("POST", "/api/ingest", received(1));
    }
    Context ctx = h.context();

    // Shared while site A could not be reached: queued for A.
    SyncOptions shared = h.options(a.baseURL());
    shared.sharePlan = true;
    for (int attempt = 0; attempt < 3; ++attempt) a.enqueue("POST", "/api/ingest", ScriptedAnswer::json(503, "{}"));
    ASSERT_TRUE(syncFailure(ctx, shared));
    ASSERT_EQ(h.queued(), 1) << h.out.str();
    ASSERT_TRUE(a.requests("POST", "/api/ingest").at(0).json().contains("claudePlan")) << "shared when queued";

    // A plain sync to site B sends nothing of what was queued for A.
    ASSERT_EQ(syncFailure(ctx, h.options(b.baseURL())), std::nullopt) << h.out.str();
    ASSERT_EQ(b.requests("POST", "/api/ingest").size(), 1u) << "only the fresh payload";
    EXPECT_NE(h.out.str().find("  kept 1 queued for another site\n"), std::string::npos) << h.out.str();
    EXPECT_EQ(h.queued(), 1);

    // A plain sync to site A delivers it, without the plan that sharing had put in.
    const size_t before = a.requests("POST", "/api/ingest").size();
    ASSERT_EQ(syncFailure(ctx, h.options(a.baseURL())), std::nullopt) << h.out.str();
    const auto sent = a.requests("POST", "/api/ingest");
    ASSERT_EQ(sent.size(), before + 2) << "the queued entry, then the fresh payload";
    for (size_t i = before; i < sent.size(); ++i) {
        EXPECT_FALSE(sent[i].json().contains("claudePlan")) << sent[i].body;
        EXPECT_FALSE(sent[i].json().contains("claudeAccountHash")) << sent[i].body;
    }
    EXPECT_EQ(h.queued(), 0);
}

// The site refuses an install key longer than its limit, and would refuse
// every heartbeat and upload carrying it.
TEST(SyncOnce, AnInstallKeyTheSiteCannotTakeIsReplacedAndSaidOnce) {
    Harness h;
    const std::string keyPath = h.home.write(".claude/.corvane-install", std::string(300, 'K'));
    ScriptedServer site;
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, "{}"));
    site.setDefault("POST", "/api/ingest", received(1));
    Context ctx = h.context();

    ASSERT_EQ(syncFailure(ctx, h.options(site.baseURL())), std::nullopt) << h.out.str();
    const std::string fresh = testing::readFile(keyPath);
    EXPECT_TRUE(
        std::regex_match(fresh, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << fresh;
    const std::string notice = "the install key in " + keyPath +
                               " cannot be sent (installKey is longer than 256 bytes) -- replaced it with a new one.\n";
    EXPECT_EQ(h.out.str().find(notice), 0u) << h.out.str();
    EXPECT_EQ(site.requests("POST", "/api/heartbeat").at(0).json().at("installKey"), fresh);
    EXPECT_EQ(site.requests("POST", "/api/ingest").at(0).json().at("installKey"), fresh);

    h.out.str("");
    ASSERT_EQ(syncFailure(ctx, h.options(site.baseURL())), std::nullopt) << h.out.str();
    EXPECT_EQ(h.out.str().find("install key"), std::string::npos) << "said once\n" << h.out.str();
    EXPECT_EQ(testing::readFile(keyPath), fresh);
}

TEST(SyncOnce, RedirectsEitherDeliverOrFailWithoutSigningOut) {
    ScriptedServer elsewhere;
    elsewhere.setDefault(received(1));
    struct Case {
        const char* label;
        ScriptedAnswer ingestAnswer;
        std::optional<std::string> failure;
        std::string line;
    } cases[] = {
        {"moved within the site", ScriptedAnswer::text(301, "").withHeader("Location", "/v2/api/ingest"), std::nullopt,
         "received 1, inserted 1, duplicates 0, observed-live 0\n"},
        {"moved to another origin",
         ScriptedAnswer::text(302, "").withHeader("Location", elsewhere.urlString("/api/ingest")),
         "The server redirected the request to another address: " + elsewhere.urlString("/api/ingest"),
         "upload failed: The server redirected the request to another address: " + elsewhere.urlString("/api/ingest") +
             "\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        ScriptedServer site;
        site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, "{}"));
        site.setDefault("POST", "/api/ingest", c.ingestAnswer);
        site.setDefault("POST", "/v2/api/ingest", received(1));
        const CredentialStore credentials(h.home.path());
        credentials.save({site.urlString(), "token"});
        Context ctx = h.context();
        const auto failure = syncFailure(ctx, h.options(site.baseURL(), /*fromStoredSignIn=*/true));
        EXPECT_EQ(failure, c.failure) << c.label;
        EXPECT_NE(h.out.str().find(c.line), std::string::npos) << c.label << "\n" << h.out.str();
        EXPECT_TRUE(credentials.load()) << c.label << ": a redirect is no revocation";
        EXPECT_EQ(h.queued(), c.failure ? 1 : 0) << c.label;
        EXPECT_TRUE(elsewhere.requests().empty()) << c.label;
    }
}

TEST(SyncOnce, ServerTextCannotDrawOnTheTerminalOrForgeLines) {
    Harness h;
    ScriptedServer site;
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::text(418, "\x1b[2J\x1b[H\x1b]0;owned\x07teapot"));
    site.setDefault("POST", "/api/ingest", ScriptedAnswer::text(400, "no\nreceived 1, inserted 1, duplicates 0\r\x9b"));
    Context ctx = h.context();
    EXPECT_TRUE(syncFailure(ctx, h.options(site.baseURL())));
    const std::string out = h.out.str();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_EQ(out.find("\nreceived "), std::string::npos) << "no forged line:\n" << out;
    EXPECT_NE(out.find("heartbeat FAILED: Server error 418: \uFFFD[2J\uFFFD[H\uFFFD]0;owned\uFFFDteapot\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("upload failed: Server error 400: no received 1, inserted 1, duplicates 0 \uFFFD\n"),
              std::string::npos)
        << out;
}

TEST(SyncOnce, UserInformationInTheURLIsNeitherShownNorStored) {
    Harness h;
    ScriptedServer site;
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, "{}"));
    site.setDefault("POST", "/api/ingest", received(1));
    const Url withPassword = *Url::parse("http://alice:hunter2@127.0.0.1:" + std::to_string(site.port()) + "/");
    Context ctx = h.context();
    EXPECT_FALSE(syncFailure(ctx, h.options(withPassword)));
    EXPECT_NE(h.out.str().find("\nuploading 1 samples to " + site.urlString("/") + "\u2026\n"), std::string::npos)
        << h.out.str();
    EXPECT_EQ(h.out.str().find("hunter2"), std::string::npos) << h.out.str();
    const auto state = AgentStateStore::atDefaultLocation(h.home.path()).load();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->url, site.urlString("/"));
    EXPECT_EQ(testing::readFile(AgentStateStore::atDefaultLocation(h.home.path()).file()).find("hunter2"),
              std::string::npos);
}

TEST(SyncOnce, AStopRequestEndsTheRetryWaitAndQueuesThePayload) {
    struct Case {
        const char* label;
        bool heartbeatFails;  // the stop comes in the heartbeat's wait, else in the drain's
        size_t ingestRequests;
    } cases[] = {
        // Once the stop is asked for, no request goes out any more.
        {"stop during the drain's retry wait", false, 1},
        {"stop during the heartbeat's retry wait", true, 0},
    };
    for (const auto& c : cases) {
        Harness h;
        ScriptedServer site;
        if (c.heartbeatFails)
            site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(429, "{}").withHeader("retry-after", "120"));
        else
            site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, "{}"));
        site.setDefault("POST", "/api/ingest", ScriptedAnswer::json(429, "{}").withHeader("retry-after", "120"));
        const OutboxStore outbox = OutboxStore::atDefaultLocation(h.home.path());
        const std::string waiting =
            outbox.enqueue(queuedPayload("older", site.baseURL()), h.now - std::chrono::hours(1)).path;

        bool stop = false;
        Context ctx = h.context();
        ctx.sleeper = [&](double seconds) {
            h.waits.push_back(seconds);
            stop = true;  // the signal arrives during the first second of waiting
        };
        SyncOptions options = h.options(site.baseURL());
        options.stopRequested = [&] { return stop; };
        const auto failure = syncFailure(ctx, options);

        ASSERT_TRUE(failure) << c.label;
        EXPECT_EQ(h.waits, std::vector<double>{1}) << c.label << ": one step of a 120 s wait, then no more";
        EXPECT_NE(h.out.str().find("upload failed: The request was cancelled.\n"), std::string::npos) << c.label << "\n"
                                                                                                      << h.out.str();
        EXPECT_EQ(site.requests("POST", "/api/ingest").size(), c.ingestRequests) << c.label;
        EXPECT_EQ(h.queued(), 2) << c.label << ": the older entry and the fresh payload";
        EXPECT_TRUE(std::filesystem::exists(waiting)) << c.label;
        const auto state = AgentStateStore::atDefaultLocation(h.home.path()).load();
        ASSERT_TRUE(state) << c.label;
        EXPECT_EQ(state->lastSyncOk, false) << c.label;
    }
}

}  // namespace
}  // namespace corvane::cli
