// Fuzz target: the input is the content of one outbox entry file. Loading it
// gives a payload or a typed error; a loaded payload is written back byte for
// byte as the JSON tree would write it, reads back unchanged, and drains
// through the uploader to the site like any queued entry.
#include <cstddef>
#include <cstdint>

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
    const std::string path = files::join(folder, "1700000000000-0a1b2c3d.json");
    fuzz::writeFile(path, fuzz::bytes(data, size));

    std::optional<IngestPayload> payload;
    try {
        payload = outbox.load(path);
    } catch (const Error&) {}
    if (payload) {
        const std::string direct = encodeSorted(*payload);
        fuzz::check(direct == jsonio::sortedCompact(toJSON(*payload)),
                    "the direct encoder writes the bytes of the JSON tree");
        fuzz::check(decodePayload(direct) == *payload, "an entry reads back as the payload it holds");
    }

    // Drain it: every batch is answered as delivered in full.
    AcceptingSite site;
    const Uploader uploader(
        fuzz::siteURL(), "token", 0, 30, [](double) {}, site);
    const DrainResult result = outbox.drain(uploader);
    fuzz::check(result.remaining == 0, "a drain that meets no failure empties the outbox");
    fuzz::check(payload ? result.delivered == 1 : result.dropped.size() == 1,
                "a readable entry is delivered, an unreadable one dropped");
    return 0;
}
