// Shared pieces of the protocol tests: a loopback site with a real session, a
// sleeper that records its waits, a session with a fixed answer, and the
// error a call throws (payloads of numbered samples: support/samples.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/platform/error.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/upload_error.hpp"
#include "support/samples.hpp"
#include "support/scripted_server.hpp"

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

// A scripted server on 127.0.0.1 and the real libcurl session that talks to it.
struct LoopbackSite {
    ScriptedServer server;
    CurlHttpSession session;
};

// The UploadError that `call` throws; nothing when it returns. Any other
// error passes through.
template <class F>
std::optional<UploadError> uploadErrorOf(F&& call) {
    try {
        call();
    } catch (const UploadError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace corvane::testing
