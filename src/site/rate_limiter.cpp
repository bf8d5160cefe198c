#include "site/rate_limiter.hpp"

#include <algorithm>

namespace corvane::site {

std::optional<int64_t> RateLimiter::admit(const std::string& key, int64_t nowSeconds) {
    if (perMinute_ <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Forget finished windows now and then, so many one-off clients cannot
    // grow the table without bound.
    if (windows_.size() > 10000)
        std::erase_if(windows_, [&](const auto& entry) { return nowSeconds - entry.second.start >= 60; });
    Window& window = windows_[key];
    if (window.count == 0 || nowSeconds - window.start >= 60 || nowSeconds < window.start) window = Window{nowSeconds, 0};
    if (window.count >= perMinute_) return std::max<int64_t>(1, window.start + 60 - nowSeconds);
    ++window.count;
    return std::nullopt;
}

}  // namespace corvane::site
