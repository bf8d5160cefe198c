// Samples and payloads for the tests, and the transcript lines they come
// from. Every sample carries a valid path hash (64 "a"), so the site and the
// ingest limits accept it unless a test breaks it on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/ingest_payload.hpp"

namespace corvane::testing {

// `messageId` on `day` with `model` and the token counts given; nothing
// optional, the other counts 0.
inline Sample acceptedSample(std::string messageId, std::string day, std::string model, int64_t inputTokens = 0,
                             int64_t outputTokens = 0) {
    Sample s;
    s.messageId = std::move(messageId);
    s.pathHash = std::string(64, 'a');
    s.day = std::move(day);
    s.model = std::move(model);
    s.inputTokens = inputTokens;
    s.outputTokens = outputTokens;
    return s;
}

// The agent's envelope ("corvane/0.1.27" on "darwin") around `samples`.
inline IngestPayload agentPayload(std::string installKey, std::string timezone, std::vector<Sample> samples,
                                  std::optional<std::string> claudePlan = std::nullopt) {
    IngestPayload p;
    p.installKey = std::move(installKey);
    p.agentVersion = "corvane/0.1.27";
    p.platform = "darwin";
    p.timezone = std::move(timezone);
    p.claudePlan = std::move(claudePlan);
    p.samples = std::move(samples);
    return p;
}

// A sample as a payload queued in the outbox carries it.
inline Sample sampleNamed(const std::string& messageId) {
    Sample s = acceptedSample(messageId, "2025-03-01", "claude-sonnet-4", 10, 20);
    s.cacheReadTokens = 3;
    s.cliVersion = "1.0.0";
    return s;
}

// A payload whose install key tells entries apart; `samples` samples named
// "<tag>-0", "<tag>-1", ….
inline IngestPayload payloadTagged(const std::string& tag, int samples = 1) {
    std::vector<Sample> named;
    for (int i = 0; i < samples; ++i) named.push_back(sampleNamed(tag + "-" + std::to_string(i)));
    return agentPayload("install-" + tag, "Europe/Berlin", std::move(named), "pro");
}

// Sample `n` of a numbered series: "msg_<100000 + n>", n input and 2n output tokens.
inline Sample numberedSample(int n) {
    return acceptedSample("msg_" + std::to_string(100000 + n), "2025-03-01", "claude-sonnet-4", n, 2 * n);
}

inline IngestPayload payloadWithSamples(int count) {
    std::vector<Sample> numbered;
    for (int i = 0; i < count; ++i) numbered.push_back(numberedSample(i));
    return agentPayload("install-key-1", "Europe/Berlin", std::move(numbered), "max");
}

// One finished assistant message as Claude Code writes it in a transcript.
struct AssistantLine {
    std::string id = "msg_1";
    std::optional<std::string> cwd = "/w/p";  // no "cwd" member when absent
    std::optional<std::string> version{};     // Claude Code's version, when given
    std::string timestamp = "2026-12-01T10:00:00Z";
    std::string model = "claude-sonnet-4-5";
    long long inputTokens = 1;
    long long outputTokens = 2;
    std::string moreUsage{};  // members appended to "usage", each with its leading comma

    // The line, ending in a line feed.
    std::string text() const {
        std::string line = R"({"type":"assistant",)";
        if (cwd) line += R"("cwd":")" + *cwd + R"(",)";
        if (version) line += R"("version":")" + *version + R"(",)";
        line += R"("timestamp":")" + timestamp + R"(","message":{"id":")" + id + R"(","model":")" + model +
                R"(","stop_reason":"end_turn","usage":{"input_tokens":)" + std::to_string(inputTokens) +
                R"(,"output_tokens":)" + std::to_string(outputTokens) + moreUsage + "}}}\n";
        return line;
    }
};

}  // namespace corvane::testing
