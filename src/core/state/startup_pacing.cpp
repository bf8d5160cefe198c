#include "core/state/startup_pacing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/agent_version.hpp"

namespace corvane {

StartupPacing::Settled StartupPacing::settle(std::optional<SystemTime> previousStartedAt,
                                             std::optional<int64_t> previousRapidStarts, SystemTime now) {
    const Settled normal{AgentDefaults::startupSettleSeconds, 0};
    if (!previousStartedAt) return normal;
    const double elapsed = std::chrono::duration<double>(now - *previousStartedAt).count();
    if (!(elapsed < AgentDefaults::rapidRestartWindowSeconds) || now < *previousStartedAt) return normal;

    const int64_t prior = previousRapidStarts && *previousRapidStarts > 0 ? *previousRapidStarts : 0;
    // A hand-edited count may be huge; stay at the top instead of overflowing.
    const int64_t n = prior == std::numeric_limits<int64_t>::max() ? prior : prior + 1;
    // Any exponent above 6 already gives more than the cap.
    const double power = std::pow(2.0, static_cast<double>(std::min<int64_t>(n, 16)));
    const double delay = std::min(AgentDefaults::startupBackoffCapSeconds, AgentDefaults::startupSettleSeconds * power);
    return Settled{delay, n};
}

}  // namespace corvane
