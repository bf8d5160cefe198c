// The --interval flag shared by run, watch, start and restart.
#pragma once

#include <optional>

#include "cli/context.hpp"

namespace corvane::cli {

// The seconds --interval gives; nothing when it is not given. The flag reader
// has already refused a value that is not a number of seconds in the
// command's range, so a command run through dispatch gets a usable one.
std::optional<double> intervalFlag(const Context& ctx);

}  // namespace corvane::cli
