// syncOnce in-process, with the site unreachable: what is queued, pruned,
// printed and recorded. Waits of the retry rule go to a recording sleeper.
#include "cli/sync.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "core/platform/files.hpp"
#include "core/protocol/upload_error.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/outbox_store.hpp"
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
        home.write(".claude/projects/-w-p/s.jsonl",
                   R"({"type":"assistant","cwd":"/w/p","timestamp":"2026-12-01T10:00:00Z","message":{"id":"msg_1",)"
                   R"("model":"claude-sonnet-4-5","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4}}})"
                   "\n");
    }

    Context context() {
        Context ctx{.args = {"sync"}, .progName = "cv", .environment = Environment::fixed(home.path()), .out = out, .err = err};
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
};

IngestPayload queuedPayload(const std::string& messageId) {
    Sample sample;
    sample.messageId = messageId;
    sample.pathHash = std::string(64, 'a');
    sample.day = "2026-12-01";
    sample.model = "claude-sonnet-4-5";
    return IngestPayload{"K", "corvane/0.1.27", "darwin", "UTC", {}, {}, {sample}};
}

TEST(SyncOnce, EntriesOlderThanTheMaximumAgeAreDroppedWhenANewOneIsQueued) {
    Harness h;
    const OutboxStore outbox = OutboxStore::atDefaultLocation(h.home.path());
    for (int i = 0; i < 3; ++i) {
        const auto queued = outbox.enqueue(queuedPayload("old" + std::to_string(i)), h.now - std::chrono::hours(400 + i));
        h.oldEntries.insert(files::lastComponent(queued.path));
    }
    const std::string recent = outbox.enqueue(queuedPayload("recent"), h.now - std::chrono::hours(1)).path;

    Context ctx = h.context();
    EXPECT_THROW(syncOnce(ctx, h.options(/*verbose=*/false)), std::exception);
    const std::string out = h.out.str();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(queued for retry: \d{13}-[0-9A-F]{8}\.json \(2 pending\)\n)"))) << out;
    EXPECT_NE(out.find("WARNING: 3 older queued submission(s) were dropped to make room -- that data was never uploaded.\n"),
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
    try {
        syncOnce(ctx, h.options(/*verbose=*/false));
        FAIL() << "an unreachable site must fail the sync: " << h.out.str();
    } catch (const UploadError&) {
        FAIL() << "a transport failure is not an UploadError";
    } catch (const std::exception& e) {
        EXPECT_TRUE(syncReportedError(e));
    }
    const std::string out = h.out.str();
    EXPECT_TRUE(std::regex_match(out, std::regex("heartbeat FAILED: Could not connect to the server\\.\n"
                                                 "  \\(this day may not count toward streak eligibility\\)\n"
                                                 "upload failed: Could not connect to the server\\.\n"
                                                 "queued for retry: \\d{13}-[0-9A-F]{8}\\.json \\(1 pending\\)\n")))
        << out;
    // Heartbeat and upload each: three attempts, waits of 1 s and 2 s between them.
    EXPECT_EQ(h.waits, (std::vector<double>{1, 2, 1, 2}));
    EXPECT_EQ(OutboxStore::atDefaultLocation(h.home.path()).count(), 1);
    EXPECT_EQ(h.err.str(), "");
}

}  // namespace
}  // namespace corvane::cli
