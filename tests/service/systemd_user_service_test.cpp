// SystemdUserService against the stand-in systemctl, which keeps the units as
// files and really runs ExecStart= (read with systemd's own quoting rules,
// written independently of ours): the unit, the commands start, restart and
// stop through the command table, stop surviving a new login, hostile
// characters in every path, and a session without a user manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/commands.hpp"
#include "core/service/systemd_user_service.hpp"
#include "core/state/credential_store.hpp"
#include "support/run_binary.hpp"
#include "support/standins.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::eventually;
using testing::readFile;
using testing::SystemdStandin;
using testing::TempDir;

// The program's argument list as the kernel holds it.
std::vector<std::string> commandLineOf(int pid) {
    // The kernel ends each argument with a NUL byte, so the file is read as raw bytes. A process
    // that is already gone leaves the stream unopened, and the result is an empty list.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    size_t start = 0;
    // An empty argument is kept as a word. For "a", "" and "b" the bytes are a, NUL, NUL, b, NUL:
    // the words start at 0, 2 and 3, and start = 5 then equals the size and ends the loop.
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        words.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// A job program that says how it was started and ends on SIGTERM. Run by
// /bin/sh, so its command line is "/bin/sh PATH ARGS...".
std::string writeJobProgram(const std::string& path) {
    // The shell runs its trap once the current sleep ends, so the short sleep lets SIGTERM take
    // effect within about 0.1 seconds. "$*" joins the arguments with blanks, which is enough to
    // search the journal but hides where one word ends; exact words are checked with
    // commandLineOf.
    testing::writeExecutable(path,
                             "#!/bin/sh\n"
                             "trap 'echo \"term $$\"; exit 0' TERM\n"
                             "echo \"args: $*\"\n"
                             "while :; do sleep 0.1; done\n");
    return path;
}

struct Outcome {
    int status;
    std::string out, err;
};

// A home, its unit folder, the stand-in manager, and the command table run
// in-process with systemd as the service manager.
struct Linux {
    TempDir home;
    std::map<std::string, std::string> variables;
    std::string unitFolder;
    // Held by pointer because the paths it takes are worked out in the constructor body.
    std::unique_ptr<SystemdStandin> systemd;
    std::string program;

    // With a name, the user's home is a subfolder of that name. Its characters then turn up in the
    // unit folder, the program path and the configuration path alike, which is how one test puts
    // special characters everywhere.
    explicit Linux(std::string homeName = "") {
        const std::string user = homeName.empty() ? home.path() : home / homeName;
        std::filesystem::create_directories(user);
        userHome = user;
        // Points away from the usual ~/.config, so the expected unit path under conf also proves
        // that this variable is honoured.
        variables = {{"XDG_CONFIG_HOME", user + "/conf"}};
        unitFolder = user + "/conf/systemd/user";
        systemd = std::make_unique<SystemdStandin>(user, unitFolder);
        program = writeJobProgram(user + "/bin/corvane");
        CredentialStore(user).save({"http://127.0.0.1:9/", "token"});
    }
    std::string userHome;

    // The command table and the service object get this same environment, so a unit written by
    // run() is found again through service().
    Environment environment() const { return Environment::fixed(userHome, variables); }
    SystemdUserService service() const { return SystemdUserService(environment(), systemd->systemctlPath()); }

    // Runs one command line through the real dispatcher and captures both streams. The sleeper
    // does nothing, so waits made through it cost no time, and programPath is the executable that
    // ends up in the unit.
    Outcome run(std::vector<std::string> args) const {
        std::ostringstream out, err;
        ToolPaths paths;
        paths.serviceManager = ServiceManager::systemdUser;
        paths.systemctl = systemd->systemctlPath();
        cli::Context ctx{.args = std::move(args),
                         .progName = "corvane",
                         .environment = environment(),
                         .out = out,
                         .err = err,
                         .sleeper = [](double) {},
                         .programPath = program,
                         .tools = paths};
        const int status = cli::dispatch(ctx);
        return {status, out.str(), err.str()};
    }
    // Polls because the process may appear a little after the command returns; nullopt means none
    // was seen in time. It accepts whichever process is running, so after a restart wait for a
    // changed pid first, or this may return the old one.
    std::optional<int> runningPid() const {
        std::optional<int> pid;
        eventually(
            [&] {
                pid = systemd->programPid();
                return pid.has_value();
            },
            10);
        return pid;
    }
};

TEST(SystemdUnit, QuotingSurvivesEveryCharacterSystemdTreatsSpecially) {
    const std::vector<std::string> words = {
        "/home/a b/corvane", "100%", "%h%n", "$HOME", "${HOME}", "$$", "say \"hi\"", "back\\slash",   "tab\there",
        "line\nbreak",       "it's", "ü",    ";",     "",        " ",  "\\x41",      "-leading-dash",
    };
    for (const auto& word : words) {
        const std::string quoted = systemdQuoted(word);
        // A unit file is read line by line, so a raw line break would cut the ExecStart= setting
        // short.
        EXPECT_EQ(quoted.find('\n'), std::string::npos) << quoted;
        // The word is placed after an executable on purpose: in first position a leading "-" or
        // "@" is taken as a prefix and dropped, while as an argument "-leading-dash" has to come
        // back whole.
        EXPECT_EQ(systemdCommandWords("\"/c\" " + quoted), (std::vector<std::string>{"/c", word})) << quoted;
    }
    // Percent and dollar signs are doubled, since systemd expands specifiers and variables even
    // inside quotes; the quote and the backslash each get a backslash. So 50% becomes 50%% and $5
    // becomes $$5.
    EXPECT_EQ(systemdQuoted("50% of $5 \"x\" \\"), "\"50%% of $$5 \\\"x\\\" \\\\\"");

    // Read back as systemd reads what a person may have written.
    using Words = std::optional<std::vector<std::string>>;
    EXPECT_EQ(systemdCommandWords("/usr/bin/corvane run --interval 60"),
              (Words{{"/usr/bin/corvane", "run", "--interval", "60"}}));
    // The leading "-" is dropped as a prefix, both kinds of quotes group words, \x20 and \s each
    // give a blank, and %% gives one percent sign.
    EXPECT_EQ(systemdCommandWords("-/c 'a b' \"c\\x20d\" e\\sf 100%%"), (Words{{"/c", "a b", "c d", "e f", "100%"}}));
    // Prefixes belong to the executable even inside quotes, as systemd reads them.
    EXPECT_EQ(systemdCommandWords("\"@-/c\" x"), (Words{{"/c", "x"}}));
    // An unclosed quote and an unknown escape each make the whole line unreadable; no partial list
    // of words is returned.
    EXPECT_EQ(systemdCommandWords("/c \"open"), std::nullopt);
    EXPECT_EQ(systemdCommandWords("/c \"\\q\""), std::nullopt);
}

TEST(SystemdUnit, TheUnitRunsTheToolWithItsSettingsAndRestartsIt) {
    // 90.9 is cut to 90, not rounded to 91. The two folders become one argument joined by a comma,
    // and the quotes keep the blank in "b c" from splitting it.
    const std::string unit = systemdUnitText({90.9, true, "/usr/bin/corvane", {"/w/a", "b c"}});
    EXPECT_NE(unit.find("\n[Service]\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=\"/usr/bin/corvane\" \"run\" \"--interval\" \"90\" \"--share-plan\" "
                        "\"--exclude\" \"/w/a,b c\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nRestart=always\nRestartSec=5\n"), std::string::npos) << unit;
    // This section is what enable acts on: it makes the link under default.target.wants that the
    // next test looks for.
    EXPECT_NE(unit.find("\n[Install]\nWantedBy=default.target\n"), std::string::npos) << unit;
    // An infinite interval has no whole number of seconds to write, so it is refused before there
    // is a unit.
    EXPECT_THROW(systemdUnitText({INFINITY, false, "/c", {}}), Error);
}

TEST(SystemdUserService, StartInstallsEnablesAndRunsTheJob) {
    Linux l;
    const auto service = l.service();
    EXPECT_EQ(service.unitPath(), l.userHome + "/conf/systemd/user/corvane.service");
    EXPECT_FALSE(service.isLoaded());
    EXPECT_EQ(service.currentConfig(), std::nullopt);

    EXPECT_EQ(service.start({120, true, l.program, {"/w/secret"}}), "journalctl --user -u corvane");
    // The list holds all calls since the fixture was made, so it includes what isLoaded asked
    // above. The order matters: the manager is probed before anything is written, daemon-reload
    // makes it read the new unit before enable and restart name it, and restart also replaces a
    // job that is already running.
    EXPECT_EQ(l.systemd->calls(),
              (std::vector<std::string>{"--user is-active corvane.service", "--user show --property=Version",
                                        "--user daemon-reload", "--user enable corvane.service",
                                        "--user restart corvane.service"}));
    const auto pid = l.runningPid();
    // Fatal on failure, because the pid is dereferenced below.
    ASSERT_TRUE(pid);
    EXPECT_EQ(commandLineOf(*pid), (std::vector<std::string>{"/bin/sh", l.program, "run", "--interval", "120",
                                                             "--share-plan", "--exclude", "/w/secret"}));
    EXPECT_TRUE(service.isLoaded());
    EXPECT_EQ(service.currentConfig(), (ServiceConfig{120, true, l.program, {"/w/secret"}}));
    // This link is what makes the manager start the unit at login.
    EXPECT_TRUE(std::filesystem::is_symlink(l.unitFolder + "/default.target.wants/corvane.service"));
    EXPECT_EQ(testing::permissionsOf(service.unitPath()), 0644u);
    EXPECT_TRUE(
        eventually([&] { return l.systemd->journal().find("args: run --interval 120") != std::string::npos; }, 10));

    // Restart=always: a program that dies is started again.
    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(eventually(
        [&] {
            const auto now = l.systemd->programPid();
            return now && *now != *pid;
        },
        10));
    // No temporary file left beside the unit.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(l.unitFolder))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"corvane.service", "default.target.wants"}));
}

TEST(SystemdServiceCommands, RestartKeepsWhatWasInstalledAndStopStaysStoppedAcrossALogin) {
    Linux l;
    Outcome r = l.run({"start", "--interval", "90", "--share-plan", "--exclude", "/w/a,/w/b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "started -- syncing every 90s in the background. You can close this terminal; it survives reboot and "
              "restarts if it crashes.\nlogs: journalctl --user -u corvane\n");
    const auto first = l.runningPid();
    ASSERT_TRUE(first);

    // restart without flags: the same settings, a new process.
    r = l.run({"restart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restarted -- syncing every 90s in the background.\nlogs: journalctl --user -u corvane\n");
    // Wait for the pid to change before calling runningPid, which would otherwise be satisfied by
    // the old process.
    EXPECT_TRUE(eventually(
        [&] {
            const auto now = l.systemd->programPid();
            return now && *now != *first;
        },
        10));
    const auto second = l.runningPid();
    EXPECT_EQ(commandLineOf(*second), (std::vector<std::string>{"/bin/sh", l.program, "run", "--interval", "90",
                                                                "--share-plan", "--exclude", "/w/a,/w/b"}));
    // restart with a flag changes that setting only.
    r = l.run({"restart", "--no-share-plan"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The interval of 90 and both folders come from the installed unit; the flag replaces the plan
    // setting alone. The comma-joined argument is split back into two folders here.
    EXPECT_EQ(l.service().currentConfig(), (ServiceConfig{90, false, l.program, {"/w/a", "/w/b"}}));

    // status asks the manager, and says where the output goes.
    EXPECT_NE(l.run({"status"}).out.find("\n  service     started   logs: journalctl --user -u corvane\n"),
              std::string::npos);

    // A new login while it runs: started again.
    l.systemd->simulateLogin();
    EXPECT_TRUE(l.runningPid());

    // stop: stopped now and after the next login.
    r = l.run({"stop"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stopped; it will not start at login\n");
    EXPECT_FALSE(l.service().isLoaded());
    // Checked without waiting, so stop has to return with the process already gone.
    EXPECT_FALSE(l.systemd->programPid());
    l.systemd->simulateLogin();
    // Expecting nothing to appear means the full wait is spent, hence the short limit. It gives a
    // unit that is still enabled time to show itself.
    EXPECT_FALSE(eventually([&] { return l.systemd->programPid().has_value(); }, 1));
    EXPECT_FALSE(l.service().isLoaded());
    EXPECT_TRUE(l.service().currentConfig()) << "the unit stays installed";
    EXPECT_NE(l.run({"status"}).out.find("\n  service     stopped   logs: journalctl --user -u corvane\n"),
              std::string::npos);
    // Stopping again is fine.
    EXPECT_EQ(l.run({"stop"}).out, "stopped; it will not start at login\n");

    // start enables it again for the logins that follow.
    ASSERT_EQ(l.run({"start"}).status, 0);
    l.systemd->simulateLogin();
    EXPECT_TRUE(l.runningPid());
    EXPECT_TRUE(l.service().isLoaded());
}

TEST(SystemdUserService, AHomeWithCharactersSystemdTreatsSpeciallyRunsTheRightProgram) {
    // Blanks, %, $, quotes and backslashes in the home, hence in every path.
    Linux l("we \"ird\" 100% $HOME ${USER} back\\slash 'q'");
    // The tab and line break test the escapes in a file read by lines. Neither folder contains a
    // comma, which is the separator between them.
    const std::vector<std::string> excluded = {l.userHome + "/secret %h $$", "tab\tand\nline"};
    const auto service = l.service();
    service.start({60, false, l.program, excluded});
    const auto pid = l.runningPid();
    ASSERT_TRUE(pid) << readFile(service.unitPath()) << l.systemd->journal();
    // Compared with the raw strings: had systemd expanded %h, $HOME or ${USER} in any path, the
    // words would differ.
    EXPECT_EQ(commandLineOf(*pid), (std::vector<std::string>{"/bin/sh", l.program, "run", "--interval", "60",
                                                             "--exclude", excluded[0] + "," + excluded[1]}));
    EXPECT_EQ(service.currentConfig(), (ServiceConfig{60, false, l.program, excluded}));
}

TEST(SystemdServiceCommands, WithoutAUserManagerNothingIsWrittenAndTheAnswerSaysWhatToDo) {
    Linux l;
    l.systemd->configure({{"no_user_manager", true}});
    const Outcome start = l.run({"start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(start.err,
              "corvane start failed: systemctl failed: no systemd user manager answers in this session (Failed to "
              "connect to bus: No medium found) -- without a service manager, run `corvane run` from your "
              "session's own startup instead\n");
    // The unit would live under conf, so its absence shows that the manager is asked before any
    // folder is made.
    EXPECT_FALSE(std::filesystem::exists(l.userHome + "/conf")) << "nothing written";
    // Library is where the launchd service keeps its files; it must not be touched when systemd is
    // chosen.
    EXPECT_FALSE(std::filesystem::exists(l.userHome + "/Library"));

    // Without an answer stop cannot know whether a job is running, so it reports failure instead
    // of claiming that the job was stopped.
    const Outcome stop = l.run({"stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err,
              "corvane stop: the service manager could not be asked (systemctl failed: no systemd user manager "
              "answers in this session (Failed to connect to bus: No medium found)), so nothing was stopped\n");

    // Without systemctl at all: the same, and nothing loaded.
    const SystemdUserService missing(l.environment(), l.home / "no/systemctl");
    // A systemctl that cannot be launched counts as not loaded here, while start below throws for
    // the same cause.
    EXPECT_FALSE(missing.isLoaded());
    // Caught by hand because both the kind and the text of the error are checked.
    try {
        missing.start({300, false, l.program, {}});
        ADD_FAILURE() << "started without systemctl";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Kind::unavailable);
        EXPECT_EQ(e.description(), "systemctl failed: could not launch systemctl");
    }
    EXPECT_FALSE(std::filesystem::exists(l.userHome + "/conf"));
}

}  // namespace
}  // namespace corvane
