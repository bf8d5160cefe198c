// Requests per minute per client: a fixed one-minute window per key (a token
// hash, or the client's address for requests without a token).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvane::site {

class RateLimiter {
public:
    // `perMinute` <= 0 admits everything.
    explicit RateLimiter(int64_t perMinute) : perMinute_(perMinute) {}

    // Counts one request of `key` at `nowSeconds`. Nothing when admitted;
    // otherwise the whole seconds (at least 1) until the key's window ends.
    std::optional<int64_t> admit(const std::string& key, int64_t nowSeconds);

private:
    struct Window {
        int64_t start = 0;
        int64_t count = 0;
    };
    int64_t perMinute_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace corvane::site
