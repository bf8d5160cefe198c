/*
 * Adds token counts so that a sum beyond the int64 range stays at its bound.
 */
#include "core/usage/records.hpp"

#include <limits>

namespace corvane {

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    // Only operands of the same sign can overflow, so the sign of b tells which bound was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

int64_t Sample::totalTokens() const {
    return saturatingAdd(saturatingAdd(inputTokens, outputTokens), saturatingAdd(cacheCreationTokens, cacheReadTokens));
}

}  // namespace corvane
