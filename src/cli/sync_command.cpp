// `sync` and the routine every sync cycle runs.
#include <unistd.h>

#include <ostream>

#include "cli/commands.hpp"
#include "cli/destination.hpp"
#include "cli/sync.hpp"
#include "core/agent_version.hpp"
#include "core/platform/files.hpp"
#include "core/platform/timezone.hpp"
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

// Writes the outcome of this cycle to the agent state file; a failure to
// write is ignored so that a read-only folder never stops syncing.
void recordOutcome(const AgentStateStore& store, const SyncOptions& o, SystemTime now, bool syncOk,
                   bool heartbeatOk, std::optional<PruneRecord> newPrune) {
    const auto previous = store.load();
    AgentState state;
    state.pid = static_cast<int32_t>(::getpid());
    state.mode = o.mode;
    state.startedAt = o.startedAt;
    state.url = o.url.absoluteString();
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
    try {
        store.save(state);
    } catch (const std::exception&) {
    }
}

void signOut(const Context& ctx) {
    CredentialStore(ctx.environment.home).clear();
    ctx.out << "token was revoked or is no longer valid -- signed out locally.\n";
    ctx.out << "run `" << ctx.progName << " login` to reconnect.\n" << std::flush;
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
    const ScanResult scan = TranscriptScanner(std::move(config), salt).scan();

    // 4-6. Plan, install key, payload.
    const PlanReader::Account account = PlanReader::read(home);
    const std::string installKey = identity.loadInstallKey();
    IngestPayload payload{installKey, AgentVersion::cli, kPlatform, currentTimeZoneIdentifier(),
                          o.sharePlan ? account.plan : std::nullopt,
                          o.sharePlan ? account.fingerprint : std::nullopt, scan.samples};

    // 7. Summary.
    if (o.verbose) summarise(scan, ctx);

    // 8. Collaborators.
    const Uploader uploader(o.url, o.token, kBatchSize, kRequestTimeout, ctx.sleeper);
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
        for (const DroppedEntry& d : drained.dropped) out << "  dropped " << d.name << ": " << d.reason << '\n';
        if (o.verbose && drained.stopped)
            out << "  still failing, keeping " << drained.remaining << " queued: " << *drained.stopped << '\n';
        out << std::flush;
    }

    // 12-13. Upload the fresh payload.
    if (o.verbose) {
        out << "\nuploading " << payload.samples.size() << " samples to " << o.url.absoluteString() << "\u2026\n";
        if (!o.sharePlan) out << "(plan not shared -- pass --share-plan to include it)\n";
        out << std::flush;
    }
    try {
        const IngestResponse response = uploader.upload(payload);
        // 14. Delivered.
        if (o.verbose)
            out << "received " << response.received << ", inserted " << response.inserted << ", duplicates "
                << response.duplicates << ", observed-live " << response.observedLive << '\n'
                << std::flush;
        recordOutcome(stateStore, o, ctx.clock(), /*syncOk=*/true, heartbeatOk, std::nullopt);
    } catch (const std::exception& uploadError) {
        // 15. Not delivered: keep the whole payload for the next sync. A
        // queuing failure replaces the upload error and ends the call here.
        tokenRevoked = tokenRevoked || isUnauthorized(uploadError);
        const SystemTime now = ctx.clock();
        const OutboxStore::Enqueued queued = outbox.enqueue(payload, now);
        out << "upload failed: " << describeError(uploadError) << '\n';
        out << "queued for retry: " << files::lastComponent(queued.path) << " (" << outbox.count() << " pending)\n";
        const int64_t lost = queued.pruned.total();
        if (lost > 0)
            out << "WARNING: " << lost
                << " older queued submission(s) were dropped to make room -- that data was never uploaded.\n";
        out << std::flush;
        recordOutcome(stateStore, o, now, /*syncOk=*/false, heartbeatOk,
                      lost > 0 ? std::optional<PruneRecord>(PruneRecord{lost, now}) : std::nullopt);
        if (tokenRevoked) {
            signOut(ctx);
            throw UploadError::unauthorized();
        }
        throw ReportedUploadFailure(describeError(uploadError));
    }

    // 17. A token rejected by the heartbeat signs out even after a good upload.
    if (tokenRevoked) {
        signOut(ctx);
        throw UploadError::unauthorized();
    }
}

int runSync(Context& ctx) {
    const auto destination =
        requireDestinationOrExit(ctx, ctx.progName + " sync --url URL --token TOKEN");
    if (!destination) return kUsage;
    SyncOptions options{destination->url, destination->token, ctx.hasArgument("--share-plan"), "sync",
                        ctx.clock(),      std::nullopt,        true};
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
