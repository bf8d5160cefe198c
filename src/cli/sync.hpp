// One sync: scan, heartbeat, drain the outbox, upload, queue on failure,
// record the outcome. The body of `sync`, of every cycle of `run` and of
// every refresh of `watch`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/acknowledged_samples.hpp"
#include "cli/context.hpp"
#include "core/platform/clock.hpp"
#include "core/protocol/url.hpp"
#include "core/usage/scan_cache.hpp"

namespace corvane::cli {

struct SyncOptions {
    Url url;
    std::string token;
    bool sharePlan = false;
    std::string mode;                // "sync", "run" or "watch", recorded in the agent state
    SystemTime startedAt;            // when the calling command started
    std::optional<double> interval;  // the caller's loop interval; absent for `sync`
    bool verbose = true;             // progress lines
    // Whether url and token are the stored sign-in (Destination::fromStoredSignIn).
    bool fromStoredSignIn = false;
    // Asked during every retry wait and about once a second during every
    // request; once it answers true, every wait ends at once (the call that
    // waited fails with CancelledError) and so does every request (UrlError
    // cancelled): a stopping `run` or `watch` does not wait for a slow site.
    std::function<bool()> stopRequested = [] { return shouldStop().load(); };
    // The scans of earlier cycles of the same process (`run`, `watch`), so
    // that unchanged transcripts are not read again; none for `sync`.
    ScanCache* scanCache = nullptr;
    // What the site took at the earlier cycles of the same process (`run`,
    // `watch`), so that a cycle sends only the samples that are new or
    // changed; none for `sync`, which always sends everything. The sync
    // keeps it up to date, and forgets it when the upload does not go
    // through whole.
    AcknowledgedSamples* acknowledged = nullptr;
};

// How a sync ended, once everything about it has been printed.
struct SyncOutcome {
    // Why the fresh payload was not delivered; it was queued for the next
    // sync. Nothing when the site took it.
    std::optional<std::string> uploadFailure;
    // The site rejected the agent token (heartbeat or upload); what became
    // of the stored sign-in was printed.
    bool tokenRejected = false;
    // Every sample was already with the site in its current form: no ingest
    // request was made.
    bool nothingNew = false;

    bool ok() const { return !uploadFailure && !tokenRejected; }
};

// Scans, builds the payload, sends the heartbeat, drains the outbox, uploads
// (everything, or with `acknowledged` only what is new or changed), queues on
// failure and records the outcome in the agent state. Prints
// progress to ctx.out, one line per message, and says itself why the upload
// failed and what was done about a rejected token. Failures of the salt, the
// scan, the install key, the outbox listing or the queuing are thrown without
// printing anything. Samples that break the ingest limits are left out of the
// upload (and reported when verbose). A stop request ends a retry wait or a
// request at once: the call fails, and an upload that fails so is queued as
// any failed upload is. A delivered payload is never queued, whatever happens
// after the upload. The stored sign-in is removed after a rejected token only
// when the destination came from it and it still holds that token.
SyncOutcome syncOnce(const Context& ctx, const SyncOptions& options);

// The site rejected the agent token (UploadError::unauthorized).
bool isUnauthorized(const std::exception& error);

}  // namespace corvane::cli
