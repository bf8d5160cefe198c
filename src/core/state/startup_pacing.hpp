// How long `run` waits before its first sync. A run that starts soon after
// the previous one began is a quick restart (typically a crash loop under
// the service manager) and waits twice as long as the one before, up to a cap.
#pragma once

#include <cstdint>
#include <optional>

#include "core/platform/clock.hpp"

namespace corvane {

struct StartupPacing {
    struct Settled {
        double delay = 0;         // seconds to wait before the first sync
        int64_t rapidStarts = 0;  // quick restarts in a row, this one included

        bool operator==(const Settled&) const = default;
    };

    // Without a previous start: 5 s and 0. When `now` is at or after the
    // previous start and less than 90 s later: n = (previous count, taken as
    // 0 when absent or not positive) + 1 and a delay of min(300, 5 × 2^n).
    // Otherwise (a slow restart or a clock that went backwards): 5 s and 0.
    // No side effects.
    static Settled settle(std::optional<SystemTime> previousStartedAt, std::optional<int64_t> previousRapidStarts,
                          SystemTime now);
};

}  // namespace corvane
