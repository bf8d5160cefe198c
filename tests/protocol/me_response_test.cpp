/*
 * Checks how three server answers are decoded: a player's standing, the result of an ingest and a
 * remote project. Most tests start from a complete JSON object and remove or replace one member,
 * so a failure points at that member. Required members that are missing or mistyped must raise
 * DecodingError, while optional ones may be missing and come out absent. Encoding is checked by
 * decoding its output again, and for number forms by looking at the written text. Ingest results
 * are also added up across batches.
 */
#include "core/protocol/me_response.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/platform/error.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/remote_project.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// The second model has no "today", so both forms of a model share are covered. Some spend values
// are whole numbers, which must be accepted where others have a fraction. Several tests rely on
// these exact values, such as the week rank of 2 in DecodingRules.
json fullStanding() {
    return json::parse(R"({
        "handle": "ada",
        "rank": 3, "rank_delta": -1, "total_players": 120,
        "streak_days": 4, "streak_best": 9,
        "tokens": {"all_time": 123456789, "today": 1000, "yesterday": 2000, "week": 9000,
                   "vs_yesterday": -0.5, "week_vs_last_pct": 12.5},
        "spend_usd": {"all_time": 99.5, "today": 1.25, "week": 10},
        "by_model": [{"model": "claude-opus-4", "tokens": 500, "today": 20, "spend_usd": 3.5},
                     {"model": "claude-sonnet-4", "tokens": 300, "spend_usd": 1}],
        "season": {"rank": 7},
        "week_rank": {"rank": 2, "delta": 1},
        "visibility": "public",
        "crew": {"slug": "night-owls"},
        "unknown_extra": {"ignored": true}
    })");
}

// Drops the optional members at the top level and the one inside tokens. The optional "today" of
// the first model share stays; DecodingRules removes it in a row of its own.
json minimalStanding() {
    json j = fullStanding();
    for (const char* key : {"rank", "rank_delta", "streak_best", "season", "week_rank", "visibility", "crew"})
        j.erase(key);
    j["tokens"].erase("week_vs_last_pct");
    return j;
}

TEST(MeResponse, DecodesEveryField) {
    const MeResponse me = meResponseFromJSON(fullStanding());
    EXPECT_EQ(me.handle, "ada");
    EXPECT_EQ(me.rank, 3);
    EXPECT_EQ(me.rankDelta, -1);
    EXPECT_EQ(me.totalPlayers, 120);
    EXPECT_EQ(me.streakDays, 4);
    EXPECT_EQ(me.streakBest, 9);
    // The values follow the order of the struct's members: all time, today, yesterday, week,
    // change since yesterday, weekly percentage. Reordering those members breaks the positional
    // lists in these tests.
    EXPECT_EQ(me.tokens, (MeResponse::Tokens{123456789, 1000, 2000, 9000, -0.5, 12.5}));
    EXPECT_EQ(me.spendUsd, (MeResponse::Spend{99.5, 1.25, 10}));
    ASSERT_EQ(me.byModel.size(), 2u);
    EXPECT_EQ(me.byModel[0], (MeResponse::ModelShare{"claude-opus-4", 500, 20, 3.5}));
    EXPECT_EQ(me.byModel[1], (MeResponse::ModelShare{"claude-sonnet-4", 300, std::nullopt, 1}));
    EXPECT_EQ(me.season, MeResponse::RankInfo{7});
    EXPECT_EQ(me.weekRank, (MeResponse::WeekRankInfo{2, 1}));
    EXPECT_EQ(me.visibility, "public");
    EXPECT_EQ(me.crew, MeResponse::CrewInfo{"night-owls"});
}

TEST(MeResponse, EncodesToTheSameKeysAndBack) {
    // Compares decoded values, not JSON texts: unknown_extra is lost on the way, and a whole spend
    // such as 10 is written back with a fraction.
    for (const json& source : {fullStanding(), minimalStanding()}) {
        const MeResponse me = meResponseFromJSON(source);
        const json encoded = toJSON(me);
        EXPECT_EQ(meResponseFromJSON(encoded), me);
        EXPECT_FALSE(encoded.contains("unknown_extra"));
    }
    // Absent optionals are left out, not written as null.
    const json encoded = toJSON(meResponseFromJSON(minimalStanding()));
    for (const char* key : {"rank", "rank_delta", "streak_best", "season", "week_rank", "visibility", "crew"})
        EXPECT_FALSE(encoded.contains(key)) << key;
    EXPECT_FALSE(encoded["tokens"].contains("week_vs_last_pct"));
}

TEST(MeResponse, WholeTokenCountsAreWrittenAsIntegers) {
    MeResponse me;
    me.handle = "alice";
    // 1500, 0 and -3 are whole and become integers, while 2.5 keeps its fraction. 9.5e15 is whole
    // too but lies above 2^53, about 9.007e15, beyond which a double cannot hold every integer, so
    // it is written as a floating number. The final 12.0 is a percentage, which the integer rule
    // does not cover.
    me.tokens = {1500, 0, 2.5, 9.5e15, -3, 12.0};
    me.spendUsd = {1.0, 0.25, 0};
    me.byModel = {{"claude-opus-4", 1500, 0.0, 7.5}};
    // Goes through text because the checks concern what a reader of the bytes sees: the parser
    // takes 12 as an integer and 12.0 as a float.
    const json written = json::parse(jsonio::compact(toJSON(me)));
    // Counts: integers when whole and exactly representable, else numbers with a fraction.
    EXPECT_TRUE(written["tokens"]["all_time"].is_number_integer());
    EXPECT_TRUE(written["tokens"]["today"].is_number_integer());
    EXPECT_TRUE(written["tokens"]["vs_yesterday"].is_number_integer());
    EXPECT_TRUE(written["tokens"]["yesterday"].is_number_float());
    EXPECT_TRUE(written["tokens"]["week"].is_number_float());
    EXPECT_TRUE(written["by_model"][0]["tokens"].is_number_integer());
    EXPECT_TRUE(written["by_model"][0]["today"].is_number_integer());
    // Spend and percentages are written with a fraction even when whole.
    EXPECT_TRUE(written["tokens"]["week_vs_last_pct"].is_number_float());
    EXPECT_TRUE(written["spend_usd"]["all_time"].is_number_float());
    EXPECT_TRUE(written["spend_usd"]["week"].is_number_float());
    EXPECT_TRUE(written["by_model"][0]["spend_usd"].is_number_float());
    // Decoding must take integers and floats alike for these members, or the mixed forms above
    // would not read back.
    EXPECT_EQ(meResponseFromJSON(written), me);
}

TEST(MeResponse, DecodingRules) {
    // Each row changes one thing in a full standing. An optional member may be missing or null,
    // but one that is present must be well formed: week_rank without its rank fails, although
    // leaving out week_rank altogether is fine. Whole-number members accept 12.0 but refuse 12.5,
    // strings and booleans. An empty by_model list decodes, while a missing or null one does not.
    struct Case {
        const char* label;
        std::function<void(json&)> change;
        bool decodes;
        // For a case that decodes: what must hold of the result (a member
        // that was missing or null came out absent).
        std::function<bool(const MeResponse&)> holds = nullptr;
    } cases[] = {
        {"all optionals missing", [](json& j) { j = minimalStanding(); }, true,
         [](const MeResponse& me) {
             return !me.rank && !me.rankDelta && !me.streakBest && !me.season && !me.weekRank && !me.visibility &&
                    !me.crew && !me.tokens.weekVsLastPct;
         }},
        {"rank null", [](json& j) { j["rank"] = nullptr; }, true, [](const MeResponse& me) { return !me.rank; }},
        {"season null", [](json& j) { j["season"] = nullptr; }, true, [](const MeResponse& me) { return !me.season; }},
        {"by_model empty", [](json& j) { j["by_model"] = json::array(); }, true,
         [](const MeResponse& me) { return me.byModel.empty(); }},
        {"by_model missing", [](json& j) { j.erase("by_model"); }, false},
        {"by_model null", [](json& j) { j["by_model"] = nullptr; }, false},
        {"by_model element not an object", [](json& j) { j["by_model"] = json::array({1}); }, false},
        {"tokens without vs_yesterday", [](json& j) { j["tokens"].erase("vs_yesterday"); }, false},
        {"tokens without week_vs_last_pct", [](json& j) { j["tokens"].erase("week_vs_last_pct"); }, true,
         [](const MeResponse& me) { return !me.tokens.weekVsLastPct; }},
        {"tokens not an object", [](json& j) { j["tokens"] = "many"; }, false},
        {"spend_usd missing", [](json& j) { j.erase("spend_usd"); }, false},
        {"total_players fractional", [](json& j) { j["total_players"] = 12.5; }, false},
        {"total_players as string", [](json& j) { j["total_players"] = "12"; }, false},
        {"total_players as boolean", [](json& j) { j["total_players"] = true; }, false},
        {"total_players 12.0 is whole", [](json& j) { j["total_players"] = 12.0; }, true,
         [](const MeResponse& me) { return me.totalPlayers == 12; }},
        {"rank fractional", [](json& j) { j["rank"] = 1.5; }, false},
        {"handle missing", [](json& j) { j.erase("handle"); }, false},
        {"handle null", [](json& j) { j["handle"] = nullptr; }, false},
        {"handle number", [](json& j) { j["handle"] = 5; }, false},
        {"model share tokens as string", [](json& j) { j["by_model"][0]["tokens"] = "5"; }, false},
        {"model share without today", [](json& j) { j["by_model"][0].erase("today"); }, true,
         [](const MeResponse& me) { return !me.byModel.at(0).today; }},
        {"week_rank without delta", [](json& j) { j["week_rank"].erase("delta"); }, true,
         [](const MeResponse& me) { return me.weekRank && me.weekRank->rank == 2 && !me.weekRank->delta; }},
        {"week_rank without rank", [](json& j) { j["week_rank"].erase("rank"); }, false},
        {"crew without slug", [](json& j) { j["crew"] = json::object(); }, false},
        {"season not an object", [](json& j) { j["season"] = 7; }, false},
        {"visibility number", [](json& j) { j["visibility"] = 1; }, false},
        {"camel-case keys are not recognised",
         [](json& j) {
             // Moves the value to the camel-case name, so the name is the only thing wrong and the
             // required total_players counts as missing.
             j["totalPlayers"] = j["total_players"];
             j.erase("total_players");
         },
         false},
        {"not an object", [](json& j) { j = json::array(); }, false},
    };
    for (const auto& c : cases) {
        // Each row edits its own copy, so changes do not leak into later rows.
        json j = fullStanding();
        c.change(j);
        if (c.decodes) {
            // A row that decodes has to supply this check, since calling an empty std::function
            // throws std::bad_function_call.
            ASSERT_TRUE(c.holds) << c.label;
            // Catching the error here reports the row's label with the decoder's description and
            // lets the remaining rows run.
            try {
                EXPECT_TRUE(c.holds(meResponseFromJSON(j))) << c.label;
            } catch (const DecodingError& e) {
                ADD_FAILURE() << c.label << ": " << e.description();
            }
        } else {
            EXPECT_THROW(meResponseFromJSON(j), DecodingError) << c.label;
        }
    }
}

TEST(MeResponse, NumbersAndNulls) {
    json j = fullStanding();
    j["tokens"]["all_time"] = 12;
    j["rank"] = nullptr;
    const MeResponse me = meResponseFromJSON(j);
    EXPECT_EQ(me.tokens.allTime, 12.0);
    EXPECT_FALSE(me.rank.has_value());
    // This entry point takes the raw body text, so it must also turn a failed parse into a
    // DecodingError, for an empty body as well.
    EXPECT_THROW(decodeMeResponse("<html>"), DecodingError);
    EXPECT_THROW(decodeMeResponse(""), DecodingError);
}

TEST(IngestResponse, DecodingAndSumming) {
    const json answer = {{"received", 1000},  {"inserted", 990},      {"duplicates", 10}, {"contested", 1},
                         {"observedLive", 2}, {"projectsTouched", 2}, {"extra", "x"}};
    const IngestResponse r = ingestResponseFromJSON(answer);
    EXPECT_EQ(r, (IngestResponse{1000, 990, 10, 1, 2, 2}));
    EXPECT_EQ(ingestResponseFromJSON(toJSON(r)), r);
    // All six counts are required and must be whole. Each pass breaks a single key in a new copy
    // of the answer, which shows that no count quietly falls back to a default.
    for (const char* key : {"received", "inserted", "duplicates", "contested", "observedLive", "projectsTouched"}) {
        json missing = answer;
        missing.erase(key);
        EXPECT_THROW(ingestResponseFromJSON(missing), DecodingError) << key;
        json fractional = answer;
        fractional[key] = 1.5;
        EXPECT_THROW(ingestResponseFromJSON(fractional), DecodingError) << key;
    }

    IngestResponse total;
    total.accumulate({1000, 900, 100, 1, 2, 2});
    total.accumulate({1000, 1000, 0, 0, 3, 5});
    total.accumulate({500, 400, 100, 2, 0, 3});
    // The first five counts are sums, for example 900 + 1000 + 400 = 2300 inserted.
    // projectsTouched takes the largest value instead: 5 out of 2, 5 and 3, where a sum would give
    // 10.
    EXPECT_EQ(total, (IngestResponse{2500, 2300, 200, 3, 5, 5}));

    // A hostile server cannot overflow the totals.
    IngestResponse big{INT64_MAX, 0, 0, 0, 0, 0};
    // The addition has to stop at INT64_MAX, because plain signed overflow is undefined behaviour
    // in C++.
    big.accumulate({INT64_MAX, 0, 0, 0, 0, 0});
    EXPECT_EQ(big.received, INT64_MAX);
}

TEST(RemoteProject, Decoding) {
    // The extra "other" key must be ignored, while each of the remaining three is required.
    const json p = {{"id", "p1"}, {"displayName", "Alpha"}, {"pathHash", "abc"}, {"other", 1}};
    EXPECT_EQ(remoteProjectFromJSON(p), (RemoteProject{"p1", "Alpha", "abc"}));
    for (const char* key : {"id", "displayName", "pathHash"}) {
        json missing = p;
        missing.erase(key);
        EXPECT_THROW(remoteProjectFromJSON(missing), DecodingError) << key;
    }
}

}  // namespace
}  // namespace corvane
