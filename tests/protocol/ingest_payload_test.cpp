/*
 * Pins the bytes of an ingest payload: keys sorted, no spaces, slashes escaped, absent optionals
 * left out. The direct encoder is held to a literal string and also to the JSON library's sorted
 * output of toJSON, so a new field has to reach both paths. Decoding starts from those encoded
 * bytes, either untouched or with one edit, and the export is walked line by line.
 */
#include "core/protocol/ingest_payload.hpp"

#include <gtest/gtest.h>

#include "core/platform/error.hpp"
#include "core/platform/json_bytes.hpp"

namespace corvane {
namespace {

// Leaves cliVersion, effort and isSidechain at their defaults. The six counts all differ, so
// swapped fields show up in the expected bytes.
Sample sample(std::string id) {
    Sample s;
    s.messageId = std::move(id);
    s.pathHash = std::string(64, 'a');
    s.day = "2025-06-01";
    s.model = "claude-sonnet-4-5";
    s.inputTokens = 10;
    s.outputTokens = 20;
    s.cacheCreationTokens = 30;
    s.cacheReadTokens = 40;
    s.ephemeral1hTokens = 5;
    s.ephemeral5mTokens = 25;
    return s;
}

IngestPayload payload() {
    IngestPayload p;
    p.installKey = "A1B2C3D4-0000-4000-8000-000000000000";
    p.agentVersion = "corvane/0.1.27";
    p.platform = "darwin";
    p.timezone = "Europe/Berlin";
    p.samples = {sample("m1")};
    return p;
}

TEST(IngestPayloadJSON, SortedCompactBytesWithEscapedSlash) {
    IngestPayload p = payload();
    p.claudePlan = "claude_max";
    p.claudeAccountHash = std::string(64, 'f');
    p.samples[0].cliVersion = "2.0.14";
    p.samples[0].effort = "high";
    EXPECT_EQ(
        encodeSorted(p),
        R"({"agentVersion":"corvane\/0.1.27","claudeAccountHash":")" + std::string(64, 'f') +
            R"(","claudePlan":"claude_max","installKey":"A1B2C3D4-0000-4000-8000-000000000000","platform":"darwin",)"
            R"("samples":[{"cacheCreationTokens":30,"cacheReadTokens":40,"cliVersion":"2.0.14","day":"2025-06-01",)"
            R"("effort":"high","ephemeral1hTokens":5,"ephemeral5mTokens":25,"inputTokens":10,"isSidechain":false,)"
            R"("messageId":"m1","model":"claude-sonnet-4-5","outputTokens":20,"pathHash":")" +
            std::string(64, 'a') + R"("}],"timezone":"Europe\/Berlin"})");
}

TEST(IngestPayloadJSON, DirectEncoderWritesTheBytesOfTheSortedJSONTree) {
    // The encoder writes bytes itself; they must equal the JSON library's
    // sorted form for every kind of string content.
    IngestPayload p = payload();
    p.claudePlan = "plan \"quoted\" \\ back/slash";
    p.samples[0].model = std::string("ctl \x01\x1f\b\t\n\f\r end \x7f");
    p.samples[0].effort = "unicode \u00e9 \u2026 \U0001F600";
    // 0xff and 0xfe never occur in valid UTF-8. The comparison fixes only that both encoders treat
    // them alike.
    p.samples[0].cliVersion = std::string("bad \xff\xfe utf8");
    // INT64_MIN has no positive counterpart, so a digit writer that negates first would overflow.
    p.samples[0].inputTokens = INT64_MIN;
    p.samples[0].outputTokens = INT64_MAX;
    p.samples.push_back(sample("second"));
    EXPECT_EQ(encodeSorted(p), jsonio::sortedCompact(toJSON(p)));
    EXPECT_EQ(encodeSorted(p.samples[0]), jsonio::sortedCompact(toJSON(p.samples[0])));
    EXPECT_EQ(decodePayload(encodeSorted(payload())), payload());
    // The header fields come from p but the samples from the span: subspan(1) passes the second of
    // two, and the bytes must match a copy of p that holds just that one.
    EXPECT_EQ(encodeSortedBatch(p, std::span<const Sample>(p.samples).subspan(1)),
              jsonio::sortedCompact(toJSON(p.withSamples({p.samples[1]}))));
}

TEST(IngestPayloadJSON, AbsentOptionalsAreLeftOutAndRoundTrip) {
    const IngestPayload p = payload();
    const std::string bytes = encodeSorted(p);
    // "null" is searched for too, so an optional written as null also fails.
    for (const char* key : {"claudePlan", "claudeAccountHash", "cliVersion", "effort", "null"})
        EXPECT_EQ(bytes.find(key), std::string::npos) << key;
    EXPECT_EQ(decodePayload(bytes), p);

    Sample zero = sample("z");
    zero.inputTokens = zero.outputTokens = zero.cacheCreationTokens = zero.cacheReadTokens = 0;
    zero.ephemeral1hTokens = zero.ephemeral5mTokens = 0;
    // Zero is a value, not an absence: the six counts stay, beside day, isSidechain, messageId,
    // model and pathHash.
    EXPECT_EQ(nlohmann::json::parse(encodeSorted(zero)).size(), 11u) << "all always-present keys stay";
}

TEST(IngestPayloadJSON, DecodingIgnoresUnknownKeysAndRefusesMissingOrMistypedOnes) {
    const std::string good = encodeSorted(payload());
    // Parses the good bytes anew on each call, so edits never pile up.
    auto edited = [&](auto edit) {
        auto j = nlohmann::json::parse(good);
        edit(j);
        return j.dump();
    };
    EXPECT_EQ(decodePayload(edited([](auto& j) {
                  j["extra"] = 1;
                  j["samples"][0]["more"] = "x";
              })),
              payload());
    // A null optional decodes like a missing one.
    EXPECT_EQ(decodePayload(edited([](auto& j) { j["claudePlan"] = nullptr; })), payload());

    struct Case {
        const char* label;
        std::string text;
    } bad[] = {
        {"empty object", "{}"},
        {"not JSON", "{\"installKey\":"},
        {"array", "[]"},
        {"missing timezone", edited([](auto& j) { j.erase("timezone"); })},
        {"samples not a list", edited([](auto& j) { j["samples"] = "none"; })},
        {"sample missing day", edited([](auto& j) { j["samples"][0].erase("day"); })},
        {"count as string", edited([](auto& j) { j["samples"][0]["inputTokens"] = "10"; })},
        {"count as fraction", edited([](auto& j) { j["samples"][0]["inputTokens"] = 1.5; })},
        {"flag as number", edited([](auto& j) { j["samples"][0]["isSidechain"] = 0; })},
        {"plan as number", edited([](auto& j) { j["claudePlan"] = 3; })},
    };
    for (const auto& c : bad) EXPECT_THROW(decodePayload(c.text), DecodingError) << c.label;
}

TEST(IngestPayloadJSON, ExportIsOneSortedLinePerSample) {
    const std::string text = exportNDJSON({sample("a/1"), sample("b"), sample("c")});
    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // This must stop the test: npos + 1 wraps to 0, and the loop would start over for ever.
        ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
        // 23 is the length of the opening brace, the quoted 19-letter key and the colon; this key
        // sorts first.
        EXPECT_EQ(text.compare(at, 23, "{\"cacheCreationTokens\":"), 0);
        at = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
    EXPECT_NE(text.find(R"("messageId":"a\/1")"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(exportNDJSON({}), "");
}

}  // namespace
}  // namespace corvane
