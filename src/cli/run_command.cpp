// `run`: sync on an interval in the foreground until stopped. This is what the
// background service executes, so its output is a log.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "cli/commands.hpp"
#include "cli/destination.hpp"
#include "cli/interval.hpp"
#include "cli/sync.hpp"
#include "core/agent_version.hpp"
#include "core/platform/memory.hpp"
#include "core/protocol/me_response.hpp"
#include "core/protocol/uploader.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/startup_pacing.hpp"

namespace corvane::cli {

namespace {

// Whole seconds for display, truncated toward zero.
long long wholeSeconds(double seconds) { return static_cast<long long>(std::trunc(seconds)); }

// The shared ending of runLoop once the loop has been announced; the caller chooses the status,
// since a stop can be a success or a failure.
int stop(const Context& ctx, int status) {
    ctx.out << "\nstopping.\n" << std::flush;
    return status;
}

}  // namespace

// Sleeps through ctx.sleeper so that tests can replace the waiting. Exceptions from a step are
// swallowed because they would otherwise leave the command and end it with runGuarded's error line
// instead of the usual "stopping."; the stop flag decides whether the wait goes on.
void stoppableWait(const Context& ctx, double seconds) {
    const Sleeper step = [&ctx](double stepSeconds) {
        try {
            ctx.sleeper(stepSeconds);
        } catch (const std::exception&) {
            // An interrupted step counts as completed.
        }
    };
    waitInSteps(seconds, step, [] { return shouldStop().load(); });
}

static StartupPacing::Settled startupSettle(const Context& ctx, const std::optional<AgentState>& previous) {
    return StartupPacing::settle(previous ? std::optional(previous->startedAt) : std::nullopt,
                                 previous ? previous->rapidStarts : std::nullopt, ctx.clock());
}

// Probes the site with me() until it answers, and gives false for two different reasons: a stop
// request or a rejected token. The caller tells them apart by looking at shouldStop().
static bool waitForConnection(const Context& ctx, const Url& url, const std::string& token) {
    int64_t failures = 0;
    for (;;) {
        if (shouldStop().load()) return false;
        try {
            // A stop request cuts the probe short too.
            Uploader(url, token, Uploader::standardBatchSize, Uploader::standardTimeout, ctx.sleeper)
                .cancelledWhen([] { return shouldStop().load(); })
                .me();
            if (failures > 0)
                ctx.out << "connection ok after " << failures << (failures == 1 ? " retry\n" : " retries\n")
                        << std::flush;
            return true;
        } catch (const std::exception& e) {
            // Waiting cannot mend a rejected token, so this ends the probing, while other errors
            // are retried without limit.
            if (isUnauthorized(e)) {
                ctx.out << "token was rejected -- run `" << ctx.progName << " login` to reconnect.\n" << std::flush;
                return false;
            }
            ++failures;
            // Doubles with each failure: 2, 4, 8 seconds and so on, until the cap is the smaller
            // value. Limiting the exponent to 62 keeps the cast to int in range however long the
            // site stays away.
            const double wait = std::min(AgentDefaults::connectionRetryCapSeconds,
                                         std::ldexp(1.0, static_cast<int>(std::min<int64_t>(failures, 62))));
            ctx.out << "server not reachable (attempt " << failures << "): " << printableDescription(e) << '\n';
            ctx.out << "  retrying in " << wholeSeconds(wait) << "s\n" << std::flush;
            stoppableWait(ctx, wait);
            if (shouldStop().load()) return false;
        }
    }
}

int runLoop(Context& ctx) {
    // Destination, plan sharing, interval.
    const auto destination =
        requireDestinationOrExit(ctx, ctx.progName + " run --url URL --token TOKEN [--interval SECONDS]");
    if (!destination) return kUsage;
    const bool sharePlan = ctx.hasFlag("share-plan");
    const double interval = intervalFlag(ctx).value_or(AgentDefaults::syncIntervalSeconds);

    // From here on a signal only asks the loop to stop.
    installShutdownHandlers();
    const SystemTime startedAt = ctx.clock();
    ctx.out << ctx.progName << " running -- syncing every " << wholeSeconds(interval) << "s. Ctrl-C to stop.\n"
            << std::flush;

    // Start-up pacing, read before this process writes its own record.
    const auto previous = AgentStateStore::atDefaultLocation(ctx.environment).load();
    const StartupPacing::Settled settled = startupSettle(ctx, previous);
    AgentState record;
    // Until this run's first cycle, readers still see the last push (a
    // restart is not a fresh install).
    if (previous) record.keepOutcomeOf(*previous);
    record.pid = static_cast<int32_t>(::getpid());
    record.mode = "run";
    record.startedAt = startedAt;
    record.url = destination->url.withoutUserInfo().absoluteString();
    record.sharePlan = sharePlan;
    record.intervalSeconds = interval;
    record.rapidStarts = settled.rapidStarts;
    try {
        AgentStateStore::atDefaultLocation(ctx.environment).save(record);
    } catch (const std::exception&) {}
    if (settled.rapidStarts >= 1)
        ctx.out << "restarted " << settled.rapidStarts << "x in quick succession -- backing off "
                << wholeSeconds(settled.delay) << "s before the first sync so restarts don't stack.\n"
                << std::flush;

    // Settle, then wait for the site.
    stoppableWait(ctx, settled.delay);
    if (shouldStop().load()) return stop(ctx, kSuccess);
    if (!waitForConnection(ctx, destination->url, destination->token))
        return stop(ctx, shouldStop().load() ? kSuccess : kFailure);

    // Cycles.
    // Files unchanged since the previous cycle are not read again.
    ScanCache scanCache;
    // What the site took at earlier cycles: the first cycle sends everything.
    AcknowledgedSamples acknowledged;
    memory::mapLargeBlocks();
    const SyncOptions options{.url = destination->url,
                              .token = destination->token,
                              .sharePlan = sharePlan,
                              .mode = "run",
                              .startedAt = startedAt,
                              .interval = interval,
                              .verbose = true,
                              .fromStoredSignIn = destination->fromStoredSignIn,
                              .scanCache = &scanCache,
                              .acknowledged = &acknowledged};
    for (;;) {
        if (shouldStop().load()) return stop(ctx, kSuccess);
        const std::string ts = iso8601UTC(ctx.clock());
        ctx.out << "\n[" << ts << "] sync starting\n" << std::flush;
        std::optional<std::string> failure;
        bool nothingNew = false;
        try {
            const SyncOutcome outcome = syncOnce(ctx, options);
            if (outcome.tokenRejected) {
                ctx.out << "[" << ts << "] token was revoked -- stopping. Run `" << ctx.progName
                        << " login` to reconnect.\n"
                        << std::flush;
                return stop(ctx, kSuccess);
            }
            failure = outcome.uploadFailure;
            nothingNew = outcome.nothingNew;
        } catch (const std::exception& e) {
            failure = printableDescription(e);
        }
        if (failure)
            ctx.out << "[" << ts << "] sync FAILED: " << *failure << " -- will retry next cycle\n" << std::flush;
        else
            ctx.out << "[" << ts << "] sync ok" << (nothingNew ? " -- nothing new to upload" : "") << '\n'
                    << std::flush;
        // The cycle's scan result and buffers are gone; give their pages back
        // before sleeping.
        memory::returnFreeMemory();
        if (shouldStop().load()) return stop(ctx, kSuccess);
        stoppableWait(ctx, interval);
    }
}

}  // namespace corvane::cli
