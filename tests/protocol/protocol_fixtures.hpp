// Shared pieces of the protocol tests: a sleeper that records its waits, a
// session with a fixed answer, and payloads of numbered samples.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/platform/error.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/ingest_payload.hpp"

namespace corvane::testing {

// Records every wait instead of sleeping; optionally cancels at a given wait.
struct RecordingSleeper {
    std::shared_ptr<std::vector<double>> waits = std::make_shared<std::vector<double>>();
    int cancelAtWait = -1;  // 0-based index of the wait that throws CancelledError

    Sleeper sleeper() const {
        auto recorded = waits;
        const int cancelAt = cancelAtWait;
        return [recorded, cancelAt](double seconds) {
            recorded->push_back(seconds);
            if (cancelAt >= 0 && static_cast<int>(recorded->size()) - 1 == cancelAt) throw CancelledError();
        };
    }
};

// Answers every request with one fixed response and counts the requests.
class FixedSession : public HttpSession {
public:
    explicit FixedSession(HttpResponse response) : response_(std::move(response)) {}
    HttpResponse send(const HttpRequest& request) override {
        sent.push_back(request);
        return response_;
    }
    std::vector<HttpRequest> sent;

private:
    HttpResponse response_;
};

inline Sample numberedSample(int n) {
    Sample s;
    s.messageId = "msg_" + std::to_string(100000 + n);
    s.pathHash = std::string(64, 'a');
    s.day = "2025-03-01";
    s.model = "claude-sonnet-4";
    s.inputTokens = n;
    s.outputTokens = 2 * n;
    return s;
}

inline IngestPayload payloadWithSamples(int count) {
    IngestPayload p;
    p.installKey = "install-key-1";
    p.agentVersion = "corvane/0.1.27";
    p.platform = "darwin";
    p.timezone = "Europe/Berlin";
    p.claudePlan = "max";
    for (int i = 0; i < count; ++i) p.samples.push_back(numberedSample(i));
    return p;
}

}  // namespace corvane::testing
