// The user's standing on the site, as the standing endpoint answers it.
// Keys are snake case on the wire; optional members are absent when the key
// is missing or null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct MeResponse {
    // Token totals. Numbers are doubles: integers beyond 2^53 lose precision.
    struct Tokens {
        double allTime = 0;                   // "all_time"
        double today = 0;                     // "today"
        double yesterday = 0;                 // "yesterday"
        double week = 0;                      // "week"
        double vsYesterday = 0;               // "vs_yesterday"
        std::optional<double> weekVsLastPct;  // "week_vs_last_pct"
        bool operator==(const Tokens&) const = default;
    };
    // Estimated spend in US dollars.
    struct Spend {
        double allTime = 0;  // "all_time"
        double today = 0;    // "today"
        double week = 0;     // "week"
        bool operator==(const Spend&) const = default;
    };
    struct ModelShare {
        std::string model;            // "model"
        double tokens = 0;            // "tokens"
        std::optional<double> today;  // "today"
        double spendUsd = 0;          // "spend_usd"
        bool operator==(const ModelShare&) const = default;
    };
    struct RankInfo {
        int64_t rank = 0;  // "rank"
        bool operator==(const RankInfo&) const = default;
    };
    struct WeekRankInfo {
        int64_t rank = 0;              // "rank"
        std::optional<int64_t> delta;  // "delta"
        bool operator==(const WeekRankInfo&) const = default;
    };
    struct CrewInfo {
        std::string slug;  // "slug"
        bool operator==(const CrewInfo&) const = default;
    };

    std::string handle;                     // "handle"
    std::optional<int64_t> rank;            // "rank"
    std::optional<int64_t> rankDelta;       // "rank_delta"
    int64_t totalPlayers = 0;               // "total_players"
    int64_t streakDays = 0;                 // "streak_days"
    std::optional<int64_t> streakBest;      // "streak_best"
    Tokens tokens;                          // "tokens"
    Spend spendUsd;                         // "spend_usd"
    std::vector<ModelShare> byModel;        // "by_model" (required, may be empty)
    std::optional<RankInfo> season;         // "season"
    std::optional<WeekRankInfo> weekRank;   // "week_rank"
    std::optional<std::string> visibility;  // "visibility"
    std::optional<CrewInfo> crew;           // "crew"

    bool operator==(const MeResponse&) const = default;
};

// Decoding: required keys must be present and non-null with their JSON type;
// integer fields take only whole JSON numbers; undeclared keys are ignored.
// Throws DecodingError.
MeResponse meResponseFromJSON(const nlohmann::json& object);
MeResponse decodeMeResponse(std::string_view text);

// Encoding to the same snake-case keys; absent optional members are left out.
nlohmann::json toJSON(const MeResponse& me);

}  // namespace corvane
