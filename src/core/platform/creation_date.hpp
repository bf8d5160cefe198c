// When a file came into being, as the file system records it. The outbox
// ages its entries by this date; tests pass their own reader to control ages.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/platform/clock.hpp"

namespace corvane {

// Answers a file's creation date, or nothing when it is not known.
using CreationDateReader = std::function<std::optional<SystemTime>(const std::string& path)>;

// The file system's creation (birth) date of a file, without following a
// final symbolic link; nothing when the file system does not report one or
// the file cannot be examined.
std::optional<SystemTime> fileCreationDate(const std::string& path);

}  // namespace corvane
