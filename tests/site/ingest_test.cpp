// The ingest endpoint: de-duplication by account and message, grown messages,
// the answer's counts, refused fields, malformed and oversized bodies, tokens.
#include "core/protocol/ingest_limits.hpp"
#include "site/ingest_validation.hpp"
#include "site/site_fixture.hpp"

namespace corvane::site::testing {
namespace {

using IngestTest = SiteTest;

// Builds the whole answer of an ingest, so comparing with it also fails on an extra or absent key.
// In the expectations below, inserted, duplicates and contested add up to received: a sample falls
// into exactly one of the three.
json counts(int64_t received, int64_t inserted, int64_t duplicates, int64_t contested, int64_t observedLive,
            int64_t projectsTouched) {
    return {{"received", received},   {"inserted", inserted},         {"duplicates", duplicates},
            {"contested", contested}, {"observedLive", observedLive}, {"projectsTouched", projectsTouched}};
}

TEST_F(IngestTest, ResentSamplesCountAsDuplicatesAndAreNotAddedTwice) {
    const std::string token = tokenFor("alice");
    const json payload = payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50),
                                      makeSample("m2", "2025-03-09", "claude-sonnet-4", 10, 5, 0, 0, hashB)});

    auto first = ingest(token, payload);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // Both samples are new, but only m1 lies on the clock's day, 2025-03-10, hence one observed
    // live. Two projects are touched because m2 has a path hash of its own.
    EXPECT_EQ(bodyOf(first), counts(2, 2, 0, 0, 1, 2));

    for (int resend = 0; resend < 2; ++resend) {
        auto again = ingest(token, payload);
        ASSERT_TRUE(again);
        // A duplicate counts neither as live nor as touching a project, even though m1 is still
        // dated today.
        EXPECT_EQ(bodyOf(again), counts(2, 0, 2, 0, 0, 0)) << "resend " << resend;
    }
    // 100 + 50 from m1 and 10 + 5 from m2 make 165, once, after three sends.
    EXPECT_EQ(me(token)["tokens"]["all_time"], 165);
}

TEST_F(IngestTest, SameMessageIdInOneBatchIsStoredOnce) {
    const std::string token = tokenFor("alice");
    auto result = ingest(token, payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50),
                                             makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50)}));
    ASSERT_TRUE(result);
    // The second copy is checked against the first one of the same batch, not only against what
    // was stored before the request. One is inserted, one is a duplicate, and the total stays at
    // 150.
    EXPECT_EQ(bodyOf(result), counts(2, 1, 1, 0, 1, 1));
    EXPECT_EQ(me(token)["tokens"]["all_time"], 150);
}

TEST_F(IngestTest, TheLatestReportOfAMessageReplacesTheStoredOneAndItsDayTotals) {
    const std::string token = tokenFor("alice");
    ASSERT_TRUE(ingest(token, payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50)})));

    auto grown = ingest(token, payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 80, 20, 0)}));
    ASSERT_TRUE(grown);
    // A known message with different counts is contested: neither inserted nor a duplicate. It
    // does not count as live again, but it does touch its project.
    EXPECT_EQ(bodyOf(grown), counts(1, 0, 0, 1, 0, 1));
    json standing = me(token);
    // 100 + 80 + 20 = 200, so cached tokens are part of the total. Adding the new report to the
    // old one would give 350.
    EXPECT_EQ(standing["tokens"]["all_time"], 200);
    EXPECT_EQ(standing["tokens"]["today"], 200);

    // A later report with smaller counts in some fields (a message read while
    // it was partly written, then whole) replaces the stored one as a whole:
    // no field keeps an earlier maximum, and the day moves by the difference.
    auto whole = ingest(token, payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 90, 90, 5, 0)}));
    ASSERT_TRUE(whole);
    EXPECT_EQ(bodyOf(whole), counts(1, 0, 0, 1, 0, 1));
    standing = me(token);
    // 90 + 90 + 5 = 185. Keeping the larger value of each field would give 100 + 90 + 20 = 210
    // instead. The day total has to go down by 15 with it, and so does the total per model.
    EXPECT_EQ(standing["tokens"]["all_time"], 185);
    EXPECT_EQ(standing["tokens"]["today"], 185);
    EXPECT_EQ(standing["by_model"][0]["tokens"], 185);

    // The same report again is a duplicate and changes nothing.
    auto again = ingest(token, payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 90, 90, 5, 0)}));
    ASSERT_TRUE(again);
    // The comparison is with the latest stored report, not with the first one, so this resend is a
    // duplicate.
    EXPECT_EQ(bodyOf(again), counts(1, 0, 1, 0, 0, 0));
    EXPECT_EQ(me(token)["tokens"]["all_time"], 185);
}

TEST_F(IngestTest, AnAccountKeepsABoundedSetOfModelNamesAndDailyIntake) {
    const std::string token = tokenFor("alice");
    std::vector<Sample> samples;
    // Six names more than an account may keep, with 10 tokens for each name, so that the overflow
    // has a total of its own to check.
    for (int64_t i = 0; i < SiteStore::maxModelsPerAccount + 6; ++i)
        samples.push_back(makeSample("m" + std::to_string(i), "2025-03-10", "model-" + std::to_string(i), 10, 0));
    auto stored = ingest(token, payloadJSON(samples));
    ASSERT_TRUE(stored);
    // The bound on names does not refuse messages; those with surplus names are stored as well.
    EXPECT_EQ(bodyOf(stored)["inserted"], SiteStore::maxModelsPerAccount + 6);
    json standing = me(token);
    // Every token counts; names past the bound are kept under one name.
    EXPECT_EQ(standing["tokens"]["all_time"], 10 * (SiteStore::maxModelsPerAccount + 6));
    // The names within the bound plus the one shared name for the rest.
    ASSERT_EQ(standing["by_model"].size(), static_cast<size_t>(SiteStore::maxModelsPerAccount + 1));
    // The six surplus names pool 6 * 10 = 60 tokens. That is more than the 10 of any single kept
    // name, and the shared entry comes first in the list.
    EXPECT_EQ(standing["by_model"][0]["model"], SiteStore::otherModel);
    EXPECT_EQ(standing["by_model"][0]["tokens"], 60);
    // A name the account already has stays its own.
    ASSERT_TRUE(ingest(token, payloadJSON({makeSample("again", "2025-03-10", "model-3", 5, 0)})));
    // The list has not grown: a known name is still accepted after the bound has been reached.
    EXPECT_EQ(me(token)["by_model"].size(), static_cast<size_t>(SiteStore::maxModelsPerAccount + 1));

    // New messages per day: a batch that would pass the day's limit is
    // refused whole with 429 until the next day; re-sent ones do not count.
    const std::string bob = tokenFor("bob");
    // Set directly on the running site's store, with a limit small enough to reach with a few
    // samples.
    site->store().limitNewSamplesPerDay(3);
    // Message ids follow from the numbers: batch(0, 2) is b0 and b1, batch(2, 2) is b2 and b3.
    // Calling it again with the same numbers therefore makes a resend.
    const auto batch = [](int from, int count) {
        std::vector<Sample> list;
        for (int i = from; i < from + count; ++i)
            list.push_back(makeSample("b" + std::to_string(i), "2025-03-10", "claude-sonnet-4", 1, 0));
        return payloadJSON(list);
    };
    ASSERT_EQ(ingest(bob, batch(0, 2))->status, 200);
    ASSERT_EQ(ingest(bob, batch(0, 2))->status, 200);  // duplicates
    // Two are stored and two more would make 4, over the limit of 3. b2 alone would still fit, but
    // a batch is not split.
    auto full = ingest(bob, batch(2, 2));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 429);
    // From noon to midnight is 12 * 3600 = 43200 seconds.
    EXPECT_EQ(full->get_header_value("Retry-After"), "43200");  // the clock stands at noon
    // Still 2, so b2 was not stored on its own.
    EXPECT_EQ(me(bob)["tokens"]["all_time"], 2);
    // Moves the clock exactly to midnight. The samples sent next are still dated 2025-03-10, so
    // the intake is counted by the day of arrival and not by the day in the sample.
    clock.advance(43200);
    auto nextDay = ingest(bob, batch(2, 2));
    ASSERT_TRUE(nextDay);
    EXPECT_EQ(nextDay->status, 200);
    EXPECT_EQ(me(bob)["tokens"]["all_time"], 4);
}

// No configuration is passed here, so the limit met is the default one. The clock stands still,
// which keeps all requests in one window.
TEST_F(IngestTest, TheRateLimitIsOnWithoutBeingAskedFor) {
    const std::string token = tokenFor("alice");
    httplib::Client kept = client();
    int answered = 0;
    // The condition is <= to allow one request more than the limit, the one that must be refused.
    // The break skips the increment, so answered holds the number of admitted requests; without
    // any limit it would end one too high and fail the check.
    for (; answered <= defaultRateLimitPerMinute; ++answered) {
        auto result = kept.Get("/api/v1/me", bearer(token));
        ASSERT_TRUE(result);
        if (result->status == 429) break;
    }
    EXPECT_EQ(answered, defaultRateLimitPerMinute);
}

TEST_F(IngestTest, MessagesAreDeduplicatedPerAccount) {
    const std::string alice = tokenFor("alice");
    const std::string bob = tokenFor("bob");
    const json payload = payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50)});
    ASSERT_TRUE(ingest(alice, payload));
    auto forBob = ingest(bob, payload);
    ASSERT_TRUE(forBob);
    // The same message id, already stored for Alice, is new for Bob. De-duplicating on the id
    // alone would lose his tokens.
    EXPECT_EQ(bodyOf(forBob)["inserted"], 1);
    EXPECT_EQ(me(bob)["tokens"]["all_time"], 150);
}

TEST_F(IngestTest, ObservedLiveCountsNewMessagesOfTheAccountsCurrentDay) {
    const std::string token = tokenFor("alice");
    auto result = ingest(token, payloadJSON({makeSample("a", "2025-03-10", "claude-sonnet-4", 1, 1),
                                             makeSample("b", "2025-03-10", "claude-sonnet-4", 1, 1),
                                             makeSample("c", "2025-03-09", "claude-sonnet-4", 1, 1),
                                             makeSample("d", "2024-12-31", "claude-sonnet-4", 1, 1)}));
    ASSERT_TRUE(result);
    // Samples a and b are dated today and count as live; c and d are older and are stored without
    // counting. All four share the default path hash, so one project is touched.
    EXPECT_EQ(bodyOf(result), counts(4, 4, 0, 0, 2, 1));
}

TEST_F(IngestTest, KeysOutsideTheFormatAreRefusedWith422NamingThem) {
    const std::string token = tokenFor("alice");
    // Takes the sample by value, so the shared plain sample stays unchanged and calls can be
    // nested to add several keys.
    auto withKey = [](json s, const std::string& key) {
        s[key] = "leak";
        return s;
    };
    const json plain = toJSON(makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50));
    struct Case {
        const char* label;
        json payload;
        // The names expected in the answer. They are compared as a JSON array, so their order
        // matters too, and "prompt", present in both samples of the last case, must appear once.
        std::vector<std::string> fields;
    };
    json envelope = payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50)});
    envelope["hostname"] = "laptop";
    const std::vector<Case> cases = {
        {"sample with prompt text",
         {{"installKey", "k"},
          {"agentVersion", "v"},
          {"platform", "darwin"},
          {"timezone", "UTC"},
          {"samples", json::array({withKey(plain, "prompt")})}},
         {"prompt"}},
        {"envelope with a host name", envelope, {"hostname"}},
        {"two samples, names listed once",
         {{"installKey", "k"},
          {"agentVersion", "v"},
          {"platform", "darwin"},
          {"timezone", "UTC"},
          {"samples", json::array({withKey(withKey(plain, "cwd"), "prompt"), withKey(plain, "prompt")})}},
         {"cwd", "prompt"}},
    };
    for (const auto& c : cases) {
        auto result = ingest(token, c.payload);
        ASSERT_TRUE(result) << c.label;
        EXPECT_EQ(result->status, 422) << c.label;
        const json body = bodyOf(result);
        EXPECT_EQ(body["fields"], json(c.fields)) << c.label;
        EXPECT_TRUE(body["error"].is_string()) << c.label;
    }
    // The envelope case holds a sample that is fine by itself. The total of zero shows that one
    // unexpected key refuses the whole payload, not just the key or its sample.
    EXPECT_EQ(me(token)["tokens"]["all_time"], 0);
}

TEST_F(IngestTest, MalformedBodiesAre400WithAnErrorAndStoreNothing) {
    const std::string token = tokenFor("alice");
    const json good = toJSON(makeSample("ok", "2025-03-10", "claude-sonnet-4", 100, 50));
    // Pairs the bad sample with a good one that comes first, so storing samples one by one as they
    // are checked would leave a trace in the totals read at the end.
    auto payloadWith = [&](json bad) {
        json p = payloadJSON({});
        p["samples"] = json::array({good, bad});  // the good sample must not be stored either
        return p.dump();
    };
    // Starts from the good sample and spoils one field, so that field is the only reason for a
    // refusal. The message id is changed before the field is set; the other way round, the cases
    // that empty or remove messageId would be undone.
    auto sampleWith = [&](const std::string& key, json value) {
        json s = good;
        s["messageId"] = "bad";
        // A discarded value is the sign to remove the key instead of setting it.
        if (value.is_discarded())
            s.erase(key);
        else
            s[key] = value;
        return payloadWith(s);
    };
    json noSamples = payloadJSON({});
    noSamples.erase("samples");
    json numericKey = payloadJSON({});
    numericKey["installKey"] = 7;
    // The sample in this payload is well formed, which leaves the time zone as the only thing to
    // refuse.
    json badZone = payloadJSON({makeSample("z", "2025-03-10", "m", 1, 1)}, "../../etc/passwd");
    // Discarded is a state of the JSON library outside the ordinary JSON values, so it cannot be
    // confused with a value to send, not even null.
    const json missing = json::value_t::discarded;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"installKey\": "},
        {"an array", "[]"},
        {"no samples", noSamples.dump()},
        {"installKey not a string", numericKey.dump()},
        {"time zone with dots", badZone.dump()},
        {"count as text", sampleWith("inputTokens", "100")},
        {"fractional count", sampleWith("outputTokens", 1.5)},
        {"negative count", sampleWith("cacheReadTokens", -1)},
        {"absurd count", sampleWith("inputTokens", IngestLimits::maxTokensPerCount + 1)},
        {"missing messageId", sampleWith("messageId", missing)},
        {"empty messageId", sampleWith("messageId", "")},
        {"pathHash not hex", sampleWith("pathHash", std::string(64, 'g'))},
        {"pathHash upper case", sampleWith("pathHash", std::string(64, 'A'))},
        {"impossible day", sampleWith("day", "2025-02-30")},
        {"day in another form", sampleWith("day", "10.03.2025")},
        {"isSidechain as number", sampleWith("isSidechain", 0)},
        {"sample not an object", payloadWith("m1")},
    };
    for (const auto& [label, body] : cases) {
        auto result = client().Post("/api/ingest", bearer(token), body, "application/json");
        ASSERT_TRUE(result) << label;
        EXPECT_EQ(result->status, 400) << label << ": " << result->body;
        EXPECT_TRUE(bodyOf(result)["error"].is_string()) << label;
    }
    EXPECT_EQ(me(token)["tokens"]["all_time"], 0);
    // The project list is checked besides the totals, because a project could have been created
    // from the good sample's path hash before the bad one was reached.
    auto projects = client().Get("/api/projects", bearer(token));
    ASSERT_TRUE(projects);
    EXPECT_EQ(bodyOf(projects)["projects"], json::array());
}

TEST_F(IngestTest, BodyOverTheLimitIs413WithLengthOrChunked) {
    SiteConfig config;
    config.maxBodyBytes = 2048;
    startSite(config);
    const std::string token = tokenFor("alice");
    std::vector<Sample> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(makeSample("m" + std::to_string(i), "2025-03-10", "claude-sonnet-4", 1, 1));
    const std::string body = payloadJSON(many).dump();
    // Guards the test itself: if the sample format became shorter and the body fitted the limit,
    // the refusals below would no longer mean anything.
    ASSERT_GT(body.size(), 2048u);

    // The client sends the size in Content-Length here, so the site can know before reading the
    // body that it is too large.
    auto withLength = client().Post("/api/ingest", bearer(token), body, "application/json");
    ASSERT_TRUE(withLength);
    EXPECT_EQ(withLength->status, 413);
    EXPECT_TRUE(bodyOf(withLength)["error"].is_string()) << withLength->body;

    // Chunked transfer carries no length up front; the limit still holds.
    auto chunked = client().Post(
        "/api/ingest", bearer(token),
        [&](size_t offset, httplib::DataSink& sink) {
            if (offset < body.size()) {
                // Sends at most 512 bytes per call; the library calls again with the offset moved
                // on until done() ends the body. The limit of 2048 is therefore passed only after
                // several pieces.
                sink.write(body.data() + offset, std::min<size_t>(512, body.size() - offset));
            } else {
                sink.done();
            }
            // Returning false would make the client give up the upload, and there would be no
            // answer to check.
            return true;
        },
        "application/json");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);
    // Neither form of the oversized body was stored in part.
    EXPECT_EQ(me(token)["tokens"]["all_time"], 0);

    // A body within the limit still goes through.
    auto small = ingest(token, payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 1, 1)}));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
}

TEST_F(IngestTest, UnknownMissingAndRevokedTokensAre401OnEveryAuthenticatedRoute) {
    const std::string alice = tokenFor("alice");
    const std::string bob = tokenFor("bob");
    // The result is the number of tokens revoked. Exactly one makes sure that Alice's token
    // existed and that the case below tests a revoked token, not an unknown one.
    ASSERT_EQ(site->store().revokeTokensOf("alice"), 1);
    const json payload = payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50)});

    struct Credential {
        const char* label;
        httplib::Headers headers;
    };
    const std::vector<Credential> refused = {
        {"no authorization", {}},
        {"unknown token", bearer("cvn_0000")},
        {"revoked token", bearer(alice)},
        {"not a bearer credential", {{"Authorization", "Basic " + alice}}},
    };
    for (const auto& credential : refused) {
        auto c = client();
        // The lambda runs at once and lets the list be const. The results can be moved but not
        // copied, so they are added with emplace_back instead of an initializer list.
        const std::vector<std::pair<std::string, httplib::Result>> answers = [&] {
            std::vector<std::pair<std::string, httplib::Result>> list;
            list.emplace_back("ingest", c.Post("/api/ingest", credential.headers, payload.dump(), "application/json"));
            // The body is valid, so a 401 cannot be mistaken for a complaint about the content.
            list.emplace_back("heartbeat", c.Post("/api/heartbeat", credential.headers,
                                                  R"({"installKey":"k","platform":"darwin"})", "application/json"));
            list.emplace_back("me", c.Get("/api/v1/me", credential.headers));
            list.emplace_back("projects", c.Get("/api/projects", credential.headers));
            // No project with this id was created. Expecting 401 and not 404 means that the
            // credentials are checked before the project is looked up.
            list.emplace_back("rename", c.Patch("/api/projects/prj_x", credential.headers, R"({"displayName":"x"})",
                                                "application/json"));
            list.emplace_back("prefs", c.Patch("/api/agent/prefs", credential.headers, R"({"showProjectNames":true})",
                                               "application/json"));
            return list;
        }();
        for (const auto& [route, result] : answers) {
            ASSERT_TRUE(result) << credential.label << " " << route;
            EXPECT_EQ(result->status, 401) << credential.label << " " << route;
        }
    }
    // The other account's token is untouched by the revocation.
    auto accepted = ingest(bob, payload);
    ASSERT_TRUE(accepted);
    // The payload refused with Alice's revoked token is accepted with Bob's, so those refusals
    // were about the credentials and not the content.
    EXPECT_EQ(accepted->status, 200);
}

}  // namespace
}  // namespace corvane::site::testing
