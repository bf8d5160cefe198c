#include "core/protocol/me_response.hpp"

#include "core/platform/error.hpp"
#include "core/platform/json_bytes.hpp"

namespace corvane {

using nlohmann::json;

namespace {

// A member object: required forms throw when missing, null or not an object.
const json& requireObjectMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DecodingError(std::string("The data couldn't be read because the key \"") + key + "\" is missing.");
    return jsonio::requireObject(*it, key);
}

const json* optionalObjectMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &jsonio::requireObject(*it, key);
}

MeResponse::Tokens tokensFromJSON(const json& o) {
    MeResponse::Tokens t;
    t.allTime = jsonio::requireNumber(o, "all_time");
    t.today = jsonio::requireNumber(o, "today");
    t.yesterday = jsonio::requireNumber(o, "yesterday");
    t.week = jsonio::requireNumber(o, "week");
    t.vsYesterday = jsonio::requireNumber(o, "vs_yesterday");
    t.weekVsLastPct = jsonio::optionalNumber(o, "week_vs_last_pct");
    return t;
}

MeResponse::Spend spendFromJSON(const json& o) {
    MeResponse::Spend s;
    s.allTime = jsonio::requireNumber(o, "all_time");
    s.today = jsonio::requireNumber(o, "today");
    s.week = jsonio::requireNumber(o, "week");
    return s;
}

MeResponse::ModelShare modelShareFromJSON(const json& o) {
    jsonio::requireObject(o, "by_model");
    MeResponse::ModelShare m;
    m.model = jsonio::requireString(o, "model");
    m.tokens = jsonio::requireNumber(o, "tokens");
    m.today = jsonio::optionalNumber(o, "today");
    m.spendUsd = jsonio::requireNumber(o, "spend_usd");
    return m;
}

std::optional<int64_t> optionalInt(const json& o, const char* key) {
    auto v = jsonio::optionalInt64(o, key);
    return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace

MeResponse meResponseFromJSON(const json& o) {
    jsonio::requireObject(o, "standing");
    MeResponse me;
    me.handle = jsonio::requireString(o, "handle");
    me.rank = optionalInt(o, "rank");
    me.rankDelta = optionalInt(o, "rank_delta");
    me.totalPlayers = jsonio::requireInt64(o, "total_players");
    me.streakDays = jsonio::requireInt64(o, "streak_days");
    me.streakBest = optionalInt(o, "streak_best");
    me.tokens = tokensFromJSON(requireObjectMember(o, "tokens"));
    me.spendUsd = spendFromJSON(requireObjectMember(o, "spend_usd"));
    for (const json& share : jsonio::requireArray(o, "by_model")) me.byModel.push_back(modelShareFromJSON(share));
    if (const json* season = optionalObjectMember(o, "season"))
        me.season = MeResponse::RankInfo{jsonio::requireInt64(*season, "rank")};
    if (const json* week = optionalObjectMember(o, "week_rank"))
        me.weekRank = MeResponse::WeekRankInfo{jsonio::requireInt64(*week, "rank"), optionalInt(*week, "delta")};
    me.visibility = jsonio::optionalString(o, "visibility");
    if (const json* crew = optionalObjectMember(o, "crew")) me.crew = MeResponse::CrewInfo{jsonio::requireString(*crew, "slug")};
    return me;
}

MeResponse decodeMeResponse(std::string_view text) { return meResponseFromJSON(jsonio::parse(text)); }

json toJSON(const MeResponse& me) {
    json o = json::object();
    o["handle"] = me.handle;
    if (me.rank) o["rank"] = *me.rank;
    if (me.rankDelta) o["rank_delta"] = *me.rankDelta;
    o["total_players"] = me.totalPlayers;
    o["streak_days"] = me.streakDays;
    if (me.streakBest) o["streak_best"] = *me.streakBest;
    json tokens = {{"all_time", me.tokens.allTime},
                   {"today", me.tokens.today},
                   {"yesterday", me.tokens.yesterday},
                   {"week", me.tokens.week},
                   {"vs_yesterday", me.tokens.vsYesterday}};
    if (me.tokens.weekVsLastPct) tokens["week_vs_last_pct"] = *me.tokens.weekVsLastPct;
    o["tokens"] = std::move(tokens);
    o["spend_usd"] = {{"all_time", me.spendUsd.allTime}, {"today", me.spendUsd.today}, {"week", me.spendUsd.week}};
    json shares = json::array();
    for (const auto& m : me.byModel) {
        json share = {{"model", m.model}, {"tokens", m.tokens}, {"spend_usd", m.spendUsd}};
        if (m.today) share["today"] = *m.today;
        shares.push_back(std::move(share));
    }
    o["by_model"] = std::move(shares);
    if (me.season) o["season"] = {{"rank", me.season->rank}};
    if (me.weekRank) {
        json week = {{"rank", me.weekRank->rank}};
        if (me.weekRank->delta) week["delta"] = *me.weekRank->delta;
        o["week_rank"] = std::move(week);
    }
    if (me.visibility) o["visibility"] = *me.visibility;
    if (me.crew) o["crew"] = {{"slug", me.crew->slug}};
    return o;
}

}  // namespace corvane
