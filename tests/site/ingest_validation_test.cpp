// The site's ingest decoder has a fast path for well-formed bodies and a full
// decoder for everything else; both must read a body the same way.
#include "site/ingest_validation.hpp"

#include <gtest/gtest.h>

namespace corvane::site {
namespace {

const std::string kHash(64, 'a');

std::string body(const std::string& sample, const std::string& envelopeExtra = "") {
    return R"({"installKey":"K-1","agentVersion":"corvane\/0.1.27","platform":"darwin","timezone":"Europe/Berlin")" +
           envelopeExtra + R"(,"samples":[)" + sample + "]}";
}

std::string sample(const std::string& extra = "", const std::string& input = "1") {
    return R"({"messageId":"m1","pathHash":")" + kHash +
           R"(","day":"2026-12-01","model":"claude-sonnet-4-5","isSidechain":false,"inputTokens":)" + input +
           R"(,"outputTokens":2,"cacheCreationTokens":3,"cacheReadTokens":4,"ephemeral1hTokens":0,"ephemeral5mTokens":3)" +
           extra + "}";
}

std::string without(std::string text, const std::string& part) {
    return text.erase(text.find(part), part.size());
}

TEST(IngestValidation, EveryBodyReadsAsTheGeneralDecoderReadsIt) {
    const struct {
        const char* label;
        std::string text;
    } accepted[] = {
        {"plain", body(sample())},
        {"optional values", body(sample(R"(,"cliVersion":"2.0.14","effort":"high")"), R"(,"claudePlan":"claude_max")")},
        {"nulls for optional values", body(sample(R"(,"cliVersion":null)"), R"(,"claudePlan":null)")},
        {"escaped keys and text", body(sample(R"(,"effort":"caf\u00e9 \"x\"")"), R"(,"claude\u0050lan":"p\/q")")},
        {"whole number written as a fraction", body(sample("", "12.0"))},
        {"repeated key: the last one counts", body(sample()).replace(1, 0, R"("platform":"linux",)")},
        {"no samples", body("")},
        {"two samples", body(sample() + "," + sample().replace(14, 2, "m2"))},
    };
    for (const auto& c : accepted) {
        EXPECT_EQ(validateIngestBody(c.text), decodePayload(c.text)) << c.label;
    }

    const struct {
        const char* label;
        std::string text;
        int status;
    } refused[] = {
        {"unknown sample key", body(sample(R"(,"prompt":"secret")")), 422},
        {"unknown envelope key", body(sample(), R"(,"cwd":"/Users/x")"), 422},
        {"count as a string", body(sample("", "\"1\"")), 400},
        {"count as a fraction", body(sample("", "1.5")), 400},
        {"missing model", without(body(sample()), R"("model":"claude-sonnet-4-5",)"), 400},
        {"negative count", body(sample("", "-1")), 400},
        {"not JSON", "{\"installKey\":", 400},
    };
    for (const auto& c : refused) {
        try {
            validateIngestBody(c.text);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const IngestRejected& e) {
            EXPECT_EQ(e.status(), c.status) << c.label << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace corvane::site
