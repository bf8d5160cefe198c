#include "site/standing.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace corvane::site {

using nlohmann::json;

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
    static const Entry table[] = {
        {"opus-4-5", {5, 25}},  {"opus-4.5", {5, 25}},   {"opus", {15, 75}},
        {"sonnet", {3, 15}},    {"haiku-4", {1, 5}},     {"3-5-haiku", {0.8, 4}},
        {"haiku-3-5", {0.8, 4}}, {"haiku", {0.25, 1.25}},
    };
    for (const auto& entry : table)
        if (name.find(entry.fragment) != std::string::npos) return entry.price;
    return std::nullopt;
}

double spendUsd(const std::string& model, const TokenCounts& c) {
    const auto price = priceForModel(model);
    if (!price) return 0;
    const double in = price->inputPerMillion;
    const double unsplitWrites = std::max(0.0, c.cacheCreation - c.ephemeral1h - c.ephemeral5m);
    const double dollars = c.input * in + c.output * price->outputPerMillion + c.ephemeral5m * in * 1.25 +
                           c.ephemeral1h * in * 2.0 + unsplitWrites * in * 1.25 + c.cacheRead * in * 0.1;
    return dollars / 1e6;
}

Streak streakOf(std::vector<int64_t> days, int64_t today) {
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    Streak streak;
    int64_t run = 0;
    for (size_t i = 0; i < days.size(); ++i) {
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

// Whole counts go out as JSON integers ("1500", not "1500.0"); the client
// reads either as a number.
json count(double value) {
    if (std::trunc(value) == value && std::fabs(value) < 9.0e15) return static_cast<int64_t>(value);
    return value;
}

// Cents are too coarse for small uses; four decimals keep the answer short.
double roundDollars(double value) { return std::round(value * 10000.0) / 10000.0; }

struct ModelTotals {
    double tokens = 0;
    double today = 0;
    double spend = 0;
};

}  // namespace

json standingJSON(const StandingInput& in) {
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
        if (age >= 0 && age < 7) {
            week += tokens;
            spendWeek += spend;
        }
        if (age >= 7 && age < 14) lastWeek += tokens;
        activeDays.push_back(row.day);
    }
    const Streak streak = streakOf(std::move(activeDays), in.today);

    json tokens = {{"all_time", count(allTime)},
                   {"today", count(today)},
                   {"yesterday", count(yesterday)},
                   {"week", count(week)},
                   {"vs_yesterday", count(today - yesterday)}};
    if (lastWeek > 0) tokens["week_vs_last_pct"] = std::round((week - lastWeek) / lastWeek * 1000.0) / 10.0;

    std::vector<std::pair<std::string, ModelTotals>> models(byModel.begin(), byModel.end());
    std::stable_sort(models.begin(), models.end(),
                     [](const auto& a, const auto& b) { return a.second.tokens > b.second.tokens; });
    json split = json::array();
    for (const auto& [name, totals] : models)
        split.push_back({{"model", name},
                         {"tokens", count(totals.tokens)},
                         {"today", count(totals.today)},
                         {"spend_usd", roundDollars(totals.spend)}});

    json answer = {
        {"handle", in.handle},
        {"rank", in.rank},
        {"total_players", in.totalPlayers},
        {"streak_days", streak.current},
        {"streak_best", streak.best},
        {"tokens", tokens},
        {"spend_usd",
         {{"all_time", roundDollars(spendAll)}, {"today", roundDollars(spendToday)}, {"week", roundDollars(spendWeek)}}},
        {"by_model", split},
        {"visibility", in.visibility},
    };
    if (in.rankDelta) answer["rank_delta"] = *in.rankDelta;
    if (in.weekRank) {
        json weekRank = {{"rank", *in.weekRank}};
        if (in.weekRankDelta) weekRank["delta"] = *in.weekRankDelta;
        answer["week_rank"] = weekRank;
    }
    return answer;
}

}  // namespace corvane::site
