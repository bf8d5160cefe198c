// Shared pieces of the protocol tests: a sleeper that records its waits and a
// session with a fixed answer (payloads of numbered samples: support/samples.hpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/platform/error.hpp"
#include "core/protocol/http.hpp"
#include "support/samples.hpp"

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

}  // namespace corvane::testing
