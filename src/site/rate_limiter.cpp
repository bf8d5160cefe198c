/*
 * Counts requests per key in fixed windows, all under one mutex. admit() first drops finished
 * windows from the front of the list, then counts on the key's window or appends a new one. The
 * map holds iterators into the list, so the two must change together.
 */
#include "site/rate_limiter.hpp"

#include <algorithm>

namespace corvane::site {

namespace {
constexpr int64_t windowSeconds = 60;
}

void RateLimiter::dropOldest() {
    // The map entry goes first, because its key is read from the list node that pop_front()
    // destroys.
    windows_.erase(order_.front().key);
    order_.pop_front();
}

std::optional<int64_t> RateLimiter::admit(const std::string& key, int64_t nowSeconds) {
    if (perMinute_ <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    while (!order_.empty() && nowSeconds - order_.front().start >= windowSeconds) dropOldest();

    if (const auto found = windows_.find(key); found != windows_.end()) {
        Window& window = *found->second;
        // A window left behind by a clock that went back starts afresh.
        if (nowSeconds < window.start || nowSeconds - window.start >= windowSeconds) {
            window.start = nowSeconds;
            window.count = 0;
            order_.splice(order_.end(), order_, found->second);
        }
        // A refused request is not counted. A full window begun at 100 answers 30 at second 130.
        if (window.count >= perMinute_) return std::max<int64_t>(1, window.start + windowSeconds - nowSeconds);
        ++window.count;
        return std::nullopt;
    }

    if (windows_.size() >= maxKeys_) dropOldest();
    order_.push_back(Window{key, nowSeconds, 1});
    windows_.emplace(key, std::prev(order_.end()));
    return std::nullopt;
}

size_t RateLimiter::size() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

}  // namespace corvane::site
