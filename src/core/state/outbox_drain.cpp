// OutboxStore::drain: the outbox emptied through the uploader.
#include "core/state/outbox_store.hpp"

#include <exception>

#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/protocol/ingest_limits.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/uploader.hpp"

namespace corvane {

DrainResult OutboxStore::drain(const Uploader& uploader, const IngestPayload& envelope) const {
    DrainResult result;
    const std::string site = destinationOf(uploader.baseURL());
    std::vector<std::string> entries;
    try {
        entries = pending();
    } catch (const std::exception&) {
        // An outbox that cannot be listed has nothing to send.
    }

    for (const auto& path : entries) {
        const std::string name = files::lastComponent(path);
        QueuedEntry entry;
        try {
            entry = load(path);
        } catch (const std::exception& error) {
            // Gone since the listing: another sync draining at the same time
            // delivered it. Nothing was lost, so there is nothing to say.
            if (!files::exists(path)) continue;
            // An entry that cannot be read now never will be: drop it rather
            // than meet it again at every drain.
            remove(path);
            result.dropped.push_back({name, "unreadable queue entry: " + describeError(error)});
            continue;
        }
        // Usage goes only to the site it was counted for, under that site's
        // token; an entry for another site waits for a sync to it.
        if (entry.destination && *entry.destination != site) {
            result.heldForOtherSites += 1;
            continue;
        }
        // The envelope is today's: the plan label and fingerprint go out only
        // when sharing is on now, whatever it was when the entry was queued.
        IngestPayload payload = envelope.withSamples(std::move(entry.samples));
        payload.timezone = std::move(entry.timezone);
        // Entries queued before the agent screened its samples may hold some
        // that the site refuses, which would refuse the whole entry.
        ScreenedPayload screened = screenSamples(std::move(payload));
        try {
            uploader.upload(screened.payload);
        } catch (const std::exception& error) {
            if (Uploader::isPermanentRejection(error)) {
                remove(path);
                result.dropped.push_back({name, describeError(error)});
                continue;
            }
            // Not this entry's fault (token, rate limit, server or network
            // trouble): keep it and everything after it for the next drain.
            result.stopped = describeError(error);
            break;
        }
        remove(path);
        result.delivered += 1;
        mergeLeftOut(result.leftOut, screened.leftOut);
    }

    result.remaining = count();
    return result;
}

}  // namespace corvane
