// Requests per minute per client: a fixed one-minute window per key (an
// account, or the client's address). The table is bounded: finished windows
// are dropped oldest first as requests arrive, and when it is full of open
// windows the oldest one goes (that client starts a fresh window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvane::site {

class RateLimiter {
public:
    static constexpr size_t defaultMaxKeys = 100'000;

    // `perMinute` <= 0 admits everything.
    explicit RateLimiter(int64_t perMinute, size_t maxKeys = defaultMaxKeys)
        : perMinute_(perMinute), maxKeys_(maxKeys < 1 ? 1 : maxKeys) {}

    // Counts one request of `key` at `nowSeconds`. Nothing when admitted;
    // otherwise the whole seconds (at least 1) until the key's window ends.
    // Amortised constant time: each window is dropped at most once.
    std::optional<int64_t> admit(const std::string& key, int64_t nowSeconds);

    // Windows held (finished ones may linger until the next request).
    size_t size() const;

private:
    struct Window {
        std::string key;
        int64_t start = 0;
        int64_t count = 0;
    };
    using Order = std::list<Window>;

    void dropOldest();

    int64_t perMinute_;
    size_t maxKeys_;
    mutable std::mutex mutex_;
    Order order_;  // by window start, oldest first
    std::unordered_map<std::string, Order::iterator> windows_;
};

}  // namespace corvane::site
