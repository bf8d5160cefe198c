/*
 * Adds counts with clamping and converts a Sample's six count fields to and from one TokenCounts
 * value.
 */
#include "core/usage/records.hpp"

#include <limits>

namespace corvane {

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    // Overflow needs operands of the same sign, so b alone picks the bound: max + 1 stays max.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

TokenCounts Sample::tokens() const {
    // Filled by position: the order must match TokenCounts, and a swap would still compile.
    return TokenCounts{inputTokens,     outputTokens,      cacheCreationTokens,
                       cacheReadTokens, ephemeral1hTokens, ephemeral5mTokens};
}

void Sample::setTokens(const TokenCounts& counts) {
    inputTokens = counts.input;
    outputTokens = counts.output;
    cacheCreationTokens = counts.cacheCreation;
    cacheReadTokens = counts.cacheRead;
    ephemeral1hTokens = counts.ephemeral1h;
    ephemeral5mTokens = counts.ephemeral5m;
}

int64_t Sample::totalTokens() const {
    return saturatingAdd(saturatingAdd(inputTokens, outputTokens), saturatingAdd(cacheCreationTokens, cacheReadTokens));
}

}  // namespace corvane
