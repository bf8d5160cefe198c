// The numbers of a player's standing: token totals by day and model, spend
// from a per-model price table, streaks of active days, and the snake-case
// JSON answer of the standing endpoint. Pure functions over rows that the
// store reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/me_response.hpp"

namespace corvane::site {

// Token counts summed over some samples. Doubles, because the answer carries
// them as JSON numbers and sums of many large counts must not overflow.
struct TokenCounts {
    double input = 0;
    double output = 0;
    double cacheCreation = 0;
    double cacheRead = 0;
    double ephemeral1h = 0;
    double ephemeral5m = 0;

    // input + output + cache creation + cache read: the total that the agent's
    // scan summary shows. The ephemeral counts are parts of the cache writes.
    double total() const { return input + output + cacheCreation + cacheRead; }
    TokenCounts& operator+=(const TokenCounts& other);
};

// One row of the per-account usage table: what one model used on one day.
struct DayModelUsage {
    int64_t day = 0;  // days since 1970-01-01
    std::string model;
    TokenCounts counts;
};

// US dollars per million tokens. Cache writes cost 1.25 times the input price
// (five-minute lifetime) or 2 times (one hour); cache reads 0.1 times.
struct ModelPrice {
    double inputPerMillion = 0;
    double outputPerMillion = 0;
};

// The price of a model by its family ("opus", "sonnet", "haiku" and their
// generations), matched in the lower-cased name; nothing for other models.
std::optional<ModelPrice> priceForModel(const std::string& model);

// Estimated spend in dollars; 0 for models without a price. Cache writes not
// split into the two lifetimes are priced as five-minute writes.
double spendUsd(const std::string& model, const TokenCounts& counts);

struct Streak {
    int64_t current = 0;  // consecutive active days ending today or yesterday
    int64_t best = 0;     // longest run of consecutive active days ever
};

// `activeDays` in any order, duplicates allowed.
Streak streakOf(std::vector<int64_t> activeDays, int64_t today);

struct StandingInput {
    std::string handle;
    int64_t rank = 0;
    std::optional<int64_t> rankDelta;
    int64_t totalPlayers = 0;
    int64_t today = 0;  // the player's current day in their time zone
    std::vector<DayModelUsage> usage;
    std::string visibility;
    std::optional<int64_t> weekRank;
    std::optional<int64_t> weekRankDelta;
};

// The standing answer, as the agent reads it: handle, rank, rank delta,
// players, streaks, tokens {all time, today, yesterday, week, vs yesterday,
// week vs last in percent}, spend {all time, today, week} rounded to four
// decimals, by model {model, tokens, today, spend} (largest first),
// visibility and week rank. "week" is the seven days ending today; the week
// vs last compares it with the seven days before and is left out when those
// had no tokens.
MeResponse standingOf(const StandingInput& input);

}  // namespace corvane::site
