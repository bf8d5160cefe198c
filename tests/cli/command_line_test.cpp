// The command line as a user meets it, through the real binary in a temporary
// home: help after any command prints that command's help and does nothing
// else; a command line that does not read is refused before anything happens.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/platform/text_pieces.hpp"
#include "core/state/credential_store.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/standins.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

// Every path under `root` with its content ("" for a folder): what a command
// that does nothing leaves exactly as it was.
std::map<std::string, std::string> tree(const std::string& root) {
    // A sorted map, so two snapshots compare equal whatever order the folder walk took. Paths are
    // kept in full, so only snapshots of the same root can be compared.
    std::map<std::string, std::string> found;
    // Folders get an entry too, so a command that creates just an empty folder still changes the
    // snapshot.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        found[entry.path().string()] = entry.is_regular_file() ? readFile(entry.path().string()) : "";
    return found;
}

// With no line break, find gives npos and substr returns the whole text; empty text gives an empty
// line.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// One run of the binary and what it must produce: the arguments after the program name, the exit
// status, and the one stream that may carry text. runLines requires the other stream to be empty.
struct Line {
    std::vector<std::string> args;
    int status;
    bool toStandardError;
    std::string first;  // the first line of what is printed
};

// These strings stand above kLines because its rows copy them while the globals are initialised,
// which goes in order of definition. Below the table they would be read before they are
// constructed.
const std::string kStartUsage = "usage: corvane start [--interval SECONDS] [--share-plan] [--exclude FOLDERS]";
// The lower bound depends on the command: start and restart refuse below 60, run and watch below
// 1. The text ends in a space because the rows append the refused value in quotes.
const std::string kInterval60 = "--interval takes a number of seconds from 60 to 31536000, not ";
const std::string kInterval1 = "--interval takes a number of seconds from 1 to 31536000, not ";

// Both tests run the whole table, with different binaries and environments, so a row's result may
// not depend on either. Rows with status 0 expect standard output, rows with status 2 standard
// error.
const Line kLines[] = {
    // Help never acts: signing out, starting a service, contacting a site,
    // running Homebrew are all left undone.
    {{"logout", "--help"}, 0, false, "usage: corvane logout"},
    {{"logout", "-h"}, 0, false, "usage: corvane logout"},
    {{"start", "--help"}, 0, false, kStartUsage},
    {{"start", "--interval", "60", "--share-plan", "-h"}, 0, false, kStartUsage},
    {{"start", "--interval", "5m", "--bogus", "--help"}, 0, false, kStartUsage},
    {{"restart", "--help"}, 0, false, "usage: corvane restart [--interval SECONDS] [--share-plan] [--no-share-plan]"},
    {{"stop", "--help"}, 0, false, "usage: corvane stop"},
    {{"login", "--help"}, 0, false, "usage: corvane login [--url URL]"},
    {{"login", "--url", "--help"}, 0, false, "usage: corvane login [--url URL]"},
    {{"update", "--help"}, 0, false, "usage: corvane update"},
    {{"sync", "--share-plan", "--help"}, 0, false, "usage: corvane sync [--url URL] [--token TOKEN] [--share-plan]"},
    {{"run", "-h"}, 0, false, "usage: corvane run [--url URL] [--token TOKEN] [--interval SECONDS]"},
    {{"watch", "--help"}, 0, false, "usage: corvane watch [--url URL] [--token TOKEN] [--interval SECONDS]"},
    {{"me", "--help"}, 0, false, "usage: corvane me [--url URL] [--token TOKEN] [--json] [--color WHEN]"},
    {{"status", "-h"}, 0, false, "usage: corvane status [--url URL] [--token TOKEN] [--json] [--color WHEN]"},
    {{"scan", "--help"}, 0, false, "usage: corvane scan [--exclude FOLDERS] [--json]"},
    {{"export", "--help"}, 0, false, "usage: corvane export FILE [--exclude FOLDERS]"},
    {{"export", "out.ndjson", "-h"}, 0, false, "usage: corvane export FILE [--exclude FOLDERS]"},
    {{"version", "--help"}, 0, false, "usage: corvane version"},
    {{"help", "--help"}, 0, false, "usage: corvane help [COMMAND]"},
    {{"help", "logout"}, 0, false, "usage: corvane logout"},
    {{"completion", "--help"}, 0, false, "usage: corvane completion SHELL"},
    {{"help"}, 0, false, "usage: corvane <command>"},
    {{"--version"}, 0, false, "corvane/0.1.27"},
    {{"completion", "bash"}, 0, false, "# bash completion for corvane, made by `corvane completion bash`"},

    // Refused, naming the flag and the value, before the command does anything.
    {{"start", "--interval=60", "--share_plan"},
     2,
     true,
     "corvane start: unknown flag --share_plan (did you mean --share-plan?)"},
    {{"start", "--interval", "5m"}, 2, true, "corvane start: " + kInterval60 + "\"5m\""},
    {{"start", "--interval", " 60"}, 2, true, "corvane start: " + kInterval60 + "\" 60\""},
    {{"start", "--interval", "0x10"}, 2, true, "corvane start: " + kInterval60 + "\"0x10\""},
    {{"start", "--interval", "-5"}, 2, true, "corvane start: " + kInterval60 + "\"-5\""},
    {{"start", "--interval", "0"}, 2, true, "corvane start: " + kInterval60 + "\"0\""},
    {{"start", "--interval=59.5"}, 2, true, "corvane start: " + kInterval60 + "\"59.5\""},
    {{"restart", "--interval", "30"}, 2, true, "corvane restart: " + kInterval60 + "\"30\""},
    {{"start", "--interval"}, 2, true, "corvane start: --interval needs a value"},
    {{"start", "--interval", "60", "--interval", "90"}, 2, true, "corvane start: --interval is given twice"},
    {{"start", "600"}, 2, true, "corvane start: unexpected argument \"600\""},
    {{"run", "--interval", "0.5"}, 2, true, "corvane run: " + kInterval1 + "\"0.5\""},
    {{"watch", "--interval=0"}, 2, true, "corvane watch: " + kInterval1 + "\"0\""},
    {{"login", "--url"}, 2, true, "corvane login: --url needs a value"},
    {{"login", "--url="}, 2, true, "corvane login: --url takes a web address (http://… or https://…), not \"\""},
    {{"login", "--url", "ftp://127.0.0.1/"},
     2,
     true,
     "corvane login: --url takes a web address (http://… or https://…), not \"ftp://127.0.0.1/\""},
    {{"logout", "--force"}, 2, true, "corvane logout: unknown flag --force"},
    {{"stop", "--share-plan"}, 2, true, "corvane stop: unknown flag --share-plan"},
    {{"sync", "--token"}, 2, true, "corvane sync: --token needs a value"},
    {{"sync", "--share-plan=yes"}, 2, true, "corvane sync: --share-plan takes no value"},
    {{"me", "--urll", "http://127.0.0.1:9/"}, 2, true, "corvane me: unknown flag --urll (did you mean --url?)"},
    {{"scan", "everything"}, 2, true, "corvane scan: unexpected argument \"everything\""},
    {{"update", "now"}, 2, true, "corvane update: unexpected argument \"now\""},
    {{"version", "--json"}, 2, true, "corvane version: unknown flag --json"},
    {{"completion", "tcsh"}, 2, true, "corvane completion: no completion for \"tcsh\": bash, zsh or fish"},
    {{"completion"}, 2, true, "usage: corvane completion SHELL"},
    {{"help", "frobnicate"}, 2, true, "unknown command: frobnicate"},
    {{"frobnicate", "--help"}, 2, true, "unknown command: frobnicate"},
};

// The environment must hold HOME, since at() throws without it. The expectations are non-fatal, so
// a failing row is reported with its label and the rest still run.
void runLines(const std::string& binary, const std::map<std::string, std::string>& environment) {
    for (const Line& line : kLines) {
        const std::string label = text::join(line.args, " ");
        RunOptions options{environment, environment.at("HOME"), 30};
        const ProcessResult r = runProcess(binary, line.args, options);
        EXPECT_EQ(r.status, line.status) << label << "\n" << r.out << r.err;
        const std::string& shown = line.toStandardError ? r.err : r.out;
        EXPECT_EQ(firstLine(shown), line.first) << label;
        // Text printed on both streams would pass the check above and fail here.
        EXPECT_EQ(line.toStandardError ? r.out : r.err, "") << label;
        // A refused flag or value is followed by the command's usage line.
        if (line.status == 2 && shown.starts_with("corvane " + line.args.front() + ": ")) {
            // Rows such as "unknown command: frobnicate" do not start with the command's prefix
            // and are not checked here. If the output had no line break, npos + 1 would wrap to 0
            // and the first line would be taken again, which then fails the usage check.
            const std::string second = firstLine(shown.substr(shown.find('\n') + 1));
            // rfind with position 0 asks only whether the line starts with this text, so the flags
            // after the command name are not compared.
            EXPECT_EQ(second.rfind("usage: corvane " + line.args.front(), 0), 0u) << label << ": " << second;
        }
    }
}

// The home gets a saved login and a transcript so that a command that acted would have something
// to lose or upload: a logout would change the tree, a sync would reach the site.
TEST(CommandLine, HelpAndRefusedCommandLinesLeaveEverythingAsItWas) {
    TempDir home;
    ScriptedServer site;  // records any request it gets
    // The login points at the scripted server, as CORVANE_URL below does, so a request made from
    // either source is recorded.
    CredentialStore(home.path()).save({site.urlString(), "tok"});
    home.write(".claude/projects/p/s.jsonl", "{}\n");
    // Taken after the login and transcript are written; earlier, the set-up itself would count as
    // a change.
    const auto before = tree(home.path());

    runLines(CORVANE_BINARY,
             {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"CORVANE_URL", site.urlString()}});

    EXPECT_EQ(tree(home.path()), before) << "the saved login is still there; no service, state or file was written";
    EXPECT_TRUE(site.requests().empty()) << site.requests().size() << " requests";
}

TEST(CommandLine, HelpAsksNoServiceManagerAndNoHomebrew) {
    TempDir home;
    CredentialStore(home.path()).save({"http://127.0.0.1:9/", "tok"});
    SystemdStandin systemd(home.path(), home / ".config/systemd/user");
    const BrewStandin brew(home / "brew/bin/brew", {{"installed", "corvane 0.1.27"}});
    const auto before = tree(home.path());

    runLines(CORVANE_STANDIN_BINARY, {{"HOME", home.path()},
                                      {"PATH", "/usr/bin:/bin"},
                                      {"CORVANE_TEST_SYSTEMCTL", systemd.systemctlPath()},
                                      {"CORVANE_TEST_BREW", (home / "brew/bin/brew") + ":/nonexistent/brew"}});

    EXPECT_EQ(systemd.calls(), std::vector<std::string>{});
    EXPECT_EQ(brew.calls(), std::vector<std::string>{});
    EXPECT_EQ(tree(home.path()), before);
}

}  // namespace
}  // namespace corvane::testing
