// The standing: totals by day and model, spend, streaks, ranks, and the
// account's own calendar day.
#include "site/standing.hpp"
#include "core/platform/files.hpp"
#include "site/site_fixture.hpp"

namespace corvane::site::testing {
namespace {

using StandingTest = SiteTest;

TEST_F(StandingTest, NumbersAfterAnIngest) {
    const std::string token = tokenFor("alice");
    // Today is 2025-03-10 (UTC). Active days: Feb 1-5 (a run of five), then
    // Mar 1, then Mar 8, 9, 10 (the current streak of three).
    std::vector<Sample> samples = {
        makeSample("t1", "2025-03-10", "claude-sonnet-4", 1'000'000, 0),              // $3
        makeSample("t2", "2025-03-10", "claude-opus-4", 0, 100'000),                  // $7.50
        makeSample("y1", "2025-03-09", "claude-sonnet-4", 0, 0, 0, 2'000'000),        // reads: $0.60
        makeSample("w1", "2025-03-08", "claude-haiku-3", 4'000'000, 0, 0, 0, hashB),  // $1
        makeSample("o1", "2025-03-01", "claude-sonnet-4", 300, 0),
        makeSample("x1", "2025-02-28", "mystery-model", 0, 700),  // no price
    };
    for (int d = 1; d <= 5; ++d)
        samples.push_back(
            makeSample("f" + std::to_string(d), "2025-02-0" + std::to_string(d), "claude-sonnet-4", 10, 0));
    auto result = ingest(token, payloadJSON(samples));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;

    const json standing = me(token);
    EXPECT_EQ(standing["handle"], "alice");
    EXPECT_EQ(standing["rank"], 1);
    EXPECT_EQ(standing["total_players"], 1);
    // Mar 7 has no sample, so the current run is Mar 8 to 10. Feb 28 and Mar 1 are also adjacent,
    // but that run of two stays below the five days of early February.
    EXPECT_EQ(standing["streak_days"], 3);
    EXPECT_EQ(standing["streak_best"], 5);
    EXPECT_EQ(standing["visibility"], "public");

    const json& tokens = standing["tokens"];
    // Every kind of token counts the same here, cache reads and models without a price included.
    // The final 50 are the five February samples of 10 each.
    EXPECT_EQ(tokens["all_time"], 1'000'000 + 100'000 + 2'000'000 + 4'000'000 + 300 + 700 + 50);
    EXPECT_EQ(tokens["today"], 1'100'000);
    EXPECT_EQ(tokens["yesterday"], 2'000'000);
    // 1,100,000 today, 2,000,000 on Mar 9 and 4,000,000 on Mar 8; the 300 of Mar 1 fall outside
    // the seven days that end today.
    EXPECT_EQ(tokens["week"], 7'100'000);  // Mar 4 to Mar 10
    // 1,100,000 minus 2,000,000, so a quieter day gives a negative number. For the weekly
    // percentage below, the week before holds 300 (Mar 1) plus 700 (Feb 28), and (7,100,000 -
    // 1,000) / 1,000 * 100 is 709,900.
    EXPECT_EQ(tokens["vs_yesterday"], -900'000);
    // The week before (Feb 25 to Mar 3) had 1,000 tokens.
    EXPECT_DOUBLE_EQ(tokens["week_vs_last_pct"].get<double>(), 709'900.0);

    const json& spend = standing["spend_usd"];
    // $3 for Sonnet plus $7.50 for Opus. The week adds $0.60 of cache reads and $1 of Haiku input,
    // which makes $12.10.
    EXPECT_DOUBLE_EQ(spend["today"].get<double>(), 10.5);
    EXPECT_DOUBLE_EQ(spend["week"].get<double>(), 12.1);
    // 350 tokens at $3 per million are $0.00105. The mystery model's 700 tokens add nothing, since
    // it has no price.
    EXPECT_NEAR(spend["all_time"].get<double>(), 12.10105, 0.0001);  // plus 350 Sonnet input tokens

    const json& byModel = standing["by_model"];
    // The models are compared by index because their order matters: most all-time tokens first,
    // here 4,000,000, then 3,000,350, 100,000 and 700. A model without a price still has its row,
    // with a spend of 0.
    ASSERT_EQ(byModel.size(), 4u);
    EXPECT_EQ(byModel[0], json({{"model", "claude-haiku-3"}, {"tokens", 4'000'000}, {"today", 0}, {"spend_usd", 1.0}}));
    EXPECT_EQ(byModel[1]["model"], "claude-sonnet-4");
    EXPECT_EQ(byModel[1]["tokens"], 3'000'350);
    EXPECT_EQ(byModel[1]["today"], 1'000'000);
    EXPECT_EQ(byModel[2],
              json({{"model", "claude-opus-4"}, {"tokens", 100'000}, {"today", 100'000}, {"spend_usd", 7.5}}));
    EXPECT_EQ(byModel[3], json({{"model", "mystery-model"}, {"tokens", 700}, {"today", 0}, {"spend_usd", 0.0}}));
}

TEST_F(StandingTest, WeekComparisonIsLeftOutWithoutAWeekBefore) {
    const std::string token = tokenFor("alice");
    ASSERT_TRUE(ingest(token, payloadJSON({makeSample("a", "2025-03-10", "m", 150, 0)})));
    // With no tokens in the week before there is nothing to divide by, so the member is missing
    // altogether and is not sent as 0 or null.
    EXPECT_FALSE(me(token)["tokens"].contains("week_vs_last_pct"));
}

TEST_F(StandingTest, WeekComparesWithTheWeekBefore) {
    const std::string token = tokenFor("alice");
    // Mar 3 and Mar 4 sit on either side of the week's boundary. Were Mar 3 counted in the current
    // week, the week before would be empty and the percentage would be absent, not (150 - 100) /
    // 100 * 100 = 50.
    ASSERT_TRUE(ingest(
        token, payloadJSON({makeSample("a", "2025-03-10", "m", 150, 0), makeSample("b", "2025-03-03", "m", 100, 0),
                            makeSample("c", "2025-03-04", "m", 0, 0)})));
    // This week (Mar 4-10): 150; the week before (Feb 25 - Mar 3): 100.
    EXPECT_DOUBLE_EQ(me(token)["tokens"]["week_vs_last_pct"].get<double>(), 50.0);
}

TEST_F(StandingTest, RanksByAllTimeTokensWithTiesAndDeltas) {
    const std::string alice = tokenFor("alice"), bob = tokenFor("bob"), carol = tokenFor("carol"),
                      dave = tokenFor("dave");
    ASSERT_TRUE(ingest(alice, payloadJSON({makeSample("a", "2025-03-01", "m", 500, 0)})));
    ASSERT_TRUE(ingest(bob, payloadJSON({makeSample("b", "2025-03-01", "m", 300, 0)})));
    ASSERT_TRUE(ingest(carol, payloadJSON({makeSample("c", "2025-03-01", "m", 300, 0)})));
    // A rank is one more than the number of accounts with strictly more tokens. Bob and Carol each
    // have only Alice ahead and share 2; Dave has three accounts ahead, so he is 4 and rank 3
    // stays empty.
    EXPECT_EQ(me(alice)["rank"], 1);
    EXPECT_EQ(me(bob)["rank"], 2);
    EXPECT_EQ(me(carol)["rank"], 2);  // a tie shares the rank
    EXPECT_EQ(me(dave)["rank"], 4);   // no tokens yet: behind everyone with some
    EXPECT_EQ(me(dave)["total_players"], 4);

    // Bob passes Alice today: he climbs one place since yesterday.
    ASSERT_TRUE(ingest(bob, payloadJSON({makeSample("b2", "2025-03-10", "m", 1000, 0)})));
    const json standing = me(bob);
    EXPECT_EQ(standing["rank"], 1);
    // The delta is the rank without today's usage minus the rank with it. Bob goes from 300 to
    // 1,300 tokens and from place 2 to 1, which gives +1; Alice stays at 500 and drops from 1 to
    // 2, which gives -1.
    EXPECT_EQ(standing["rank_delta"], 1);
    // Only Bob's 1,000 tokens lie in the current week, as the other samples date from Mar 1.
    EXPECT_EQ(standing["week_rank"]["rank"], 1);
    EXPECT_EQ(me(alice)["rank_delta"], -1);
}

TEST(StreakTest, ConsecutiveActiveDaysEndingTodayOrYesterday) {
    // Days are plain day numbers, so small values keep the cases readable.
    const int64_t today = 100;
    struct Case {
        const char* label;
        std::vector<int64_t> days;
        Streak expected;
    };
    // Expected values are {current, best}. The current run may end today or yesterday, so a day
    // not yet used does not reset it: {97, 98, 99} still counts 3, while {96, 97, 98} counts 0 and
    // keeps 3 as its best. In the last case day 101 adds to the best run but not to the current
    // one, which stops at today.
    const std::vector<Case> cases = {
        {"no activity", {}, {0, 0}},
        {"today only", {100}, {1, 1}},
        {"ends yesterday: still current", {97, 98, 99}, {3, 3}},
        {"ended two days ago: broken", {96, 97, 98}, {0, 3}},
        {"gap breaks the run", {95, 96, 97, 99, 100}, {2, 3}},
        {"unsorted with duplicates", {100, 98, 99, 99, 100}, {3, 3}},
        {"a day after today does not break it", {99, 100, 101}, {2, 3}},
    };
    for (const auto& c : cases) {
        const Streak s = streakOf(c.days, today);
        EXPECT_EQ(s.current, c.expected.current) << c.label;
        EXPECT_EQ(s.best, c.expected.best) << c.label;
    }
}

TEST(PriceTest, ModelFamiliesAndCacheKinds) {
    struct Case {
        const char* model;
        double input, output;
    };
    // The version matters as well as the family: Opus 4.1 and 4.5 differ in price, as do the three
    // Haiku generations. The version may stand before or after the family name, a date suffix is
    // ignored, and so is letter case.
    for (const Case& c :
         {Case{"claude-opus-4-1-20250805", 15, 75}, Case{"claude-opus-4-5-20251101", 5, 25},
          Case{"claude-sonnet-4-5", 3, 15}, Case{"claude-3-5-haiku-20241022", 0.8, 4}, Case{"claude-haiku-4-5", 1, 5},
          Case{"claude-3-haiku-20240307", 0.25, 1.25}, Case{"Claude-Sonnet-4", 3, 15}}) {
        const auto price = priceForModel(c.model);
        ASSERT_TRUE(price) << c.model;
        EXPECT_DOUBLE_EQ(price->inputPerMillion, c.input) << c.model;
        EXPECT_DOUBLE_EQ(price->outputPerMillion, c.output) << c.model;
    }
    EXPECT_FALSE(priceForModel("unknown"));
    // An unknown model costs nothing and is not an error, so its usage can still be added up.
    EXPECT_DOUBLE_EQ(spendUsd("unknown", TokenCounts{1e6, 1e6, 0, 0, 0, 0}), 0);

    // Sonnet, $3 input: 1M one-hour writes $6, 1M five-minute writes $3.75,
    // 1M writes not split by lifetime $3.75, 1M reads $0.30.
    EXPECT_DOUBLE_EQ(spendUsd("claude-sonnet-4", TokenCounts{0, 0, 3e6, 1e6, 1e6, 1e6}), 6 + 3.75 + 3.75 + 0.3);
}

TEST(DayTest, CalendarDaysAreExactlyYearMonthDay) {
    EXPECT_EQ(parseDay("1970-01-01"), 0);
    // Jan 1, 2024 is day 19723, and 59 more days lead to the leap day.
    EXPECT_EQ(parseDay("2024-02-29"), 19782);
    EXPECT_EQ(formatDay(19782), "2024-02-29");
    // The form is as strict as the calendar: two-digit months, both dashes, digits only and
    // nothing after the day, besides dates that do not exist.
    for (const char* bad : {"2023-02-29", "2025-13-01", "2025-1-01", "2025-01-01 ", "20250101", "", "2025-0a-01"})
        EXPECT_FALSE(parseDay(bad)) << bad;
}

TEST(ZoneTest, ZoneNamesThatCouldLeaveTheZoneFolderAreRefused) {
    // Plus, minus and underscore occur in real zone names, so the check has to let them through.
    for (const char* good : {"UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+8", "Etc/GMT-14"})
        EXPECT_TRUE(isPlausibleZoneName(good)) << good;
    for (const char* bad : {"", "../etc/passwd", "/etc/localtime", "Europe/../../x", "Europe//Berlin", "Europe/",
                            "Europe/Berlin\n", "a b"})
        EXPECT_FALSE(isPlausibleZoneName(bad)) << bad;
    // Unknown zones count as UTC.
    ZoneDirectory zones;
    // One minute before midnight UTC, so a zone even slightly to the east would already give Mar
    // 11.
    EXPECT_EQ(zones.localDay("Nowhere/Atlantis", SystemTime(std::chrono::seconds(atUTC("2025-03-10", 23, 59)))),
              *parseDay("2025-03-10"));
}

TEST(ZoneTest, DaysFollowTheZoneRulesBeyondTheLastListedTransition) {
    // Zone files list transitions up to 2037 (or fewer, built slim); the
    // summer-time rule goes on after that.
    struct Case {
        // In the New York and Berlin rows the hour is picked so that the wrong season's offset
        // gives another day: 04:30 UTC in July is 00:30 on the same day at UTC-4, but at UTC-5 it
        // would still be the evening before. For JST, nine hours ahead would give Mar 11, so Mar
        // 10 shows the fallback to UTC.
        const char* zone;
        const char* day;
        int hour, minute;
        const char* localDay;
    } cases[] = {
        {"America/New_York", "2045-07-01", 4, 30, "2045-07-01"},  // 00:30 EDT
        {"America/New_York", "2045-12-01", 4, 30, "2045-11-30"},  // 23:30 EST
        {"Europe/Berlin", "2050-06-30", 22, 30, "2050-07-01"},    // 00:30 CEST
        {"Europe/Berlin", "2050-12-31", 22, 30, "2050-12-31"},    // 23:30 CET
        {"EST5EDT", "2040-07-01", 3, 30, "2040-06-30"},           // 23:30 EDT
        {"JST", "2025-03-10", 23, 0, "2025-03-10"},               // not a zone of the database: UTC
    };
    ZoneDirectory zones;
    for (const auto& c : cases)
        EXPECT_EQ(zones.localDay(c.zone, SystemTime(std::chrono::seconds(atUTC(c.day, c.hour, c.minute)))),
                  *parseDay(c.localDay))
            << c.zone << " " << c.day;
}

TEST_F(StandingTest, TodayIsTheDayOfTheTimeZoneOfTheLatestPayload) {
    const std::string token = tokenFor("alice");
    // 23:30 UTC on Mar 10 is already Mar 11 in Kiritimati (UTC+14) and still
    // 19:30 on Mar 10 in New York (UTC-4 in summer time, since Mar 9).
    clock.set(atUTC("2025-03-10", 23, 30));
    auto result = ingest(token, payloadJSON({makeSample("k", "2025-03-11", "m", 10, 0)}, "Pacific/Kiritimati"));
    ASSERT_TRUE(result);
    // The sample's day is ahead of the UTC date, yet it counts as live because Mar 11 is already
    // today in the zone sent along.
    EXPECT_EQ(bodyOf(result)["observedLive"], 1);
    EXPECT_EQ(me(token)["tokens"]["today"], 10);

    ASSERT_TRUE(ingest(token, payloadJSON({makeSample("n", "2025-03-10", "m", 5, 0)}, "America/New_York")));
    const json standing = me(token);
    // The New York payload moves the account's today back to Mar 10, so only its 5 tokens count
    // there. The 10 of Mar 11 now lie after today but stay in the all-time total.
    EXPECT_EQ(standing["tokens"]["today"], 5);
    EXPECT_EQ(standing["tokens"]["all_time"], 15);

    // Summer time: 03:30 UTC on Mar 9 was still Mar 8 in New York (UTC-5),
    // and on Mar 10 at 03:30 UTC it is 23:30 on Mar 9 (UTC-4).
    ZoneDirectory zones;
    EXPECT_EQ(zones.localDay("America/New_York", SystemTime(std::chrono::seconds(atUTC("2025-03-09", 3, 30)))),
              *parseDay("2025-03-08"));
    EXPECT_EQ(zones.localDay("America/New_York", SystemTime(std::chrono::seconds(atUTC("2025-03-10", 3, 59)))),
              *parseDay("2025-03-09"));
    // 04:00 UTC is exactly midnight at UTC-4. With the winter offset it would be 23:00 on Mar 9,
    // so this and the minute before it pin down the summer-time change.
    EXPECT_EQ(zones.localDay("America/New_York", SystemTime(std::chrono::seconds(atUTC("2025-03-10", 4, 0)))),
              *parseDay("2025-03-10"));
}

}  // namespace
}  // namespace corvane::site::testing
