// What a command body gets from the process: its arguments, name, environment
// and output streams. main() builds the real one; tests build their own and
// run commands in-process.
#pragma once

#include <atomic>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/platform/creation_date.hpp"
#include "core/platform/environment.hpp"
#include "core/platform/tool_paths.hpp"

namespace corvane::cli {

enum ExitStatus : int { kSuccess = 0, kFailure = 1, kUsage = 2 };

struct Context {
    std::vector<std::string> args;  // after the program path; [0] is the command word
    std::string progName;           // how the tool was invoked, for messages naming commands
    Environment environment;
    std::ostream& out;
    std::ostream& err;
    Clock clock = systemClock();
    Sleeper sleeper = realSleeper();
    // The file system's creation date of an outbox entry, which decides its age.
    CreationDateReader creationDate = fileCreationDate;
    // Argument 0 of the process as it was invoked; the service commands point
    // the background job at it.
    std::string programPath = "";
    // The platform programs (launchctl, which, Homebrew) commands may start.
    ToolPaths tools = ToolPaths::system();
    // The whole time given to a request whose answer only adds to a screen
    // that stands without it (the account lines of `status`).
    double glanceSeconds = 5;

    // The command word, "me" when there are no arguments.
    std::string command() const;

    // The arguments after the command word as the command's flags read them
    // (cli/command_table.hpp); dispatch runs no body on a command line that
    // does not read. The value of --<name> (--name VALUE or --name=VALUE),
    // nothing when it is not given.
    std::optional<std::string> flag(std::string_view name) const;

    // True when the flag --<name> is given ("share-plan").
    bool hasFlag(std::string_view name) const;

    // The arguments after the command word that are not flags ("export FILE").
    std::vector<std::string> operands() const;

    // --exclude split on commas, empty pieces dropped, pieces kept verbatim.
    std::vector<std::string> excluded() const;
};

// The one rule for an error's text on a terminal or in the service log: its
// description (describeError) made safe with terminalSafe, since a server's
// words or a file's name may be part of it.
std::string printableDescription(const std::exception& error);

// The one way a command says it failed: "{prog} {command} failed: {text}" and
// a line feed on ctx.err, {text} being printableDescription(error), or the
// given description made safe the same way. Returns kFailure.
int commandFailed(const Context& ctx, const std::exception& error);
int commandFailed(const Context& ctx, std::string_view description);

// Runs `body` and returns its status. Anything it throws ends here instead of
// aborting the process: one plain line "{prog}: {description}" on ctx.err
// (printableDescription) and status 1. Output that could not be written
// (ctx.out failed, even at the final flush) turns a success into status 1,
// with "{prog}: could not write the output: {reason}" on ctx.err.
int runGuarded(Context& ctx, int (*body)(Context&));

// The last path component of argv[0]; "corvane" when there is none.
std::string progNameFrom(const char* argv0);

// Set by the SIGINT/SIGTERM handlers of `run` and `watch`; only ever goes
// from false to true.
std::atomic<bool>& shouldStop();
void installShutdownHandlers();

}  // namespace corvane::cli
