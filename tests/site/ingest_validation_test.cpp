// The site's ingest decoder has a fast path for well-formed bodies and a full
// decoder for everything else; both must read a body the same way.
#include "site/ingest_validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/protocol/ingest_limits.hpp"

namespace corvane::site {
namespace {

// Checks two agreements the ingest path depends on. The first test feeds hand-built JSON to
// validateIngestBody and expects what decodePayload returns, or a fixed status where the body is
// refused. The second changes one field of a good sample at a time and expects sampleLimitBreach,
// validateIngestBody and screenSamples to reach the same verdict in the same words. The string
// helpers splice raw JSON into an otherwise valid body.
const std::string kHash(64, 'a');

// envelopeExtra must bring its own leading comma, since it lands right after the timezone value.
// The \/ in agentVersion is a JSON escape, so even the plain body needs unescaping.
std::string body(const std::string& sample, const std::string& envelopeExtra = "") {
    return R"({"installKey":"K-1","agentVersion":"corvane\/0.1.27","platform":"darwin","timezone":"Europe/Berlin")" +
           envelopeExtra + R"(,"samples":[)" + sample + "]}";
}

// input is pasted in without quotes, so a case can put any JSON token there: 12.0, -1 or a quoted
// "1". extra needs a leading comma too.
std::string sample(const std::string& extra = "", const std::string& input = "1") {
    return R"({"messageId":"m1","pathHash":")" + kHash +
           R"(","day":"2026-12-01","model":"claude-sonnet-4-5","isSidechain":false,"inputTokens":)" + input +
           R"(,"outputTokens":2,"cacheCreationTokens":3,"cacheReadTokens":4,"ephemeral1hTokens":0,"ephemeral5mTokens":3)" +
           extra + "}";
}

// If part does not occur, find returns npos and erase throws std::out_of_range, so a case that no
// longer fits the helpers' text fails instead of testing an unchanged body.
std::string without(std::string text, const std::string& part) { return text.erase(text.find(part), part.size()); }

TEST(IngestValidation, EveryBodyReadsAsTheGeneralDecoderReadsIt) {
    // The offsets rest on the helpers' exact text: a sample has 14 characters before m1, so
    // replace(14, 2, "m2") swaps the id, and replace(1, 0, ...) puts a second platform just after
    // the opening brace, leaving darwin as the last.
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
        // decodePayload supplies the expected value, so a row passes when both decoders agree; an
        // exception from either one fails the test.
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
        // Returning normally is the failure here. An exception of another type is not caught and
        // ends the test as failed.
        try {
            validateIngestBody(c.text);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const IngestRejected& e) {
            EXPECT_EQ(e.status(), c.status) << c.label << ": " << e.what();
        }
    }
}

// The agent leaves out exactly the samples the site would refuse: one
// definition of the limits, read by both.
TEST(IngestValidation, TheSiteRefusesExactlyTheSamplesTheAgentLeavesOut) {
    const auto good = [] {
        Sample s;
        s.messageId = "m1";
        s.pathHash = kHash;
        s.day = "2026-12-01";
        s.model = "claude-sonnet-4-5";
        s.inputTokens = 1;
        return s;
    };
    // breach is the exact text expected, or nullopt for a value within the limits. Lengths are
    // tried on both sides of the edge: a messageId of 256 bytes passes, 257 does not.
    const struct {
        const char* label;
        std::function<void(Sample&)> change;
        std::optional<std::string> breach;
    } cases[] = {
        {"plain", [](Sample&) {}, std::nullopt},
        {"negative count", [](Sample& s) { s.inputTokens = -5; }, "inputTokens must lie between 0 and 1000000000000"},
        {"count over the limit", [](Sample& s) { s.cacheReadTokens = IngestLimits::maxTokensPerCount + 1; },
         "cacheReadTokens must lie between 0 and 1000000000000"},
        {"count at the limit", [](Sample& s) { s.outputTokens = IngestLimits::maxTokensPerCount; }, std::nullopt},
        {"empty message id", [](Sample& s) { s.messageId = ""; }, "messageId must not be empty"},
        {"message id of 256 bytes", [](Sample& s) { s.messageId = std::string(256, 'i'); }, std::nullopt},
        {"message id of 257 bytes", [](Sample& s) { s.messageId = std::string(257, 'i'); },
         "messageId is longer than 256 bytes"},
        {"empty model", [](Sample& s) { s.model = ""; }, "model must not be empty"},
        {"model of 128 bytes", [](Sample& s) { s.model = std::string(128, 'm'); }, std::nullopt},
        {"model of 129 bytes", [](Sample& s) { s.model = std::string(129, 'm'); }, "model is longer than 128 bytes"},
        {"version of 65 bytes", [](Sample& s) { s.cliVersion = std::string(65, '1'); },
         "cliVersion is longer than 64 bytes"},
        {"empty effort", [](Sample& s) { s.effort = ""; }, "effort must not be empty"},
        {"effort of 64 bytes", [](Sample& s) { s.effort = std::string(64, 'e'); }, std::nullopt},
        {"effort of 65 bytes", [](Sample& s) { s.effort = std::string(65, 'e'); }, "effort is longer than 64 bytes"},
        {"path hash in upper case", [](Sample& s) { s.pathHash = std::string(64, 'A'); },
         "pathHash must be 64 lower-case hexadecimal characters"},
        {"impossible day", [](Sample& s) { s.day = "2026-02-30"; }, "day must be a calendar date yyyy-MM-dd"},
        {"leap day", [](Sample& s) { s.day = "2028-02-29"; }, std::nullopt},
    };
    for (const auto& c : cases) {
        Sample sample = good();
        c.change(sample);
        EXPECT_EQ(sampleLimitBreach(sample), c.breach) << c.label;

        // The changed sample goes second, behind a good one, so the error has to name index 1 and
        // screening has something left to keep.
        IngestPayload payload{"K-1", "corvane/0.1.27", "darwin", "Europe/Berlin", {}, {}, {good(), sample}};
        // Both samples start out as m1; the rename keeps their ids apart.
        payload.samples[0].messageId = "m0";
        try {
            validateIngestBody(encodeSorted(payload));
            EXPECT_FALSE(c.breach) << c.label << ": the site accepted what the agent leaves out";
        } catch (const IngestRejected& e) {
            EXPECT_EQ(e.status(), 400) << c.label;
            // An empty messageId must give "samples[1].messageId must not be empty". If a sample
            // expected to pass is refused, the comparison fails and prints the site's reason.
            EXPECT_EQ(std::string(e.what()), "samples[1]." + c.breach.value_or("(accepted)")) << c.label;
        }

        const ScreenedPayload screened = screenSamples(payload);
        EXPECT_EQ(screened.payload.samples.size(), c.breach ? 1u : 2u) << c.label;
        EXPECT_NO_THROW(validateIngestBody(encodeSorted(screened.payload))) << c.label << ": what is left is accepted";
        if (c.breach) {
            EXPECT_EQ(screened.leftOut, (std::vector<LeftOutSamples>{{*c.breach, 1}})) << c.label;
        }
    }
}

}  // namespace
}  // namespace corvane::site
