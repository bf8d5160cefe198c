// `sync` and the routine every sync cycle runs.
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "cli/commands.hpp"
#include "cli/destination.hpp"
#include "cli/sync.hpp"
#include "core/agent_version.hpp"
#include "core/platform/files.hpp"
#include "core/platform/timezone.hpp"
#include "core/protocol/ingest_limits.hpp"
#include "core/protocol/uploader.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/credential_store.hpp"
#include "core/state/outbox_store.hpp"
#include "core/usage/install_identity.hpp"
#include "core/usage/plan_reader.hpp"
#include "core/usage/transcript_scanner.hpp"

namespace corvane::cli {

namespace {

constexpr const char* kPlatform = "darwin";
constexpr int64_t kBatchSize = 1000;
constexpr double kRequestTimeout = 30;
constexpr int kAttempts = 3;

// Thrown for an upload failure that syncOnce has printed and queued; carries
// the upload error's description for the caller's own line.
class ReportedUploadFailure : public Error {
public:
    using Error::Error;
};

struct PruneRecord {
    std::optional<int64_t> loss;
    std::optional<SystemTime> at;
};

// Writes the outcome of this cycle to the agent state file. Any failure, in
// reading the previous state or writing the new one, is ignored: a state file
// that cannot be used never stops syncing nor changes what was delivered.
void recordOutcome(const AgentStateStore& store, const SyncOptions& o, SystemTime now, bool syncOk,
                   bool heartbeatOk, std::optional<PruneRecord> newPrune) noexcept try {
    const auto previous = store.load();
    AgentState state;
    state.pid = static_cast<int32_t>(::getpid());
    state.mode = o.mode;
    state.startedAt = o.startedAt;
    state.url = o.url.withoutUserInfo().absoluteString();
    state.sharePlan = o.sharePlan;
    state.intervalSeconds = o.interval;
    state.lastSyncAt = now;
    state.lastSyncOk = syncOk;
    state.lastHeartbeatOk = heartbeatOk;
    if (newPrune) {
        state.lastPruneLoss = newPrune->loss;
        state.lastPruneAt = newPrune->at;
    } else if (previous) {
        state.lastPruneLoss = previous->lastPruneLoss;
        state.lastPruneAt = previous->lastPruneAt;
    }
    store.save(state);
} catch (...) {
}

// After the site rejected the token. The stored sign-in goes only when it is
// what was rejected: a token from --token or CORVANE_TOKEN says nothing about
// it, and a sign-in saved by a `login` since this sync started is newer.
void signOut(const Context& ctx, const SyncOptions& o) {
    const CredentialStore credentials(ctx.environment.home);
    if (!o.fromStoredSignIn) {
        ctx.out << "token was rejected -- it came from --token or CORVANE_TOKEN, so the saved login was left in place.\n"
                << std::flush;
        return;
    }
    const auto stored = credentials.load();
    if (stored && stored->token == o.token) {
        credentials.clear();
        ctx.out << "token was revoked or is no longer valid -- signed out locally.\n";
    } else {
        ctx.out << "token was revoked or is no longer valid -- a newer saved login was left in place.\n";
    }
    ctx.out << "run `" << ctx.progName << " login` to reconnect.\n" << std::flush;
}

// The retry rule's waits, in steps of at most a second; a stop request ends
// the wait at once with CancelledError, which fails the call that waited.
Sleeper stoppableSleeper(Sleeper sleeper, std::function<bool()> stopRequested) {
    return [sleeper = std::move(sleeper), stopRequested = std::move(stopRequested)](double seconds) {
        for (double slept = 0;; ) {
            if (stopRequested()) throw CancelledError();
            if (!(slept < seconds)) return;
            const double step = std::min(seconds - slept, 1.0);
            sleeper(step);
            slept += step;
        }
    };
}

void reportLeftOut(std::ostream& out, const std::vector<LeftOutSamples>& leftOut, const char* prefix,
                   const char* what) {
    for (const auto& entry : leftOut)
        out << prefix << "left out " << entry.count << ' ' << what
            << " that the site would refuse: " << entry.reason << '\n';
}

}  // namespace

bool isUnauthorized(const std::exception& e) {
    const auto* upload = dynamic_cast<const UploadError*>(&e);
    return upload != nullptr && upload->kind() == UploadError::Kind::unauthorized;
}

bool syncReportedError(const std::exception& error) {
    return dynamic_cast<const ReportedUploadFailure*>(&error) != nullptr || isUnauthorized(error);
}

void syncOnce(const Context& ctx, const SyncOptions& o) {
    const std::string& home = ctx.environment.home;
    std::ostream& out = ctx.out;

    // 1-3. Salt and scan.
    TranscriptScanner::Config config(std::nullopt, ctx.excluded(), ctx.environment);
    const InstallIdentity identity(home);
    const std::string salt = identity.loadSalt();
    const TranscriptScanner scanner(std::move(config), salt);
    const ScanResult scan = o.scanCache != nullptr ? scanner.scan({}, *o.scanCache) : scanner.scan();

    // 4-6. Plan, install key, payload.
    const PlanReader::Account account = PlanReader::read(home);
    const std::string installKey = identity.loadInstallKey();
    // Samples the site would refuse are left out here: sent, they would get
    // the whole payload refused at every sync. The scan's counts stay as they are.
    const ScreenedPayload screened = screenSamples(IngestPayload{
        installKey, AgentVersion::cli, kPlatform, currentTimeZoneIdentifier(), o.sharePlan ? account.plan : std::nullopt,
        o.sharePlan ? account.fingerprint : std::nullopt, scan.samples});
    const IngestPayload& payload = screened.payload;

    // 7. Summary.
    if (o.verbose) {
        summarise(scan, ctx);
        reportLeftOut(out, screened.leftOut, "", "sample(s)");
        out << std::flush;
    }

    // 8. Collaborators. A stop request ends every retry wait at once.
    const Uploader uploader(o.url, o.token, kBatchSize, kRequestTimeout,
                            stoppableSleeper(ctx.sleeper, o.stopRequested));
    const OutboxStore outbox(OutboxStore::defaultDirectory(home), OutboxStore::standardMaxEntries,
                             OutboxStore::standardMaxAgeSeconds, ctx.creationDate);
    const AgentStateStore stateStore = AgentStateStore::atDefaultLocation(home);

    // 9. Heartbeat: a failure is reported and remembered, never fatal.
    bool heartbeatOk = false;
    bool tokenRevoked = false;
    try {
        const bool counted = uploader.heartbeat(installKey, kPlatform, std::string(AgentVersion::cli), kAttempts);
        heartbeatOk = true;
        if (o.verbose) out << (counted ? "heartbeat ok\n" : "heartbeat ok (already counted recently)\n");
    } catch (const std::exception& e) {
        out << "heartbeat FAILED: " << describeError(e) << '\n';
        out << "  (this day may not count toward streak eligibility)\n";
        tokenRevoked = isUnauthorized(e);
    }
    out << std::flush;

    // 10-11. Re-send what earlier syncs could not deliver.
    const std::vector<std::string> pending = outbox.pending();
    if (!pending.empty()) {
        if (o.verbose) out << "retrying " << pending.size() << " queued submission(s)\u2026\n" << std::flush;
        const DrainResult drained = uploader.drain(outbox);
        if (o.verbose && drained.delivered > 0) out << "  delivered " << drained.delivered << '\n';
        if (o.verbose) reportLeftOut(out, drained.leftOut, "  ", "queued sample(s)");
        for (const DroppedEntry& d : drained.dropped) out << "  dropped " << d.name << ": " << d.reason << '\n';
        if (o.verbose && drained.stopped)
            out << "  still failing, keeping " << drained.remaining << " queued: " << *drained.stopped << '\n';
        out << std::flush;
    }

    // 12-13. Upload the fresh payload. Only the sending is inside the error
    // handling: whatever fails after a delivery must never queue it again.
    if (o.verbose) {
        out << "\nuploading " << payload.samples.size() << " samples to " << o.url.withoutUserInfo().absoluteString()
            << "\u2026\n";
        if (!o.sharePlan) out << "(plan not shared -- pass --share-plan to include it)\n";
        out << std::flush;
    }
    std::optional<IngestResponse> response;
    std::string failure;
    try {
        response = uploader.upload(payload);
    } catch (const std::exception& uploadError) {
        failure = describeError(uploadError);
        tokenRevoked = tokenRevoked || isUnauthorized(uploadError);
    }

    if (response) {
        // 14. Delivered.
        if (o.verbose)
            out << "received " << response->received << ", inserted " << response->inserted << ", duplicates "
                << response->duplicates << ", observed-live " << response->observedLive << '\n'
                << std::flush;
        recordOutcome(stateStore, o, ctx.clock(), /*syncOk=*/true, heartbeatOk, std::nullopt);
        // 17. A token rejected by the heartbeat signs out even after a good upload.
        if (tokenRevoked) {
            signOut(ctx, o);
            throw UploadError::unauthorized();
        }
        return;
    }

    // 15. Not delivered: keep the whole payload for the next sync. A queuing
    // failure replaces the upload error and ends the call here.
    const SystemTime now = ctx.clock();
    const OutboxStore::Enqueued queued = outbox.enqueue(payload, now);
    out << "upload failed: " << failure << '\n';
    out << "queued for retry: " << files::lastComponent(queued.path) << " (" << outbox.count() << " pending)\n";
    const int64_t lost = queued.pruned.total();
    if (lost > 0)
        out << "WARNING: " << lost
            << " older queued submission(s) were dropped to make room -- that data was never uploaded.\n";
    out << std::flush;
    recordOutcome(stateStore, o, now, /*syncOk=*/false, heartbeatOk,
                  lost > 0 ? std::optional<PruneRecord>(PruneRecord{lost, now}) : std::nullopt);
    if (tokenRevoked) {
        signOut(ctx, o);
        throw UploadError::unauthorized();
    }
    throw ReportedUploadFailure(failure);
}

int runSync(Context& ctx) {
    const auto destination =
        requireDestinationOrExit(ctx, ctx.progName + " sync --url URL --token TOKEN");
    if (!destination) return kUsage;
    SyncOptions options{destination->url, destination->token, ctx.hasArgument("--share-plan"), "sync",
                        ctx.clock(),      std::nullopt,        true,                           destination->fromStoredSignIn};
    try {
        syncOnce(ctx, options);
        return kSuccess;
    } catch (const std::exception& e) {
        // Failures before the upload print nothing of their own; say why.
        if (!syncReportedError(e)) ctx.err << ctx.progName << " sync failed: " << describeError(e) << '\n' << std::flush;
        return kFailure;
    }
}

}  // namespace corvane::cli
