// Fuzz target: the input is the content of one outbox entry file. Loading it
// gives an entry or a typed error; a loaded entry's samples are written byte
// for byte as the JSON tree would write them, the entry written again reads
// back unchanged, and it drains through the uploader to the site like any
// queued entry (or stays, when it names another site).
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/platform/files.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/uploader.hpp"
#include "core/state/outbox_store.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

namespace {

// Answers every ingest request with the counts of a full delivery of its body.
class AcceptingSite : public HttpSession {
public:
    HttpResponse send(const HttpRequest& request) override {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("samples") || !body["samples"].is_array())
            fuzz::fail("the uploader sends a payload with samples");
        const std::string n = std::to_string(body["samples"].size());
        return {200,
                {},
                R"({"contested":0,"duplicates":0,"inserted":)" + n +
                    R"(,"observedLive":0,"projectsTouched":1,"received":)" + n + "}"};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = files::join(fuzz::scratchFolder(), "outbox");
    static const OutboxStore outbox(folder, OutboxStore::standardMaxEntries, OutboxStore::standardMaxAgeSeconds,
                                    [](const std::string&) { return std::optional<SystemTime>(); });
    static const bool made = (files::createDirectories(folder), true);
    (void)made;
    const std::string path = files::join(folder, "1700000000000-0A1B2C3D.json");
    fuzz::writeFile(path, fuzz::bytes(data, size));

    std::optional<QueuedEntry> entry;
    try {
        entry = outbox.load(path);
    } catch (const Error&) {}
    if (entry) {
        nlohmann::json tree = nlohmann::json::array();
        for (const Sample& sample : entry->samples) tree.push_back(toJSON(sample));
        fuzz::check(encodeSortedSamples(entry->samples) == jsonio::sortedCompact(tree),
                    "the direct encoder writes the bytes of the JSON tree");
        const OutboxStore other(files::join(fuzz::scratchFolder(), "outbox-again"), 1, 1e12,
                                [](const std::string&) { return std::optional<SystemTime>(); });
        const std::string again = other.enqueue(*entry, SystemTime{}).path;
        fuzz::check(other.load(again) == *entry, "an entry written again reads back as the entry it holds");
        other.remove(again);
    }

    // Drain it: every batch is answered as delivered in full.
    AcceptingSite site;
    const Uploader uploader(
        fuzz::siteURL(), "token", 0, 30, [](double) {}, site);
    const IngestPayload envelope{"KEY-0000-0000-0000-0000", "corvane/0.1.27", "darwin", "UTC", {}, {}, {}};
    const DrainResult result = outbox.drain(uploader, envelope);
    const bool elsewhere =
        entry && entry->destination && *entry->destination != OutboxStore::destinationOf(fuzz::siteURL());
    if (elsewhere) {
        fuzz::check(result.heldForOtherSites == 1 && result.remaining == 1, "an entry for another site stays");
        outbox.remove(path);
        return 0;
    }
    fuzz::check(result.remaining == 0, "a drain that meets no failure empties the outbox");
    fuzz::check(entry ? result.delivered == 1 : result.dropped.size() == 1,
                "a readable entry is delivered, an unreadable one dropped");
    return 0;
}
