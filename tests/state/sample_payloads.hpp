// Small ingest payloads for the local-state tests.
#pragma once

#include <string>

#include "core/protocol/ingest_payload.hpp"

namespace corvane::testing {

inline Sample sampleNamed(const std::string& messageId) {
    Sample s;
    s.messageId = messageId;
    s.pathHash = std::string(64, 'a');
    s.day = "2025-03-01";
    s.model = "claude-sonnet-4";
    s.inputTokens = 10;
    s.outputTokens = 20;
    s.cacheReadTokens = 3;
    s.cliVersion = "1.0.0";
    return s;
}

// A payload whose install key tells entries apart; `samples` samples named
// "<tag>-0", "<tag>-1", ….
inline IngestPayload payloadTagged(const std::string& tag, int samples = 1) {
    IngestPayload p;
    p.installKey = "install-" + tag;
    p.agentVersion = "corvane/0.1.27";
    p.platform = "darwin";
    p.timezone = "Europe/Berlin";
    p.claudePlan = "pro";
    for (int i = 0; i < samples; ++i) p.samples.push_back(sampleNamed(tag + "-" + std::to_string(i)));
    return p;
}

}  // namespace corvane::testing
