// Uploader against a real loopback server: the request frame, batching,
// the retry rule's waits, and what each kind of answer becomes.
#include "core/protocol/uploader.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/me_response.hpp"
#include "core/protocol/remote_project.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>

#include "protocol/protocol_fixtures.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::FixedSession;
using testing::RecordingSleeper;
using testing::ScriptedAnswer;
using testing::ScriptedServer;
using testing::uploadErrorOf;

constexpr double shortTimeout = 0.5;

const json okCounts = {{"received", 1},  {"inserted", 1},     {"duplicates", 0},
                       {"contested", 0}, {"observedLive", 0}, {"projectsTouched", 1}};

ScriptedAnswer counts(int64_t received, int64_t projectsTouched) {
    return ScriptedAnswer::json(200, json{{"received", received},
                                          {"inserted", received},
                                          {"duplicates", 0},
                                          {"contested", 0},
                                          {"observedLive", 1},
                                          {"projectsTouched", projectsTouched}});
}

struct Fixture : testing::LoopbackSite {
    RecordingSleeper sleeper;

    Uploader uploader(int64_t batchSize = 1000, std::string token = "tok", std::string basePath = "/") {
        return Uploader(server.baseURL(basePath), std::move(token), batchSize, shortTimeout, sleeper.sleeper(),
                        session);
    }
    std::vector<double> waits() const { return *sleeper.waits; }
};

// ---------------------------------------------------------------------------
// Request frame

TEST(UploaderRequest, JoinsPathsBelowTheBase) {
    struct Case {
        const char* label;
        std::string base;
        std::string path;
        std::string expected;
    } cases[] = {
        {"base without path", "https://site.example", "api/ingest", "https://site.example/api/ingest"},
        {"base with slash", "https://site.example/", "api/ingest", "https://site.example/api/ingest"},
        {"base path kept", "https://site.example/corvane", "api/v1/me", "https://site.example/corvane/api/v1/me"},
        {"base path with slash", "https://site.example/corvane/", "api/v1/me",
         "https://site.example/corvane/api/v1/me"},
        {"query of the base dropped", "https://site.example/x?y=1", "api/projects",
         "https://site.example/x/api/projects"},
        {"segments percent-encoded", "https://site.example/", "api/projects/a b%",
         "https://site.example/api/projects/a%20b%25"},
    };
    for (const auto& c : cases) {
        const Uploader uploader(*Url::parse(c.base), "tok", 1000, 30);
        EXPECT_EQ(uploader.request(c.path, "GET").url.absoluteString(), c.expected) << c.label;
    }
}

TEST(UploaderRequest, CarriesExactlyTheSiteHeaders) {
    const Uploader uploader(*Url::parse("https://site.example/"), "tok-123", 1000, 12.5);
    const HttpRequest r = uploader.request("api/heartbeat", "POST");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.timeout, 12.5);
    EXPECT_EQ(r.connectTimeout, 12.5);
    EXPECT_EQ(r.headers, (HttpHeaders{{"content-type", "application/json"}, {"authorization", "Bearer tok-123"}}));
    EXPECT_TRUE(r.body.empty());
    const Uploader anonymous(*Url::parse("https://site.example/"), "", 1000, 30);
    EXPECT_EQ(anonymous.request("api/v1/me", "GET").headers[1].second, "Bearer ");
}

TEST(UploaderRequest, OnTheWire) {
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(200, json{{"projects", json::array()}}));
    f.uploader(1000, "tok", "/base").projects();
    const auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/base/api/projects");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("user-agent"), defaultUserAgent());
}

// ---------------------------------------------------------------------------
// Upload

TEST(Upload, NoSamplesSendsNothing) {
    Fixture f;
    EXPECT_EQ(f.uploader().upload(testing::payloadWithSamples(0)), IngestResponse{});
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(Upload, SendsBatchesInOrderAndSumsTheAnswers) {
    Fixture f;
    f.server.enqueue("POST", "/api/ingest", counts(1000, 2));
    f.server.enqueue("POST", "/api/ingest", counts(1000, 5));
    f.server.enqueue("POST", "/api/ingest", counts(500, 3));
    const IngestPayload payload = testing::payloadWithSamples(2500);

    const IngestResponse total = f.uploader(1000).upload(payload);
    EXPECT_EQ(total, (IngestResponse{2500, 2500, 0, 0, 3, 5}));

    const auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 3u);
    size_t next = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const IngestPayload batch = payloadFromJSON(seen[i].json());
        EXPECT_EQ(batch.withSamples({}), payload.withSamples({})) << "envelope of batch " << i;
        for (const auto& s : batch.samples) EXPECT_EQ(s, payload.samples[next++]) << "batch " << i;
        EXPECT_EQ(seen[i].header("content-type"), "application/json");
    }
    EXPECT_EQ(next, 2500u);
    EXPECT_EQ(f.server.connectionsAccepted(), 1u) << "all batches over one kept-alive connection";
    EXPECT_TRUE(f.waits().empty());
}

TEST(Upload, BodyIsThePayloadJSONWithoutOptionalNulls) {
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(200, okCounts));
    IngestPayload payload = testing::payloadWithSamples(1);
    payload.claudePlan.reset();
    f.uploader().upload(payload);
    const std::string body = f.server.requests().at(0).body;
    EXPECT_EQ(json::parse(body), toJSON(payload));
    EXPECT_EQ(body.find("claudePlan"), std::string::npos);
    EXPECT_EQ(body.find('\n'), std::string::npos) << "compact, not pretty-printed";
}

TEST(Upload, BatchSizeZeroSendsOneRequest) {
    Fixture f;
    f.server.enqueue(counts(2500, 1));
    f.uploader(0).upload(testing::payloadWithSamples(2500));
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(f.server.requests()[0].json()["samples"].size(), 2500u);
}

TEST(Upload, PermanentFailureStopsLaterBatches) {
    Fixture f;
    f.server.enqueue(counts(1, 1));
    f.server.enqueue(ScriptedAnswer::json(400, R"({"error":"bad batch"})"));
    f.server.enqueue(counts(1, 1));
    const auto error = uploadErrorOf([&] { f.uploader(1).upload(testing::payloadWithSamples(3)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 400);
    EXPECT_EQ(error->description(), R"(Server error 400: {"error":"bad batch"})");
    EXPECT_EQ(f.server.requests().size(), 2u);
    EXPECT_TRUE(f.waits().empty());
}

TEST(Upload, AnswersToOneBatch) {
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        std::string description;  // of the UploadError; empty when another error type is expected
    } cases[] = {
        {"422 with fields", ScriptedAnswer::json(422, R"({"fields":["x","y"]})"),
         "Refused by server: forbidden fields x, y"},
        {"422 with empty fields", ScriptedAnswer::json(422, R"({"fields":[]})"),
         "Refused by server: forbidden fields "},
        {"422 fields as a string", ScriptedAnswer::json(422, R"({"fields":"x"})"),
         R"(Server error 422: {"fields":"x"})"},
        {"422 fields not all strings", ScriptedAnswer::json(422, R"({"fields":["x",1]})"),
         R"(Server error 422: {"fields":["x",1]})"},
        {"422 html page", ScriptedAnswer::html(422, "<html>no</html>"),
         "Server error 422: unexpected response (check the server URL)"},
        {"422 without fields", ScriptedAnswer::json(422, R"({"error":"x"})"), R"(Server error 422: {"error":"x"})"},
        {"401 whatever the body", ScriptedAnswer::json(401, R"({"fields":["x"]})"),
         "Agent token is invalid or was revoked."},
        {"404 html page after blank lines", ScriptedAnswer::html(404, "\n\n  <!DOCTYPE html><html></html>"),
         "Server error 404: unexpected response (check the server URL)"},
        {"invalid utf-8 body", ScriptedAnswer::text(418, "bad \xFF byte"), "Server error 418: bad \uFFFD byte"},
        {"long body shortened", ScriptedAnswer::text(413, std::string(300, 'q')),
         "Server error 413: " + std::string(200, 'q') + "\u2026"},
        {"error body of exactly 200 characters shown whole", ScriptedAnswer::text(410, std::string(200, 'q')),
         "Server error 410: " + std::string(200, 'q')},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(c.answer);
        const auto error = uploadErrorOf([&] { f.uploader().upload(testing::payloadWithSamples(1)); });
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(error->description(), c.description) << c.label;
        EXPECT_EQ(f.server.requests().size(), 1u) << c.label << ": not retried";
    }
}

TEST(Upload, SuccessThatDidNotReceiveTheWholeBatchIsAFailedBatch) {
    struct Case {
        const char* label;
        int64_t received;
    } cases[] = {
        {"nothing received (a POST turned into a GET on the way)", 0},
        {"fewer received", 1},
        {"more received", 3},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(counts(2, 1));
        f.server.enqueue(counts(c.received, 1));
        f.server.enqueue(counts(1, 1));
        try {
            f.uploader(2).upload(testing::payloadWithSamples(5));
            ADD_FAILURE() << c.label << ": counted as delivered";
        } catch (const IncompleteDeliveryError& e) {
            EXPECT_EQ(e.sent(), 2) << c.label;
            EXPECT_EQ(e.received(), c.received) << c.label;
            EXPECT_FALSE(Uploader::isPermanentRejection(e)) << c.label << ": the payload stays queued";
        }
        EXPECT_EQ(f.server.requests().size(), 2u) << c.label << ": later batches are not sent, nothing retried";
    }
}

TEST(Upload, ForbiddenFieldsKeepTheirOrder) {
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(422, R"({"fields":["y","x"],"other":1})"));
    const auto error = uploadErrorOf([&] { f.uploader().upload(testing::payloadWithSamples(1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), UploadError::Kind::forbiddenFields);
    EXPECT_EQ(error->fields(), (std::vector<std::string>{"y", "x"}));
    EXPECT_TRUE(Uploader::isPermanentRejection(*error));
}

TEST(Upload, UndecodableSuccessIsADecodingErrorAndNotRetried) {
    struct Case {
        const char* label;
        ScriptedAnswer answer;
    } cases[] = {
        {"missing projectsTouched",
         ScriptedAnswer::json(200, R"({"received":1,"inserted":1,"duplicates":0,"contested":0,"observedLive":0})")},
        {"count as a string",
         ScriptedAnswer::json(
             200,
             R"({"received":"1","inserted":1,"duplicates":0,"contested":0,"observedLive":0,"projectsTouched":1})")},
        {"empty body", ScriptedAnswer::json(200, "")},
        {"array", ScriptedAnswer::json(200, "[]")},
        {"invalid utf-8", ScriptedAnswer::text(200, "\xFF\xFE")},
        {"deeply nested", ScriptedAnswer::json(200, std::string(100000, '['))},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(c.answer);
        try {
            f.uploader().upload(testing::payloadWithSamples(1));
            ADD_FAILURE() << c.label << ": decoded";
        } catch (const DecodingError& e) {
            // Plain words for the user, not the JSON library's internals.
            EXPECT_EQ(e.description().rfind("The data couldn't be read because ", 0), 0u)
                << c.label << ": " << e.description();
            EXPECT_EQ(e.description().find("json.exception"), std::string::npos) << c.label << ": " << e.description();
        }
        EXPECT_EQ(f.server.requests().size(), 1u) << c.label;
        EXPECT_TRUE(f.waits().empty()) << c.label;
    }
}

TEST(Upload, RetryWaits) {
    struct Case {
        const char* label;
        std::vector<ScriptedAnswer> answers;
        bool succeeds;
        std::vector<double> waits;
        size_t requests;
    } cases[] = {
        {"503 twice then 200",
         {ScriptedAnswer::json(503, "{}"), ScriptedAnswer::json(503, "{}"), counts(1, 1)},
         true,
         {1, 2},
         3},
        {"5xx on every attempt",
         {ScriptedAnswer::json(500, "{}"), ScriptedAnswer::json(502, "{}"), ScriptedAnswer::json(503, "x")},
         false,
         {1, 2},
         3},
        {"429 with retry-after 15",
         {ScriptedAnswer::json(429, "{}").withHeader("Retry-After", "15"), counts(1, 1)},
         true,
         {15},
         2},
        {"429 without retry-after waits 60", {ScriptedAnswer::json(429, "{}"), counts(1, 1)}, true, {60}, 2},
        {"429 retry-after 500 capped at 120",
         {ScriptedAnswer::json(429, "").withHeader("retry-after", "500"),
          ScriptedAnswer::json(429, "").withHeader("retry-after", "500"),
          ScriptedAnswer::json(429, "").withHeader("retry-after", "500")},
         false,
         {120, 120},
         3},
        {"429 retry-after 0 raised to 1",
         {ScriptedAnswer::json(429, "").withHeader("retry-after", "0"), counts(1, 1)},
         true,
         {1},
         2},
        {"429 retry-after -3 raised to 1",
         {ScriptedAnswer::json(429, "").withHeader("retry-after", "-3"), counts(1, 1)},
         true,
         {1},
         2},
        {"429 retry-after as a date waits 60",
         {ScriptedAnswer::json(429, "").withHeader("retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"), counts(1, 1)},
         true,
         {60},
         2},
        {"slow answer times out, then succeeds",
         {ScriptedAnswer::json(200, okCounts).delayed(2), counts(1, 1)},
         true,
         {1},
         2},
        {"dropped connection, then success", {ScriptedAnswer::dropped(), counts(1, 1)}, true, {1}, 2},
        {"unauthorized fails at once", {ScriptedAnswer::json(401, "{}")}, false, {}, 1},
        {"409 fails at once", {ScriptedAnswer::json(409, "{}")}, false, {}, 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& a : c.answers) f.server.enqueue(a);
        bool succeeded = false;
        try {
            f.uploader().upload(testing::payloadWithSamples(1));
            succeeded = true;
        } catch (const std::exception&) {}
        EXPECT_EQ(succeeded, c.succeeds) << c.label;
        EXPECT_EQ(f.waits(), c.waits) << c.label;
        EXPECT_EQ(f.server.requests().size(), c.requests) << c.label;
    }
}

TEST(Upload, ExhaustedRetriesFailWithTheLastError) {
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(500, "first"));
    f.server.enqueue(ScriptedAnswer::json(502, "second"));
    f.server.enqueue(ScriptedAnswer::json(503, "third"));
    const auto error = uploadErrorOf([&] { f.uploader().upload(testing::payloadWithSamples(1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Server error 503: third");

    Fixture g;
    for (int i = 0; i < 3; ++i) g.server.enqueue(ScriptedAnswer::json(429, "").withHeader("retry-after", "500"));
    const auto limited = uploadErrorOf([&] { g.uploader().upload(testing::payloadWithSamples(1)); });
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->description(), "Rate limited. Retry in 500s.");
}

TEST(Upload, TransportFailuresPassThroughUnwrapped) {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.server.enqueue(ScriptedAnswer::json(200, okCounts).delayed(2));
    try {
        f.uploader().upload(testing::payloadWithSamples(1));
        FAIL() << "expected a timeout";
    } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlError::Code::timedOut);
        EXPECT_EQ(e.description(), "The request timed out.");
    }
    EXPECT_EQ(f.waits(), (std::vector<double>{1, 2}));
}

TEST(Upload, CancelledWaitEndsTheUpload) {
    Fixture f;
    f.sleeper.cancelAtWait = 0;
    f.server.enqueue(ScriptedAnswer::json(503, "{}"));
    f.server.enqueue(counts(1, 1));
    EXPECT_THROW(f.uploader().upload(testing::payloadWithSamples(1)), CancelledError);
    EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(Upload, NonHTTPResponseIsServerStatusZero) {
    FixedSession session(HttpResponse{});
    RecordingSleeper sleeper;
    const Uploader uploader(*Url::parse("https://site.example/"), "tok", 1000, 30, sleeper.sleeper(), session);
    const auto error = uploadErrorOf([&] { uploader.upload(testing::payloadWithSamples(1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), UploadError::Kind::server);
    EXPECT_EQ(error->status(), 0);
    EXPECT_EQ(session.sent.size(), 1u) << "status 0 is not retried";
    EXPECT_FALSE(Uploader::isPermanentRejection(*error));
}

// ---------------------------------------------------------------------------
// Heartbeat

TEST(Heartbeat, Body) {
    Fixture f;
    f.server.setDefault(ScriptedAnswer::json(200, "{}"));
    f.uploader().heartbeat("key-1", "darwin", std::string("corvane/0.1.27"), 3);
    f.uploader().heartbeat("key-1", "darwin", std::nullopt, 3);
    const auto seen = f.server.requests("POST", "/api/heartbeat");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].json(),
              (json{{"installKey", "key-1"}, {"platform", "darwin"}, {"agentVersion", "corvane/0.1.27"}}));
    EXPECT_EQ(seen[1].json(), (json{{"installKey", "key-1"}, {"platform", "darwin"}}));
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    // The bytes, compact with the keys in ascending order.
    EXPECT_EQ(seen[0].body, R"({"agentVersion":"corvane/0.1.27","installKey":"key-1","platform":"darwin"})");
    EXPECT_EQ(seen[1].body, R"({"installKey":"key-1","platform":"darwin"})");
}

TEST(Heartbeat, Answers) {
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        bool recorded;
    } cases[] = {
        {"204 empty", ScriptedAnswer::text(204, ""), true},
        {"recorded false", ScriptedAnswer::json(200, R"({"recorded":false})"), false},
        {"recorded true", ScriptedAnswer::json(201, R"({"recorded":true})"), true},
        {"recorded as a string", ScriptedAnswer::json(200, R"({"recorded":"no"})"), true},
        {"no recorded key", ScriptedAnswer::json(200, R"({"ok":true})"), true},
        {"not json", ScriptedAnswer::html(200, "<html>hi</html>"), true},
        {"json array", ScriptedAnswer::json(200, "[false]"), true},
        {"299 counts as success", ScriptedAnswer::json(299, R"({"recorded":false})"), false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(c.answer);
        EXPECT_EQ(f.uploader().heartbeat("k", "darwin", std::nullopt, 3), c.recorded) << c.label;
    }
}

TEST(Heartbeat, Failures) {
    {
        Fixture f;
        f.server.enqueue(ScriptedAnswer::json(401, "{}"));
        const auto e = uploadErrorOf([&] { f.uploader().heartbeat("k", "darwin", std::nullopt, 3); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), UploadError::Kind::unauthorized);
        EXPECT_TRUE(f.waits().empty());
    }
    {
        Fixture f;
        f.server.setDefault(ScriptedAnswer::json(503, "down"));
        const auto e = uploadErrorOf([&] { f.uploader().heartbeat("k", "darwin", std::nullopt, 3); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status(), 503);
        EXPECT_EQ(f.waits(), (std::vector<double>{1, 2}));
        EXPECT_EQ(f.server.requests().size(), 3u);
    }
    {
        Fixture f;
        f.server.enqueue(ScriptedAnswer::json(300, "{}"));
        const auto e = uploadErrorOf([&] { f.uploader().heartbeat("k", "darwin", std::nullopt, 3); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status(), 300) << "only 2xx is success";
    }
    {
        Fixture f;
        const auto e = uploadErrorOf([&] { f.uploader().heartbeat("k", "darwin", std::nullopt, 0); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->description(), "Server error 0: retries exhausted");
        EXPECT_TRUE(f.server.requests().empty());
    }
    {
        Fixture f;
        f.server.setDefault(ScriptedAnswer::json(503, "down"));
        const auto e = uploadErrorOf([&] { f.uploader().heartbeat("k", "darwin", std::nullopt, 1); });
        ASSERT_TRUE(e);
        EXPECT_TRUE(f.waits().empty()) << "no wait after the last attempt";
    }
}

// ---------------------------------------------------------------------------
// Standing and projects

TEST(Me, DecodesTheAnswer) {
    Fixture f;
    f.server.enqueue("GET", "/api/v1/me",
                     ScriptedAnswer::json(200, R"({"handle":"ada","total_players":3,"streak_days":1,
                        "tokens":{"all_time":10,"today":1,"yesterday":2,"week":3,"vs_yesterday":-1},
                        "spend_usd":{"all_time":1.5,"today":0,"week":1},"by_model":[]})"));
    const MeResponse me = f.uploader().me();
    EXPECT_EQ(me.handle, "ada");
    EXPECT_EQ(me.tokens.allTime, 10.0);
    EXPECT_FALSE(me.rank);
    EXPECT_EQ(f.server.requests()[0].body, "");
}

TEST(Me, Failures) {
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        std::string description;
    } cases[] = {
        {"unauthorized", ScriptedAnswer::json(401, "{}"), "Agent token is invalid or was revoked."},
        {"rate limited", ScriptedAnswer::json(429, "{}").withHeader("retry-after", "9"), "Rate limited. Retry in 9s."},
        {"html 404", ScriptedAnswer::html(404, "<html></html>"),
         "Server error 404: unexpected response (check the server URL)"},
        {"201 is not success", ScriptedAnswer::json(201, "{}"), "Server error 201: {}"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(c.answer);
        const auto e = uploadErrorOf([&] { f.uploader().me(); });
        ASSERT_TRUE(e) << c.label;
        EXPECT_EQ(e->description(), c.description) << c.label;
        EXPECT_EQ(f.server.requests().size(), 1u) << c.label << ": no retry";
    }
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(200, R"({"handle":"ada"})"));
    EXPECT_THROW(f.uploader().me(), DecodingError);
    f.server.enqueue(ScriptedAnswer::json(503, "{}"));
    EXPECT_THROW(f.uploader().me(), UploadError) << "no retry for the standing";
    EXPECT_EQ(f.server.requests().size(), 2u);
}

TEST(Projects, ListAndDecoding) {
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(
        200,
        R"({"projects":[{"id":"p2","displayName":"B","pathHash":"h2"},{"id":"p1","displayName":"A","pathHash":"h1","x":1}]})"));
    EXPECT_EQ(f.uploader().projects(), (std::vector<RemoteProject>{{"p2", "B", "h2"}, {"p1", "A", "h1"}}));
    f.server.enqueue(ScriptedAnswer::json(200, R"({"projects":[]})"));
    EXPECT_TRUE(f.uploader().projects().empty());
    f.server.enqueue(ScriptedAnswer::json(200, R"({"items":[]})"));
    EXPECT_THROW(f.uploader().projects(), DecodingError);
    f.server.enqueue(ScriptedAnswer::json(200, R"({"projects":[{"id":"p1","displayName":"A"}]})"));
    EXPECT_THROW(f.uploader().projects(), DecodingError);
}

TEST(Projects, Rename) {
    Fixture f;
    f.server.setDefault(ScriptedAnswer::json(200, "{}"));
    f.uploader(1000, "tok", "/base/").renameProject("p1", "  My Project ");
    f.uploader().renameProject("a/b c", "");
    const auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].path, "/base/api/projects/p1");
    EXPECT_EQ(seen[0].body, R"({"displayName":"  My Project "})");
    // One path segment ("/" encoded); hex digits of percent-encoding compare without case.
    std::string path = seen[1].path;
    for (char& ch : path) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(path, "/api/projects/a%2fb%20c");
    EXPECT_EQ(seen[1].json(), (json{{"displayName", ""}}));

    Fixture g;
    g.server.enqueue(ScriptedAnswer::text(204, ""));
    const auto e = uploadErrorOf([&] { g.uploader().renameProject("p1", "x"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), 204) << "only 200 is success";
}

TEST(Uploader, HostileAnswersBecomeTypedErrors) {
    // Each ends in its typed error within the timeout: nothing crashes or
    // hangs. A broken transfer is a transport error, a body that does not
    // read is a decoding error.
    struct Case {
        const char* label;
        ScriptedAnswer answer;
        std::optional<UrlError::Code> transport;  // nothing: a DecodingError
    } cases[] = {
        {"truncated body", ScriptedAnswer::truncated(200, std::string(4000, '{')),
         UrlError::Code::networkConnectionLost},
        {"wrong types", ScriptedAnswer::json(200, R"({"handle":1,"total_players":"x"})"), std::nullopt},
        {"null", ScriptedAnswer::json(200, "null"), std::nullopt},
        {"binary", ScriptedAnswer::text(200, std::string("\x00\x01\x02", 3), "application/octet-stream"), std::nullopt},
        {"slow", ScriptedAnswer::json(200, "{}").delayed(3), UrlError::Code::timedOut},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(c.answer);
        try {
            f.uploader().me();
            ADD_FAILURE() << c.label << ": succeeded";
        } catch (const UrlError& e) {
            ASSERT_TRUE(c.transport) << c.label << ": " << e.description();
            EXPECT_EQ(e.code(), *c.transport) << c.label << ": " << e.description();
        } catch (const DecodingError& e) {
            EXPECT_FALSE(c.transport) << c.label << ": " << e.description();
            EXPECT_EQ(e.description().rfind("The data couldn't be read because ", 0), 0u)
                << c.label << ": " << e.description();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.label << ": an untyped failure: " << e.what();
        }
    }
}

// An HTML page where an answer was expected: the base URL names some web
// site, not a corvane site.
TEST(Uploader, AnHTMLPageWhereJSONWasExpectedSaysItIsNoCorvaneSite) {
    const std::string page = "\n  <!DOCTYPE html><html><body>Welcome to our blog</body></html>";
    const std::function<void(const Uploader&)> calls[] = {
        [](const Uploader& u) { u.me(); },
        [](const Uploader& u) { u.projects(); },
        [](const Uploader& u) { u.upload(testing::payloadWithSamples(1)); },
    };
    for (const auto& call : calls) {
        Fixture f;
        f.server.setDefault(ScriptedAnswer::html(200, page));
        try {
            call(f.uploader());
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.description(), "this does not look like a corvane site -- check the URL");
        }
        EXPECT_EQ(f.server.requests().size(), 1u) << "not retried";
    }
    // JSON that is not the answer, and a body that is neither, keep the
    // decoder's words.
    Fixture f;
    f.server.enqueue(ScriptedAnswer::json(200, "not json at all"));
    try {
        f.uploader().me();
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.description(), "The data couldn't be read because it isn't valid JSON.");
    }
}

}  // namespace
}  // namespace corvane
