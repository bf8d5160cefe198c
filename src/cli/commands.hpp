// Dispatch and every command body. A body takes the context and
// returns the process's exit status; only main() exits.
#pragma once

#include <string>

#include "cli/context.hpp"

namespace corvane::cli {

// Runs the command named by ctx.command(); unknown words print the usage text
// to err and give status 2. A -h or --help after the command word prints the
// command's help instead (status 0); a command line its flags do not read
// prints what is wrong and the command's usage line to err (status 2). In
// both cases the body does not run.
int dispatch(Context& ctx);

// The whole process: line-buffered standard output, the real context from
// argv and the environment with `tools` for the outside programs, a guarded
// dispatch. Returns the exit status.
int runProcess(int argc, char** argv, const ToolPaths& tools);

int runMe(Context& ctx);
int runStatus(Context& ctx);
int runWatch(Context& ctx);
int runLogin(Context& ctx);
int runLogout(Context& ctx);
int runScan(Context& ctx);
int runExport(Context& ctx);
int runSync(Context& ctx);
int runLoop(Context& ctx);  // `run`
int runHelp(Context& ctx);
int runCompletion(Context& ctx);

// Waits `seconds` in steps of at most one second, returning early once
// shouldStop() is set; an interrupted step counts as completed.
void stoppableWait(const Context& ctx, double seconds);

}  // namespace corvane::cli
