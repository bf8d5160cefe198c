// Fuzz target: the input is the site's answer to an ingest request (status
// line, headers, body; see fuzz_support.hpp). Uploading one batch ends in
// counts or a typed error, never anything else; a failure is classified
// consistently and described in valid UTF-8.
#include <cstddef>
#include <cstdint>

#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/uploader.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

namespace {

IngestPayload onePayload() {
    IngestPayload p;
    p.installKey = "6f1c0a52-8d4e-4f7b-9a31-2c5e7d9b0f14";
    p.agentVersion = "0.1.27";
    p.platform = "darwin";
    p.timezone = "Europe/Berlin";
    Sample s;
    s.messageId = "msg_01HZX3";
    s.pathHash = std::string(64, 'a');
    s.day = "2026-12-16";
    s.model = "claude-opus-4-5";
    s.inputTokens = 12;
    s.outputTokens = 345;
    p.samples = {s};
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const IngestPayload payload = onePayload();
    const HttpResponse response = fuzz::responseFromInput(fuzz::bytes(data, size));
    fuzz::ScriptedSession session(response);
    const Uploader uploader(
        fuzz::siteURL(), "token", 0, 30, [](double) {}, session);
    try {
        uploader.upload(payload);
        fuzz::check(response.status == 200, "only a 200 delivers a batch");
        fuzz::check(session.requests == 1, "a delivered batch is sent once");
    } catch (const Error& error) {
        fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
        fuzz::check(!(Uploader::isTransient(error) && Uploader::isPermanentRejection(error)),
                    "no failure is both transient and permanent");
        if (auto delay = Uploader::retryDelay(error, 1))
            fuzz::check(*delay >= 1 && *delay <= 120, "retry delays lie in 1...120 s");
        fuzz::check(session.requests >= 1 && session.requests <= Uploader::standardAttempts, "attempts are bounded");
    }
    return 0;
}
