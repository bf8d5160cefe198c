// update in every branch, with the stand-in Homebrew and the stand-in launchd
// (the service it restarts really runs).
#include <gtest/gtest.h>

#include <unistd.h>
#include <functional>

#include <filesystem>
#include <sstream>

#include "cli/commands.hpp"
#include "core/service/launchd_service.hpp"
#include "support/standins.hpp"
#include "support/temp_home.hpp"

namespace corvane::cli {
namespace {

using testing::BrewStandin;
using testing::eventually;
using testing::LaunchdStandin;
using testing::readFile;
using testing::TempDir;

// The launchctl target of the job: the current user's gui domain, then the job's label. Tests
// compare it with the recorded launchctl calls, so it must use the uid the test runs under.
const std::string kJob = "gui/" + std::to_string(::getuid()) + "/com.corvane.cli";
// The dots are the single ellipsis character U+2026, not three full stops. This text appears only
// once Homebrew has confirmed that corvane is installed; the tests that end earlier expect empty
// output.
const std::string kChecking = "checking for a newer corvane\u2026\n";

struct Outcome {
    int status;
    std::string out, err;
};

struct Update {
    TempDir home, tools;
    LaunchdStandin launchd;
    // Setting these two paths creates no file, so a new fixture has no Homebrew. A test picks the
    // location by passing one of them to BrewStandin.
    std::string appleSiliconBrew = tools / "opt/homebrew/bin/brew";
    std::string intelBrew = tools / "usr/local/bin/brew";
    std::string oldProgram = program("old");
    std::string newProgram = program("new");
    std::string programPath = newProgram;  // how the running `update` was invoked

    Update() { launchd.configure({{"restart_pause", 0.2}}); }

    std::string program(const std::string& name) const {
        const std::string path = tools / ("bin/" + name + "-corvane");
        // The script stands for a corvane that runs until it is stopped. Its first output is its
        // name and arguments, for example "old: run --interval 600", so the log shows which
        // program ran and how. The trap turns SIGTERM into exit status 0, which the exit event is
        // checked for. The shell runs a trap only after the current command ends, so the short
        // sleeps keep stopping quick.
        testing::writeExecutable(
            path, "#!/bin/sh\ntrap 'exit 0' TERM\necho \"" + name + ": $*\"\nwhile :; do sleep 0.1; done\n");
        return path;
    }
    LaunchdService service() const {
        return LaunchdService(home.path(), launchd.launchctlPath(), [](double) {});
    }

    // Runs the command inside the test process through dispatch, not as a separate binary.
    // programPath is read at each call, so a test can change it beforehand. The context refers to
    // the local streams, so their text is copied into the outcome before they go away.
    Outcome run() const {
        std::ostringstream out, err;
        ToolPaths paths;
        paths.serviceManager = ServiceManager::launchd;
        paths.launchctl = launchd.launchctlPath();
        paths.homebrew = {appleSiliconBrew, intelBrew};
        Context ctx{.args = {"update"},
                    .progName = "corvane",
                    .environment = Environment::fixed(home.path()),
                    .out = out,
                    .err = err,
                    .sleeper = [](double) {},
                    .programPath = programPath,
                    .tools = paths};
        const int status = dispatch(ctx);
        return {status, out.str(), err.str()};
    }

    // The job running the old program with these settings.
    int startOld(double interval, bool sharePlan, const std::vector<std::string>& excluded) const {
        service().start(ServiceConfig{interval, sharePlan, oldProgram, excluded});
        // The process may appear a little after start() returns, hence the wait. A timeout records
        // a failure but does not end the test, and the caller then gets -1 instead of a pid.
        EXPECT_TRUE(eventually([&] { return launchd.programPid().has_value(); }, 10));
        return launchd.programPid().value_or(-1);
    }
};

nlohmann::json upgradeTo(const std::string& version) { return {{"status", 0}, {"installs", version}}; }

// The full name, which update tries first; the short name "corvane" is only tried when this one
// fails.
const std::string kFormula = "Ulverkin/corvane/corvane";

TEST(UpdateCommand, WithoutHomebrew) {
    Update u;
    u.tools.write("opt/homebrew/bin/brew", "#!/bin/sh\n");  // present but not executable
    std::filesystem::create_directories(u.intelBrew);       // a folder, not a file
    const Outcome r = u.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Homebrew not found -- update corvane however you originally installed it.\n");
    EXPECT_EQ(r.out, "");
    // The search for Homebrew ends the command before the service is even asked about.
    EXPECT_TRUE(u.launchd.calls().empty());
}

// Where Homebrew is not the channel (Linux), update says how to update the
// way this copy was installed, and touches nothing.
TEST(UpdateCommand, WithoutHomebrewAsAChannelItSaysHowToUpdateTheWayItWasInstalled) {
    // arrange runs after the program file has been written and gets its absolute path. It adds the
    // neighbours and package lists that tell one kind of installation from another.
    struct Case {
        const char* name;
        std::string where;  // the running copy, under the tools folder
        std::function<void(const TempDir& tools, const std::string& program)> arrange;
        std::string firstLine;
    };
    const std::string inApp = "lib/corvane/CorvaneAgent.app/Contents/MacOS/corvane";
    const std::string appTool =
        "corvane came with CorvaneAgent: update the app from its panel (Check for "
        "updates); the new app brings its own corvane and the service moves to it.";
    const std::string package = "corvane was installed from the Debian package: install the newer package with";
    const std::string source = "corvane was built from source: in the source folder run";
    // Puts a regular file next to the program, which is how a copy inside the app bundle looks.
    // linkToTheApp creates a symbolic link of the same name, and that must not count as being
    // inside the app.
    const auto besideTheApp = [](const std::string& program) {
        testing::writeExecutable(std::filesystem::path(program).parent_path() / "CorvaneAgent", "#!/bin/sh\n");
    };
    // bin/CorvaneAgent as the package and `cmake --install` put it: a link to the app.
    const auto linkToTheApp = [inApp](const TempDir& tools, const std::string& program) {
        // Replaces the last part of inApp, giving
        // lib/corvane/CorvaneAgent.app/Contents/MacOS/CorvaneAgent under the tools folder.
        const std::string app = tools / (std::filesystem::path(inApp).parent_path().string() + "/CorvaneAgent");
        testing::writeExecutable(app, "#!/bin/sh\n");
        std::filesystem::create_symlink(app, std::filesystem::path(program).parent_path() / "CorvaneAgent");
    };
    const std::vector<Case> cases = {
        {"inside the app", inApp, [&](const TempDir&, const std::string& p) { besideTheApp(p); }, appTool},
        {"inside the app, from the package", inApp,
         [&](const TempDir& tools, const std::string& p) {
             besideTheApp(p);
             // Both signs are present here: the app's executable beside the program and the
             // program's path in the package list. The package must win.
             tools.write("dpkg/corvane.list", "/.\n/usr\n" + p + "\n");
         },
         package},
        {"from the package", "bin/corvane",
         [](const TempDir& tools, const std::string& program) {
             tools.write("dpkg/corvane.list", "/.\n/usr\n" + program + "\n/usr/share/doc/corvane\n");
         },
         package},
        {"from the package, beside its link to the app", "bin/corvane",
         [&](const TempDir& tools, const std::string& p) {
             linkToTheApp(tools, p);
             tools.write("dpkg/corvane.list", "/.\n/usr\n" + p + "\n");
         },
         package},
        {"installed from source, beside the link to the app", "bin/corvane", linkToTheApp, source},
        {"another package's list only", "bin/corvane",
         [](const TempDir& tools, const std::string& program) {
             // The corvane list exists but names a different file, and the program's path stands
             // in another package's list. Neither may count as the Debian package, so the answer
             // is the one for a source build.
             tools.write("dpkg/corvane.list", "/usr/bin/corvane-other\n");
             tools.write("dpkg/other.list", program + "\n");
         },
         source},
        {"built from source", "bin/corvane", [](const TempDir&, const std::string&) {}, source},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New folders for each case, so that a list or link from one case cannot change the answer
        // of the next.
        TempDir home, tools;
        const std::string program = tools / c.where;
        testing::writeExecutable(program, "#!/bin/sh\n");
        c.arrange(tools, program);
        std::ostringstream out, err;
        ToolPaths paths;
        paths.serviceManager = ServiceManager::systemdUser;
        // Nothing exists at this path, and the empty Homebrew list below is what selects the
        // branch under test.
        paths.systemctl = tools / "no/systemctl";
        paths.homebrew = {};
        paths.packageFileLists = tools / "dpkg";
        Context ctx{.args = {"update"},
                    .progName = "corvane",
                    .environment = Environment::fixed(home.path()),
                    .out = out,
                    .err = err,
                    .sleeper = [](double) {},
                    .programPath = program,
                    .tools = paths};
        EXPECT_EQ(dispatch(ctx), 1);
        EXPECT_EQ(out.str(), "");
        // Only the first line is compared; the instructions after it are not checked. Without a
        // newline, find returns npos and substr yields the whole text.
        EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.firstLine);
        EXPECT_TRUE(std::filesystem::is_empty(home.path()));
    }
}

TEST(UpdateCommand, NotInstalledThroughHomebrewAtTheIntelLocation) {
    Update u;
    // A null version means not installed. Only the Intel path is filled, so this also shows that
    // the second candidate is found when the first is missing.
    const BrewStandin brew(u.intelBrew, {{"installed", nullptr}});
    const Outcome r = u.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corvane was not installed via Homebrew.\nInstall with: brew install " + kFormula + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(brew.calls(), (std::vector<std::string>{"list --versions corvane"}));
}

TEST(UpdateCommand, AlreadyUpToDateLeavesTheRunningServiceAlone) {
    Update u;
    const int pid = u.startOld(600, true, {});
    // The upgrade succeeds but installs nothing, so the listing is the same before and after. That
    // equality, not the exit status, is what makes update report "already up to date".
    const BrewStandin brew(u.appleSiliconBrew,
                           {{"installed", "corvane 0.1.27"}, {"upgrades", {{kFormula, {{"status", 0}}}}}});
    // Starting the job has already made launchctl calls, so only those after this count belong to
    // update.
    const size_t callsBefore = u.launchd.calls().size();
    const Outcome r = u.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kChecking + "already up to date (corvane 0.1.27).\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(brew.calls(), (std::vector<std::string>{"list --versions corvane", "update", "upgrade " + kFormula,
                                                      "list --versions corvane"}));
    const auto calls = u.launchd.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
              (std::vector<std::string>{"print " + kJob}));
    // An unchanged pid proves that the process was not replaced.
    EXPECT_EQ(u.launchd.programPid(), pid);
}

TEST(UpdateCommand, UpdatedWhileLoadedRestartsOnTheNewExecutableWithThePriorSettings) {
    Update u;
    const int oldPid = u.startOld(600, true, {"/Users/me/secret", "work"});
    const BrewStandin brew(u.appleSiliconBrew,
                           {{"installed", "corvane 0.1.27"}, {"upgrades", {{kFormula, upgradeTo("corvane 0.1.28")}}}});
    const Outcome r = u.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kChecking + "updated and restarted the background service on the new version.\n");
    EXPECT_EQ(r.err, "");
    // Interval, plan sharing and exclusions come from the old job; only the program changes, to
    // the path update was invoked by.
    EXPECT_EQ(u.service().currentConfig(), (ServiceConfig{600, true, u.newProgram, {"/Users/me/secret", "work"}}));
    ASSERT_TRUE(eventually(
        [&] {
            auto pid = u.launchd.programPid();
            return pid && *pid != oldPid;
        },
        10));
    const std::string log = u.home / "Library/Logs/Corvane/corvane.log";
    EXPECT_TRUE(eventually(
        [&] {
            // The new script echoes its arguments, so this line shows the settings as the job
            // received them, with the two exclusions joined by a comma. The closing newline rules
            // out further arguments.
            return readFile(log).find("new: run --interval 600 --share-plan --exclude /Users/me/secret,work\n") !=
                   std::string::npos;
        },
        10))
        << readFile(log);
    const auto events = u.launchd.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "exit " + std::to_string(oldPid) + " 0"), 1);
}

TEST(UpdateCommand, TheShortNameIsTriedWhenTheFullNameFails) {
    // Not loaded, but a property list left behind by `stop`: stays as it is.
    Update u;
    u.startOld(120, false, {});
    u.service().stop();
    const std::string plist = readFile(u.service().plistPath());
    const BrewStandin brew(u.appleSiliconBrew,
                           {{"installed", "corvane 0.1.27"},
                            {"upgrades", {{"corvane", upgradeTo("corvane 0.1.28")}}}});  // the full name is unknown
    const size_t callsBefore = u.launchd.calls().size();
    const Outcome r = u.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kChecking + "updated.\n");
    EXPECT_EQ(brew.calls(), (std::vector<std::string>{"list --versions corvane", "update", "upgrade " + kFormula,
                                                      "upgrade corvane", "list --versions corvane"}));
    // The job is not loaded, so update must not rewrite the property list, even though it still
    // names the old program. The single print call below is the check for whether it is loaded.
    EXPECT_EQ(readFile(u.service().plistPath()), plist);
    const auto calls = u.launchd.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
              (std::vector<std::string>{"print " + kJob}));
}

// The upgrade itself succeeded, so an empty listing afterwards must not turn into a failure or
// into "already up to date".
TEST(UpdateCommand, AListingThatCannotBeReadAfterwardsCountsAsUpdated) {
    Update u;
    const BrewStandin brew(u.appleSiliconBrew,
                           {{"installed", "corvane 0.1.27"}, {"upgrades", {{kFormula, upgradeTo("")}}}});
    const Outcome r = u.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kChecking + "updated.\n");
}

TEST(UpdateCommand, BothUpgradesFailingEndWithHomebrewsStatus) {
    Update u;
    const BrewStandin brew(u.appleSiliconBrew,
                           {{"installed", "corvane 0.1.27"}, {"upgrades", {{"corvane", {{"status", 7}}}}}});
    const Outcome r = u.run();
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, kChecking);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(brew.calls().size(), 4u);  // no listing after a failed upgrade
}

TEST(UpdateCommand, HomebrewThatCannotBeStartedForTheUpgradesEndsWith255) {
    Update u;
    const BrewStandin brew(u.appleSiliconBrew, {{"installed", "corvane 0.1.27"}, {"disable_after_update", true}});
    const Outcome r = u.run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kChecking);
    const std::string line = "corvane update failed: could not start " + u.appleSiliconBrew + ": Permission denied\n";
    // The line appears twice because each of the two upgrade attempts fails to start.
    EXPECT_EQ(r.err, line + line);
}

TEST(UpdateCommand, ARestartThatFailsIsReportedButTheUpdateSucceeds) {
    Update u;
    u.startOld(300, false, {});
    const BrewStandin brew(u.appleSiliconBrew,
                           {{"installed", "corvane 0.1.27"}, {"upgrades", {{kFormula, upgradeTo("corvane 0.1.28")}}}});
    // Set only after startOld, whose own bootstrap has to succeed for there to be a loaded job to
    // restart.
    u.launchd.configure({{"bootstrap_failures", 5}});
    Outcome r = u.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kChecking +
                         "updated, but restarting the background service failed: launchctl failed: Bootstrap failed: "
                         "5: Input/output error -- run `corvane restart`.\n");

    // The own path cannot be resolved.
    Update v;
    v.startOld(300, false, {});
    const BrewStandin brew2(v.appleSiliconBrew,
                            {{"installed", "corvane 0.1.27"}, {"upgrades", {{kFormula, upgradeTo("corvane 0.1.28")}}}});
    // A bare name that resolves to no file leaves update without an executable to give the job, so
    // it advises a manual restart instead of replacing the running one.
    v.programPath = "no-such-corvane-anywhere";
    r = v.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kChecking +
                         "updated. Could not restart the background service automatically -- run `corvane "
                         "restart`.\n");
    EXPECT_TRUE(v.service().isLoaded());  // the old job was left running
}

}  // namespace
}  // namespace corvane::cli
