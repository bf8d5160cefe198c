// The completion scripts and the man page as the shells and man meet them:
// written by the real binary, loaded by bash (and fish and zsh where they are
// installed), asked to complete real command lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/command_table.hpp"
#include "cli/help.hpp"
#include "core/platform/text_pieces.hpp"
#include "support/run_binary.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

using Words = std::vector<std::string>;

// Dropping empty pieces matters for bash: printf with an empty COMPREPLY still prints one line
// break, which must read as no offers rather than as one empty offer.
Words sortedLines(const std::string& text) {
    Words lines = text::split(text, '\n', text::EmptyPieces::drop);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Takes a full path and does not search PATH; a file that exists but may not be executed counts as
// not installed.
bool installed(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// What the binary prints for `args`, written to `path`.
std::string written(const TempDir& dir, const std::string& name, const Words& args) {
    // The status check is non-fatal, so after a failure the file is still written with whatever
    // was printed, and the caller's own checks fail as well.
    const ProcessResult r = runProcess(CORVANE_BINARY, args, {});
    EXPECT_EQ(r.status, 0) << text::join(args, " ") << r.err;
    return dir.write(name, r.out);
}

// The words bash's completion function offers for a command line whose last
// word is the one being completed, sorted.
Words bashCompletes(const std::string& script, const Words& line, const std::string& folder) {
    // After the -c text, "bash" becomes $0 and the script $1; the shift then leaves just the
    // command line for COMP_WORDS. COMP_CWORD is the last index, so {"corvane", "st"} completes
    // word 1. A script that cannot be sourced ends the shell with status 9, which the check below
    // reports.
    Words args{"--norc",
               "--noprofile",
               "-c",
               "source \"$1\" || exit 9; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
               "_corvane 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\"",
               "bash",
               script};
    args.insert(args.end(), line.begin(), line.end());
    const ProcessResult r = runProcess("/bin/bash", args, {{{"HOME", folder}}, folder, 30});
    EXPECT_EQ(r.status, 0) << text::join(line, " ") << r.err;
    // The completion function's own errors go to /dev/null, so what could show up here comes from
    // loading the script or from the lines around the call.
    EXPECT_EQ(r.err, "") << text::join(line, " ");
    return sortedLines(r.out);
}

// Every command of the table and, after it, each of its flags (and --help).
std::vector<std::pair<std::string, Words>> commandsAndFlags() {
    // Built from the command table itself, so a command or flag added there is expected from the
    // bash and fish scripts without an edit here.
    std::vector<std::pair<std::string, Words>> all;
    for (const cli::Command& c : cli::commandTable()) {
        Words flags{"--help"};
        for (const cli::Flag* f : cli::shownFlags(c)) flags.push_back("--" + std::string(f->name));
        // Sorted because the shells' answers are compared as sorted lists.
        std::sort(flags.begin(), flags.end());
        all.emplace_back(std::string(c.name()), flags);
    }
    return all;
}

TEST(Completion, BashCompletesCommandsFlagsFoldersAndShells) {
    TempDir dir;
    const std::string script = written(dir, "corvane.bash", {"completion", "bash"});
    // Two folders and a file with different first letters, so a one-letter prefix picks out
    // exactly one of them.
    std::filesystem::create_directories(dir / "work/alpha");
    std::filesystem::create_directories(dir / "work/beta");
    dir.write("work/file.ndjson", "");
    const std::string w = dir / "work";

    Words names;
    for (const auto& [name, flags] : commandsAndFlags()) names.push_back(name);
    // The table need not be in alphabetical order, while bashCompletes returns its words sorted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(bashCompletes(script, {"corvane", ""}, dir.path()), names);
    for (const auto& [name, flags] : commandsAndFlags())
        EXPECT_EQ(bashCompletes(script, {"corvane", name, "--"}, dir.path()), flags) << name;

    // The last word of `line` is the one under the cursor; an empty one means the cursor stands
    // after a space. `offered` has to be written in sorted order, as the comparison is exact.
    struct Case {
        Words line;
        Words offered;
    } cases[] = {
        {{"corvane", "st"}, {"start", "status", "stop"}},
        {{"corvane", "start", "--sh"}, {"--share-plan"}},
        {{"corvane", "restart", "--share-plan", "--no"}, {"--no-share-plan"}},
        {{"corvane", "start", "--interval", ""}, {}},  // a number: nothing to offer
        {{"corvane", "sync", "--token", ""}, {}},
        {{"corvane", "scan", "--exclude", w + "/al"}, {w + "/alpha"}},
        {{"corvane", "scan", "--exclude", w + "/alpha," + w + "/b"}, {w + "/alpha," + w + "/beta"}},
        {{"corvane", "start", "--exclude", "=", w + "/b"}, {w + "/beta"}},  // --exclude=…, as bash splits it
        {{"corvane", "export", w + "/f"}, {w + "/file.ndjson"}},
        {{"corvane", "completion", ""}, {"bash", "fish", "zsh"}},
        {{"corvane", "help", "lo"}, {"login", "logout"}},
        {{"corvane", "--version", "--"}, {"--help"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bashCompletes(script, c.line, dir.path()), c.offered) << text::join(c.line, " ");

    // bashCompletes calls _corvane directly and would pass even if the script never attached it to
    // the command, so the registration is asked for separately.
    const ProcessResult registered =
        runProcess("/bin/bash", {"--norc", "--noprofile", "-c", "source \"$1\" && complete -p corvane", "bash", script},
                   {{{"HOME", dir.path()}}, dir.path(), 30});
    EXPECT_EQ(registered.out, "complete -F _corvane corvane\n");
}

TEST(Completion, FishCompletesCommandsAndFlags) {
    if (!installed("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
    TempDir dir;
    const std::string script = written(dir, "corvane.fish", {"completion", "fish"});
    // fish answers `complete -C` without a terminal, printing the candidates for the given line.
    // --no-config keeps the user's own settings and completions out of the answer.
    auto completes = [&](const std::string& line) {
        const ProcessResult r =
            runProcess("/usr/bin/fish", {"--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script, line},
                       {{{"HOME", dir.path()}}, dir.path(), 30});
        EXPECT_EQ(r.status, 0) << line << r.err;
        Words words;
        // fish prints a candidate, a tab and its description, so the line is cut at the tab;
        // without a tab it is kept whole. Cutting after the sort keeps the order, since a tab
        // sorts before any printable character.
        for (const std::string& l : sortedLines(r.out)) words.push_back(l.substr(0, l.find('\t')));
        return words;
    };
    EXPECT_EQ(completes("corvane sta"), (Words{"start", "status"}));
    for (const auto& [name, flags] : commandsAndFlags()) EXPECT_EQ(completes("corvane " + name + " --"), flags) << name;
    EXPECT_EQ(completes("corvane completion "), (Words{"bash", "fish", "zsh"}));
}

// zsh completes only in an interactive shell: one in tmux, typed into.
TEST(Completion, ZshCompletesCommandsAndFlagsInATerminal) {
    if (!installed("/usr/bin/zsh") || !installed("/usr/bin/tmux")) GTEST_SKIP() << "needs zsh and tmux";
    TempDir dir;
    // The file's name matters: compinit looks through the folders in fpath for files whose names
    // begin with an underscore.
    written(dir, "functions/_corvane", {"completion", "zsh"});
    // A socket of its own keeps this tmux server apart from one the user may be running, so
    // kill-server at the end stops only this one.
    const std::string socket = dir / "tmux.sock";
    // The socket option goes in front because tmux reads its own options before the command word.
    auto tmux = [&](Words args) {
        args.insert(args.begin(), {"-S", socket});
        return runProcess("/usr/bin/tmux", args, {{{"HOME", dir.path()}, {"TERM", "xterm"}}, dir.path(), 30});
    };
    // A fixed screen size keeps the listing's layout the same on each machine, and -f makes zsh
    // skip the user's startup files.
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "z", "-x", "120", "-y", "30", "/usr/bin/zsh", "-f"}).status, 0);
    // The shell answers in its own time, so the screen is polled: up to 100 looks with 50 ms
    // between them, about 5 seconds plus the time the tmux calls take. It returns as soon as the
    // text appears.
    auto screenShows = [&](const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (tmux({"capture-pane", "-p", "-t", "z"}).out.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // fpath has to be extended before compinit runs, or the function is not found. -u stops
    // compinit from asking about folder permissions, a question nobody would answer.
    tmux({"send-keys", "-t", "z",
          "PS1='> '; fpath=(" + (dir / "functions") + " $fpath); autoload -Uz compinit; compinit -u; echo READY",
          "Enter"});
    // The line break before READY tells the printed word from the typed command, where `echo` and
    // a space come before it. Keys sent before this point could arrive before completion is
    // loaded.
    ASSERT_TRUE(screenShows("\nREADY")) << tmux({"capture-pane", "-p", "-t", "z"}).out;

    // "sta" fits both start and status, so zsh lists the two with their descriptions instead of
    // completing the word.
    tmux({"send-keys", "-t", "z", "corvane sta", "Tab"});
    EXPECT_TRUE(screenShows("start   -- run as a background service")) << tmux({"capture-pane", "-p", "-t", "z"}).out;
    EXPECT_TRUE(screenShows("status  -- is the agent running, when it last pushed"));
    // C-u clears what the previous step left on the line. With a single match zsh fills in the
    // flag, so the expected text begins with the prompt.
    tmux({"send-keys", "-t", "z", "C-u", "corvane restart --no", "Tab"});
    EXPECT_TRUE(screenShows("> corvane restart --no-share-plan\n")) << tmux({"capture-pane", "-p", "-t", "z"}).out;
    tmux({"send-keys", "-t", "z", "C-u", "corvane start --", "Tab"});
    for (const char* flag : {"--exclude ", "--help ", "--interval ", "--share-plan "})
        EXPECT_TRUE(screenShows(flag)) << flag << tmux({"capture-pane", "-p", "-t", "z"}).out;
    // The session is detached and would otherwise go on running after the test.
    tmux({"kill-server"});
}

// The commands' descriptions are the usage text's: without Homebrew (Linux)
// update says what it does there.
TEST(Completion, TheDescriptionsFollowTheUsageText) {
    // completionScript is called in-process because the tool paths are an argument there, so both
    // channels can be tried on one machine: two shells by two tool sets, four scripts.
    ToolPaths withBrew, withoutBrew;
    withBrew.homebrew = {"/opt/homebrew/bin/brew"};
    withoutBrew.homebrew = {};
    const std::string brew = "brew upgrade, then restart the service if it was running";
    const std::string elsewhere = "say how to update the way corvane was installed";
    struct Case {
        const char* shell;
        std::string line;  // the update command's entry, with {d} for its description
    } cases[] = {{"fish", "-a update -d '{d}'\n"}, {"zsh", "'update:{d}'\n"}};
    for (const auto& c : cases) {
        for (const auto& [tools, description] : {std::pair{withBrew, brew}, std::pair{withoutBrew, elsewhere}}) {
            const auto script = cli::completionScript(c.shell, "corvane", tools);
            ASSERT_TRUE(script) << c.shell;
            std::string line = c.line;
            // Replaces the three characters of {d}, giving for fish `-a update -d 'brew upgrade,
            // …'`. The template is copied first, as each is used for both descriptions.
            line.replace(line.find("{d}"), 3, description);
            EXPECT_NE(script->find(line), std::string::npos) << c.shell << ": " << line << *script;
        }
    }
}

TEST(ManPage, RendersWithoutWarningsAndDescribesEveryCommandAndFlag) {
    TempDir dir;
    const std::string page = written(dir, "corvane.1", {"help", "--man"});
    // -ww turns on groff's warnings and -z drops the formatted page, so an empty error stream
    // means the source raised none.
    const ProcessResult groff = runProcess("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", page}, {});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "") << "groff's warnings";
    // MANWIDTH fixes the layout, so the searches below, which rely on line starts and indentation,
    // do not depend on the terminal.
    const ProcessResult man =
        runProcess("/usr/bin/man", {"-l", page}, {{{"MANWIDTH", "80"}, {"HOME", dir.path()}}, dir.path(), 30});
    ASSERT_EQ(man.status, 0) << man.err;
    for (const cli::Command& c : cli::commandTable()) {
        // The line break and seven spaces tie the match to the start of an indented line; a
        // mention in running text does not count.
        EXPECT_NE(man.out.find("\n       corvane " + std::string(c.name())), std::string::npos) << c.name();
        for (const cli::Flag* f : cli::shownFlags(c))
            EXPECT_NE(man.out.find("--" + std::string(f->name)), std::string::npos) << f->name;
    }
    for (const cli::Note& n : cli::environmentNotes())
        EXPECT_NE(man.out.find("\n       " + std::string(n.name) + "\n"), std::string::npos) << n.name;
    EXPECT_NE(man.out.find("\nEXIT STATUS\n       0      done\n"), std::string::npos) << man.out;
    // The flag that prints this page is hidden, so the page must not mention it.
    EXPECT_EQ(man.out.find("--man"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
