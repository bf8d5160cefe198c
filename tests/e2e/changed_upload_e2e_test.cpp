// The cycles of a real `run` loop (in-process, its waits and clock through
// the context) against the real corvane-site, which after every step must
// hold exactly what a site that got a full upload at every step holds:
// appends, a message still being written, an older form of it delivered from
// the outbox, deleted files, a site failing in the middle of a cycle, a site
// whose database was put back from an older copy, a plan that changed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cli/commands.hpp"
#include "cli/scan_summary.hpp"
#include "cli/sync.hpp"
#include "core/state/outbox_store.hpp"
#include "site/sqlite.hpp"
#include "support/samples.hpp"
#include "support/site_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Forwards everything to a site on loopback; can answer 503 to the ingest
// requests of a cycle once a number of them went through.
class FailingProxy {
public:
    explicit FailingProxy(int sitePort) : sitePort_(sitePort) {
        const auto forward = [this](const httplib::Request& request, httplib::Response& response) {
            if (request.path == "/api/ingest") {
                ++ingests_;
                if (limited_ && allowance_-- <= 0) {
                    response.status = 503;
                    response.set_content("{}", "application/json");
                    return;
                }
            }
            httplib::Client client("127.0.0.1", sitePort_);
            httplib::Headers headers;
            if (request.has_header("authorization"))
                headers.emplace("authorization", request.get_header_value("authorization"));
            const auto answer = request.method == "GET"
                                    ? client.Get(request.path, headers)
                                    : client.Post(request.path, headers, request.body, "application/json");
            if (!answer) {
                response.status = 502;
                return;
            }
            response.status = answer->status;
            response.set_content(answer->body, answer->get_header_value("content-type"));
        };
        server_.Get(".*", forward);
        server_.Post(".*", forward);
        // One request per connection: no idle connection holds a thread
        // when the proxy stops.
        server_.set_keep_alive_max_count(1);
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing until the accept loop runs.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FailingProxy() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int ingests() const { return ingests_; }
    // From now on, `n` more ingest requests reach the site, then every one
    // fails; -1: all go through.
    void allowIngests(int n) {
        allowance_ = n;
        limited_ = n >= 0;
    }

private:
    int sitePort_;
    std::atomic<int> ingests_{0}, allowance_{0};
    std::atomic<bool> limited_{false};
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// What a site holds, account aside: every stored message with its counts, the
// totals of every day and model, the running total.
struct Holdings {
    std::vector<std::string> samples, days;
    int64_t total = 0;
    bool operator==(const Holdings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
    return out << h.samples.size() << " messages, " << h.days.size() << " day rows, " << h.total << " tokens";
}

std::vector<std::string> rows(site::SqliteDatabase& db, const char* sql, int columns) {
    std::vector<std::string> found;
    auto q = db.prepare(sql);
    while (q.step()) {
        std::string row;
        for (int c = 0; c < columns; ++c) row += q.columnText(c) + "|";
        found.push_back(row);
    }
    return found;
}

Holdings holdings(const fs::path& database) {
    site::SqliteDatabase db(database.string());
    Holdings h;
    h.samples = rows(db,
                     "SELECT message_id, day, model, input_tokens, output_tokens, cache_creation_tokens, "
                     "cache_read_tokens, ephemeral_1h_tokens, ephemeral_5m_tokens FROM samples ORDER BY message_id",
                     9);
    h.days = rows(db,
                  "SELECT day, model, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, "
                  "total_tokens, messages FROM usage_days ORDER BY day, model",
                  8);
    auto total = db.prepare("SELECT TOTAL(tokens) FROM account_totals");
    total.step();
    h.total = total.columnInt(0);
    return h;
}

std::string messageLine(const std::string& id, int n, long long outputTokens, const std::string& cwd) {
    return AssistantLine{.id = id,
                         .cwd = cwd,
                         .timestamp = "2026-11-" + std::to_string(10 + n % 15) + "T10:00:00Z",
                         .model = n % 3 == 0 ? "claude-opus-4-1" : "claude-sonnet-4-5",
                         .inputTokens = 100 + n,
                         .outputTokens = outputTokens}
        .text();
}

// `count` messages "<prefix>-<n>" in one transcript.
std::string transcript(const std::string& prefix, int count, const std::string& cwd) {
    std::string text;
    for (int n = 0; n < count; ++n) text += messageLine(prefix + "-" + std::to_string(n), n, 10 + n, cwd);
    return text;
}

void append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; }

// One cycle's step: what to change before it, what its output must say, and
// whether the site must then hold what the full-upload site holds.
struct Step {
    std::string name;
    std::function<void()> before;
    std::vector<std::string> says;
    int ingestRequests = -1;  // -1: not checked
    bool holdsTheSame = true;
};

TEST(ChangedOnlyUploadEndToEnd, EveryCycleLeavesTheSiteHoldingWhatFullUploadsWouldGive) {
    cli::shouldStop() = false;  // each test stops its loop through it
    TempDir home, data;
    const fs::path projects = home.path() + "/.claude/projects";
    const fs::path first = projects / "-w-one" / "a.jsonl", second = projects / "-w-two" / "b.jsonl",
                   third = projects / "-w-one" / "c.jsonl";
    fs::create_directories(first.parent_path());
    fs::create_directories(second.parent_path());
    append(first, transcript("a", 1300, "/w/one"));
    append(second, transcript("b", 1200, "/w/two"));
    // One message the site would refuse: left out of every cycle, never taken for delivered.
    append(first, AssistantLine{.id = "refused", .cwd = "/w/one", .inputTokens = 2'000'000'000'000}.text());

    const fs::path siteDb = data / "site.db", copyDb = data / "copy.db", referenceDb = data / "reference.db";
    auto site = std::make_unique<SiteProcess>(siteDb.string());
    const std::string token = site->signIn();
    const int sitePort = site->port();
    SiteProcess reference(referenceDb.string());
    const std::string referenceToken = reference.signIn();
    FailingProxy proxy(sitePort);
    const auto restartSite = [&](const std::function<void()>& whileDown) {
        site->stop();
        whileDown();
        site = std::make_unique<SiteProcess>(siteDb.string(), sitePort);
    };

    std::ostringstream out, err, referenceOut;
    const auto plan = [&](const std::string& type) {
        home.write(".claude.json", R"({"oauthAccount":{"organizationType":")" + type + R"(","accountUuid":"u-1"}})");
    };
    plan("claude_pro");
    cli::Context ctx{.args = {"run", "--url", proxy.url(), "--token", token, "--interval", "60", "--share-plan"},
                     .progName = "corvane",
                     .environment = Environment::fixed(home.path()),
                     .out = out,
                     .err = err};
    SystemTime now = std::chrono::system_clock::now();
    ctx.clock = [&] { return now; };

    const std::vector<Step> steps{
        {"first cycle", [] {}, {"\nuploading 2500 samples to ", "received 2500, inserted 2500, duplicates 0"}, 3},
        {"one line appended",
         [&] { append(first, messageLine("a-new", 1, 7, "/w/one")); },
         {"\nuploading 1 new or changed of 2501 samples to ", "received 1, inserted 1, duplicates 0"},
         1},
        {"nothing changed", [] {}, {"\nnothing new to upload to ", "] sync ok -- nothing new to upload\n"}, 0},
        {"another sync queued an older form of a message",
         [&] {
             ScanResult scan = cli::scanNow(ctx);
             auto older = std::find_if(scan.samples.begin(), scan.samples.end(),
                                       [](const Sample& s) { return s.messageId == "a-new"; });
             ASSERT_NE(older, scan.samples.end());
             older->outputTokens = 1;
             const IngestPayload queued = agentPayload("K", "UTC", {*older});
             OutboxStore::atDefaultLocation(home.path())
                 .enqueue(OutboxStore::entryFor(queued, *Url::parse(proxy.url())), now);
         },
         {"retrying 1 queued submission(s)\u2026\n  delivered 1\n", "\nuploading 2501 samples to "},
         1 + 3},
        {"a message still being written gets its final line",
         [&] { append(second, messageLine("b-5", 5, 5000, "/w/two")); },
         {"\nuploading 1 new or changed of 2501 samples to ", "received 1, inserted 0, duplicates 0"},
         1},
        {"a transcript deleted", [&] { fs::remove(second); }, {"(1301 samples already delivered)"}, 0},
        {"the site fails after the first batch",
         [&] {
             // The database as it is now comes back later.
             restartSite([&] { fs::copy_file(siteDb, copyDb); });
             append(third, transcript("c", 1500, "/w/one"));
             proxy.allowIngests(1);
         },
         {"\nuploading 1500 new or changed of 2801 samples to ", "upload failed: Server error 503", "] sync FAILED: "},
         -1,
         /*holdsTheSame=*/false},
        {"the site is back: the queue and then everything are sent",
         [&] {
             proxy.allowIngests(-1);
             append(third, messageLine("c-new", 2, 9, "/w/one"));
         },
         {"retrying 1 queued submission(s)\u2026\n  delivered 1\n", "\nuploading 2802 samples to "}},
        {"the site's database put back from an older copy",
         [&] {
             restartSite([&] {
                 fs::remove(fs::path(siteDb.string() + "-wal"));
                 fs::remove(fs::path(siteDb.string() + "-shm"));
                 fs::copy_file(copyDb, siteDb, fs::copy_options::overwrite_existing);
             });
             append(first, messageLine("a-newer", 3, 11, "/w/one"));
         },
         {"\nuploading 1 new or changed of 2803 samples to "},
         1,
         /*holdsTheSame=*/false},
        {"a day later everything is sent again",
         [&] { now += std::chrono::hours(24); },
         {"\nuploading 2803 samples to "}},
        {"the shared plan changed: everything is sent again",
         [&] { plan("claude_max"); },
         {"\nuploading 2803 samples to "},
         3},
        {"and then nothing again", [] {}, {"] sync ok -- nothing new to upload\n"}, 0},
        {"an entry queued for another site changes nothing here",
         [&] {
             const IngestPayload queued = agentPayload("K", "UTC", {sampleNamed("elsewhere")});
             OutboxStore::atDefaultLocation(home.path())
                 .enqueue(OutboxStore::entryFor(queued, *Url::parse("http://127.0.0.1:9/")), now);
         },
         {"  kept 1 queued for another site\n", "] sync ok -- nothing new to upload\n"},
         0},
    };

    size_t cyclesSeen = 0, seen = 0;
    int ingestsBefore = 0;
    const auto cyclesEnded = [&] {
        const std::string text = out.str();
        size_t n = 0;
        for (const char* line : {"] sync ok", "] sync FAILED"})
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    // Every wait of the loop comes here: the settle wait, the retry waits and
    // the interval. Once a cycle has ended, check it and set up the next.
    ctx.sleeper = [&](double seconds) {
        now += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
        if (cyclesEnded() == cyclesSeen) return;
        const Step& step = steps[cyclesSeen++];
        const std::string cycle = out.str().substr(seen);
        seen = out.str().size();
        for (const std::string& line : step.says) EXPECT_NE(cycle.find(line), std::string::npos) << step.name << cycle;
        if (step.ingestRequests >= 0) {
            EXPECT_EQ(proxy.ingests() - ingestsBefore, step.ingestRequests) << step.name << cycle;
        }
        ingestsBefore = proxy.ingests();

        // The same transcripts sent whole, every time, to the other site.
        std::ostringstream onceErr;
        cli::Context once{.args = {"sync"},
                          .progName = "corvane",
                          .environment = ctx.environment,
                          .out = referenceOut,
                          .err = onceErr};
        once.clock = ctx.clock;
        // The cycle's summary is a whole scan's, though a changed-only cycle
        // never holds every sample at once.
        std::ostringstream summary;
        cli::Context summarising{
            .args = {"scan"}, .progName = "corvane", .environment = ctx.environment, .out = summary, .err = onceErr};
        cli::summarise(cli::scanNow(summarising), PlanReader::read(home.path()), summarising);
        EXPECT_NE(cycle.find(summary.str()), std::string::npos) << step.name << cycle << summary.str();
        once.sleeper = [](double) {};
        const cli::SyncOptions full{.url = *Url::parse(reference.url()),
                                    .token = referenceToken,
                                    .mode = "sync",
                                    .startedAt = now,
                                    .interval = std::nullopt,
                                    .verbose = false,
                                    .fromStoredSignIn = false,
                                    .stopRequested = [] { return false; },
                                    .scanCache = nullptr,
                                    .acknowledged = nullptr};
        EXPECT_TRUE(cli::syncOnce(once, full).ok()) << referenceOut.str();
        if (step.holdsTheSame)
            EXPECT_EQ(holdings(siteDb), holdings(referenceDb)) << step.name;
        else
            EXPECT_NE(holdings(siteDb), holdings(referenceDb)) << step.name << ": the check would see a difference";

        if (cyclesSeen == steps.size())
            cli::shouldStop() = true;
        else
            steps[cyclesSeen].before();
    };

    steps.front().before();
    EXPECT_EQ(cli::runLoop(ctx), 0) << out.str() << err.str();
    EXPECT_EQ(cyclesSeen, steps.size()) << out.str();
    size_t leftOut = 0;
    const std::string text = out.str();
    for (size_t at = text.find("\nleft out 1 sample(s) that the site would refuse: inputTokens");
         at != std::string::npos; at = text.find("\nleft out 1 sample(s)", at + 1))
        ++leftOut;
    EXPECT_EQ(leftOut, steps.size()) << text;
}

TEST(ChangedOnlyUploadEndToEnd, WatchSendsOnlyWhatChangedBetweenRefreshes) {
    cli::shouldStop() = false;
    TempDir home, data;
    const fs::path file = fs::path(home.path()) / ".claude/projects/-w-one/a.jsonl";
    fs::create_directories(file.parent_path());
    append(file, transcript("a", 1500, "/w/one"));
    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    FailingProxy proxy(site.port());

    std::ostringstream out, err;
    cli::Context ctx{.args = {"watch", "--url", proxy.url(), "--token", token, "--interval", "60"},
                     .progName = "corvane",
                     .environment = Environment::fixed(home.path()),
                     .out = out,
                     .err = err};
    // Ingest requests of each refresh, read while watch waits after it.
    std::vector<int> ingests;
    int before = 0;
    ctx.sleeper = [&](double) {
        // Every redraw starts by clearing the screen.
        const std::string text = out.str();
        const size_t refreshes = static_cast<size_t>(std::count(text.begin(), text.end(), '\x1b')) / 2;
        if (refreshes == ingests.size()) return;
        ingests.push_back(proxy.ingests() - before);
        before = proxy.ingests();
        if (ingests.size() == 1) append(file, messageLine("a-new", 1, 7, "/w/one"));
        if (ingests.size() == 3) cli::shouldStop() = true;
    };
    EXPECT_EQ(cli::runWatch(ctx), 0) << out.str() << err.str();
    // Everything, then the one new message, then nothing.
    EXPECT_EQ(ingests, (std::vector<int>{2, 1, 0})) << out.str();
    EXPECT_EQ(holdings(data / "site.db").samples.size(), 1501u);
}

}  // namespace
}  // namespace corvane::testing
