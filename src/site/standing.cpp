/*
 * Reduces usage rows, one per day and model, to the standing answer. standingOf passes over the
 * rows once, prices each through spendUsd, adds it to the day windows its age falls in, and hands
 * the collected days to streakOf. No state is kept and no clock is read: the current day and the
 * ranks come in with the input. Dollars are rounded only after summing, so rounding errors do not
 * add up.
 */
#include "site/standing.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace corvane::site {

TokenCounts& TokenCounts::operator+=(const TokenCounts& o) {
    input += o.input;
    output += o.output;
    cacheCreation += o.cacheCreation;
    cacheRead += o.cacheRead;
    ephemeral1h += o.ephemeral1h;
    ephemeral5m += o.ephemeral5m;
    return *this;
}

std::optional<ModelPrice> priceForModel(const std::string& model) {
    std::string name;
    name.reserve(model.size());
    for (char c : model) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // Most specific first: newer generations of a family changed its price.
    struct Entry {
        const char* fragment;
        ModelPrice price;
    };
    // The first fragment found wins, so a longer one must stand before any shorter one it
    // contains: "opus-4-5" gives 5 and 25, but below "opus" it would never be reached and the
    // price would be 15 and 75.
    static const Entry table[] = {
        {"opus-4-5", {5, 25}}, {"opus-4.5", {5, 25}},   {"opus", {15, 75}},      {"sonnet", {3, 15}},
        {"haiku-4", {1, 5}},   {"3-5-haiku", {0.8, 4}}, {"haiku-3-5", {0.8, 4}}, {"haiku", {0.25, 1.25}},
    };
    for (const auto& entry : table)
        if (name.find(entry.fragment) != std::string::npos) return entry.price;
    return std::nullopt;
}

double spendUsd(const std::string& model, const TokenCounts& c) {
    const auto price = priceForModel(model);
    if (!price) return 0;
    const double in = price->inputPerMillion;
    // With 1000 written, 200 for one hour and 300 for five minutes, 500 stay unsplit. The floor of
    // zero keeps a split larger than the total from lowering the spend.
    const double unsplitWrites = std::max(0.0, c.cacheCreation - c.ephemeral1h - c.ephemeral5m);
    // For a "sonnet" model, 1,000,000 input, 100,000 output and 100,000 one-hour writes cost 3 +
    // 1.5 + 0.6 = 5.1 dollars.
    const double dollars = c.input * in + c.output * price->outputPerMillion + c.ephemeral5m * in * 1.25 +
                           c.ephemeral1h * in * 2.0 + unsplitWrites * in * 1.25 + c.cacheRead * in * 0.1;
    return dollars / 1e6;
}

Streak streakOf(std::vector<int64_t> days, int64_t today) {
    std::sort(days.begin(), days.end());
    // A day used with two models comes in twice, and a repeated day would restart the run below at
    // 1.
    days.erase(std::unique(days.begin(), days.end()), days.end());
    Streak streak;
    int64_t run = 0;
    for (size_t i = 0; i < days.size(); ++i) {
        // Days 10, 11, 12 and 14 give runs 1, 2, 3 and 1, so best is 3. With today 15 the current
        // streak is 1; with today 16 it stays 0.
        run = (i > 0 && days[i] == days[i - 1] + 1) ? run + 1 : 1;
        streak.best = std::max(streak.best, run);
        // A run that reaches today, or yesterday (today may simply not have
        // started yet), is the current streak. Days after today (a clock
        // ahead of ours) do not break it.
        if (days[i] == today || days[i] == today - 1) streak.current = run;
    }
    return streak;
}

namespace {

// Cents are too coarse for small uses; four decimals keep the answer short.
double roundDollars(double value) { return std::round(value * 10000.0) / 10000.0; }

struct ModelTotals {
    double tokens = 0;
    double today = 0;
    double spend = 0;
};

}  // namespace

MeResponse standingOf(const StandingInput& in) {
    double allTime = 0, today = 0, yesterday = 0, week = 0, lastWeek = 0;
    double spendAll = 0, spendToday = 0, spendWeek = 0;
    std::map<std::string, ModelTotals> byModel;
    std::vector<int64_t> activeDays;
    for (const auto& row : in.usage) {
        const double tokens = row.counts.total();
        const double spend = spendUsd(row.model, row.counts);
        const int64_t age = in.today - row.day;  // 0 today, 1 yesterday, negative: ahead of our clock
        allTime += tokens;
        spendAll += spend;
        auto& model = byModel[row.model];
        model.tokens += tokens;
        model.spend += spend;
        if (age == 0) {
            today += tokens;
            spendToday += spend;
            model.today += tokens;
        }
        if (age == 1) yesterday += tokens;
        // Ages 0 to 6 are this week and 7 to 13 the last, so no day counts in both. Negative ages
        // enter only the all-time, model and streak figures.
        if (age >= 0 && age < 7) {
            week += tokens;
            spendWeek += spend;
        }
        if (age >= 7 && age < 14) lastWeek += tokens;
        activeDays.push_back(row.day);
    }
    const Streak streak = streakOf(std::move(activeDays), in.today);

    MeResponse me;
    me.handle = in.handle;
    me.rank = in.rank;
    me.rankDelta = in.rankDelta;
    me.totalPlayers = in.totalPlayers;
    me.streakDays = streak.current;
    me.streakBest = streak.best;
    me.tokens = {allTime, today, yesterday, week, today - yesterday, std::nullopt};
    // A week of 1234 after one of 1200 gives 28.33, rounded to 28 and divided to 2.8 percent.
    if (lastWeek > 0) me.tokens.weekVsLastPct = std::round((week - lastWeek) / lastWeek * 1000.0) / 10.0;
    me.spendUsd = {roundDollars(spendAll), roundDollars(spendToday), roundDollars(spendWeek)};

    std::vector<std::pair<std::string, ModelTotals>> models(byModel.begin(), byModel.end());
    // The map yields names in order and the sort is stable, so models with equal tokens stay in
    // name order.
    std::stable_sort(models.begin(), models.end(),
                     [](const auto& a, const auto& b) { return a.second.tokens > b.second.tokens; });
    for (const auto& [name, totals] : models)
        me.byModel.push_back({name, totals.tokens, totals.today, roundDollars(totals.spend)});

    me.visibility = in.visibility;
    if (in.weekRank) me.weekRank = MeResponse::WeekRankInfo{*in.weekRank, in.weekRankDelta};
    return me;
}

}  // namespace corvane::site
