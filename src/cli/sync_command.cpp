// `sync` and the routine every sync cycle runs.
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <utility>

#include "cli/commands.hpp"
#include "cli/destination.hpp"
#include "cli/scan_summary.hpp"
#include "cli/sync.hpp"
#include "core/agent_version.hpp"
#include "core/platform/files.hpp"
#include "core/platform/timezone.hpp"
#include "core/protocol/ingest_limits.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/ingest_response.hpp"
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

struct PruneRecord {
    std::optional<int64_t> loss;
    std::optional<SystemTime> at;
};

// What a cycle records besides its identity.
struct CycleRecord {
    bool syncOk = false;
    bool heartbeatOk = false;
    std::string failure;  // the upload's reason, else the heartbeat's; empty when both went through
    std::optional<PruneRecord> prune;
};

// Writes the outcome of this cycle to the agent state file, with how many
// submissions the queue holds now. Any failure, in reading the previous
// state or writing the new one, is ignored: a state file
// that cannot be used never stops syncing nor changes what was delivered.
void recordOutcome(const AgentStateStore& store, const SyncOptions& o, SystemTime now, const OutboxStore& outbox,
                   const CycleRecord& cycle) noexcept try {
    const auto previous = store.load();
    AgentState state;
    state.pid = static_cast<int32_t>(::getpid());
    state.mode = o.mode;
    state.startedAt = o.startedAt;
    state.url = o.url.withoutUserInfo().absoluteString();
    state.sharePlan = o.sharePlan;
    state.intervalSeconds = o.interval;
    state.lastSyncAt = now;
    state.lastSyncOk = cycle.syncOk;
    state.lastHeartbeatOk = cycle.heartbeatOk;
    if (!cycle.failure.empty()) state.lastFailure = boundedFailureText(cycle.failure);
    state.queuedSubmissions = outbox.count();
    if (cycle.prune) {
        state.lastPruneLoss = cycle.prune->loss;
        state.lastPruneAt = cycle.prune->at;
    } else if (previous) {
        state.lastPruneLoss = previous->lastPruneLoss;
        state.lastPruneAt = previous->lastPruneAt;
    }
    store.save(state);
} catch (...) {}

// After the site rejected the token. The stored sign-in goes only when it is
// what was rejected: a token from --token or CORVANE_TOKEN says nothing about
// it, and a sign-in saved by a `login` since this sync started is newer.
void signOut(const Context& ctx, const SyncOptions& o) {
    const CredentialStore credentials(ctx.environment.home);
    if (!o.fromStoredSignIn) {
        ctx.out
            << "token was rejected -- it came from --token or CORVANE_TOKEN, so the saved login was left in place.\n"
            << std::flush;
        return;
    }
    const auto stored = credentials.load();
    if (stored && stored->token == o.token) {
        credentials.clear();
        ctx.out << "token was revoked or is no longer valid -- signed out locally.\n";
    } else if (!stored) {
        ctx.out << "token was revoked or is no longer valid -- already signed out.\n";
    } else {
        ctx.out << "token was revoked or is no longer valid -- a newer saved login was left in place.\n";
    }
    ctx.out << "run `" << ctx.progName << " login` to reconnect.\n" << std::flush;
}

// The retry rule's waits, in steps of at most a second; a stop request ends
// the wait at once with CancelledError, which fails the call that waited.
Sleeper stoppableSleeper(Sleeper sleeper, std::function<bool()> stopRequested) {
    return [sleeper = std::move(sleeper), stopRequested = std::move(stopRequested)](double seconds) {
        if (!waitInSteps(seconds, sleeper, stopRequested)) throw CancelledError();
    };
}

void reportLeftOut(std::ostream& out, const std::vector<LeftOutSamples>& leftOut, const char* prefix,
                   const char* what) {
    for (const auto& entry : leftOut)
        out << prefix << "left out " << entry.count << ' ' << what << " that the site would refuse: " << entry.reason
            << '\n';
}

// A sync's scan. With what the site acknowledged at earlier cycles, the scan
// hands its samples over one at a time and only those the site does not hold
// in their current form are kept, with the digests of the others: a
// changed-only cycle never holds every sample at once.
struct Scanned {
    ScanResult scan;  // with every sample, or with only the unacknowledged ones
    bool partial = false;
    SampleTotals totals;              // of every sample, when partial and verbose
    std::vector<uint64_t> unchanged;  // when partial: the digests of the samples left out
};

Scanned scanForSync(const Context& ctx, const SyncOptions& o, const AcknowledgedSamples& previous) {
    Scanned scanned;
    if (o.acknowledged == nullptr || o.scanCache == nullptr || previous.size() == 0) {
        scanned.scan = scanNow(ctx, o.scanCache);
        return scanned;
    }
    scanned.partial = true;
    std::vector<Sample> kept;
    scanned.scan = scanNow(ctx, *o.scanCache, [&](const Sample& sample) {
        if (o.verbose) scanned.totals.add(sample);
        const uint64_t digest = sampleDigest(sample);
        if (previous.contains(digest))
            scanned.unchanged.push_back(digest);
        else
            kept.push_back(sample);
    });
    scanned.scan.samples = std::move(kept);
    return scanned;
}

// The payload of this sync: the scan's samples (moved, not copied: they can
// be every message), the plan when shared.
IngestPayload buildPayload(std::vector<Sample> samples, const PlanReader::Account& account,
                           const std::string& installKey, bool sharePlan) {
    return IngestPayload{installKey,
                         AgentVersion::cli,
                         kPlatform,
                         currentTimeZoneIdentifier(),
                         sharePlan ? account.plan : std::nullopt,
                         sharePlan ? account.fingerprint : std::nullopt,
                         std::move(samples)};
}

// The install key, checked against the limits the site keeps: a key it
// refuses would get every heartbeat and upload refused, for good. Such a key
// is replaced, which is said once (the new key keeps the limits).
std::string sendableInstallKey(const Context& ctx, const std::string& home) {
    const InstallIdentity identity(home);
    const std::string installKey = identity.loadInstallKey();
    const std::optional<std::string> breach = installKeyLimitBreach(installKey);
    if (!breach) return installKey;
    const std::string fresh = identity.replaceInstallKey();
    ctx.out << "the install key in " << identity.installKeyPath() << " cannot be sent (" << *breach
            << ") -- replaced it with a new one.\n"
            << std::flush;
    return fresh;
}

struct Heartbeat {
    bool ok = false;
    bool tokenRejected = false;
    std::string failure;  // why not, when not ok
};

// A failed heartbeat is reported and remembered, never fatal.
Heartbeat sendHeartbeat(const Context& ctx, const SyncOptions& o, const Uploader& uploader,
                        const std::string& installKey) {
    std::ostream& out = ctx.out;
    Heartbeat heartbeat;
    try {
        const bool counted =
            uploader.heartbeat(installKey, kPlatform, std::string(AgentVersion::cli), Uploader::standardAttempts);
        heartbeat.ok = true;
        if (o.verbose) out << (counted ? "heartbeat ok\n" : "heartbeat ok (already counted recently)\n");
    } catch (const std::exception& e) {
        heartbeat.failure = printableDescription(e);
        out << "heartbeat FAILED: " << heartbeat.failure << '\n';
        out << "  (this day may not count toward streak eligibility)\n";
        heartbeat.tokenRejected = isUnauthorized(e);
    }
    out << std::flush;
    return heartbeat;
}

// Re-sends what earlier syncs could not deliver to this site, in this sync's
// envelope: the plan goes out only when it is shared now. Answers whether the
// outbox held anything for this site.
bool drainOutbox(const Context& ctx, const SyncOptions& o, const Uploader& uploader, const OutboxStore& outbox,
                 const IngestPayload& envelope) {
    std::ostream& out = ctx.out;
    const std::vector<std::string> pending = outbox.pending();
    if (pending.empty()) return false;
    if (o.verbose) out << "retrying " << pending.size() << " queued submission(s)\u2026\n" << std::flush;
    const DrainResult drained = outbox.drain(uploader, envelope);
    if (o.verbose && drained.delivered > 0) out << "  delivered " << drained.delivered << '\n';
    if (o.verbose) reportLeftOut(out, drained.leftOut, "  ", "queued sample(s)");
    for (const DroppedEntry& d : drained.dropped) out << "  dropped " << d.name << ": " << d.reason << '\n';
    if (o.verbose && drained.stopped)
        out << "  still failing, keeping " << drained.remaining << " queued: " << *drained.stopped << '\n';
    if (o.verbose && drained.heldForOtherSites > 0)
        out << "  kept " << drained.heldForOtherSites << " queued for another site\n";
    out << std::flush;
    return static_cast<int64_t>(pending.size()) > drained.heldForOtherSites;
}

// What this sync sends: every sample, or only those the site has not taken in
// their current form. Samples the site would refuse are left out of it: sent,
// they would get the whole payload refused at every sync.
struct Selection {
    bool full = true;
    ScreenedPayload send;
    // The digests of the samples left unsent because the site holds them
    // (a changed-only upload).
    std::vector<uint64_t> unchanged;
    uint64_t context = 0;

    // The samples the site holds once the upload went through.
    size_t total() const { return unchanged.size() + send.payload.samples.size(); }
};

// Everything an upload goes out under besides its samples. A change in any
// of them sends everything again: the site keeps the latest envelope, and
// samples counted under other settings may be gone from the scan.
uint64_t uploadContext(const Context& ctx, const SyncOptions& o, const IngestPayload& payload) {
    std::vector<std::string> parts{o.url.absoluteString(),
                                   o.token,
                                   InstallIdentity(ctx.environment.home).loadSalt(),
                                   o.sharePlan ? "shared" : "not shared",
                                   payload.installKey,
                                   payload.agentVersion,
                                   payload.platform,
                                   payload.timezone,
                                   payload.claudePlan ? "plan " + *payload.claudePlan : "",
                                   payload.claudeAccountHash ? "account " + *payload.claudeAccountHash : ""};
    for (const std::string& excluded : ctx.excluded()) parts.push_back("excluded " + excluded);
    return digestOf(parts);
}

// A one-shot sync sends everything. A cycle of `run` or `watch` does too at
// its first cycle, a day after the last full upload, after a cycle that did
// not deliver whole, whenever the outbox held something for this site (its
// entries may have put older counts back), and when the context changed;
// otherwise only the samples that are new or changed since the site took
// them.
// `payload` holds the scan's samples, or with `scanned` partial only those not
// acknowledged, the others' digests being in `scanned`.
Selection selectSamples(const Context& ctx, const SyncOptions& o, IngestPayload payload, Scanned& scanned,
                        const AcknowledgedSamples& previous, uint64_t context, bool outboxHeldEntries) {
    Selection selection;
    selection.context = context;
    if (o.acknowledged != nullptr) selection.full = outboxHeldEntries || previous.needsFullUpload(context, ctx.clock());
    if (selection.full) {
        // A scan that left samples out is made again whole, from the cache
        // (only files changed since are read again).
        if (scanned.partial && !scanned.unchanged.empty()) payload.samples = scanNow(ctx, o.scanCache).samples;
        selection.send = screenSamples(std::move(payload));
        return selection;
    }
    if (scanned.partial) {
        selection.unchanged = std::move(scanned.unchanged);
        selection.send = screenSamples(std::move(payload));
        return selection;
    }
    std::vector<Sample> changed;
    for (Sample& sample : payload.samples) {
        const uint64_t digest = sampleDigest(sample);
        if (previous.contains(digest))
            selection.unchanged.push_back(digest);
        else
            changed.push_back(std::move(sample));
    }
    selection.send = screenSamples(payload.withSamples(std::move(changed)));
    return selection;
}

// The site took `selection`: what it holds now (every sample it took at this
// sync or before) goes back to the caller, so that the next cycle sends only
// what changes from here.
void rememberDelivery(const SyncOptions& o, AcknowledgedSamples previous, Selection selection, SystemTime now) {
    if (o.acknowledged == nullptr) return;
    std::vector<uint64_t> digests = std::move(selection.unchanged);
    for (const Sample& sample : selection.send.payload.samples) digests.push_back(sampleDigest(sample));
    previous.acknowledge(digests, selection.context, now, selection.full);
    *o.acknowledged = std::move(previous);
}

struct Upload {
    std::optional<IngestResponse> response;  // the site's answer; nothing when not delivered
    std::string failure;                     // why not
    bool tokenRejected = false;
};

// Only the sending is inside the error handling: whatever fails after a
// delivery must never queue it again. `total` is the number of samples of the
// whole payload, of which a changed-only upload sends part.
Upload uploadPayload(const Context& ctx, const SyncOptions& o, const Uploader& uploader, const IngestPayload& payload,
                     bool full, size_t total) {
    std::ostream& out = ctx.out;
    if (o.verbose) {
        const std::string site = o.url.withoutUserInfo().absoluteString();
        if (full)
            out << "\nuploading " << total << " samples to " << site << "\u2026\n";
        else if (payload.samples.empty())
            out << "\nnothing new to upload to " << site << " (" << total << " samples already delivered)\n";
        else
            out << "\nuploading " << payload.samples.size() << " new or changed of " << total << " samples to " << site
                << "\u2026\n";
        if (!o.sharePlan) out << "(plan not shared -- pass --share-plan to include it)\n";
        out << std::flush;
    }
    Upload upload;
    if (!full && payload.samples.empty()) {
        upload.response = IngestResponse{};
        return upload;
    }
    try {
        upload.response = uploader.upload(payload);
    } catch (const std::exception& uploadError) {
        upload.failure = printableDescription(uploadError);
        upload.tokenRejected = isUnauthorized(uploadError);
    }
    return upload;
}

void reportDelivery(const Context& ctx, const SyncOptions& o, const IngestResponse& response) {
    if (o.verbose)
        ctx.out << "received " << response.received << ", inserted " << response.inserted << ", duplicates "
                << response.duplicates << ", observed-live " << response.observedLive << '\n'
                << std::flush;
}

// Keeps the payload's samples for the next sync to this site; returns what the pruning that
// made room cost. A queuing failure is thrown.
std::optional<PruneRecord> queueForRetry(const Context& ctx, const SyncOptions& o, const OutboxStore& outbox,
                                         const IngestPayload& payload, const std::string& failure, SystemTime now) {
    std::ostream& out = ctx.out;
    const OutboxStore::Enqueued queued = outbox.enqueue(OutboxStore::entryFor(payload, o.url), now);
    out << "upload failed: " << failure << '\n';
    out << "queued for retry: " << files::lastComponent(queued.path) << " (" << outbox.count() << " pending)\n";
    const int64_t lost = queued.pruned.total();
    if (lost > 0)
        out << "WARNING: " << lost
            << " older queued submission(s) were dropped to make room -- that data was never uploaded.\n";
    out << std::flush;
    return lost > 0 ? std::optional<PruneRecord>(PruneRecord{lost, now}) : std::nullopt;
}

}  // namespace

bool isUnauthorized(const std::exception& e) {
    const auto* upload = dynamic_cast<const UploadError*>(&e);
    return upload != nullptr && upload->kind() == UploadError::Kind::unauthorized;
}

SyncOutcome syncOnce(const Context& ctx, const SyncOptions& o) {
    const std::string& home = ctx.environment.home;

    // Whatever this sync does not finish, the next cycle sends in full: the
    // acknowledgements come back only after a delivery.
    AcknowledgedSamples previous =
        o.acknowledged != nullptr ? std::exchange(*o.acknowledged, {}) : AcknowledgedSamples{};

    Scanned scanned = scanForSync(ctx, o, previous);
    const PlanReader::Account account = PlanReader::read(home);
    const std::string installKey = sendableInstallKey(ctx, home);
    if (o.verbose && scanned.partial)
        summarise(scanned.scan, scanned.totals, account, ctx);
    else if (o.verbose)
        summarise(scanned.scan, account, ctx);
    IngestPayload payload = buildPayload(std::move(scanned.scan.samples), account, installKey, o.sharePlan);
    const uint64_t context = o.acknowledged != nullptr ? uploadContext(ctx, o, payload) : 0;

    // A stop request ends every retry wait and every request at once.
    const Uploader uploader = Uploader(o.url, o.token, Uploader::standardBatchSize, Uploader::standardTimeout,
                                       stoppableSleeper(ctx.sleeper, o.stopRequested))
                                  .cancelledWhen(o.stopRequested);
    const OutboxStore outbox(OutboxStore::defaultDirectory(ctx.environment), OutboxStore::standardMaxEntries,
                             OutboxStore::standardMaxAgeSeconds, ctx.creationDate);
    const AgentStateStore stateStore = AgentStateStore::atDefaultLocation(ctx.environment);

    const Heartbeat heartbeat = sendHeartbeat(ctx, o, uploader, installKey);
    const bool outboxHeldEntries = drainOutbox(ctx, o, uploader, outbox, payload);
    Selection selection = selectSamples(ctx, o, std::move(payload), scanned, previous, context, outboxHeldEntries);
    const IngestPayload& sent = selection.send.payload;
    if (o.verbose) reportLeftOut(ctx.out, selection.send.leftOut, "", "sample(s)");
    const Upload upload = uploadPayload(ctx, o, uploader, sent, selection.full, selection.total());

    SyncOutcome outcome;
    if (upload.response) {
        outcome.nothingNew = !selection.full && sent.samples.empty();
        if (!outcome.nothingNew) reportDelivery(ctx, o, *upload.response);
        rememberDelivery(o, std::move(previous), std::move(selection), ctx.clock());
        recordOutcome(stateStore, o, ctx.clock(), outbox, {true, heartbeat.ok, heartbeat.failure, std::nullopt});
    } else {
        const SystemTime now = ctx.clock();
        const std::optional<PruneRecord> pruned = queueForRetry(ctx, o, outbox, sent, upload.failure, now);
        recordOutcome(stateStore, o, now, outbox, {false, heartbeat.ok, upload.failure, pruned});
        outcome.uploadFailure = upload.failure;
    }
    // A token rejected by the heartbeat signs out even after a good upload.
    if (heartbeat.tokenRejected || upload.tokenRejected) {
        signOut(ctx, o);
        outcome.tokenRejected = true;
    }
    return outcome;
}

int runSync(Context& ctx) {
    const auto destination = requireDestinationOrExit(ctx, ctx.progName + " sync --url URL --token TOKEN");
    if (!destination) return kUsage;
    const SyncOptions options{.url = destination->url,
                              .token = destination->token,
                              .sharePlan = ctx.hasFlag("share-plan"),
                              .mode = "sync",
                              .startedAt = ctx.clock(),
                              .interval = std::nullopt,
                              .verbose = true,
                              .fromStoredSignIn = destination->fromStoredSignIn};
    try {
        return syncOnce(ctx, options).ok() ? kSuccess : kFailure;
    } catch (const std::exception& e) {
        // Failures before the upload print nothing of their own; say why.
        return commandFailed(ctx, e);
    }
}

}  // namespace corvane::cli
