/*
 * Runs the command dispatcher and its helpers in-process and compares exit status, standard output
 * and standard error exactly. Arguments go into a Context whose streams are string buffers, and
 * the buffers are read once the call has returned. The first half covers the choice of command and
 * the lookup of flags, the second half how failures become one line and a status. Status 2 marks
 * wrong usage and status 1 a command that failed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.hpp"
#include "core/platform/error.hpp"

namespace corvane::cli {
namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// The streams are local and the Context only refers to them, so their text is copied into the
// Outcome before they go away. The home folder is a made-up path, which suits commands that end
// before they need any files.
Outcome run(std::vector<std::string> args, std::string prog = "corvane") {
    std::ostringstream out, err;
    Context ctx{.args = std::move(args),
                .progName = std::move(prog),
                .environment = Environment::fixed("/nonexistent-home"),
                .out = out,
                .err = err};
    const int status = dispatch(ctx);
    return {status, out.str(), err.str()};
}

// Compared byte for byte, so a change to the help text or the version number has to be repeated
// here. The version also appears in the VersionWords test.
const char* const kUsage =
    "usage: corvane <command>\n"
    "\n"
    "  me / (default)   your standing: rank, tokens, streak\n"
    "  status           is the agent running, when it last pushed\n"
    "  watch            `me`, refreshed on an interval\n"
    "  scan             summarise local transcripts, upload nothing\n"
    "  export FILE      write the wire format\n"
    "  sync             scan and upload once\n"
    "  run              sync on a loop, in the foreground\n"
    "  login            open the browser to sign in\n"
    "  logout           forget the saved token\n"
    "  start            run as a background service\n"
    "  stop             stop the background service\n"
    "  restart          stop + start, keeping the prior settings\n"
    "  update           brew upgrade, then restart the service if it was running\n"
    "  version          print corvane/0.1.27\n"
    "  help             show this help\n"
    "\n"
    "Install: brew install Ulverkin/corvane/corvane\n";

TEST(Dispatch, UsageTextIsExact) {
    for (const char* word : {"help", "--help", "-h"}) {
        const Outcome r = run({word});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, kUsage) << word;
        EXPECT_EQ(r.err, "") << word;
    }
}

TEST(Dispatch, VersionWords) {
    for (const char* word : {"version", "--version", "-V"}) {
        const Outcome r = run({word});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "corvane/0.1.27\n") << word;
    }
}

TEST(Dispatch, UnknownWordsGoToStandardErrorWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        // The word the error line must quote, which is the first argument whatever follows it.
        std::string reported;
    } cases[] = {
        {{"-v"}, "-v"},
        {{"--url", "X", "sync"}, "--url"},  // a flag before the command word is the command word
        {{"SCAN"}, "SCAN"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args, "cv");
        EXPECT_EQ(r.status, 2) << c.reported;
        EXPECT_EQ(r.out, "") << c.reported;
        std::string usage = kUsage;
        // "usage: " is 7 characters long and so is "corvane", so this turns the first line into
        // "usage: cv <command>". Later mentions stay, because the version line and the install
        // line do not follow the program name.
        usage.replace(7, 7, "cv");
        EXPECT_EQ(r.err, "unknown command: " + c.reported + "\n" + usage) << c.reported;
    }
}

TEST(Dispatch, ExportWithoutFileIsAUsageErrorBeforeAnyScan) {
    const Outcome r = run({"export"}, "cvx");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: cvx export <file.ndjson>\n");
    EXPECT_EQ(r.out, "");
}

TEST(Context, FlagLookup) {
    std::ostringstream sink;
    // Contexts made here write to the one sink, which is declared first so that it outlives them.
    auto ctx = [&](std::vector<std::string> args) {
        return Context{
            .args = std::move(args), .progName = "c", .environment = Environment::fixed("/"), .out = sink, .err = sink};
    };
    EXPECT_EQ(ctx({"run", "--interval", "5"}).flag("interval"), "5");
    EXPECT_EQ(ctx({"run", "--interval"}).flag("interval"), std::nullopt) << "last argument counts as absent";
    EXPECT_EQ(ctx({"run", "--url", "--token"}).flag("url"), "--token") << "values are taken verbatim";
    EXPECT_EQ(ctx({"--url", "a", "--url", "b"}).flag("url"), "a") << "first occurrence, command word included";
    EXPECT_EQ(ctx({"run"}).flag("url"), std::nullopt);
    // No arguments at all means the default command, not an error.
    EXPECT_EQ(ctx({}).command(), "me");

    // The list is split at commas and empty pieces are dropped, so "a,b,,c" gives three entries
    // and ",,," gives none. Blanks and "~" are kept as typed.
    EXPECT_EQ(ctx({"scan", "--exclude", "a,b,,c"}).excluded(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ctx({"scan", "--exclude", ",,,"}).excluded(), std::vector<std::string>{});
    EXPECT_EQ(ctx({"scan", "--exclude", " ~/x ,y"}).excluded(), (std::vector<std::string>{" ~/x ", "y"}));
    EXPECT_EQ(ctx({"scan"}).excluded(), std::vector<std::string>{});
}

TEST(RunGuarded, WhateverEscapesACommandBecomesOneLineAndStatus1) {
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        int (*body)(Context&);
        const char* err;
    } cases[] = {
        {"our error", [](Context&) -> int { throw Error("could not read x: not a regular file"); },
         "cv: could not read x: not a regular file\n"},
        {"a library error", [](Context&) -> int { throw std::runtime_error("boom"); }, "cv: boom\n"},
        {"memory", [](Context&) -> int { throw std::bad_alloc(); }, "cv: out of memory\n"},
        {"not an exception", [](Context&) -> int { throw 42; }, "cv: unexpected failure\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        Context ctx{.args = {"x"}, .progName = "cv", .environment = Environment::fixed("/"), .out = out, .err = err};
        EXPECT_EQ(runGuarded(ctx, c.body), 1) << c.label;
        EXPECT_EQ(err.str(), c.err) << c.label;
    }
    std::ostringstream out, err;
    Context ctx{.args = {"x"}, .progName = "cv", .environment = Environment::fixed("/"), .out = out, .err = err};
    // Only exceptions are turned into 1; a status the body returns is kept, and nothing is
    // printed.
    EXPECT_EQ(runGuarded(ctx, [](Context&) { return 2; }), 2) << "a status passes through";
    EXPECT_EQ(err.str(), "");
}

TEST(CommandFailed, OneLineNamingTheCommandWithTheTextMadeSafe) {
    struct Case {
        std::vector<std::string> args;
        std::string description;
        const char* err;
    } cases[] = {
        {{"restart", "--interval", "60"}, "launchctl failed: busy", "cv restart failed: launchctl failed: busy\n"},
        {{}, "Server error 500: down", "cv me failed: Server error 500: down\n"},
        // A server's escape sequence cannot colour the terminal, nor its line
        // break forge a second line.
        {{"sync"}, "bad\x1b[31m\nnext", "cv sync failed: bad\uFFFD[31m next\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        Context ctx{.args = c.args, .progName = "cv", .environment = Environment::fixed("/"), .out = out, .err = err};
        // The command name comes from the Context, so empty arguments are reported as "me". In the
        // last row the escape character becomes U+FFFD and the line break a blank, which leaves
        // the final newline as the only one.
        EXPECT_EQ(commandFailed(ctx, Error(c.description)), 1) << c.err;
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
    }
    // runGuarded's last word follows the same rule.
    std::ostringstream out, err;
    Context ctx{.args = {"x"}, .progName = "cv", .environment = Environment::fixed("/"), .out = out, .err = err};
    EXPECT_EQ(runGuarded(ctx,
                         [](Context&) -> int {
                             // The literal is split because a hex escape takes every hex digit
                             // that follows: "\x07b" would be read as one character. The bell then
                             // becomes U+FFFD and the carriage return a blank.
                             throw std::runtime_error(
                                 "a\x07"
                                 "b\rc");
                         }),
              1);
    EXPECT_EQ(err.str(), "cv: a\uFFFDb c\n");
}

TEST(Context, ProgNameIsTheLastPathComponent) {
    EXPECT_EQ(progNameFrom("/usr/local/bin/corvane"), "corvane");
    EXPECT_EQ(progNameFrom("./cv"), "cv");
    EXPECT_EQ(progNameFrom("cv"), "cv");
    // Without a path there is nothing to cut, so the default name is used.
    EXPECT_EQ(progNameFrom(nullptr), "corvane");
}

}  // namespace
}  // namespace corvane::cli
