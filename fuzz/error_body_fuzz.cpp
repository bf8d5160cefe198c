// Fuzz target: the input is a failure answer (status line, headers, body).
// The error made of it is classified consistently; its description and the
// body's summary are valid UTF-8 without control characters, and a shortened
// summary is a prefix of the trimmed, terminal-safe body followed by an
// ellipsis. A 422 through the uploader ends in a typed error.
#include <cstddef>
#include <cstdint>

#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/upload_error.hpp"
#include "core/protocol/uploader.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HttpResponse response = fuzz::responseFromInput(fuzz::bytes(data, size));

    const UploadError error = Uploader::standardError(response.status, response.body, &response);
    fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
    fuzz::check(terminalSafe(error.description()) == error.description(),
                "the description carries no control characters");
    fuzz::check(!(Uploader::isTransient(error) && Uploader::isPermanentRejection(error)),
                "no failure is both transient and permanent");
    for (int attempt : {0, 1, 5}) {
        if (auto delay = Uploader::retryDelay(error, attempt))
            fuzz::check(*delay >= 1 && *delay <= 120, "retry delays lie in 1...120 s");
    }

    const std::string summary = UploadError::summarize(response.body);
    fuzz::check(isValidUTF8(summary), "the summary is valid UTF-8");
    fuzz::check(terminalSafe(summary) == summary, "the summary carries no control characters");
    const std::string lossy = decodeUTF8Lossy(response.body);
    const std::string trimmed = terminalSafe(trimWhitespaceAndNewlines(lossy));
    static const std::string ellipsis = "\u2026";
    if (summary != trimmed && summary != "unexpected response (check the server URL)") {
        fuzz::check(summary.size() > ellipsis.size() && summary.ends_with(ellipsis) &&
                        trimmed.substr(0, summary.size() - ellipsis.size()) ==
                            std::string_view(summary).substr(0, summary.size() - ellipsis.size()),
                    "a shortened summary is a prefix of the body and an ellipsis");
    }

    // The same answer as the site's reply to an upload refused with 422.
    HttpResponse refused = response;
    refused.status = 422;
    fuzz::ScriptedSession session(refused);
    const Uploader uploader(
        fuzz::siteURL(), "token", 0, 30, [](double) {}, session);
    IngestPayload payload;
    payload.installKey = "6f1c0a52-8d4e-4f7b-9a31-2c5e7d9b0f14";
    payload.agentVersion = "0.1.27";
    payload.platform = "darwin";
    payload.timezone = "Etc/UTC";
    Sample sample;
    sample.messageId = "msg_01HZX3";
    sample.pathHash = std::string(64, 'a');
    sample.day = "2026-12-16";
    sample.model = "claude-sonnet-4-5";
    sample.outputTokens = 20;
    payload.samples = {sample};
    try {
        uploader.upload(payload);
        fuzz::fail("a 422 is never a delivery");
    } catch (const Error& e) {
        fuzz::check(isValidUTF8(e.description()), "the description is valid UTF-8");
        fuzz::check(Uploader::isPermanentRejection(e), "a 422 is a permanent rejection");
    }
    return 0;
}
