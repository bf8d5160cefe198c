// `me`, `status` and `watch`: where the user stands, and whether the agent
// is running.
#include <ostream>

#include "cli/commands.hpp"
#include "cli/destination.hpp"
#include "cli/interval.hpp"
#include "cli/sync.hpp"
#include "core/agent_version.hpp"
#include "core/dashboard/dashboard.hpp"
#include "core/platform/memory.hpp"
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

// What the service manager says of the background job (the state file alone
// cannot tell a loaded job from a stray process), and where its output is.
std::string serviceLine(const Context& ctx) {
    const auto service = backgroundServiceFor(ctx.environment, ctx.tools, ctx.sleeper);
    std::string line = "  service     ";
    if (service->isLoaded())
        line += "started   logs: " + service->logLocation();
    else if (service->currentConfig())
        line += "stopped   logs: " + service->logLocation();
    else
        line += "not installed -- `" + ctx.progName + " start` runs it in the background";
    return line;
}

int stopWatching(const Context& ctx) {
    ctx.out << "\nstopped watching.\n" << std::flush;
    return kSuccess;
}

}  // namespace

int runMe(Context& ctx) {
    const auto destination = requireLoginDestinationOrExit(ctx);
    if (!destination) return kUsage;
    try {
        const MeResponse me = fetchStanding(ctx, *destination);
        ctx.out << Dashboard().renderMe(me) << '\n' << std::flush;
        return kSuccess;
    } catch (const std::exception& e) {
        return commandFailed(ctx, e);
    }
}

int runStatus(Context& ctx) {
    const auto state = AgentStateStore::atDefaultLocation(ctx.environment).load();
    std::optional<MeResponse> standing;
    if (const auto destination = requireDestination(ctx)) {
        try {
            standing = fetchStanding(ctx, *destination);
        } catch (const std::exception&) {
            // Without the site the screen shows the local part only.
        }
    }
    ctx.out << '\n'
            << Dashboard().renderStatus(state, standing, ctx.clock()) << '\n'
            << serviceLine(ctx) << "\n\n"
            << std::flush;
    return kSuccess;
}

int runWatch(Context& ctx) {
    // Destination, stop handlers, options.
    const auto destination = requireLoginDestinationOrExit(ctx);
    if (!destination) return kUsage;
    installShutdownHandlers();
    const double interval = intervalFlag(ctx).value_or(AgentDefaults::syncIntervalSeconds);
    const bool sharePlan = ctx.hasFlag("share-plan");
    const SystemTime startedAt = ctx.clock();
    // Files unchanged since the previous refresh are not read again.
    ScanCache scanCache;
    memory::mapLargeBlocks();
    const SyncOptions sync{.url = destination->url,
                           .token = destination->token,
                           .sharePlan = sharePlan,
                           .mode = "watch",
                           .startedAt = startedAt,
                           .interval = interval,
                           .verbose = false,
                           .fromStoredSignIn = destination->fromStoredSignIn,
                           .scanCache = &scanCache};
    const Dashboard dashboard;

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
            ctx.out << "\x1b[2J\x1b[H" << dashboard.renderWatch(ctx.progName, me, syncedAt, ctx.clock()) << "\n\n"
                    << std::flush;
        } catch (const std::exception& e) {
            ctx.out << "watch: fetch failed: " << printableDescription(e) << '\n' << std::flush;
        }
        stoppableWait(ctx, interval);
        if (shouldStop().load()) return stopWatching(ctx);
    }
}

}  // namespace corvane::cli
