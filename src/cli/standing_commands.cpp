// `me`, `status` and `watch`: where the user stands, and whether the agent
// is running.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/commands.hpp"
#include "cli/destination.hpp"
#include "cli/interval.hpp"
#include "cli/sync.hpp"
#include "core/agent_version.hpp"
#include "core/dashboard/dashboard.hpp"
#include "core/platform/error.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/platform/memory.hpp"
#include "core/platform/text_width.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/me_response.hpp"
#include "core/protocol/text.hpp"
#include "core/protocol/uploader.hpp"
#include "core/service/background_service.hpp"
#include "core/state/agent_state.hpp"

namespace corvane::cli {

namespace {

constexpr int64_t kBatchSize = 1000;
constexpr double kRequestTimeout = 30;

MeResponse fetchStanding(const Context& ctx, const Destination& destination) {
    // `watch` stops at once, even with a request under way.
    return Uploader(destination.url, destination.token, kBatchSize, kRequestTimeout, ctx.sleeper)
        .cancelledWhen([] { return shouldStop().load(); })
        .me();
}

// The standing for a screen that is whole without it (status): within
// ctx.glanceSeconds, idle or not, so that a slow site never holds it up.
MeResponse glanceAtStanding(const Context& ctx, const Destination& destination) {
    const double limit = ctx.glanceSeconds;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
    return Uploader(destination.url, destination.token, kBatchSize, limit, ctx.sleeper)
        .cancelledWhen([deadline] { return std::chrono::steady_clock::now() >= deadline; })
        .me();
}

// A description without its final full stop, to be followed by more words.
std::string withoutFullStop(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string inParentheses(const std::string& description) {
    return "(" + shortenedToWidth(withoutFullStop(description), 72) + ")";
}

// Why the account lines of status are empty, in a few words.
std::string standingProblem(const Context& ctx, const std::exception& error) {
    if (isUnauthorized(error)) return "token rejected -- run `" + ctx.progName + " login`";
    if (const auto* transport = dynamic_cast<const UrlError*>(&error)) {
        if (transport->code() == UrlError::Code::timedOut || transport->code() == UrlError::Code::cancelled) {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%gs", ctx.glanceSeconds);
            return std::string("site unreachable (no answer within ") + limit + ")";
        }
        // The host goes before the reason, so the line does not say "reach" twice.
        if (!transport->unreachedHost().empty())
            return "site unreachable at " + shortenedToWidth(transport->unreachedHost(), 40) + " " +
                   inParentheses(UrlError::describe(transport->code()));
        const std::string said = printableDescription(error);
        return "site unreachable " + inParentheses(said);
    }
    return "site error " + inParentheses(printableDescription(error));
}

// What status shows: the state file, the standing, and what the service
// manager says of the background job (the state file alone cannot tell a
// loaded job from a stray process, and a one-shot sync overwrites the
// record of the running one).
struct StatusFacts {
    std::optional<AgentState> state;
    std::optional<MeResponse> standing;
    Dashboard::StatusExtras extras;
    bool serviceInstalled = false;
    std::string logLocation;
};

StatusFacts gatherStatus(const Context& ctx) {
    StatusFacts facts;
    facts.state = AgentStateStore::atDefaultLocation(ctx.environment).load();
    const DestinationLookup lookup = lookUpDestination(ctx);
    if (lookup.destination) {
        try {
            facts.standing = glanceAtStanding(ctx, *lookup.destination);
        } catch (const std::exception& e) {
            facts.extras.accountProblem = standingProblem(ctx, e);
        }
    } else if (lookup.problem) {
        facts.extras.accountProblem = terminalSafe(*lookup.problem);
    }
    const auto service = backgroundServiceFor(ctx.environment, ctx.tools, ctx.sleeper);
    const auto config = service->currentConfig();
    facts.extras.serviceRunning = service->isLoaded();
    if (config) facts.extras.serviceInterval = config->interval;
    facts.serviceInstalled = facts.extras.serviceRunning || config.has_value();
    facts.logLocation = service->logLocation();
    return facts;
}

// A number of seconds as a JSON integer when it is whole, as scripts read
// an interval; a fraction stays a fraction.
nlohmann::json secondsJSON(double seconds) {
    if (std::isfinite(seconds) && std::trunc(seconds) == seconds && std::fabs(seconds) < 9.0e15)
        return static_cast<int64_t>(seconds);
    return seconds;
}

// The facts of the status screen as one object; absent facts are left out.
std::string statusJSON(const Dashboard& dashboard, const StatusFacts& facts) {
    nlohmann::json out = nlohmann::json::object();
    const Dashboard::AgentSummary agent = dashboard.agentSummary(facts.state, facts.extras);
    nlohmann::json agentJSON{{"state", Dashboard::word(agent.kind)}};
    if (agent.pid) agentJSON["pid"] = *agent.pid;
    if (agent.kind == Dashboard::AgentSummary::Kind::running) agentJSON["backgroundService"] = agent.backgroundService;
    if (agent.intervalSeconds) agentJSON["intervalSeconds"] = secondsJSON(*agent.intervalSeconds);
    out["agent"] = agentJSON;

    if (facts.state && facts.state->lastSyncAt) {
        out["lastPush"] = {{"at", iso8601UTC(*facts.state->lastSyncAt)}, {"ok", Dashboard::lastPushOk(*facts.state)}};
        if (const auto failure = Dashboard::lastPushFailure(*facts.state)) out["lastPush"]["failure"] = *failure;
    }
    if (facts.state && facts.state->queuedSubmissions)
        out["queued"] = {{"submissions", *facts.state->queuedSubmissions}};
    if (facts.state && Dashboard::warnsOfDroppedSubmissions(*facts.state))
        out["dropped"] = {{"submissions", *facts.state->lastPruneLoss}, {"at", iso8601UTC(*facts.state->lastPruneAt)}};
    if (facts.standing) {
        nlohmann::json account{{"linked", Dashboard::linkedFamilies(*facts.standing)},
                               {"visibility", facts.standing->visibility.value_or("private")}};
        if (facts.standing->crew && !facts.standing->crew->slug.empty()) account["crew"] = facts.standing->crew->slug;
        out["account"] = account;
    } else if (facts.extras.accountProblem) {
        out["accountProblem"] = *facts.extras.accountProblem;
    }
    nlohmann::json service{{"state", facts.extras.serviceRunning ? "started"
                                     : facts.serviceInstalled    ? "stopped"
                                                                 : "notInstalled"}};
    if (facts.serviceInstalled) service["logs"] = facts.logLocation;
    out["service"] = service;
    return jsonio::sortedCompact(out);
}

std::string serviceLine(const Context& ctx, const StatusFacts& facts) {
    std::string line = "  service     ";
    if (facts.extras.serviceRunning)
        line += "started   logs: " + facts.logLocation;
    else if (facts.serviceInstalled)
        line += "stopped   logs: " + facts.logLocation;
    else
        line += "not installed -- `" + ctx.progName + " start` runs it in the background";
    return line;
}

// The screens' colour: --color, else the environment and whether standard
// output is a terminal. Nothing, with the refusal written, for a word that
// --color does not take.
std::optional<Dashboard> dashboardFor(const Context& ctx) {
    const std::string word = ctx.flag("color").value_or("auto");
    const auto choice = Dashboard::colorChoice(word);
    if (!choice) {
        ctx.err << ctx.progName << ' ' << ctx.command() << ": --color takes auto, always or never, not \""
                << shortenedToWidth(terminalSafe(word), 40) << "\"\n"
                << std::flush;
        return std::nullopt;
    }
    const bool terminal = &ctx.out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
    return Dashboard(Dashboard::colorWanted(*choice, ctx.environment, terminal));
}

int stopWatching(const Context& ctx) {
    ctx.out << "\nstopped watching.\n" << std::flush;
    return kSuccess;
}

}  // namespace

int runMe(Context& ctx) {
    const auto dashboard = dashboardFor(ctx);
    if (!dashboard) return kUsage;
    const auto destination = requireLoginDestinationOrExit(ctx);
    if (!destination) return kUsage;
    try {
        const MeResponse me = fetchStanding(ctx, *destination);
        if (ctx.hasFlag("json"))
            ctx.out << jsonio::sortedCompact(toJSON(me)) << '\n' << std::flush;
        else
            ctx.out << dashboard->renderMe(me) << '\n' << std::flush;
        return kSuccess;
    } catch (const std::exception& e) {
        if (!isUnauthorized(e)) return commandFailed(ctx, e);
        std::string text = withoutFullStop(describeError(e));
        text += destination->fromStoredSignIn ? " -- run `" + ctx.progName + " login` to sign in again"
                                              : std::string(" -- check --token or CORVANE_TOKEN");
        return commandFailed(ctx, text);
    }
}

int runStatus(Context& ctx) {
    const auto dashboard = dashboardFor(ctx);
    if (!dashboard) return kUsage;
    const StatusFacts facts = gatherStatus(ctx);
    if (ctx.hasFlag("json")) {
        ctx.out << statusJSON(*dashboard, facts) << '\n' << std::flush;
        return kSuccess;
    }
    ctx.out << '\n'
            << dashboard->renderStatus(facts.state, facts.standing, ctx.clock(), facts.extras) << '\n'
            << serviceLine(ctx, facts) << "\n\n"
            << std::flush;
    return kSuccess;
}

int runWatch(Context& ctx) {
    // Colour, destination, stop handlers, options.
    const auto dashboard = dashboardFor(ctx);
    if (!dashboard) return kUsage;
    const auto destination = requireLoginDestinationOrExit(ctx);
    if (!destination) return kUsage;
    installShutdownHandlers();
    const double interval = intervalFlag(ctx).value_or(AgentDefaults::syncIntervalSeconds);
    const bool sharePlan = ctx.hasFlag("share-plan");
    const SystemTime startedAt = ctx.clock();
    // Files unchanged since the previous refresh are not read again, and
    // samples the site already holds are not sent again.
    ScanCache scanCache;
    AcknowledgedSamples acknowledged;
    memory::mapLargeBlocks();
    const SyncOptions sync{.url = destination->url,
                           .token = destination->token,
                           .sharePlan = sharePlan,
                           .mode = "watch",
                           .startedAt = startedAt,
                           .interval = interval,
                           .verbose = false,
                           .fromStoredSignIn = destination->fromStoredSignIn,
                           .scanCache = &scanCache,
                           .acknowledged = &acknowledged};

    // Sync, fetch, redraw, wait; until a stop request.
    if (shouldStop().load()) return stopWatching(ctx);
    for (;;) {
        try {
            syncOnce(ctx, sync);
        } catch (const std::exception&) {
            // A failed sync leaves the standing as it was; the fetch still runs.
        }
        memory::returnFreeMemory();
        try {
            const MeResponse me = fetchStanding(ctx, *destination);
            const SystemTime syncedAt = ctx.clock();
            // Clear the screen and put the cursor top left, then draw.
            ctx.out << "\x1b[2J\x1b[H" << dashboard->renderWatch(ctx.progName, me, syncedAt, ctx.clock()) << "\n\n"
                    << std::flush;
        } catch (const std::exception& e) {
            ctx.out << "watch: fetch failed: " << printableDescription(e) << '\n' << std::flush;
            // A rejected token stays rejected: watching on would only repeat
            // it. The sync has said what became of the stored sign-in.
            if (isUnauthorized(e)) {
                ctx.out << "token was rejected -- stopping. Run `" << ctx.progName << " login` to reconnect.\n"
                        << std::flush;
                return kFailure;
            }
        }
        stoppableWait(ctx, interval);
        if (shouldStop().load()) return stopWatching(ctx);
    }
}

}  // namespace corvane::cli
