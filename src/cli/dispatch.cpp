/*
 * Maps the command word to a function and runs it, with one table serving both the lookup and the
 * usage text. Control enters at runProcess, which sets up standard output, builds the Context and
 * hands dispatch to runGuarded, so an exception from a body becomes status 1. dispatch runs the
 * table row that lists the command word; when there is none to run, the usage text goes to ctx.err
 * with status 2.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <ostream>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/service_commands.hpp"
#include "core/agent_version.hpp"
#include "core/build_settings.hpp"

namespace corvane::cli {

namespace {

int runVersion(Context& ctx) {
    ctx.out << AgentVersion::cli << '\n';
    return kSuccess;
}

int runHelp(Context& ctx) {
    printUsage(ctx.out, ctx.progName);
    return kSuccess;
}

using Body = int (*)(Context&);

// The words list does not own its elements. They last as long as the static table that was
// initialised with them, so a row must not be built in a temporary and kept.
struct Command {
    std::initializer_list<const char*> words;
    const char* label;  // as shown in the usage text
    const char* description;
    Body body;  // nullptr: listed in the usage text but not available in this build
};

// One table drives both dispatch and the usage text, in usage order. The
// command words are distinct, so the order of lookup does not matter.
const std::array<Command, 15>& commandTable() {
    static const std::array<Command, 15> table{{
        {{"me"}, "me / (default)", "your standing: rank, tokens, streak", runMe},
        {{"status"}, "status", "is the agent running, when it last pushed", runStatus},
        {{"watch"}, "watch", "`me`, refreshed on an interval", runWatch},
        {{"scan"}, "scan", "summarise local transcripts, upload nothing", runScan},
        {{"export"}, "export FILE", "write the wire format", runExport},
        {{"sync"}, "sync", "scan and upload once", runSync},
        {{"run"}, "run", "sync on a loop, in the foreground", runLoop},
        {{"login"}, "login", "open the browser to sign in", runLogin},
        {{"logout"}, "logout", "forget the saved token", runLogout},
        {{"start"}, "start", "run as a background service", runStart},
        {{"stop"}, "stop", "stop the background service", runStop},
        {{"restart"}, "restart", "stop + start, keeping the prior settings", runRestart},
        {{"update"}, "update", "brew upgrade, then restart the service if it was running", runUpdate},
        {{"version", "--version", "-V"}, "version", nullptr, runVersion},
        {{"help", "--help", "-h"}, "help", "show this help", runHelp},
    }};
    return table;
}

}  // namespace

void printUsage(std::ostream& to, const std::string& progName) {
    std::string text = "usage: " + progName + " <command>\n\n";
    for (const Command& c : commandTable()) {
        char label[64];
        // Pads the label to 17 columns after two blanks: "me / (default)" has 14 characters and
        // gets three more. A label over 17 would push its description out of line.
        std::snprintf(label, sizeof label, "  %-17s", c.label);
        text += label;
        // A null description marks the version row, whose text is put together here from the
        // build's version.
        text += c.description != nullptr ? std::string(c.description) : std::string("print ") + AgentVersion::cli;
        text += '\n';
    }
    text += "\nInstall: brew install ";
    text += build::brewTapFormula;
    text += '\n';
    to << text << std::flush;  // one write
}

int dispatch(Context& ctx) {
    const std::string word = ctx.command();
    for (const Command& c : commandTable()) {
        const bool matches = std::any_of(c.words.begin(), c.words.end(), [&](const char* w) { return word == w; });
        // A row with a null body falls through to the unknown-command message, although the usage
        // text lists it.
        if (matches && c.body != nullptr) return c.body(ctx);
    }
    ctx.err << "unknown command: " << word << '\n';
    printUsage(ctx.err, ctx.progName);
    return kUsage;
}

int runProcess(int argc, char** argv, const ToolPaths& tools) {
    // Progress lines of long-running commands must reach a log file or pipe
    // line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Keeps std::cout writing through stdout, so the line buffering set just above applies to it
    // too. Both calls have to come before the first output.
    std::ios::sync_with_stdio(true);

    // args skips the program path: argc 3 gives two elements, and argc 0 gives an empty range
    // rather than one starting past the end.
    Context ctx{
        .args = std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
        .progName = progNameFrom(argc > 0 ? argv[0] : nullptr),
        .environment = Environment::current(),
        .out = std::cout,
        .err = std::cerr,
        .programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "",
        .tools = tools,
    };
    const int status = runGuarded(ctx, dispatch);
    // Needed for bodies that do not flush themselves, such as runVersion.
    std::cout.flush();
    return status;
}

}  // namespace corvane::cli
