// The outbox: a folder of submissions that could not be delivered, one file
// per submission, re-sent oldest first by drain(). An entry keeps only the
// samples, the time zone their days were counted in and the site they were
// meant for; the rest of the envelope (install key, version, plan label and
// account fingerprint) is decided again when the entry is sent, under the
// settings of that day, so that turning plan sharing off also holds for what
// was queued before. The folder may be shared by several processes; there is
// no lock, and every file is written whole and atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/platform/creation_date.hpp"
#include "core/platform/environment.hpp"
#include "core/protocol/ingest_limits.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/url.hpp"

namespace corvane {

class Uploader;

// The outcome of one pruning pass.
struct PruneResult {
    int64_t droppedForAge = 0;
    int64_t droppedForCapacity = 0;

    int64_t total() const { return droppedForAge + droppedForCapacity; }
    bool operator==(const PruneResult&) const = default;
};

// An entry removed without being delivered: its file name and why.
struct DroppedEntry {
    std::string name;
    std::string reason;

    bool operator==(const DroppedEntry&) const = default;
};

// The outcome of one drain. A default value has all counts 0, nothing
// dropped and no stop reason.
struct DrainResult {
    int64_t delivered = 0;
    std::vector<DroppedEntry> dropped;   // in the order met
    std::optional<std::string> stopped;  // description of the error that ended the drain early
    int64_t remaining = 0;               // entries in the folder afterwards
    // Samples of delivered entries that were left out because the site
    // refuses them (see screenSamples), by reason.
    std::vector<LeftOutSamples> leftOut;
    // Entries queued for another site, left in place for a sync to that site.
    int64_t heldForOtherSites = 0;

    bool operator==(const DrainResult&) const = default;
};

// What one outbox entry holds. `destination` is the site it was queued for
// (OutboxStore::destinationOf); entries written by earlier versions of the
// agent have none and go to whichever site the next drain sends to. Their
// plan label and account fingerprint are not read.
struct QueuedEntry {
    std::optional<std::string> destination;
    std::vector<Sample> samples;
    std::string timezone;

    bool operator==(const QueuedEntry&) const = default;
};

class OutboxStore {
public:
    // Answers a file's creation date; tests replace it to control ages.
    using CreationDateReader = corvane::CreationDateReader;

    // The bounds the command-line tool uses.
    static constexpr int64_t standardMaxEntries = 48;
    static constexpr double standardMaxAgeSeconds = 14 * 24 * 60 * 60;

    // `creationDate` defaults to fileCreationDate.
    OutboxStore(std::string directory, int64_t maxEntries, double maxAgeSeconds, CreationDateReader creationDate = {});
    // The folder "outbox" in the agent's own folder (corvaneSupportFolder:
    // on macOS <home>/Library/Application Support/Corvane, on Linux
    // $XDG_STATE_HOME/corvane). The `home` forms use no environment
    // variables (the XDG defaults).
    static OutboxStore atDefaultLocation(const std::string& home, int64_t maxEntries = standardMaxEntries,
                                         double maxAgeSeconds = standardMaxAgeSeconds);
    static std::string defaultDirectory(const Environment& environment);
    static std::string defaultDirectory(const std::string& home);

    const std::string& directory() const { return directory_; }
    int64_t maxEntries() const { return maxEntries_; }
    double maxAgeSeconds() const { return maxAgeSeconds_; }

    struct Enqueued {
        std::string path;    // the new entry file
        PruneResult pruned;  // the pruning that followed the write
    };

    // The text that ties an entry to a site: the URL without user
    // information and without trailing "/".
    static std::string destinationOf(const Url& site);
    // The entry that keeps `payload` for `site`: its samples and time zone.
    static QueuedEntry entryFor(const IngestPayload& payload, const Url& site);

    // Writes `entry` as a new entry named after `now` (through
    // SecureFileStore), then prunes with the same `now`. Throws FileError when
    // the write fails (nothing is pruned then) or when the folder cannot be
    // listed afterwards (the new file stays); RandomSourceError when no UUID
    // can be made.
    Enqueued enqueue(const QueuedEntry& entry, SystemTime now) const;

    // Full paths of all entries (names as entryName() makes them), oldest
    // first; other files are never listed, so never read, sent or deleted.
    // Removes on the way the temporary files of entry writes whose process
    // is gone (killed before the rename). A missing folder is an empty
    // outbox; throws FileError when something exists at the path but cannot
    // be listed, or is a symbolic link (never followed; enqueue refuses it
    // too).
    std::vector<std::string> pending() const;

    // The number of entries; 0 when the folder cannot be listed.
    int64_t count() const;

    // Reads and decodes one entry, in this version's form or in the earlier
    // one (a whole ingest payload). Throws FileError (also for a symbolic
    // link, never followed) or DecodingError.
    QueuedEntry load(const std::string& path) const;

    // Deletes one entry file; a failure is ignored.
    void remove(const std::string& path) const;

    // Re-sends the entries queued for the uploader's site (and those that
    // name no site) through `uploader`, oldest first, each removed once
    // delivered; never throws. Each is sent in `envelope` (today's install
    // key, version, platform, plan label and account fingerprint; its
    // samples and time zone are not used) with the entry's own samples and
    // time zone. Entries for another site stay untouched
    // (heldForOtherSites). An entry that vanished since the listing (another
    // drain delivered it) is passed over silently; one that cannot be read or
    // that the site refuses for good is dropped; any other failure ends the
    // drain and keeps the rest. Samples that break the ingest limits are left
    // out of each entry before it is sent (DrainResult::leftOut).
    DrainResult drain(const Uploader& uploader, const IngestPayload& envelope) const;

    // Deletes entries created more than maxAge seconds before `now` (an entry
    // without a known creation date is kept), then the oldest names beyond
    // maxEntries. Deletion failures are ignored but still counted. Throws
    // FileError when the folder cannot be listed.
    PruneResult prune(SystemTime now) const;

    // "<13-digit milliseconds>-<first 8 characters of uuid>.json", the
    // milliseconds since the epoch rounded to the nearest whole number.
    static std::string entryName(SystemTime queuedAt, const std::string& uuid);

private:
    std::string directory_;
    int64_t maxEntries_;
    double maxAgeSeconds_;
    CreationDateReader creationDate_;
};

}  // namespace corvane
