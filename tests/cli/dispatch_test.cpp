/*
 * Pins what the command line prints and returns, by running it in-process with string streams for
 * output and errors. The first tests go through dispatch and compare help, usage and version text,
 * partly against the README and the command table. The later ones call the layers beneath: reading
 * flags from a Context, readFlags with a flag table of its own, and the two functions that turn a
 * failure into one line and status 1. Each run gets its own context, so tests share only constant
 * text and helpers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/command_table.hpp"
#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/interval.hpp"
#include "core/platform/error.hpp"
#include "core/platform/text_pieces.hpp"

namespace corvane::cli {
namespace {

// The streams' text is copied out here, so a result can be compared after the run's own streams
// are gone.
struct Outcome {
    int status;
    std::string out, err;
};

// Tools where Homebrew is the channel, as on macOS, unless told otherwise.
ToolPaths withHomebrew(bool homebrew = true) {
    ToolPaths tools;
    // An empty list is how a system without Homebrew is expressed; the path itself need not exist
    // for these tests, which only read the text chosen by it.
    tools.homebrew = homebrew ? std::vector<std::string>{"/opt/homebrew/bin/brew"} : std::vector<std::string>{};
    return tools;
}

// The home does not exist, so a command run this way finds no saved login and no transcripts
// there. The program name and the tools can be changed because both show up in the printed text.
Outcome run(std::vector<std::string> args, std::string prog = "corvane", const ToolPaths& tools = withHomebrew()) {
    std::ostringstream out, err;
    Context ctx{.args = std::move(args),
                .progName = std::move(prog),
                .environment = Environment::fixed("/nonexistent-home"),
                .out = out,
                .err = err,
                .tools = tools};
    const int status = dispatch(ctx);
    return {status, out.str(), err.str()};
}

// The short text printed after an unknown command, compared in full. It repeats each command's
// description, so a changed description or version number has to be changed here too. The tests
// that need a variant copy it and replace pieces by search or by position.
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
    "  completion SHELL print completions for bash, zsh or fish\n"
    "\n"
    "Install: brew install Ulverkin/corvane/corvane\n";

// Looks for fragments instead of comparing the whole text, which TheReadmeShowsHelpAsItIs does
// against the README.
TEST(Dispatch, HelpListsTheCommandsTheirFlagsTheEnvironmentAndTheExitStatuses) {
    const Outcome help = run({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* word : {"--help", "-h"}) EXPECT_EQ(run({word}).out, help.out) << word;

    // The command list of the usage text, each command followed by its flags.
    EXPECT_EQ(help.out.rfind("usage: corvane <command>\n\n  me / (default)   your standing: rank, tokens, streak\n"
                             "                   [--url URL] [--token TOKEN] [--json] [--color WHEN]\n",
                             0),
              0u)
        << help.out;
    // The leading line break ties the match to the start of a line, and the second line shows the
    // flags aligned under the description.
    EXPECT_NE(help.out.find("\n  start            run as a background service\n"
                            "                   [--interval SECONDS] [--share-plan] [--exclude FOLDERS]\n"),
              std::string::npos);
    // The logout line must be followed at once by the start line, which leaves no room for an
    // empty flag line between them.
    EXPECT_NE(help.out.find("\n  logout           forget the saved token\n  start "), std::string::npos)
        << "a command without flags has no flag line";
    // Several fragments stop in the middle of a line on purpose: they fix the heading or name and
    // its column, and leave the rest of the wording free.
    for (const char* line : {
             "\nflags:\n  --url URL           the site, with --token;",
             "\n  --interval SECONDS  seconds between syncs (default 300); watch, run: 1 to\n"
             "                      31536000; start, restart: 60 to 31536000\n",
             "\n  --no-share-plan     stop uploading the plan\n",
             "\n  --json              print one JSON object instead of the screen\n",
             "\n  --color WHEN        when the screen is coloured (auto: on a terminal, unless\n"
             "                      NO_COLOR is set or TERM is dumb); auto, always or never\n",
             "\n  -h, --help          after any command: that command's help, with an example\n",
             "\nenvironment:\n  CORVANE_URL  ",
             "\n  CORVANE_TOKEN  ",
             "\n  CLAUDE_CONFIG_DIR  ",
             "\n  NO_COLOR  ",
             "\nexit status:\n  0                   done\n  1   ",
             "\n  2                   the command line is wrong",
         })
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    EXPECT_EQ(help.out.find("--man"), std::string::npos) << "the man page's generator stays out of sight";
    EXPECT_TRUE(help.out.ends_with("\n\nInstall: brew install Ulverkin/corvane/corvane\n")) << help.out;
    // 79 characters fit an 80-column terminal without wrapping. The size is counted in bytes, so a
    // character outside ASCII counts more than once.
    for (const std::string& line : text::split(help.out, '\n', text::EmptyPieces::keep))
        EXPECT_LE(line.size(), 79u) << line;
}

// Without Homebrew (Linux), the two lines that name it say what holds there.
TEST(Dispatch, WithoutHomebrewTheUsageTextNamesThePackageAndHowUpdateHelps) {
    // Made from kUsage by swapping two pieces, so the other lines are required to be the same on
    // both systems. If either piece were no longer in kUsage, find would give npos and replace
    // would throw, so the phrases here must follow that text.
    std::string onLinux = kUsage;
    const std::string brewUpdate = "brew upgrade, then restart the service if it was running";
    const std::string brewInstall = "Install: brew install Ulverkin/corvane/corvane\n";
    onLinux.replace(onLinux.find(brewUpdate), brewUpdate.size(), "say how to update the way corvane was installed");
    onLinux.replace(onLinux.find(brewInstall), brewInstall.size(),
                    "Install: sudo apt install ./corvane_<version>_<arch>.deb, or build from source\n");
    EXPECT_EQ(run({"frobnicate"}, "corvane", withHomebrew(false)).err, "unknown command: frobnicate\n" + onLinux);
    const Outcome help = run({"help"}, "corvane", withHomebrew(false));
    EXPECT_NE(help.out.find("\n  update           say how to update the way corvane was installed\n"),
              std::string::npos)
        << help.out;
    EXPECT_TRUE(
        help.out.ends_with("\n\nInstall: sudo apt install ./corvane_<version>_<arch>.deb, or build from "
                           "source\n"))
        << help.out;
    // Covers the rest of the help as well: no other line may name the tool where it is not the
    // channel.
    EXPECT_EQ(help.out.find("brew"), std::string::npos) << help.out;
}

// The README holds help as macOS prints it, and says which two lines differ
// on Linux.
TEST(Dispatch, TheReadmeShowsHelpAsItIs) {
    std::ifstream readme(CORVANE_SOURCE_DIR "/README.md");
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function named text instead of reading the file.
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty text, so this stops the test with a clear cause
    // instead of two failed searches.
    ASSERT_FALSE(text.empty());
    const std::string help = helpText("corvane", withHomebrew());
    // The fences on both sides make the help the entire content of its code block, so an extra or
    // missing line in the README fails.
    EXPECT_NE(text.find("\n```\n" + help + "```\n"), std::string::npos)
        << "README.md's Commands section should hold `corvane help` as it prints now:\n"
        << help;
    // Collects, in order, the lines of the Linux help that do not occur in the macOS help. The
    // README must hold exactly these in a block of their own, so a third differing line would fail
    // until the README shows it.
    std::string onLinux;
    for (const std::string& line : text::split(helpText("corvane", withHomebrew(false)), '\n', text::EmptyPieces::drop))
        if (help.find(line) == std::string::npos) onLinux += line + "\n";
    EXPECT_NE(text.find("\n```\n" + onLinux + "```\n"), std::string::npos)
        << "README.md should show the lines help prints otherwise on Linux:\n"
        << onLinux;
}

TEST(Dispatch, ACommandsHelpHasItsSynopsisWhatItDoesItsFlagsAndAnExample) {
    // Run under another program name to show that the synopsis and the example use the name given
    // and not a fixed one.
    const Outcome r = run({"start", "--help"}, "cv");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "usage: cv start [--interval SECONDS] [--share-plan] [--exclude FOLDERS]\n"
              "\n"
              "Installs and starts the background service (a systemd user unit on Linux, a\n"
              "launch agent on macOS): it syncs on an interval, starts at every login and\n"
              "restarts if it ends. Settings not given take their defaults. Needs a saved\n"
              "login.\n"
              "\n"
              "flags:\n"
              "  --interval SECONDS  seconds between syncs (default 300); 60 to 31536000\n"
              "  --share-plan        also upload your Claude plan and a one-way fingerprint of\n"
              "                      the account\n"
              "  --exclude FOLDERS   folders to leave out of the scan, separated by commas\n"
              "  -h, --help          show this help\n"
              "\n"
              "example:\n"
              "  cv start --interval 600 --share-plan\n");
    // `help COMMAND` says the same; a long synopsis wraps under itself.
    EXPECT_EQ(run({"help", "start"}, "cv").out, r.out);
    EXPECT_EQ(run({"-h", "start"}, "cv").out, r.out);
    // rfind with position 0 checks only the beginning. The second line is indented by seven
    // spaces, the width of "usage: ".
    EXPECT_EQ(run({"watch", "-h"})
                  .out.rfind("usage: corvane watch [--url URL] [--token TOKEN] [--interval SECONDS]\n"
                             "       [--share-plan] [--exclude FOLDERS] [--color WHEN]\n\n",
                             0),
              0u);
    // Goes through the whole table, so a new command fails here until it has an example and its
    // help stays within 79 bytes a line.
    for (const Command& c : commandTable()) {
        const Outcome h = run({std::string(c.name()), "--help"});
        EXPECT_EQ(h.status, 0) << c.name();
        EXPECT_NE(h.out.find("\nexample:\n  corvane "), std::string::npos) << c.name();
        for (const std::string& line : text::split(h.out, '\n', text::EmptyPieces::keep))
            EXPECT_LE(line.size(), 79u) << c.name() << ": " << line;
    }
    // Asking help about a word that is no command is refused in the same way as running that word:
    // status 2 and the general usage on the error stream.
    const Outcome unknown = run({"help", "frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "unknown command: frobnicate\n" + std::string(kUsage));
}

TEST(Dispatch, VersionWords) {
    for (const char* word : {"version", "--version", "-V"}) {
        const Outcome r = run({word});
        EXPECT_EQ(r.status, 0) << word;
        // The number is written out here and in kUsage, so a new version means changing both.
        EXPECT_EQ(r.out, "corvane/0.1.27\n") << word;
    }
}

// Shows that command words are matched exactly: a lowercase -v is not the -V that prints the
// version, and SCAN is not scan. Nothing may go to standard output, so a script reading it gets no
// usage text as data.
TEST(Dispatch, UnknownWordsGoToStandardErrorWithStatus2) {
    struct Case {
        std::vector<std::string> args;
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
        // "usage: " fills positions 0 to 6, so the seven letters of the program name start at 7,
        // and the line becomes "usage: cv <command>". The later mentions, in the version line and
        // the install line, stay as they are, since they do not follow the name the program was
        // called by.
        usage.replace(7, 7, "cv");
        EXPECT_EQ(r.err, "unknown command: " + c.reported + "\n" + usage) << c.reported;
    }
}

// The missing operand has a message of its own, without the prefix and second line that a refused
// flag gets.
TEST(Dispatch, ExportWithoutFileIsAUsageErrorBeforeAnyScan) {
    const Outcome r = run({"export"}, "cvx");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: cvx export <file.ndjson>\n");
    EXPECT_EQ(r.out, "");
}

TEST(Context, FlagsAreReadAsTheCommandDeclaresThem) {
    // A context needs streams, but these tests look only at what is read from the arguments, so
    // one stream serves for both and is not examined.
    std::ostringstream sink;
    auto ctx = [&](std::vector<std::string> args) {
        return Context{
            .args = std::move(args), .progName = "c", .environment = Environment::fixed("/"), .out = sink, .err = sink};
    };
    // Both forms, the next word and the part after the equals sign, must give the same text. flag
    // returns it unconverted; intervalFlag below turns it into a number.
    EXPECT_EQ(ctx({"run", "--interval", "5"}).flag("interval"), "5");
    EXPECT_EQ(ctx({"run", "--interval=5"}).flag("interval"), "5");
    // Exponents are accepted: 1.5e1 reads as 15 seconds. An absent flag gives no value instead of
    // a default, which leaves that choice to the caller.
    EXPECT_EQ(intervalFlag(ctx({"run", "--interval=1.5e1"})), 15.0);
    EXPECT_EQ(intervalFlag(ctx({"run"})), std::nullopt);
    EXPECT_EQ(ctx({"run", "--exclude", "--share-plan"}).flag("exclude"), std::nullopt)
        << "a value given as the next word does not begin with --";
    // The equals sign is the way to pass a value that itself begins with two dashes.
    EXPECT_EQ(ctx({"run", "--exclude=--odd"}).flag("exclude"), "--odd");
    // The word after --exclude is taken as its value and reading goes on behind it, so a later
    // flag is still seen.
    EXPECT_TRUE(ctx({"sync", "--exclude", "x", "--share-plan"}).hasFlag("share-plan"));
    EXPECT_FALSE(ctx({"sync", "--exclude", "x"}).hasFlag("share-plan"));
    EXPECT_EQ(ctx({"run"}).flag("url"), std::nullopt);
    // No words at all means the default command.
    EXPECT_EQ(ctx({}).command(), "me");
    // "a" belongs to --exclude, so only the file name is left as an operand. Telling the two apart
    // depends on knowing which flags take a value.
    EXPECT_EQ(ctx({"export", "--exclude", "a", "out.ndjson"}).operands(), std::vector<std::string>{"out.ndjson"});

    // Empty pieces between commas are dropped, so "a,b,,c" gives three folders and ",,," gives
    // none.
    EXPECT_EQ(ctx({"scan", "--exclude", "a,b,,c"}).excluded(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ctx({"scan", "--exclude", ",,,"}).excluded(), std::vector<std::string>{});
    // Pieces are not trimmed and the tilde is not expanded at this step: " ~/x ,y" keeps both
    // spaces around the first folder.
    EXPECT_EQ(ctx({"scan", "--exclude", " ~/x ,y"}).excluded(), (std::vector<std::string>{" ~/x ", "y"}));
    EXPECT_EQ(ctx({"scan"}).excluded(), std::vector<std::string>{});
}

// readFlags is given a small table made up here, so these results do not change when a real
// command gains or loses a flag.
TEST(FlagReader, FormsValuesAndRefusals) {
    // The sixth entry of a row, where present, marks the flag as hidden: it can be used, but it is
    // not suggested for a misspelling. The fifth lists the accepted words of a choice, separated
    // by bars.
    const Flag flags[] = {
        {"url", FlagValue::url, "URL", "the site"},
        {"token", FlagValue::text, "TOKEN", "the token"},
        {"exclude", FlagValue::folders, "FOLDERS", "folders"},
        {"share-plan", FlagValue::none, {}, "share"},
        {"interval", FlagValue::serviceSeconds, "SECONDS", "seconds"},
        {"pause", FlagValue::loopSeconds, "SECONDS", "seconds"},
        {"color", FlagValue::choice, "WHEN", "colour", "auto|always|never"},
        {"secret", FlagValue::none, {}, "hidden", {}, true},
    };
    using Given = std::vector<std::pair<std::string, std::string>>;
    // `given` holds what was read even when there is a problem. A value of the wrong kind is still
    // recorded, as with the ftp address, while a flag whose value is missing is not. For a
    // repeated flag the first value stays: 60, not 90. A flag without a value is recorded with an
    // empty text.
    struct Case {
        std::vector<std::string> words;
        Given given;
        std::string problem;  // empty: none
        std::vector<std::string> operands = {};
    } cases[] = {
        {{"--url", "http://h.example/"}, {{"url", "http://h.example/"}}, ""},
        {{"--url=http://h.example/"}, {{"url", "http://h.example/"}}, ""},
        {{"--url"}, {}, "--url needs a value"},
        {{"--url", "--token", "t"}, {}, "--url needs a value"},
        {{"--url", "ftp://h.example/"},
         {{"url", "ftp://h.example/"}},
         "--url takes a web address (http://… or https://…), not \"ftp://h.example/\""},
        {{"--url="}, {{"url", ""}}, "--url takes a web address (http://… or https://…), not \"\""},
        {{"--token="}, {{"token", ""}}, "--token needs a value"},
        {{"--token", ""}, {{"token", ""}}, "--token needs a value"},
        {{"--token=--odd"}, {{"token", "--odd"}}, ""},
        {{"--exclude", ""}, {{"exclude", ""}}, ""},
        {{"--exclude=a,b", "--share-plan"}, {{"exclude", "a,b"}, {"share-plan", ""}}, ""},
        {{"--share-plan=yes"}, {}, "--share-plan takes no value"},
        {{"--share_plan"}, {}, "unknown flag --share_plan (did you mean --share-plan?)"},
        {{"--intreval=60"}, {}, "unknown flag --intreval (did you mean --interval?)"},
        {{"--verbose"}, {}, "unknown flag --verbose"},
        {{"--secrt"}, {}, "unknown flag --secrt"},  // a hidden flag is never suggested
        {{"--secret"}, {{"secret", ""}}, ""},
        {{"-x"}, {}, "unknown flag -x"},
        {{"--interval", "60", "--interval", "90"}, {{"interval", "60"}}, "--interval is given twice"},
        {{"a", "b"}, {}, "unexpected argument \"b\"", {"a"}},
        {{"--", "--url"}, {}, "", {"--url"}},
        {{"--color", "always"}, {{"color", "always"}}, ""},
        {{"--color=blue"}, {{"color", "blue"}}, "--color takes auto, always or never, not \"blue\""},
        // What a terminal would obey is shown harmless.
        {{"--url", "\x1b[31m"},
         {{"url", "\x1b[31m"}},
         "--url takes a web address (http://… or https://…), not \"\uFFFD[31m\""},
    };
    for (const auto& c : cases) {
        const std::string label = text::join(c.words, " ");
        // The 1 is the number of operands allowed: {"a", "b"} keeps "a" and reports "b". The
        // interval checks below pass 0, since they expect none.
        const FlagReading r = readFlags(flags, 1, c.words);
        // An absent problem is turned into empty text, which is how the rows write "none".
        EXPECT_EQ(r.problem.value_or(""), c.problem) << label;
        EXPECT_EQ(r.given, c.given) << label;
        // Operands are compared just for rows that name some; an empty list in a row means they
        // are not checked.
        if (!c.operands.empty()) {
            EXPECT_EQ(r.operands, c.operands) << label;
        }
        EXPECT_FALSE(r.help) << label;
    }

    // Intervals: the service takes 60 s or more, the loops 1 s or more, both
    // at most a year; decimal numbers only.
    for (const char* ok : {"60", "90.5", "1e2", "600", "31536000", "+60", "6E1"})
        EXPECT_EQ(readFlags(flags, 0, std::vector<std::string>{"--interval", ok}).problem, std::nullopt) << ok;
    // The limits are tried from just outside: 59.9 below 60, and 31536001 above 365 days of 86400
    // seconds, which is 31536000. 0x3C would be 60 in hexadecimal, so it is refused for its form
    // and not its size, and 1e999 is too large for a double. Spaces around a number are refused
    // too. The message repeats the value exactly as given.
    for (const char* refused :
         {"59.9", "5m", " 60", "60 ", "0x10", "0x3C", "-5", "0", "-0", "inf", "nan", "31536001", "1e999", "", "sixty"})
        EXPECT_EQ(readFlags(flags, 0, std::vector<std::string>{"--interval=" + std::string(refused)}).problem,
                  "--interval takes a number of seconds from 60 to 31536000, not \"" + std::string(refused) + "\"")
            << refused;
    // 59 passes here and would be refused for --interval, which shows that the limit comes from
    // the flag's kind and not from its name.
    for (const char* ok : {"1", "1.5", "59"})
        EXPECT_EQ(readFlags(flags, 0, std::vector<std::string>{"--pause", ok}).problem, std::nullopt) << ok;
    for (const char* refused : {"0.5", "0", "-1"})
        EXPECT_EQ(readFlags(flags, 0, std::vector<std::string>{"--pause", refused}).problem,
                  "--pause takes a number of seconds from 1 to 31536000, not \"" + std::string(refused) + "\"")
            << refused;

    // Help stands anywhere and wins over whatever else does not read.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-h"}, {"--interval", "5m", "--help"}, {"--bogus", "-h"}, {"--token", "--help"}})
        EXPECT_TRUE(readFlags(flags, 0, words).help) << text::join(words, " ");
    // The text after the equals sign is part of the same word, so it is not looked at as a request
    // for help.
    EXPECT_FALSE(readFlags(flags, 0, std::vector<std::string>{"--token=-h"}).help) << "a value, not a word";
    // After a bare "--" the words are operands whatever they look like. One operand has to be
    // allowed here for the word to be accepted as a file.
    EXPECT_FALSE(readFlags(flags, 1, std::vector<std::string>{"--", "-h"}).help) << "a file named -h";
}

// The body is a plain function pointer, so the lambdas here cannot capture anything; they get what
// they need through the Context.
TEST(RunGuarded, WhateverEscapesACommandBecomesOneLineAndStatus1) {
    struct Case {
        const char* label;
        int (*body)(Context&);
        const char* err;
    } cases[] = {
        {"our error", [](Context&) -> int { throw Error("could not read x: not a regular file"); },
         "cv: could not read x: not a regular file\n"},
        {"a library error", [](Context&) -> int { throw std::runtime_error("boom"); }, "cv: boom\n"},
        {"memory", [](Context&) -> int { throw std::bad_alloc(); }, "cv: out of memory\n"},
        {"not an exception", [](Context&) -> int { throw 42; }, "cv: unexpected failure\n"},
    };
    // Streams are made anew for each case, so the comparison sees one message and not those before
    // it.
    for (const auto& c : cases) {
        std::ostringstream out, err;
        Context ctx{.args = {"x"}, .progName = "cv", .environment = Environment::fixed("/"), .out = out, .err = err};
        // The status is 1 whatever was thrown, even for the int, which carries no text and so gets
        // a fixed message.
        EXPECT_EQ(runGuarded(ctx, c.body), 1) << c.label;
        EXPECT_EQ(err.str(), c.err) << c.label;
    }
    std::ostringstream out, err;
    Context ctx{.args = {"x"}, .progName = "cv", .environment = Environment::fixed("/"), .out = out, .err = err};
    // 2 is used because it is neither success nor the status of a caught failure, so it can only
    // have come from the body. Nothing is printed on this path.
    EXPECT_EQ(runGuarded(ctx, [](Context&) { return 2; }), 2) << "a status passes through";
    EXPECT_EQ(err.str(), "");
}

// Where runGuarded names only the program, commandFailed also names the command, taken from the
// context's arguments. With no arguments that is the default command, hence "cv me failed" for the
// second case.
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
        // The returned status is the one a command can hand straight back as its own.
        EXPECT_EQ(commandFailed(ctx, Error(c.description)), 1) << c.err;
        // In the third case the escape character becomes U+FFFD and the line break a space, so
        // "bad", the rest of the sequence and "next" end up on one line.
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
    }
    // runGuarded's last word follows the same rule.
    std::ostringstream out, err;
    Context ctx{.args = {"x"}, .progName = "cv", .environment = Environment::fixed("/"), .out = out, .err = err};
    EXPECT_EQ(runGuarded(ctx,
                         [](Context&) -> int {
                             // The text is split in two literals because a hexadecimal escape
                             // takes every hexadecimal digit that follows: written together, \x07b
                             // would be one character, an opening brace, instead of a bell and the
                             // letter b.
                             throw std::runtime_error(
                                 "a\x07"
                                 "b\rc");
                         }),
              1);
    // The bell is replaced by U+FFFD and the carriage return by a space; left in, a carriage
    // return could let the end of the message overwrite its beginning on a terminal.
    EXPECT_EQ(err.str(), "cv: a\uFFFDb c\n");
}

// A name without a slash is returned as it is, and a null pointer, which a process can get when it
// is started without a program name, gives the fixed name.
TEST(Context, ProgNameIsTheLastPathComponent) {
    EXPECT_EQ(progNameFrom("/usr/local/bin/corvane"), "corvane");
    EXPECT_EQ(progNameFrom("./cv"), "cv");
    EXPECT_EQ(progNameFrom("cv"), "cv");
    EXPECT_EQ(progNameFrom(nullptr), "corvane");
}

}  // namespace
}  // namespace corvane::cli
