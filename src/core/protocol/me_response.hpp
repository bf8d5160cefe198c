// The user's standing on the site, as the standing endpoint answers it.
// Keys are snake case on the wire; optional members are absent when the key
// is missing or null.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/wire_fields.hpp"

namespace corvane {

struct MeResponse {
    // Token totals. Numbers are doubles: integers beyond 2^53 lose precision.
    struct Tokens {
        double allTime = 0;
        double today = 0;
        double yesterday = 0;
        double week = 0;
        double vsYesterday = 0;
        std::optional<double> weekVsLastPct;
        bool operator==(const Tokens&) const = default;
    };
    // Estimated spend in US dollars.
    struct Spend {
        double allTime = 0;
        double today = 0;
        double week = 0;
        bool operator==(const Spend&) const = default;
    };
    struct ModelShare {
        std::string model;
        double tokens = 0;
        std::optional<double> today;
        double spendUsd = 0;
        bool operator==(const ModelShare&) const = default;
    };
    struct RankInfo {
        int64_t rank = 0;
        bool operator==(const RankInfo&) const = default;
    };
    struct WeekRankInfo {
        int64_t rank = 0;
        std::optional<int64_t> delta;
        bool operator==(const WeekRankInfo&) const = default;
    };
    struct CrewInfo {
        std::string slug;
        bool operator==(const CrewInfo&) const = default;
    };

    std::string handle;
    std::optional<int64_t> rank;
    std::optional<int64_t> rankDelta;
    int64_t totalPlayers = 0;
    int64_t streakDays = 0;
    std::optional<int64_t> streakBest;
    Tokens tokens;
    Spend spendUsd;
    std::vector<ModelShare> byModel;  // required, may be empty
    std::optional<RankInfo> season;
    std::optional<WeekRankInfo> weekRank;
    std::optional<std::string> visibility;
    std::optional<CrewInfo> crew;

    bool operator==(const MeResponse&) const = default;
};

// Whole token counts are written as JSON integers; the decoder reads any
// number.
template <>
struct WireFields<MeResponse::Tokens> {
    using T = MeResponse::Tokens;
    static constexpr const char* name = "tokens";
    static constexpr std::tuple fields{
        WireField{"all_time", &T::allTime, FieldRule::whole()},
        WireField{"today", &T::today, FieldRule::whole()},
        WireField{"yesterday", &T::yesterday, FieldRule::whole()},
        WireField{"week", &T::week, FieldRule::whole()},
        WireField{"vs_yesterday", &T::vsYesterday, FieldRule::whole()},
        WireField{"week_vs_last_pct", &T::weekVsLastPct},
    };
};

template <>
struct WireFields<MeResponse::Spend> {
    using T = MeResponse::Spend;
    static constexpr const char* name = "spend_usd";
    static constexpr std::tuple fields{
        WireField{"all_time", &T::allTime},
        WireField{"today", &T::today},
        WireField{"week", &T::week},
    };
};

template <>
struct WireFields<MeResponse::ModelShare> {
    using T = MeResponse::ModelShare;
    static constexpr const char* name = "by_model";
    static constexpr std::tuple fields{
        WireField{"model", &T::model},
        WireField{"tokens", &T::tokens, FieldRule::whole()},
        WireField{"today", &T::today, FieldRule::whole()},
        WireField{"spend_usd", &T::spendUsd},
    };
};

template <>
struct WireFields<MeResponse::RankInfo> {
    static constexpr const char* name = "season";
    static constexpr std::tuple fields{WireField{"rank", &MeResponse::RankInfo::rank}};
};

template <>
struct WireFields<MeResponse::WeekRankInfo> {
    using T = MeResponse::WeekRankInfo;
    static constexpr const char* name = "week_rank";
    static constexpr std::tuple fields{WireField{"rank", &T::rank}, WireField{"delta", &T::delta}};
};

template <>
struct WireFields<MeResponse::CrewInfo> {
    static constexpr const char* name = "crew";
    static constexpr std::tuple fields{WireField{"slug", &MeResponse::CrewInfo::slug}};
};

template <>
struct WireFields<MeResponse> {
    using T = MeResponse;
    static constexpr const char* name = "standing";
    static constexpr std::tuple fields{
        WireField{"handle", &T::handle},
        WireField{"rank", &T::rank},
        WireField{"rank_delta", &T::rankDelta},
        WireField{"total_players", &T::totalPlayers},
        WireField{"streak_days", &T::streakDays},
        WireField{"streak_best", &T::streakBest},
        WireField{"tokens", &T::tokens},
        WireField{"spend_usd", &T::spendUsd},
        WireField{"by_model", &T::byModel},
        WireField{"season", &T::season},
        WireField{"week_rank", &T::weekRank},
        WireField{"visibility", &T::visibility},
        WireField{"crew", &T::crew},
    };
};

// Decoding: required keys must be present and non-null with their JSON type;
// integer fields take only whole JSON numbers; undeclared keys are ignored.
// Throws DecodingError.
MeResponse meResponseFromJSON(const nlohmann::json& object);
MeResponse decodeMeResponse(std::string_view text);

// Encoding to the same snake-case keys; absent optional members are left
// out, whole token counts are written as JSON integers.
nlohmann::json toJSON(const MeResponse& me);

}  // namespace corvane
