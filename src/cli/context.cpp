#include "cli/context.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <ostream>

#include "cli/command_table.hpp"
#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/text_pieces.hpp"
#include "core/protocol/text.hpp"

namespace corvane::cli {

std::string Context::command() const { return args.empty() ? "me" : args.front(); }

namespace {

FlagReading readingOf(const Context& ctx) {
    const Command* command = findCommand(ctx.command());
    if (command == nullptr || ctx.args.empty()) return {};
    return readCommandLine(*command, std::span<const std::string>(ctx.args).subspan(1));
}

}  // namespace

std::optional<std::string> Context::flag(std::string_view name) const { return readingOf(*this).value(name); }

bool Context::hasFlag(std::string_view name) const { return readingOf(*this).has(name); }

std::vector<std::string> Context::operands() const { return readingOf(*this).operands; }

std::vector<std::string> Context::excluded() const {
    return text::split(flag("exclude").value_or(""), ',', text::EmptyPieces::drop);
}

std::string printableDescription(const std::exception& error) { return terminalSafe(describeError(error)); }

int commandFailed(const Context& ctx, const std::exception& error) { return commandFailed(ctx, describeError(error)); }

int commandFailed(const Context& ctx, std::string_view description) {
    ctx.err << ctx.progName << ' ' << ctx.command() << " failed: " << terminalSafe(description) << '\n' << std::flush;
    return kFailure;
}

namespace {

// A command whose output was lost (a full disk, a closed descriptor) did not
// do what it was asked: status 1, and one line on ctx.err saying so.
int checkedOutput(Context& ctx, int status) {
    errno = 0;
    ctx.out.flush();
    bool failed = ctx.out.fail();
    // Standard output's C stream keeps its own record: a line-buffered write
    // that failed may have been reported to the C++ stream as written.
    if (&ctx.out == &std::cout) failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || failed;
    if (!failed) return status;
    const int lost = errno;
    try {
        ctx.err << ctx.progName << ": could not write the output"
                << (lost != 0 ? std::string(": ") + std::strerror(lost) : std::string()) << '\n'
                << std::flush;
    } catch (...) {
        // The status still tells.
    }
    return status == kSuccess ? kFailure : status;
}

}  // namespace

int runGuarded(Context& ctx, int (*body)(Context&)) {
    std::string message;
    try {
        return checkedOutput(ctx, body(ctx));
    } catch (const std::bad_alloc&) {
        message = "out of memory";
    } catch (const std::exception& e) {
        message = printableDescription(e);
    } catch (...) {
        message = "unexpected failure";
    }
    try {
        ctx.err << ctx.progName << ": " << message << '\n' << std::flush;
    } catch (...) {
        // Nothing more can be said; the status still tells.
    }
    return kFailure;
}

std::string progNameFrom(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return "corvane";
    return files::lastComponent(argv0);
}

std::atomic<bool>& shouldStop() {
    // Constant-initialised, so the signal handler never meets a first-use initialisation when it
    // calls shouldStop().
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {
extern "C" void onShutdownSignal(int) { shouldStop().store(true); }
}  // namespace

void installShutdownHandlers() {
    static_assert(std::atomic<bool>::is_always_lock_free, "signal handler needs a lock-free flag");
    struct sigaction action {};
    action.sa_handler = onShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signal cuts a sleep short so the loop sees it sooner
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace corvane::cli
