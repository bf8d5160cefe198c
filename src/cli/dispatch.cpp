/*
 * Holds the table of commands and carries the process from argv to an exit status. runProcess
 * builds the Context and hands dispatch to runGuarded, which catches what it throws. dispatch
 * finds the row for the command word, reads the remaining words against that row's flags, and
 * calls the row's body only when the reading holds neither a help request nor a problem. The body
 * then asks the Context for its flags, which goes back through findCommand and readCommandLine, so
 * the table decides both what is accepted and what a body can see.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "cli/command_table.hpp"
#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/service_commands.hpp"
#include "core/agent_version.hpp"

namespace corvane::cli {

namespace {

// An ordinary body in the table, so `version`, `--version` and `-V` pass the same checks as other
// commands: an unknown flag after them is refused before this runs.
int runVersion(Context& ctx) {
    ctx.out << AgentVersion::cli << '\n';
    return kSuccess;
}

// The flags, declared once and shared by the rows that read them. A new flag
// is one more entry in a row's list (and, when several rows share it, one
// more line here).
constexpr Flag kUrl{"url", FlagValue::url, "URL",
                    "the site, with --token; without both, CORVANE_URL and CORVANE_TOKEN, then the saved login"};
// Of kind text, so the one value refused is an empty one; nothing in the reading tells whether the
// site knows the token.
constexpr Flag kToken{"token", FlagValue::text, "TOKEN", "the agent token for the site of --url"};
// Any value reads, even an empty one: hasFlag is then true while Context::excluded gives no
// folders. "a,,b" names two folders, as the empty piece is dropped.
constexpr Flag kExclude{"exclude", FlagValue::folders, "FOLDERS",
                        "folders to leave out of the scan, separated by commas"};
// Takes no value: `--share-plan` reads, `--share-plan=yes` is refused.
constexpr Flag kSharePlan{
    "share-plan", FlagValue::none, {}, "also upload your Claude plan and a one-way fingerprint of the account"};
// For the foreground loops, where secondsRange starts at one second: `run --interval 30` reads.
constexpr Flag kLoopInterval{"interval", FlagValue::loopSeconds, "SECONDS", "seconds between syncs (default 300)"};
// Same name as kLoopInterval but with a floor of 60 seconds, so `start --interval 30` is refused.
// A row can use just one of the two, because readFlags takes the first flag whose name matches.
constexpr Flag kServiceInterval{"interval", FlagValue::serviceSeconds, "SECONDS",
                                "seconds between syncs (default 300)"};
constexpr Flag kJson{"json", FlagValue::none, {}, "print one JSON object instead of the screen"};
// The last string serves both the check and its message: choiceWords splits it at the bars, and
// `--color red` is answered with "--color takes auto, always or never".
constexpr Flag kColor{"color", FlagValue::choice, "WHEN",
                      "when the screen is coloured (auto: on a terminal, unless NO_COLOR is set or TERM is dumb)",
                      "auto|always|never"};

// One row per command. Words are matched exactly, so `-V` is the version and `-v` is unknown. A
// row's flags are all its command line may carry: another flag stops it in dispatch, and a body
// that asks the Context for a flag its row does not list gets nothing, even if other rows have it.
// `-h` and `--help` after the command word need no entry, as readFlags knows them itself. restart
// spells out its own interval and exclude flags because their help differs: left out, they mean
// the installed job's settings.
const Command kCommands[] = {
    {.words = {"me"},
     .label = "me / (default)",
     .description = "your standing: rank, tokens, streak",
     .body = runMe,
     .flags = {kUrl, kToken, kJson, kColor},
     .about = "Fetches your standing from the site and prints it: rank, tokens, streak and the split by model. "
              "`{prog}` alone runs it.",
     .example = "{prog} me"},
    {.words = {"status"},
     .label = "status",
     .description = "is the agent running, when it last pushed",
     .body = runStatus,
     .flags = {kUrl, kToken, kJson, kColor},
     .about = "Says whether the agent runs (the background service, or `run` or `watch` in a terminal), when it "
              "last pushed, and what the site knows of your account. Works without a login.",
     .example = "{prog} status"},
    {.words = {"watch"},
     .label = "watch",
     .description = "`me`, refreshed on an interval",
     .body = runWatch,
     .flags = {kUrl, kToken, kLoopInterval, kSharePlan, kExclude, kColor},
     .about = "Syncs, fetches your standing and redraws it on the terminal, again after every interval, until "
              "Ctrl-C.",
     .example = "{prog} watch --interval 60"},
    {.words = {"scan"},
     .label = "scan",
     .description = "summarise local transcripts, upload nothing",
     .body = runScan,
     .flags = {kExclude, kJson},
     .about = "Reads the transcripts Claude Code keeps on this computer and summarises what a sync would upload, "
              "with your largest projects by name. Nothing leaves the computer.",
     .example = "{prog} scan --exclude ~/work/client"},
    {.words = {"export"},
     .label = "export FILE",
     .description = "write the wire format",
     .body = runExport,
     .flags = {kExclude},
     .operand = Operand::file,
     .about = "Writes the samples a sync would upload to FILE, one JSON object a line, exactly as they would be "
              "sent.",
     .example = "{prog} export samples.ndjson"},
    {.words = {"sync"},
     .label = "sync",
     .description = "scan and upload once",
     .body = runSync,
     .flags = {kUrl, kToken, kSharePlan, kExclude},
     .about = "Scans the transcripts and uploads the token counts once (never prompts, code, paths or project "
              "names), then says what it sent.",
     .example = "{prog} sync --share-plan"},
    {.words = {"run"},
     .label = "run",
     .description = "sync on a loop, in the foreground",
     .body = runLoop,
     .flags = {kUrl, kToken, kLoopInterval, kSharePlan, kExclude},
     .about = "Syncs on an interval in the foreground until Ctrl-C or SIGTERM. The background service runs this.",
     .example = "{prog} run --interval 600"},
    {.words = {"login"},
     .label = "login",
     .description = "open the browser to sign in",
     .body = runLogin,
     .flags = {{"url", FlagValue::url, "URL",
                "the site to sign in to; without it CORVANE_URL, then the built-in site"}},
     .about = "Opens the browser to sign in to the site and saves the site's address and your agent token, so "
              "that the other commands need no flags.",
     .example = "{prog} login"},
    {.words = {"logout"},
     .label = "logout",
     .description = "forget the saved token",
     .body = runLogout,
     .about = "Removes the saved login from this computer. It does not stop the background service.",
     .example = "{prog} logout"},
    {.words = {"start"},
     .label = "start",
     .description = "run as a background service",
     .body = runStart,
     .flags = {kServiceInterval, kSharePlan, kExclude},
     .about = "Installs and starts the background service (a systemd user unit on Linux, a launch agent on "
              "macOS): it syncs on an interval, starts at every login and restarts if it ends. Settings not "
              "given take their defaults. Needs a saved login.",
     .example = "{prog} start --interval 600 --share-plan"},
    {.words = {"stop"},
     .label = "stop",
     .description = "stop the background service",
     .body = runStop,
     .about = "Stops the background service and keeps it from starting at the next login.",
     .example = "{prog} stop"},
    {.words = {"restart"},
     .label = "restart",
     .description = "stop + start, keeping the prior settings",
     .body = runRestart,
     .flags = {{"interval", FlagValue::serviceSeconds, "SECONDS",
                "seconds between syncs (default: the installed job's, else 300)"},
               kSharePlan,
               {"no-share-plan", FlagValue::none, {}, "stop uploading the plan"},
               {"exclude", FlagValue::folders, "FOLDERS",
                "folders to leave out, separated by commas, instead of the installed job's (\"\" for none)"}},
     .about = "Starts the background service again on this executable, keeping the installed interval, plan "
              "sharing and exclusions unless flags change them.",
     .example = "{prog} restart --no-share-plan"},
    {.words = {"update"},
     .label = "update",
     .description = "brew upgrade, then restart the service if it was running",
     .body = runUpdate,
     .about = "Updates {prog} the way it was installed: through Homebrew on macOS, then restarts the background "
              "service if it ran; otherwise it says how to update.",
     .example = "{prog} update",
     .descriptionWithoutHomebrew = "say how to update the way corvane was installed"},
    {.words = {"version", "--version", "-V"},
     .label = "version",
     .description = nullptr,
     .body = runVersion,
     .about = "Prints the version of {prog}.",
     .example = "{prog} version"},
    {.words = {"help", "--help", "-h"},
     .label = "help",
     .description = "show this help",
     .body = runHelp,
     .flags = {{"man", FlagValue::none, {}, "the manual page, in roff", {}, true}},
     .operand = Operand::command,
     .about = "Lists the commands, their flags, the environment variables and the exit statuses; with a "
              "COMMAND, that command's own help.",
     .example = "{prog} help start"},
    {.words = {"completion"},
     .label = "completion SHELL",
     .description = "print completions for bash, zsh or fish",
     .body = runCompletion,
     .operand = Operand::shell,
     .about = "Prints the completion script of SHELL (bash, zsh or fish) for the commands and their flags.",
     .example = "{prog} completion bash > ~/.local/share/bash-completion/completions/{prog}"},
};

// Text for the reader only: an entry here does not make a variable take effect. lookUpDestination,
// for one, reads CORVANE_URL and CORVANE_TOKEN by name itself, so a rename has to be made in both
// places.
const Note kEnvironment[] = {
    {"CORVANE_URL", "the site when --url is not given (login; with CORVANE_TOKEN, the other commands)"},
    {"CORVANE_TOKEN", "the agent token when --token is not given"},
    {"CLAUDE_CONFIG_DIR", "the Claude Code folder whose projects/ holds the transcripts (default ~/.claude)"},
    {"NO_COLOR", "set and not empty: the screens are drawn without colour"},
};

// Puts the values of ExitStatus into words. The strings are not tied to the enum, so the two have
// to be changed together.
const Note kExitStatuses[] = {
    {"0", "done"},
    {"1", "the command failed; the message says why"},
    {"2", "the command line is wrong (unknown command or flag, a value that does not read) or a login is missing"},
};

}  // namespace

// The three spans view arrays with static storage, so a caller may keep them, and pointers into
// them, while the process runs.
std::span<const Command> commandTable() { return kCommands; }
std::span<const Note> environmentNotes() { return kEnvironment; }
std::span<const Note> exitStatusNotes() { return kExitStatuses; }

// Compares content and case, and the first row that has the word wins. The pointer leads into
// kCommands and stays valid. Null means no such command, which dispatch reports and the Context
// turns into an empty reading.
const Command* findCommand(std::string_view word) {
    for (const Command& c : kCommands)
        if (std::any_of(c.words.begin(), c.words.end(), [&](const char* w) { return word == w; })) return &c;
    return nullptr;
}

// Hidden flags are left out of this list only; readCommandLine still accepts them. The pointers
// refer to the command's own flags, not to copies, so they last no longer than those do.
std::vector<const Flag*> shownFlags(const Command& command) {
    std::vector<const Flag*> shown;
    for (const Flag& f : command.flags)
        if (!f.hidden) shown.push_back(&f);
    return shown;
}

// The operand count is a ceiling, not a demand: `export a b` is refused at b, while `export`
// without a FILE reads with no problem. dispatch and the Context's accessors both come through
// here, so a body sees the same reading that dispatch checked.
FlagReading readCommandLine(const Command& command, std::span<const std::string> words) {
    return readFlags(command.flagList(), command.operand == Operand::none ? 0 : 1, words);
}

// With no arguments the word is "me" although args is empty, so there is nothing to skip and the
// subspan starts at 0; an offset of 1 would lie past its end. That default holds for an empty line
// only: `--json` alone is looked up as a command and not found.
int dispatch(Context& ctx) {
    const std::string word = ctx.command();
    const Command* command = findCommand(word);
    if (command == nullptr || command->body == nullptr) {
        ctx.err << "unknown command: " << word << '\n';
        printUsage(ctx.err, ctx.progName, ctx.tools);
        return kUsage;
    }
    // Help never acts, and nothing runs on a command line that does not read.
    const auto words = std::span<const std::string>(ctx.args).subspan(ctx.args.empty() ? 0 : 1);
    const FlagReading reading = readCommandLine(*command, words);
    // Tested before the problem, so that `sync --bogus --help` prints the help with status 0
    // instead of a complaint.
    if (reading.help) {
        printCommandHelp(ctx.out, *command, ctx.progName);
        return kSuccess;
    }
    // Both lines go to ctx.err, so a script that captures the output does not take them for a
    // result.
    if (reading.problem) {
        ctx.err << ctx.progName << ' ' << word << ": " << *reading.problem << '\n'
                << "usage: " << synopsis(*command, ctx.progName) << '\n'
                << std::flush;
        return kUsage;
    }
    return command->body(ctx);
}

// argc may be 0, and then there is no argv[0] to read: args stays empty, progNameFrom gets null
// and falls back to its default. For `corvane run --interval 60`, argc is 4 and args holds run,
// --interval and 60.
int runProcess(int argc, char** argv, const ToolPaths& tools) {
    // Progress lines of long-running commands must reach a log file or pipe
    // line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // While synchronised, std::cout hands its text to stdout, so the line buffering set above
    // covers it too. Both calls come before the first output, because setvbuf has to precede other
    // use of the stream.
    std::ios::sync_with_stdio(true);

    // Fields not named here, such as clock and sleeper, keep the defaults given in the struct.
    Context ctx{
        .args = std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
        .progName = progNameFrom(argc > 0 ? argv[0] : nullptr),
        .environment = Environment::current(),
        .out = std::cout,
        .err = std::cerr,
        .programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "",
        .tools = tools,
    };
    // dispatch has the signature of a body, so an exception from the lookup or the reading is
    // caught just like one from a command.
    const int status = runGuarded(ctx, dispatch);
    // runGuarded flushes ctx.out only after a body returns; when one throws, the text it had
    // already written goes out here.
    std::cout.flush();
    return status;
}

}  // namespace corvane::cli
