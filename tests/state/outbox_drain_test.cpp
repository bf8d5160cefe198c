/*
 * Runs an outbox drain against a scripted loopback server, or a substituted transport, and checks
 * the returned DrainResult, the requests that went out and the entry files left on disk. The
 * fixture-based tests script the server's answers first, then queue payloads, then drain through
 * an uploader whose retry waits land in a shared vector. Three outcomes are told apart: an entry
 * is delivered and removed, it is dropped with a reason while the drain goes on, or the drain
 * stops and keeps that entry and those after it. Entries for another site and unrelated files in
 * the folder must come through a drain untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/platform/files.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/uploader.hpp"
#include "core/state/outbox_store.hpp"
#include "support/samples.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::payloadTagged;
using testing::ScriptedAnswer;
using testing::ScriptedServer;
using testing::TempDir;

// The received count must match the number of samples sent, so this answer fits only a request
// that carries exactly one sample.
const char* const accepted =
    R"({"received":1,"inserted":1,"duplicates":0,"contested":0,"observedLive":0,"projectsTouched":1})";

// The site's answer to a batch of `received` samples.
std::string acceptedCount(int received) {
    // Inserted stays 0 whatever was received: delivery hangs on the received count, not on how
    // many samples were new to the site.
    return R"({"received":)" + std::to_string(received) +
           R"(,"inserted":0,"duplicates":0,"contested":0,"observedLive":0,"projectsTouched":1})";
}

// Today's envelope, in which every entry is sent.
const IngestPayload kEnvelope = testing::agentPayload("install-now", "UTC", {});

// An entry that names no site, as earlier versions wrote them.
QueuedEntry entryOf(const IngestPayload& payload) {
    // With no site named, the entry is not tied to one server, and a drain tries it against
    // whichever server its uploader points at.
    return QueuedEntry{std::nullopt, payload.samples, payload.timezone};
}

// An outbox in a temporary home, an uploader pointed at a loopback server
// whose retry waits are only recorded.
struct DrainFixture {
    // Declared ahead of the outbox because members are initialised in declaration order and the
    // outbox path is built from this folder.
    TempDir home;
    ScriptedServer server;
    CurlHttpSession session;
    // Shared rather than held by value, so that the callback inside an uploader and the fixture
    // look at the same list.
    std::shared_ptr<std::vector<double>> waits = std::make_shared<std::vector<double>>();
    OutboxStore outbox{home / "outbox", 48, 1e9};

    Uploader uploader() {
        // The lambda captures this copy of the pointer instead of the fixture, so the list lives
        // as long as either of them needs it.
        auto recorded = waits;
        return Uploader(
            server.baseURL(), "tok", 1000, 5, [recorded](double s) { recorded->push_back(s); }, session);
    }

    // Entries queued one millisecond apart, so their order is known.
    std::vector<std::string> queue(const std::vector<IngestPayload>& payloads) {
        std::vector<std::string> paths;
        SystemTime t{1740821400s};
        for (const auto& p : payloads) {
            // The entry is bound to this server's address. An entry bound to a different address
            // would be skipped by a drain through uploader().
            paths.push_back(outbox.enqueue(OutboxStore::entryFor(p, server.baseURL()), t).path);
            t += 1ms;
        }
        return paths;
    }

    // The first message id of each ingest request, in order.
    std::vector<std::string> sentIds() const {
        // Every request counts, retries included, so an entry tried three times shows its id three
        // times. A request without samples would make at(0) throw.
        std::vector<std::string> ids;
        for (const auto& r : server.requests("POST", "/api/ingest"))
            ids.push_back(r.json().at("samples").at(0).at("messageId"));
        return ids;
    }
};

ScriptedAnswer jsonAnswer(int status, std::string body) { return ScriptedAnswer::json(status, std::move(body)); }

// Dropped entries are reported by file name, while enqueue returns whole paths; this converts one
// to the other for comparison.
std::string nameOf(const std::string& path) { return files::lastComponent(path); }

// Nothing has been queued here, so a drain must treat the absent folder as an empty outbox and not
// as an error.
TEST(OutboxDrain, MissingFolderGivesAnEmptyResult) {
    DrainFixture f;
    EXPECT_EQ(f.outbox.drain(f.uploader(), kEnvelope), DrainResult{});
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(OutboxDrain, DeliversEveryEntryOldestFirstAndEmptiesTheOutbox) {
    DrainFixture f;
    f.server.enqueue("POST", "/api/ingest", jsonAnswer(200, accepted));
    // The second entry holds three samples, so its answer has to confirm 3. It also reports none
    // inserted, and the entry still counts as delivered.
    f.server.enqueue("POST", "/api/ingest", jsonAnswer(200, acceptedCount(3)));
    f.server.enqueue("POST", "/api/ingest", jsonAnswer(200, accepted));
    f.queue({payloadTagged("a"), payloadTagged("b", 3), payloadTagged("c")});

    const auto result = f.outbox.drain(f.uploader(), kEnvelope);

    EXPECT_EQ(result, (DrainResult{3, {}, std::nullopt, 0, {}}));
    EXPECT_EQ(f.sentIds(), (std::vector<std::string>{"a-0", "b-0", "c-0"}));
    EXPECT_EQ(f.server.requests()[1].json().at("samples").size(), 3u);
    // The token given to the uploader travels as a bearer credential.
    EXPECT_EQ(f.server.requests()[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(f.outbox.count(), 0);
}

TEST(OutboxDrain, PermanentRejectionsAreDroppedAndTheDrainGoesOn) {
    struct Case {
        const char* label;
        ScriptedAnswer refusal;
        const char* reason;
    };
    // Only refusals of the payload itself.
    const Case cases[] = {
        {"400", ScriptedAnswer::text(400, "bad payload"), "Server error 400: bad payload"},
        {"413", ScriptedAnswer::text(413, "too large"), "Server error 413: too large"},
        {"422 with fields", jsonAnswer(422, R"({"fields":["prompt","cwd"]})"),
         "Refused by server: forbidden fields prompt, cwd"},
        {"422 without fields", ScriptedAnswer::text(422, "no"), "Server error 422: no"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps leftover answers, recorded requests and waits from
        // leaking into the next one.
        DrainFixture f;
        f.server.enqueue("POST", "/api/ingest", jsonAnswer(200, accepted));
        // Only the second request gets the refusal. Were it retried, the default answer below
        // would accept the repeat and b-0 would show up twice among the sent ids.
        f.server.enqueue("POST", "/api/ingest", c.refusal);
        f.server.setDefault("POST", "/api/ingest", jsonAnswer(200, accepted));
        const auto paths = f.queue({payloadTagged("a"), payloadTagged("b"), payloadTagged("c")});

        const auto result = f.outbox.drain(f.uploader(), kEnvelope);

        // Two delivered, one dropped and none remaining: a refused entry leaves the outbox just as
        // a delivered one does.
        EXPECT_EQ(result, (DrainResult{2, {{nameOf(paths[1]), c.reason}}, std::nullopt, 0, {}})) << c.label;
        EXPECT_EQ(f.sentIds(), (std::vector<std::string>{"a-0", "b-0", "c-0"})) << c.label;
        EXPECT_TRUE(f.waits->empty()) << c.label << ": a permanent rejection is not retried";
        EXPECT_EQ(f.outbox.count(), 0) << c.label;
    }
}

TEST(OutboxDrain, OtherFailuresStopTheDrainAndKeepTheRest) {
    struct Case {
        const char* label;
        ScriptedAnswer answer;  // to every attempt at the second entry
        // Null means the drain must stop but its message is not compared.
        const char* stopped;
        // The exact waits between attempts, in seconds; an empty list means the failure must not
        // be retried.
        std::vector<double> waits;
    };
    // Only the 429 and 503 cases expect waits. Retry-after 7 gives 7 and 7, that is two waits
    // around a second and before a third attempt, whereas 503 without the header gives 1 and then
    // 2. Even a 200 stops the drain if its body lacks the expected fields or confirms 0 of the 1
    // sample sent.
    const Case cases[] = {
        {"unauthorized", jsonAnswer(401, R"({"error":"revoked"})"), "Agent token is invalid or was revoked.", {}},
        {"408", ScriptedAnswer::text(408, "slow"), "Server error 408: slow", {}},
        {"409", ScriptedAnswer::text(409, "busy"), "Server error 409: busy", {}},
        {"rate limited throughout",
         jsonAnswer(429, "{}").withHeader("retry-after", "7"),
         "Rate limited. Retry in 7s.",
         {7, 7}},
        {"server errors throughout", ScriptedAnswer::text(503, "down"), "Server error 503: down", {1, 2}},
        {"an answer that is not an ingest response", jsonAnswer(200, R"({"received":1})"), nullptr, {}},
        // A wrong or moved destination says nothing about the payload.
        {"403", jsonAnswer(403, R"({"error":"nope"})"), R"(Server error 403: {"error":"nope"})", {}},
        {"404 page",
         ScriptedAnswer::html(404, "\n<html>gone</html>"),
         "Server error 404: unexpected response (check the server URL)",
         {}},
        {"405 (a POST turned into a GET)",
         ScriptedAnswer::text(405, "method not allowed"),
         "Server error 405: method not allowed",
         {}},
        {"410", ScriptedAnswer::text(410, "gone"), "Server error 410: gone", {}},
        {"499", ScriptedAnswer::text(499, "closed"), "Server error 499: closed", {}},
        {"redirect to another origin",
         ScriptedAnswer::text(301, "").withHeader("Location", "http://localhost:1/api/ingest"),
         "The server redirected the request to another address: http://localhost:1/api/ingest",
         {}},
        {"success that received nothing",
         jsonAnswer(200, acceptedCount(0)),
         "The server confirmed 0 of 1 samples sent.",
         {}},
    };
    for (const auto& c : cases) {
        DrainFixture f;
        f.server.enqueue("POST", "/api/ingest", jsonAnswer(200, accepted));
        // Set as the default, not enqueued once, so that each retry of the second entry meets the
        // same failure after the first entry used up the queued answer.
        f.server.setDefault("POST", "/api/ingest", c.answer);
        const auto paths = f.queue({payloadTagged("a"), payloadTagged("b"), payloadTagged("c")});
        // Taken before the drain, to prove later that the kept files were not rewritten.
        const std::string secondBefore = testing::readFile(paths[1]);
        const std::string thirdBefore = testing::readFile(paths[2]);

        const auto result = f.outbox.drain(f.uploader(), kEnvelope);

        EXPECT_EQ(result.delivered, 1) << c.label;
        EXPECT_TRUE(result.dropped.empty()) << c.label;
        // Fatal on purpose, because the comparison below dereferences the optional.
        ASSERT_TRUE(result.stopped) << c.label;
        if (c.stopped) {
            EXPECT_EQ(*result.stopped, c.stopped) << c.label;
        }
        // The entry that failed and the one never tried: 3 queued less 1 delivered leaves 2.
        EXPECT_EQ(result.remaining, 2) << c.label;
        EXPECT_EQ(*f.waits, c.waits) << c.label;
        EXPECT_EQ(f.outbox.pending(), (std::vector<std::string>{paths[1], paths[2]})) << c.label;
        EXPECT_EQ(testing::readFile(paths[1]), secondBefore) << c.label;
        EXPECT_EQ(testing::readFile(paths[2]), thirdBefore) << c.label;
        // Checked id by id since b-0 appears once or several times, depending on whether the case
        // is retried.
        for (const auto& key : f.sentIds()) EXPECT_NE(key, "c-0") << c.label << ": nothing after the stop is sent";
    }
}

TEST(OutboxDrain, UnreachableServerStopsWithTheTransportErrorAfterRetries) {
    TempDir home;
    int closedPort = 0;
    {
        // Lives only within this block: it supplies a port number, and once it is destroyed
        // nothing listens there, so connecting is refused.
        ScriptedServer gone;
        closedPort = gone.port();
    }
    auto waits = std::make_shared<std::vector<double>>();
    CurlHttpSession session;
    const Uploader uploader(
        *Url::parse("http://127.0.0.1:" + std::to_string(closedPort) + "/"), "tok", 1000, 5,
        [waits](double s) { waits->push_back(s); }, session);
    const OutboxStore outbox(home / "outbox", 48, 1e9);
    outbox.enqueue(entryOf(payloadTagged("a")), SystemTime{1740821400s});

    const auto result = outbox.drain(uploader, kEnvelope);

    // A transport failure says nothing against the payload, so the entry is neither delivered nor
    // dropped but stays as the 1 remaining.
    EXPECT_EQ(result, (DrainResult{0,
                                   {},
                                   "could not reach 127.0.0.1:" + std::to_string(closedPort) +
                                       ": Could not connect to the server.",
                                   1,
                                   {}}));
    // The same growing waits as for a 503: 1 second, then 2, before giving up.
    EXPECT_EQ(*waits, (std::vector<double>{1, 2}));
}

TEST(OutboxDrain, EntriesGoOnlyToTheirSiteInTodaysEnvelope) {
    DrainFixture f;
    f.server.setDefault("POST", "/api/ingest", jsonAnswer(200, accepted));
    IngestPayload shared = payloadTagged("shared");  // queued with plan "pro"
    shared.claudeAccountHash = "acct:1";
    f.queue({shared});
    // An entry of the earlier form: a whole payload with plan and fingerprint.
    IngestPayload old = payloadTagged("old");
    old.claudeAccountHash = "acct:2";
    old.timezone = "Asia/Tokyo";
    // Written straight to disk because enqueue would produce the current form. The low number at
    // the front of the name makes it sort ahead of the entry queued above.
    f.home.write("outbox/0000000000001-AAAAAAAA.json", encodeSorted(old));
    // Queued for another site: never sent here, never touched.
    const std::string elsewhere =
        f.outbox
            .enqueue(OutboxStore::entryFor(payloadTagged("elsewhere"), *Url::parse("https://other.example/")),
                     SystemTime{1740821500s})
            .path;
    const std::string before = testing::readFile(elsewhere);

    const auto result = f.outbox.drain(f.uploader(), kEnvelope);

    // Two delivered. The entry for other.example is counted twice over, as the 1 remaining and
    // again in the last field, yet it does not set the stop message.
    EXPECT_EQ(result, (DrainResult{2, {}, std::nullopt, 1, {}, 1}));
    EXPECT_EQ(f.sentIds(), (std::vector<std::string>{"old-0", "shared-0"}));
    const auto sent = f.server.requests("POST", "/api/ingest");
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& request : sent) {
        const nlohmann::json body = request.json();
        // The envelope passed to drain carries no plan or fingerprint, so neither may appear,
        // although both source payloads had them. The install key likewise comes from the
        // envelope.
        EXPECT_FALSE(body.contains("claudePlan")) << body;
        EXPECT_FALSE(body.contains("claudeAccountHash")) << body;
        EXPECT_EQ(body.at("installKey"), "install-now");
    }
    // The time zone is the exception: it belongs to the samples' day values, so the entry's own
    // Asia/Tokyo wins over the envelope's UTC.
    EXPECT_EQ(sent[0].json().at("timezone"), "Asia/Tokyo") << "the days were counted in the queued time zone";
    EXPECT_EQ(testing::readFile(elsewhere), before);

    // With sharing on today, today's plan goes out, not the queued one.
    DrainFixture g;
    g.server.setDefault("POST", "/api/ingest", jsonAnswer(200, accepted));
    g.queue({shared});
    IngestPayload sharing = kEnvelope;
    sharing.claudePlan = "max";
    sharing.claudeAccountHash = "acct:today";
    EXPECT_EQ(g.outbox.drain(g.uploader(), sharing).delivered, 1);
    const nlohmann::json body = g.server.requests("POST", "/api/ingest").at(0).json();
    EXPECT_EQ(body.at("claudePlan"), "max");
    EXPECT_EQ(body.at("claudeAccountHash"), "acct:today");
}

TEST(OutboxDrain, UnreadableEntriesAreDroppedWithTheReason) {
    DrainFixture f;
    f.server.setDefault("POST", "/api/ingest", jsonAnswer(200, accepted));
    const auto paths = f.queue({payloadTagged("a")});
    // Valid JSON that lacks the samples key, so it fails on its content; the next file fails
    // already at parsing. Both names sort before the queued entry, which shows that the drain
    // carries on past them.
    const std::string empty = f.home.write("outbox/0000000000001-EEEEEEEE.json", "{}");
    const std::string garbage = f.home.write("outbox/0000000000002-FFFFFFFF.json", "\x01 not json");

    const auto result = f.outbox.drain(f.uploader(), kEnvelope);

    EXPECT_EQ(result.delivered, 1);
    ASSERT_EQ(result.dropped.size(), 2u);
    EXPECT_EQ(result.dropped[0].name, "0000000000001-EEEEEEEE.json");
    EXPECT_EQ(result.dropped[0].reason,
              "unreadable queue entry: The data couldn't be read because the key "
              "\"samples\" is missing.");
    EXPECT_EQ(result.dropped[1].name, "0000000000002-FFFFFFFF.json");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the parser's own wording after it is left open.
    EXPECT_EQ(result.dropped[1].reason.rfind("unreadable queue entry: ", 0), 0u) << result.dropped[1].reason;
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.remaining, 0);
    // Dropping means deleting: otherwise the same bad files would be reported again by the next
    // drain.
    EXPECT_FALSE(files::exists(empty));
    EXPECT_FALSE(files::exists(garbage));
    EXPECT_EQ(f.sentIds(), std::vector<std::string>{"a-0"});
}

TEST(OutboxDrain, AnEntryWithoutSamplesIsDeliveredWithoutARequest) {
    DrainFixture f;
    // A payload with zero samples. It counts as delivered and leaves the outbox, with no contact
    // to the server.
    f.queue({payloadTagged("empty", 0)});
    EXPECT_EQ(f.outbox.drain(f.uploader(), kEnvelope), (DrainResult{1, {}, std::nullopt, 0, {}}));
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(OutboxDrain, OtherFilesInTheFolderAreLeftAlone) {
    DrainFixture f;
    f.server.setDefault("POST", "/api/ingest", jsonAnswer(200, accepted));
    f.queue({payloadTagged("a")});
    const std::string notes = f.home.write("outbox/notes.txt", "keep");
    // The content would decode as an entry of the earlier form, so it is the name alone that keeps
    // this file out of the drain. Neither extra file adds to the remaining count.
    const std::string upper = f.home.write("outbox/ENTRY.JSON", encodeSorted(payloadTagged("upper")));

    EXPECT_EQ(f.outbox.drain(f.uploader(), kEnvelope), (DrainResult{1, {}, std::nullopt, 0, {}}));
    EXPECT_EQ(f.sentIds(), std::vector<std::string>{"a-0"});
    EXPECT_TRUE(files::exists(notes));
    EXPECT_TRUE(files::exists(upper));
}

// Another sync draining the same outbox at the same time: while this drain
// sends the first entry, the other one delivers and removes the second.
class ConcurrentDrainSession : public HttpSession {
public:
    // Keeps a reference only, so the wrapped session must outlive this object.
    explicit ConcurrentDrainSession(HttpSession& inner) : inner_(inner) {}
    // Path of the entry file to remove during the next send; empty means there is nothing to
    // remove.
    std::string deliveredElsewhere;
    HttpResponse send(const HttpRequest& request) override {
        if (!deliveredElsewhere.empty()) {
            // Happens before the request is passed on, so the file is already gone when the drain
            // gets the answer to its first entry.
            std::filesystem::remove(deliveredElsewhere);
            // Makes the removal happen once; later sends are passed straight through.
            deliveredElsewhere.clear();
        }
        return inner_.send(request);
    }

private:
    HttpSession& inner_;
};

TEST(OutboxDrain, AnEntryAnotherDrainDeliveredIsPassedOverSilently) {
    DrainFixture f;
    f.server.setDefault("POST", "/api/ingest", jsonAnswer(200, accepted));
    const auto paths = f.queue({payloadTagged("a"), payloadTagged("b"), payloadTagged("c")});
    ConcurrentDrainSession session(f.session);
    session.deliveredElsewhere = paths[1];
    const Uploader uploader(
        f.server.baseURL(), "tok", 1000, 5, [](double) {}, session);

    // Of three queued entries only 2 are accounted for: b is not delivered by this drain, not
    // dropped, not remaining, and its absence does not stop the work on c.
    EXPECT_EQ(f.outbox.drain(uploader, kEnvelope), (DrainResult{2, {}, std::nullopt, 0, {}}))
        << "no dropped entry for b";
    EXPECT_EQ(f.sentIds(), (std::vector<std::string>{"a-0", "c-0"}));
}

TEST(OutboxDrain, SamplesTheSiteWouldRefuseAreLeftOutOfAnEntry) {
    DrainFixture f;
    IngestPayload old = payloadTagged("old", 4);
    // Of the four samples only the first stays valid: the second and fourth break the same rule on
    // inputTokens, the third has an empty model.
    old.samples[1].inputTokens = -5;
    old.samples[2].model = "";
    old.samples[3].inputTokens = -1;
    // Confirms one sample, which matches what is really sent after filtering, not the four that
    // were queued.
    f.server.enqueue("POST", "/api/ingest", jsonAnswer(200, accepted));
    f.queue({old});

    const auto result = f.outbox.drain(f.uploader(), kEnvelope);

    EXPECT_EQ(result.delivered, 1);
    EXPECT_TRUE(result.dropped.empty());
    // Grouped by reason with a count, so the two negative token values make one line with 2
    // instead of two lines.
    EXPECT_EQ(result.leftOut, (std::vector<LeftOutSamples>{{"inputTokens must lie between 0 and 1000000000000", 2},
                                                           {"model must not be empty", 1}}));
    const auto sent = f.server.requests("POST", "/api/ingest");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(payloadFromJSON(sent[0].json()).samples, std::vector<Sample>{old.samples[0]});
    // The whole entry is removed after delivery; the samples left out are not kept for a later
    // try.
    EXPECT_EQ(f.outbox.count(), 0);
}

// A transport that fails with an exception of no corvane type.
class ExplodingSession : public HttpSession {
public:
    // Throws in place of any network traffic, so the address and port given to the uploader are
    // never contacted.
    HttpResponse send(const HttpRequest&) override { throw std::runtime_error("socket layer exploded"); }
};

TEST(OutboxDrain, AForeignErrorStopsWithItsMessage) {
    TempDir home;
    ExplodingSession session;
    const Uploader uploader(
        *Url::parse("http://127.0.0.1:9/"), "tok", 1000, 5, [](double) {}, session);
    const OutboxStore outbox(home / "outbox", 48, 1e9);
    outbox.enqueue(entryOf(payloadTagged("a")), SystemTime{1740821400s});

    // The exception must not escape from drain: its text becomes the stop message, and the entry
    // stays queued as the 1 remaining.
    EXPECT_EQ(outbox.drain(uploader, kEnvelope), (DrainResult{0, {}, std::string("socket layer exploded"), 1, {}}));
}

}  // namespace
}  // namespace corvane
