// start, stop and restart as command bodies (in-process, captured streams),
// and the own-path resolution through the test build of the binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/service_commands.hpp"
#include "core/service/launchd_service.hpp"
#include "core/state/credential_store.hpp"
#include "support/run_binary.hpp"
#include "support/standins.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

using testing::readFile;
using testing::TempDir;

// The accepting launchctl writes this id into its not-found message, and the stop test expects it
// in the target gui/<uid>/com.corvane.cli.
const std::string kUid = std::to_string(::getuid());

// What one in-process command leaves behind: the value dispatch returned and the full text of both
// streams.
struct Outcome {
    int status;
    std::string out, err;
};

// A launchctl that has never heard of any job and accepts every bootstrap;
// it notes its arguments in `calls`.
std::string writeAcceptingLaunchctl(const TempDir& dir) {
    const std::string path = dir / "bin/launchctl";
    testing::writeExecutable(path,
                             "#!/bin/sh\n"
                             "echo \"$*\" >> '" +
                                 dir / "calls" +
                                 "'\n"
                                 "case \"$1\" in\n"
                                 "  print) echo \"Could not find service \\\"${2##*/}\\\" in domain for user gui: " +
                                 kUid +
                                 "\" >&2; exit 113;;\n"
                                 "  bootout) echo 'Boot-out failed: 3: No such process' >&2; exit 3;;\n"
                                 "  bootstrap|enable|disable) exit 0;;\n"
                                 "esac\n"
                                 "exit 64\n");
    return path;
}

// One separate world for each use: a home folder of its own, a folder for the tools, and the
// launchctl and program paths that run() hands to the command. Tests may reassign `launchctl` and
// `program`, because both are read again at each run() and service() call. Files in the two
// folders are all that carries over from one run to the next.
struct Commands {
    TempDir home, tools;
    // Has to stay below `tools`: members are initialised in the order of declaration, and the
    // script is written into that folder.
    std::string launchctl = writeAcceptingLaunchctl(tools);
    // An absolute path, which is installed as it stands; tests compare it with the executablePath
    // of the job.
    std::string program = "/Applications/Corvane.app/Contents/MacOS/corvane";

    // start and restart refuse without a saved login, so each home begins with one; tests that
    // need the refusal clear it again.
    Commands() { CredentialStore(home.path()).save({"http://127.0.0.1:9/", "token"}); }

    // Builds a new context and new streams for each call and goes through dispatch, so flags are
    // parsed and messages written as part of the test. The sleeper returns at once, so waits that
    // go through it cost no time.
    Outcome run(std::vector<std::string> args) const {
        std::ostringstream out, err;
        ToolPaths paths;
        // Names launchd outright, so that the command ends up at the launchctl path given below.
        paths.serviceManager = ServiceManager::launchd;
        paths.launchctl = launchctl;
        Context ctx{.args = std::move(args),
                    .progName = "corvane",
                    .environment = Environment::fixed(home.path()),
                    .out = out,
                    .err = err,
                    .sleeper = [](double) {},
                    .programPath = program,
                    .tools = paths};
        const int status = dispatch(ctx);
        return {status, out.str(), err.str()};
    }
    // A second service object on the same home and launchctl. It lets a test check what a command
    // installed apart from what the command printed.
    LaunchdService service() const {
        return LaunchdService(home.path(), launchctl, [](double) {});
    }
    // Empty when no job is installed, which the refusal tests rely on.
    std::optional<ServiceConfig> installed() const { return service().currentConfig(); }
    std::string logPath() const { return home / "Library/Logs/Corvane/corvane.log"; }
};

TEST(StartCommand, InstallsTheJobWithTheGivenSettingsOnly) {
    Commands c;
    // The values probe the parsing: 90.9 loses its fraction and becomes 90, where rounding would
    // give 91, and "a,,b" yields the two folders a and b because the empty piece is dropped.
    const Outcome first = c.run({"start", "--interval", "90.9", "--share-plan", "--exclude", "a,,b"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out,
              "started -- syncing every 90s in the background. You can close this terminal; it survives reboot and "
              "restarts if it crashes.\nlogs: " +
                  c.logPath() + "\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(c.installed(), (ServiceConfig{90, true, c.program, {"a", "b"}}));

    // start keeps nothing from the running job: flags not given take their defaults.
    const Outcome second = c.run({"start"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("syncing every 300s"), std::string::npos) << second.out;
    // Interval, sharing and folders all differ from the first run, so a setting carried over from
    // it would show here.
    EXPECT_EQ(c.installed(), (ServiceConfig{300, false, c.program, {}}));
}

TEST(StartCommand, Refusals) {
    {
        Commands c;
        // Undoes the login the constructor saved.
        CredentialStore(c.home.path()).clear();
        for (const char* word : {"start", "restart"}) {
            const Outcome r = c.run({word});
            EXPECT_EQ(r.status, 2) << word;
            EXPECT_EQ(r.err, "no saved login -- run `corvane login` first.\n") << word;
            EXPECT_EQ(r.out, "") << word;
        }
        // The script creates `calls` on its first run, so a missing file proves that the login
        // check comes before any launchctl call.
        EXPECT_FALSE(std::filesystem::exists(c.tools / "calls"));
    }
    {
        Commands c;
        c.program = "no-such-corvane-anywhere";  // `which` prints nothing
        for (const char* word : {"start", "restart"}) {
            const Outcome r = c.run({word});
            EXPECT_EQ(r.status, 1) << word;
            EXPECT_EQ(r.err, "could not resolve this binary's own path\n") << word;
        }
        EXPECT_FALSE(c.installed());
    }
    {
        // A command line that does not read installs nothing and leaves an
        // installed job as it was.
        Commands c;
        // Puts a job with a non-default interval in place, so that a refused command which still
        // wrote the defaults would be noticed.
        c.run({"start", "--interval", "600"});
        const auto before = c.installed();
        // Without this stop, two empty results would compare equal at the end and the check would
        // prove nothing.
        ASSERT_TRUE(before);
        const std::string interval = "--interval takes a number of seconds from 60 to 31536000, not ";
        // Several rows are texts a lenient number parser would take: strtod reads "inf", "nan" and
        // "0x10", skips the space in " 60", and stops at the m of "5m". 1e19 is a proper number
        // but exceeds a signed 64-bit integer, whose maximum is about 9.2e18. 59 sits just under
        // the least interval of 60.
        struct Refusal {
            std::vector<std::string> args;
            std::string problem;
        } refusals[] = {
            {{"start", "--interval", "inf"}, interval + "\"inf\""},
            {{"start", "--interval", "nan"}, interval + "\"nan\""},
            {{"start", "--interval", "1e19"}, interval + "\"1e19\""},
            {{"start", "--interval", "5m"}, interval + "\"5m\""},
            {{"start", "--interval", " 60"}, interval + "\" 60\""},
            {{"start", "--interval", "0x10"}, interval + "\"0x10\""},
            {{"start", "--interval", "-5"}, interval + "\"-5\""},
            {{"start", "--interval", "0"}, interval + "\"0\""},
            {{"start", "--interval=59"}, interval + "\"59\""},
            {{"restart", "--interval", "abc"}, interval + "\"abc\""},
            {{"restart", "--interval", "30"}, interval + "\"30\""},
            {{"start", "--exclude"}, "--exclude needs a value"},
            {{"restart", "--exclude"}, "--exclude needs a value"},
            {{"start", "--interval=60", "--share_plan"}, "unknown flag --share_plan (did you mean --share-plan?)"},
            {{"start", "60"}, "unexpected argument \"60\""},
        };
        for (const auto& refusal : refusals) {
            const std::string word = refusal.args.front();
            const Outcome r = c.run(refusal.args);
            EXPECT_EQ(r.status, 2) << refusal.problem;
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "corvane " + word + ": " + refusal.problem);
            // rfind with position 0 can only match at the start, so this is a prefix test on
            // everything after the first line. If there were no newline, npos + 1 wraps to 0 and
            // the whole text is tested, which then fails because it starts with the problem and
            // not with the usage.
            EXPECT_EQ(r.err.substr(r.err.find('\n') + 1).rfind("usage: corvane " + word + " [--interval SECONDS]", 0),
                      0u)
                << r.err;
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(c.installed(), before);
    }
}

TEST(StartCommand, FailuresNameTheCommand) {
    Commands c;
    // No file is there, so the launch itself fails; that is a different case from a launchctl that
    // runs and returns an error.
    c.launchctl = c.tools / "nowhere/launchctl";
    Outcome r = c.run({"start"});
    EXPECT_EQ(r.status, 1);
    const std::string advice =
        " -- without a service manager, run `corvane run` from your session's own startup instead\n";
    EXPECT_EQ(r.err, "corvane start failed: launchctl failed: could not launch launchctl" + advice);
    EXPECT_EQ(r.out, "");
    r = c.run({"restart"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corvane restart failed: launchctl failed: could not launch launchctl" + advice);
    // stop cannot claim to have stopped anything.
    r = c.run({"stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "corvane stop: the service manager could not be asked (launchctl failed: could not launch launchctl), "
              "so nothing was stopped\n");
    EXPECT_EQ(r.out, "");

    // The property list folder cannot be created.
    Commands blocked;
    // A plain file occupies the place of the folder. The launchctl here works, so the failure can
    // only come from the folder.
    blocked.home.write("Library/LaunchAgents", "a file");
    r = blocked.run({"start"});
    EXPECT_EQ(r.status, 1);
    // Only the beginning is compared; what follows the path is left open.
    EXPECT_EQ(r.err.rfind("corvane start failed: could not create folder " + blocked.home / "Library/LaunchAgents", 0),
              0u)
        << r.err;
}

TEST(RestartCommand, EachSettingComesFromTheFlagThenTheInstalledJobThenTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> installedArgs;  // after the executable; nothing: no property list
        std::vector<std::string> flags;
        ServiceConfig expected;  // executablePath filled in below
    };
    using V = std::vector<std::string>;
    // Each setting is resolved on its own. With 60 and "a,b" installed, `--exclude c` gives 60
    // from the job and only c from the flag, with no merging. An `--exclude` with an empty value
    // still counts as given and clears the list, while leaving the flag out keeps it. The least of
    // 60 applies to the flag alone, so an installed 30 survives, whereas "soon" falls back to 300.
    const std::vector<Case> cases = {
        {"nothing installed, no flags", std::nullopt, {}, {300, false, "", {}}},
        {"nothing installed, flags",
         std::nullopt,
         {"--interval", "120", "--share-plan", "--exclude", "x"},
         {120, true, "", {"x"}}},
        {"installed settings kept",
         V{"run", "--interval", "600", "--share-plan", "--exclude", "a,b"},
         {},
         {600, true, "", {"a", "b"}}},
        {"--no-share-plan turns sharing off",
         V{"run", "--interval", "600", "--share-plan"},
         {"--no-share-plan"},
         {600, false, "", {}}},
        {"--share-plan is looked at first",
         V{"run", "--interval", "600"},
         {"--share-plan", "--no-share-plan"},
         {600, true, "", {}}},
        {"an interval given replaces it", V{"run", "--interval", "600"}, {"--interval=90"}, {90, false, "", {}}},
        {"an installed interval under the flag's least is kept",
         V{"run", "--interval", "30"},
         {"--share-plan"},
         {30, true, "", {}}},
        {"an installed interval that is not a number", V{"run", "--interval", "soon"}, {}, {300, false, "", {}}},
        {"--exclude replaces the installed folders",
         V{"run", "--interval", "60", "--exclude", "a,b"},
         {"--exclude", "c"},
         {60, false, "", {"c"}}},
        {"an empty --exclude clears them",
         V{"run", "--interval", "60", "--exclude", "a,b"},
         {"--exclude", ""},
         {60, false, "", {}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // New for each row, so a property list from one row cannot feed the next.
        Commands c;
        // Written directly and not through `start`, which would refuse intervals such as 30 or
        // "soon".
        if (tc.installedArgs) {
            std::filesystem::create_directories(c.home / "Library/LaunchAgents");
            // Differs from c.program on purpose: a restart that kept the installed path would fail
            // the last comparison.
            std::vector<std::string> args{"/old/place/corvane"};
            args.insert(args.end(), tc.installedArgs->begin(), tc.installedArgs->end());
            testing::writePlistWithPython(c.home / "Library/LaunchAgents/com.corvane.cli.plist",
                                          {{"Label", "com.corvane.cli"}, {"ProgramArguments", args}}, "binary");
        }
        std::vector<std::string> args{"restart"};
        args.insert(args.end(), tc.flags.begin(), tc.flags.end());
        const Outcome r = c.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(tc.expected.interval));
        EXPECT_EQ(r.out, std::string("restarted -- syncing every ") + seconds +
                             "s in the background.\nlogs: " + c.logPath() + "\n");
        ServiceConfig expected = tc.expected;
        expected.executablePath = c.program;  // always the freshly resolved path, never the installed one
        EXPECT_EQ(c.installed(), expected);
    }
}

TEST(StopCommand, StoppedEveryTimeAndFailuresNameTheCommand) {
    Commands c;
    CredentialStore(c.home.path()).clear();  // stop needs no sign-in
    // The second pass shows that stopping again gives the same answer and is no error.
    for (int i = 0; i < 2; ++i) {
        const Outcome r = c.run({"stop"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "stopped; it will not start at login\n");
        EXPECT_EQ(r.err, "");
    }
    // `print` says the job is not loaded, so there is nothing to boot out; the disable must still
    // be sent, as it backs the promise that the job will not start at login.
    const std::string calls = readFile(c.tools / "calls");
    EXPECT_EQ(calls.find("bootout"), std::string::npos) << calls;
    EXPECT_NE(calls.find("disable gui/" + kUid + "/com.corvane.cli"), std::string::npos) << calls;

    // A job whose teardown never ends.
    testing::LaunchdStandin launchd;
    Commands stuck;
    stuck.launchctl = launchd.launchctlPath();
    stuck.program = stuck.tools / "bin/job";
    // Loops until it is killed, so the job does not end by itself before the stop.
    testing::writeExecutable(stuck.program, "#!/bin/sh\nwhile :; do sleep 0.1; done\n");
    ASSERT_EQ(stuck.run({"start"}).status, 0);
    // Set only after the start has succeeded, so that the stop alone meets the endless teardown.
    launchd.configure({{"teardown_polls", -1}});
    const Outcome r = stuck.run({"stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "corvane stop failed: launchctl failed: did not stop within 10s -- it may be mid-sync; try "
              "again shortly\n");
    EXPECT_EQ(r.out, "");
}

// The own path, through the test build of the binary (the same command
// bodies; launchctl taken from CORVANE_TEST_LAUNCHCTL).
TEST(OwnExecutablePath, WhatTheJobIsPointedAt) {
    const std::string binary = CORVANE_STANDIN_BINARY;
    const std::string binFolder = std::filesystem::path(binary).parent_path().string();
    Commands c;
    // Runs a real process and adds "start" after the given arguments, so /usr/bin/env with
    // {"corvane"} becomes `env corvane start`. HOME is the folder of `c`, which supplies the saved
    // login and lets c.installed() read what the process wrote.
    auto startAs = [&](const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDirectory, const std::string& path) {
        std::vector<std::string> all = args;
        all.push_back("start");
        testing::RunOptions options;
        options.environment = {{"HOME", c.home.path()}, {"CORVANE_TEST_LAUNCHCTL", c.launchctl}, {"PATH", path}};
        options.workingDirectory = workingDirectory;
        return testing::runProcess(program, all, options);
    };
    // Leaves out the build folder. The bare-name run puts that folder in front, so its corvane is
    // found before one in these folders.
    const std::string systemPath = "/usr/local/bin:/usr/bin:/bin";

    // Invoked by its absolute path: unchanged.
    auto r = startAs(binary, {}, "/", systemPath);
    // An ASSERT because the next line dereferences the installed config without a check, and
    // nothing is installed if the first start fails.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.installed()->executablePath, binary);

    // Found through the search path (argument 0 is the bare name): what `which` prints.
    r = startAs("/usr/bin/env", {"corvane"}, "/", binFolder + ":" + systemPath);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.installed()->executablePath, binary);

    // A relative path typed in the build folder: anchored there, because
    // launchd starts the job from "/".
    const std::string parent = std::filesystem::path(binFolder).parent_path().string();
    for (const std::string typed : {"./corvane", "././corvane"}) {
        r = startAs(typed, {}, binFolder, systemPath);
        ASSERT_EQ(r.status, 0) << typed << r.err;
        // Compared as text, so each leading "./" must be gone from the installed path, not merely
        // joined to the folder.
        EXPECT_EQ(c.installed()->executablePath, binary) << typed;
    }
    // A relative path with a folder in it: joined to the parent folder it has to give the absolute
    // path of the binary.
    r = startAs("standin-bin/corvane", {}, parent, systemPath);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.installed()->executablePath, binary);
    // Asks the file system whether both paths lead to the same file, where the line above compares
    // only their spelling.
    EXPECT_TRUE(std::filesystem::equivalent(c.installed()->executablePath, binary));
}

}  // namespace
}  // namespace corvane::cli
