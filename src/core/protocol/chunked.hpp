// Cutting a list into consecutive runs (the batches of an upload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

// `items` cut into consecutive runs of at most `size` elements, in order;
// only the last run can be shorter. No runs for an empty list. A `size` of 0
// or less gives one run holding everything (the caller asked for no split).
template <class T>
std::vector<std::vector<T>> chunked(const std::vector<T>& items, int64_t size) {
    std::vector<std::vector<T>> runs;
    if (items.empty()) return runs;
    if (size <= 0) {
        runs.push_back(items);
        return runs;
    }
    const auto step = static_cast<size_t>(size);
    runs.reserve((items.size() + step - 1) / step);
    for (size_t start = 0; start < items.size(); start += step) {
        const size_t end = items.size() - start > step ? start + step : items.size();
        runs.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(start),
                          items.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return runs;
}

}  // namespace corvane
