// start, stop, restart and update: the commands that manage the background
// service. Each is a body of the command table (returns the exit status).
#pragma once

#include <optional>
#include <string>

#include "cli/context.hpp"

namespace corvane::cli {

int runStart(Context& ctx);
int runStop(Context& ctx);
int runRestart(Context& ctx);
int runUpdate(Context& ctx);

// The path to write into the background job: ctx.programPath when it is
// absolute; otherwise what `which` prints for it (standard output, trimmed),
// made absolute against the current folder when it is still relative (a
// path typed as "./corvane" or found through a relative PATH entry). Nothing
// when `which` prints nothing or cannot be started.
std::optional<std::string> resolveOwnExecutablePath(const Context& ctx);

}  // namespace corvane::cli
