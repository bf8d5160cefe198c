// LaunchdService against the stand-in launchctl, which really runs the job:
// the property list as an independent parser reads it, reading it back in
// both formats, and every launchctl failure the service has to report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/service/launchd_service.hpp"
#include "support/run_binary.hpp"
#include "support/standins.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::eventually;
using testing::LaunchdStandin;
using testing::readFile;
using testing::TempDir;

// launchd addresses a user's jobs as gui/, the user id, a slash and the label. The expected call
// lines are therefore built from the real user id at run time. kJob below reads this string during
// static initialisation, so kUid has to stay above it.
const std::string kUid = std::to_string(::getuid());
const std::string kJob = "gui/" + kUid + "/com.corvane.cli";

// Records each requested wait instead of sleeping, so a test can compare the whole retry or poll
// schedule and still finish at once. The entries pile up over the object's life; a test that wants
// one call's pauses clears the vector first.
struct Pauses {
    std::vector<double> seconds;
    Sleeper sleeper() {
        // The returned function keeps a pointer to this object, so the Pauses must outlive the
        // service that holds the sleeper and must not be moved in the meantime.
        return [this](double s) { seconds.push_back(s); };
    }
};

// A job program that says how it was started and ends on SIGTERM.
std::string writeJobProgram(const TempDir& dir, const std::string& name = "job") {
    const std::string path = dir / ("bin/" + name);
    // A shell runs its trap only once the current foreground command has ended, so the short sleep
    // keeps the answer to SIGTERM within about 0.1 s. $* joins the arguments with blanks, which
    // gives the "args: run --interval 2 ..." lines the tests look for in the log, and $$ is the
    // pid they match.
    testing::writeExecutable(path,
                             "#!/bin/sh\n"
                             "trap 'echo \"term $$\"; exit 0' TERM\n"
                             "echo \"args: $*\"\n"
                             "while :; do sleep 0.1; done\n");
    return path;
}

// Copies the calls from index `from` onward: 5 calls with from = 3 give the last two. A `from`
// beyond the end is cut to the size, so the result is empty rather than a range of invalid
// iterators.
std::vector<std::string> callsAfter(const std::vector<std::string>& calls, size_t from) {
    return {calls.begin() + static_cast<long>(std::min(from, calls.size())), calls.end()};
}

// Compares whole lines, not parts of them, so a call that only contains the text, such as one with
// a longer label, is not counted.
size_t count(const std::vector<std::string>& items, const std::string& item) {
    return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

// Turns the outcome of an action into one string, so a single comparison covers both the message
// and the case where nothing was thrown. Tests that expect a failure but don't care which also use
// it to swallow the exception. Only std::exception and its descendants are caught.
std::string describe(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return describeError(e);
    }
    return "(no error)";
}

// ---------------------------------------------------------------------------
// The property list, written with launchctl absent (so start fails after the
// write), read back by Python's plistlib and by currentConfig.

struct PlistCase {
    const char* name;
    std::string executable;
    // Seconds as handed to start. The property list carries only the whole part: 90.9 is written
    // as "90" and -0.5 as "0".
    double interval;
    bool sharePlan;
    std::vector<std::string> excluded;
    std::vector<std::string> expectedTail;  // the arguments after the executable
};

// Each case goes from start to the file on disk and then through two readers. currentConfig alone
// would not notice a mistake that writer and reader share, so plistlib checks the same file on its
// own terms.
TEST(LaunchdServicePlist, ExactlyTheEightKeysWithTheJobArgumentsAsXml) {
    // The arguments keep a fixed order: interval, plan flag, exclusions. The exclusions are joined
    // with commas into one argument, and no flag appears when there are none. 1e18 must come out
    // with all its digits instead of an exponent; it still fits a signed 64-bit integer, whose
    // limit is about 9.22e18.
    const std::vector<PlistCase> cases = {
        {"fraction truncated", "/usr/local/bin/corvane", 90.9, false, {}, {"run", "--interval", "90"}},
        {"plan shared", "/usr/local/bin/corvane", 300, true, {}, {"run", "--interval", "300", "--share-plan"}},
        {"exclusions after the plan flag",
         "/opt/homebrew/bin/corvane",
         600,
         true,
         {"/Users/me/secret", "client work"},
         {"run", "--interval", "600", "--share-plan", "--exclude", "/Users/me/secret,client work"}},
        {"exclusions without plan", "/c", 60, false, {"a"}, {"run", "--interval", "60", "--exclude", "a"}},
        {"negative fraction", "/c", -0.5, false, {}, {"run", "--interval", "0"}},
        {"large", "/c", 1e18, false, {}, {"run", "--interval", "1000000000000000000"}},
        {"markup in the path",
         "/Applications/R&D <tools>/\"x\" \xc3\xbc/corvane",
         5,
         false,
         {"a&b", "<c>"},
         {"run", "--interval", "5", "--exclude", "a&b,<c>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home, tools;
        Pauses pauses;
        const LaunchdService service(home.path(), tools / "missing/launchctl", pauses.sleeper());
        EXPECT_EQ(describe([&] {
                      service.start(ServiceConfig{c.interval, c.sharePlan, c.executable, c.excluded});
                  }),
                  "launchctl failed: could not launch launchctl");
        EXPECT_EQ(pauses.seconds, std::vector<double>{}) << "a launchctl that cannot start is not retried";

        const std::string text = readFile(service.plistPath());
        // plistlib can read the binary format as well, so the checks that follow would not tell
        // the two apart. This line pins the file to XML.
        EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
        const auto plist = testing::readPlistWithPython(service.plistPath());
        ASSERT_TRUE(plist.is_object());
        // The expectations below name eight keys one by one; the size rules out a ninth.
        EXPECT_EQ(plist.size(), 8u) << plist.dump();
        EXPECT_EQ(plist["Label"], "com.corvane.cli");
        std::vector<std::string> expected{c.executable};
        expected.insert(expected.end(), c.expectedTail.begin(), c.expectedTail.end());
        EXPECT_EQ(plist["ProgramArguments"].get<std::vector<std::string>>(), expected);
        // The type is tested first because get<bool>() throws on a value that isn't a boolean, and
        // && stops before it in that case.
        EXPECT_TRUE(plist["RunAtLoad"].is_boolean() && plist["RunAtLoad"].get<bool>());
        EXPECT_TRUE(plist["KeepAlive"].is_boolean() && plist["KeepAlive"].get<bool>());
        EXPECT_EQ(plist["ProcessType"], "Background");
        EXPECT_EQ(plist["StandardOutPath"], home / "Library/Logs/Corvane/corvane.log");
        EXPECT_EQ(plist["StandardErrorPath"], home / "Library/Logs/Corvane/corvane.log");
        // The JSON library treats 10 and 10.0 as equal, so the comparison in the next line would
        // also accept a real number. The type needs a check of its own.
        EXPECT_TRUE(plist["ExitTimeOut"].is_number_integer());
        EXPECT_EQ(plist["ExitTimeOut"], 10);

        EXPECT_EQ(service.plistPath(), home / "Library/LaunchAgents/com.corvane.cli.plist");
        EXPECT_TRUE(std::filesystem::is_directory(home / "Library/Logs/Corvane"));
        EXPECT_FALSE(std::filesystem::exists(service.logPath()));  // launchd creates the log itself

        const auto config = service.currentConfig();
        ASSERT_TRUE(config);
        // What comes back is the truncated interval, so 90.9 returns as 90. For -0.5, trunc gives
        // -0.0, which equals the 0 read from the file. The joined exclusions come back as separate
        // entries.
        EXPECT_EQ(*config, (ServiceConfig{std::trunc(c.interval), c.sharePlan, c.executable, c.excluded}));
    }
}

TEST(LaunchdServicePlist, AnIntervalThatCannotBeWrittenChangesNoFile) {
    // Infinity and NaN have no whole number to write, and 9.3e18 in either direction lies just
    // outside the signed 64-bit range.
    for (double interval : {double(INFINITY), -double(INFINITY), double(NAN), 9.3e18, -9.3e18}) {
        TempDir home, tools;
        Pauses pauses;
        const LaunchdService service(home.path(), tools / "missing/launchctl", pauses.sleeper());
        const std::string message = describe([&] { service.start(ServiceConfig{interval, false, "/c", {}}); });
        // Looking for the word leaves the wording free, yet tells this failure from the one about
        // launchctl, which is missing here too and would be reported if start got past the
        // interval.
        EXPECT_NE(message.find("interval"), std::string::npos) << interval << ": " << message;
        EXPECT_FALSE(std::filesystem::exists(service.plistPath())) << interval;
    }
}

TEST(LaunchdServicePlist, AtomicReplacementLeavesOnlyTheNewFile) {
    TempDir home, tools;
    Pauses pauses;
    const LaunchdService service(home.path(), tools / "missing/launchctl", pauses.sleeper());
    // Both starts throw because launchctl is missing, but only after the list has been written;
    // describe swallows the exceptions so the second write can replace the first.
    describe([&] { service.start(ServiceConfig{60, true, "/first", {"x"}}); });
    describe([&] { service.start(ServiceConfig{120, false, "/second", {}}); });
    EXPECT_EQ(service.currentConfig(), (ServiceConfig{120, false, "/second", {}}));
    std::vector<std::string> names;
    // A temporary file left behind by either write would show up here as a second entry.
    for (const auto& e : std::filesystem::directory_iterator(service.launchAgentsDir()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"com.corvane.cli.plist"}));
}

// ---------------------------------------------------------------------------
// currentConfig: both formats and the edge cases.

TEST(LaunchdServiceCurrentConfig, ReadsABinaryPropertyList) {
    TempDir home;
    // No launchctl exists at this path, so the result below also shows that currentConfig answers
    // from the file alone.
    const LaunchdService service(home.path(), "/nonexistent/launchctl", [](double) {});
    std::filesystem::create_directories(service.launchAgentsDir());
    testing::writePlistWithPython(
        service.plistPath(),
        {{"Label", "com.corvane.cli"},
         {"ProgramArguments",
          {"/opt/homebrew/bin/corvane", "run", "--interval", "600", "--share-plan", "--exclude", "a,b"}},
         {"RunAtLoad", true},
         {"KeepAlive", true},
         {"ExitTimeOut", 10}},
        "binary");
    // Makes sure the helper really produced the binary format; with an XML file the expectation
    // below would pass without testing anything new.
    ASSERT_EQ(readFile(service.plistPath()).rfind("bplist00", 0), 0u);
    EXPECT_EQ(service.currentConfig(), (ServiceConfig{600, true, "/opt/homebrew/bin/corvane", {"a", "b"}}));
}

// Two kinds of defect are kept apart. A missing or unusable interval falls back to 300 and the
// rest of the list still counts, whereas a ProgramArguments that isn't a non-empty array of
// strings yields no configuration at all.
TEST(LaunchdServiceCurrentConfig, EdgeCases) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* name;
        nlohmann::json plist;  // written with plistlib; a string is written as raw file text
        std::optional<ServiceConfig> expected;
    };
    auto with = [](Args args) { return nlohmann::json{{"Label", "com.corvane.cli"}, {"ProgramArguments", args}}; };
    // Some cases traced: "1e999" reads as infinity, which is not usable, so 300 is taken. "0.5"
    // stays 0.5, since only writing truncates. In {"--interval", "7"} element 0 serves both as
    // executable and as flag. ",a,,b c," splits into "a" and "b c", its empty pieces dropped and
    // the inner blank kept.
    const std::vector<Case> cases = {
        {"interval last", with({"/c", "run", "--interval"}), ServiceConfig{300, false, "/c", {}}},
        {"interval not a number", with({"/c", "run", "--interval", "abc"}), ServiceConfig{300, false, "/c", {}}},
        {"interval with a leading blank", with({"/c", "run", "--interval", " 5"}), ServiceConfig{300, false, "/c", {}}},
        {"interval with a trailing blank", with({"/c", "run", "--interval", "5 "}),
         ServiceConfig{300, false, "/c", {}}},
        {"interval too large to use", with({"/c", "run", "--interval", "1e999"}), ServiceConfig{300, false, "/c", {}}},
        {"interval in exponent form", with({"/c", "run", "--interval", "5e1"}), ServiceConfig{50, false, "/c", {}}},
        {"interval in hexadecimal", with({"/c", "run", "--interval", "0x10"}), ServiceConfig{300, false, "/c", {}}},
        {"interval with a fraction", with({"/c", "run", "--interval", "0.5"}), ServiceConfig{0.5, false, "/c", {}}},
        {"first interval wins", with({"/c", "--interval", "60", "--interval", "90"}),
         ServiceConfig{60, false, "/c", {}}},
        {"search starts at element 0", with({"--interval", "7"}), ServiceConfig{7, false, "--interval", {}}},
        {"executable only", with({"/c"}), ServiceConfig{300, false, "/c", {}}},
        {"plan flag anywhere", with({"/c", "--share-plan", "run"}), ServiceConfig{300, true, "/c", {}}},
        {"exclusions split, empty pieces dropped", with({"/c", "--exclude", ",a,,b c,"}),
         ServiceConfig{300, false, "/c", {"a", "b c"}}},
        {"exclusion flag last", with({"/c", "--exclude"}), ServiceConfig{300, false, "/c", {}}},
        {"other keys ignored",
         {{"ProgramArguments", Args{"/c", "run", "--interval", "30"}}, {"EnvironmentVariables", {{"A", "b"}}}},
         ServiceConfig{30, false, "/c", {}}},
        {"no arguments", with({}), std::nullopt},
        {"no ProgramArguments", {{"Label", "com.corvane.cli"}, {"Program", "/c"}}, std::nullopt},
        {"an argument that is a number", {{"ProgramArguments", {"/c", "run", "--interval", 300}}}, std::nullopt},
        {"ProgramArguments a string", {{"ProgramArguments", "/c run"}}, std::nullopt},
        {"top level an array", nlohmann::json::array({"/c", "run"}), std::nullopt},
        {"not a property list", "not a property list at all", std::nullopt},
        {"empty file", "", std::nullopt},
        {"truncated XML",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>ProgramArguments</key>\n"
         "<array><string>/c</string>",
         std::nullopt},
        {"truncated binary", "bplist00\xd1\x01\x02", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const LaunchdService service(home.path(), "/nonexistent/launchctl", [](double) {});
        // Neither the file nor its folder exists yet, and both must read as "no configuration"
        // rather than throw.
        EXPECT_EQ(service.currentConfig(), std::nullopt) << "before any file";
        std::filesystem::create_directories(service.launchAgentsDir());
        // Broken content can't be produced through plistlib, which writes well-formed lists, so
        // those cases go to disk as raw text.
        if (c.plist.is_string())
            home.write("Library/LaunchAgents/com.corvane.cli.plist", c.plist.get<std::string>());
        else
            testing::writePlistWithPython(service.plistPath(), c.plist, "xml");
        EXPECT_EQ(service.currentConfig(), c.expected);
    }
}

TEST(LaunchdServiceCurrentConfig, IntervalTextReadsDecimalNumbersOnly) {
    // The same reading serves the --interval flag (cli::parseDecimalNumber).
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Text that is no decimal number gives no value, while a number too large for a double, such
    // as "1e999", gives infinity. The caller has to reject the second kind through
    // isUsableInterval.
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {"300", 300},
        {"90.9", 90.9},
        {"-5", -5},
        {"5e1", 50},
        {"+7", 7},
        {".5", 0.5},
        {"5.", 5},
        {"inf", inf},
        {"1e999", inf},
        {"Infinity", inf},
        {"nan", nan},
        {"-nan", nan},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5m", std::nullopt},
        {"", std::nullopt},
        {"1,5", std::nullopt},
        {"--share-plan", std::nullopt},
        {"e5", std::nullopt},
        {"5e", std::nullopt},
        {".", std::nullopt},
        {"0x10", std::nullopt},
        {"0X1p4", std::nullopt},
        {"nan(1)", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto read = parseIntervalText(text);
        // An ASSERT, because the lines below dereference both optionals and would otherwise do so
        // on an empty one.
        ASSERT_EQ(read.has_value(), expected.has_value()) << text;
        if (!read) continue;
        // NaN is unequal to itself, so an equality check could not succeed for it.
        if (std::isnan(*expected)) {
            EXPECT_TRUE(std::isnan(*read)) << text;
        } else {
            EXPECT_EQ(*read, *expected) << text;
        }
        // Usable means finite and nothing more: "-5" counts as usable here, while infinity and NaN
        // do not.
        EXPECT_EQ(isUsableInterval(*read), std::isfinite(*expected)) << text;
    }
}

// ---------------------------------------------------------------------------
// With the stand-in launchd: the job really runs.

struct Harness {
    // Members are built in the order declared and destroyed in reverse. The service comes last
    // because its initialiser uses home, launchd and pauses, and because its sleeper points into
    // pauses until the end.
    TempDir home, bin;
    LaunchdStandin launchd;
    Pauses pauses;
    LaunchdService service{home.path(), launchd.launchctlPath(), pauses.sleeper()};

    Harness() { launchd.configure({{"restart_pause", 0.2}}); }
    std::string log() const { return readFile(service.logPath()); }
};

TEST(LaunchdServiceJob, TheStandInAnswersAsLaunchctlDoesForAnUnknownJob) {
    LaunchdStandin launchd;
    const auto print = testing::runProcess(launchd.launchctlPath(), {"print", kJob}, {});
    EXPECT_EQ(print.status, 113);
    EXPECT_EQ(print.err, "Could not find service \"com.corvane.cli\" in domain for user gui: " + kUid + "\n");
    const auto bootout = testing::runProcess(launchd.launchctlPath(), {"bootout", kJob}, {});
    EXPECT_EQ(bootout.status, 3);
    EXPECT_EQ(bootout.err, "Boot-out failed: 3: No such process\n");
}

TEST(LaunchdServiceJob, StartRunsTheProgramKeepsItAliveAndStopEndsIt) {
    Harness h;
    const std::string program = writeJobProgram(h.bin);
    EXPECT_FALSE(h.service.isLoaded());
    // Taken after isLoaded, so that whatever the query asked of launchctl stays out of the list
    // compared below.
    const size_t before = h.launchd.calls().size();

    EXPECT_EQ(h.service.start(ServiceConfig{2, true, program, {"a", "b"}}),
              h.home / "Library/Logs/Corvane/corvane.log");
    // The whole sequence is fixed. The two legacy labels are looked up first; enable has to come
    // before bootstrap, since launchd doesn't load a disabled job; the print finds nothing loaded,
    // so no bootout follows.
    EXPECT_EQ(callsAfter(h.launchd.calls(), before),
              (std::vector<std::string>{"print gui/" + kUid + "/com.corvane.quenlow",
                                        "print gui/" + kUid + "/com.quenlow.cli", "enable " + kJob, "print " + kJob,
                                        "bootstrap gui/" + kUid + " " + h.service.plistPath()}));
    // Nothing had to be torn down and the first bootstrap worked, so there was no reason to wait.
    EXPECT_TRUE(h.pauses.seconds.empty());
    ASSERT_TRUE(eventually([&] { return h.launchd.programPid().has_value(); }, 10));
    const int first = *h.launchd.programPid();
    // A pid can be visible before the shell has printed its first line, so the log needs its own
    // wait. The newline at the end of the searched text proves that no further argument follows.
    ASSERT_TRUE(eventually(
        [&] { return h.log().find("args: run --interval 2 --share-plan --exclude a,b\n") != std::string::npos; }, 10))
        << h.log();
    EXPECT_TRUE(h.service.isLoaded());

    // KeepAlive: a program that dies is started again.
    ::kill(first, SIGKILL);
    // Between the death and the restart there may be no pid at all, or still the old one, so the
    // condition asks for a pid that is present and different.
    ASSERT_TRUE(eventually(
        [&] {
            auto pid = h.launchd.programPid();
            return pid && *pid != first;
        },
        15));
    const int second = *h.launchd.programPid();

    const size_t beforeStop = h.launchd.calls().size();
    h.service.stop();
    const auto stopCalls = callsAfter(h.launchd.calls(), beforeStop);
    // Guards the indexing below. The least possible is six calls: two legacy prints, disable,
    // print, bootout and one poll. More polls may follow, depending on how long the program takes
    // to end.
    ASSERT_GE(stopCalls.size(), 6u);
    EXPECT_EQ(stopCalls[2], "disable " + kJob);  // before anything else: it stays off at the next login
    EXPECT_EQ(stopCalls[3], "print " + kJob);
    EXPECT_EQ(stopCalls[4], "bootout " + kJob);
    EXPECT_EQ(stopCalls.back(), "print " + kJob);
    EXPECT_FALSE(h.service.isLoaded());
    const auto events = h.launchd.events();
    // One term, one exit with status 0 and no kill together show that the program's own trap ended
    // it, within the exit timeout.
    EXPECT_EQ(count(events, "term " + std::to_string(second)), 1u);
    EXPECT_EQ(count(events, "exit " + std::to_string(second) + " 0"), 1u);
    EXPECT_EQ(count(events, "kill " + std::to_string(second)), 0u);
    EXPECT_NE(h.log().find("term " + std::to_string(second)), std::string::npos);

    // The property list stays for the next login.
    EXPECT_EQ(h.service.currentConfig(), (ServiceConfig{2, true, program, {"a", "b"}}));

    // Stopping a stopped service succeeds without a bootout.
    const size_t beforeSecondStop = h.launchd.calls().size();
    h.service.stop();
    // disable is sent even when nothing is loaded, so a job that is merely absent right now also
    // stays off at the next login.
    EXPECT_EQ(callsAfter(h.launchd.calls(), beforeSecondStop),
              (std::vector<std::string>{"print gui/" + kUid + "/com.corvane.quenlow",
                                        "print gui/" + kUid + "/com.quenlow.cli", "disable " + kJob, "print " + kJob}));
}

TEST(LaunchdServiceJob, AStoppedJobStaysStoppedAcrossALoginAndStartEnablesItAgain) {
    Harness h;
    const std::string program = writeJobProgram(h.bin);
    h.service.start(ServiceConfig{300, false, program, {}});
    ASSERT_TRUE(eventually([&] { return h.launchd.programPid().has_value(); }, 10));

    // Logged out and in while running: launchd loads it again.
    h.launchd.simulateLogin(h.home.path());
    EXPECT_TRUE(eventually([&] { return h.launchd.programPid().has_value(); }, 10));

    // Unloading alone would last only until the next login, when launchd reads the folder again.
    // The login after this stop shows that the disable is what holds.
    h.service.stop();
    h.launchd.simulateLogin(h.home.path());
    EXPECT_FALSE(h.service.isLoaded()) << "stop means stopped until started again, across logins";
    EXPECT_TRUE(h.service.currentConfig()) << "the property list stays";

    // start undoes the disable: loaded now and at the next login.
    h.service.start(ServiceConfig{60, false, program, {}});
    EXPECT_TRUE(h.service.isLoaded());
    // No start lies between this login and the check after it, so the job can only be loaded
    // because the enable was remembered.
    h.launchd.simulateLogin(h.home.path());
    EXPECT_TRUE(h.service.isLoaded());
    EXPECT_TRUE(eventually([&] { return h.launchd.programPid().has_value(); }, 10));
}

TEST(LaunchdServiceJob, StartWhileLoadedWaitsForTheTeardownAndRunsTheNewArguments) {
    Harness h;
    const std::string program = writeJobProgram(h.bin);
    h.service.start(ServiceConfig{300, false, program, {}});
    ASSERT_TRUE(eventually([&] { return h.launchd.programPid().has_value(); }, 10));
    const int old = *h.launchd.programPid();

    // launchd keeps answering `print` for three more polls after the process ended.
    h.launchd.configure({{"teardown_polls", 3}});
    const size_t before = h.launchd.calls().size();
    h.service.start(ServiceConfig{60, true, program, {}});
    const auto calls = callsAfter(h.launchd.calls(), before);
    // Counting begins at the bootout, because the print before it merely asks whether the job is
    // loaded and is not a poll.
    const auto bootout = std::find(calls.begin(), calls.end(), "bootout " + kJob);
    ASSERT_NE(bootout, calls.end());
    const auto prints = static_cast<size_t>(std::count(bootout, calls.end(), "print " + kJob));
    EXPECT_GE(prints, 4u);                           // three that still found it, one that did not
    // With the minimum of 4 prints there are 3 pauses: the last poll finds the job gone and goes
    // on without waiting.
    EXPECT_EQ(h.pauses.seconds.size(), prints - 1);  // a pause after every poll that found it
    for (double p : h.pauses.seconds) EXPECT_EQ(p, 0.1);
    // bootstrap has to be the final call and happen once; launchd refuses to load a label whose
    // previous instance is still being torn down.
    EXPECT_EQ(calls.back(), "bootstrap gui/" + kUid + " " + h.service.plistPath());
    EXPECT_EQ(count(calls, calls.back()), 1u);

    ASSERT_TRUE(eventually(
        [&] {
            auto pid = h.launchd.programPid();
            return pid && *pid != old;
        },
        10));
    ASSERT_TRUE(
        eventually([&] { return h.log().find("args: run --interval 60 --share-plan\n") != std::string::npos; }, 10));
    EXPECT_EQ(count(h.launchd.events(), "exit " + std::to_string(old) + " 0"), 1u);
}

TEST(LaunchdServiceJob, ATeardownThatNeverEndsFailsStartAndStop) {
    Harness h;
    const std::string program = writeJobProgram(h.bin);
    h.service.start(ServiceConfig{300, false, program, {}});
    ASSERT_TRUE(eventually([&] { return h.launchd.programPid().has_value(); }, 10));
    h.launchd.configure({{"teardown_polls", -1}});

    size_t before = h.launchd.calls().size();
    EXPECT_EQ(describe([&] {
                  h.service.start(ServiceConfig{120, true, program, {}});
              }),
              "launchctl failed: the previous instance did not stop within 10s -- it may be mid-sync; try again "
              "shortly");
    auto calls = callsAfter(h.launchd.calls(), before);
    EXPECT_EQ(count(calls, "bootout " + kJob), 1u);
    // In numbers: 1 query, 120 polls each followed by a pause, and a last poll after the final
    // pause, so 122 prints in all.
    EXPECT_EQ(count(calls, "print " + kJob), 1u + 121u);  // "is it loaded", then 120 polls and one more
    EXPECT_EQ(count(calls, "bootstrap gui/" + kUid + " " + h.service.plistPath()), 0u);
    // 120 pauses of 0.1 s make 12 s, which is longer than the 10 s of ExitTimeOut in the property
    // list. A program that launchd has to kill can thus still be gone before the wait gives up.
    EXPECT_EQ(h.pauses.seconds, std::vector<double>(120, 0.1));
    // The property list was rewritten before the teardown.
    EXPECT_EQ(h.service.currentConfig(), (ServiceConfig{120, true, program, {}}));

    // Meanwhile launchd refuses to load the job again, as on a Mac.
    const auto bootstrap =
        testing::runProcess(h.launchd.launchctlPath(), {"bootstrap", "gui/" + kUid, h.service.plistPath()}, {});
    EXPECT_EQ(bootstrap.status, 5);
    EXPECT_EQ(bootstrap.err, "Bootstrap failed: 5: Input/output error\n");

    // The vector still holds start's 120 pauses; without this the comparison below would see 240.
    h.pauses.seconds.clear();
    EXPECT_EQ(describe([&] { h.service.stop(); }),
              "launchctl failed: did not stop within 10s -- it may be mid-sync; try again shortly");
    EXPECT_EQ(h.pauses.seconds, std::vector<double>(120, 0.1));
}

TEST(LaunchdServiceJob, BootstrapIsTriedFiveTimes) {
    {
        // Each half gets its own Harness, so that recorded pauses, calls and remaining failures
        // begin afresh.
        Harness h;
        // The blank lines and indentation around the text must be trimmed from the reported error,
        // while the line break inside it has to survive.
        h.launchd.configure({{"bootstrap_failures", 5},
                             {"bootstrap_failure_output",
                              "\n  Bootstrap failed: 5: Input/output error\nTry re-running the command as root for "
                              "richer errors.\n\n"}});
        EXPECT_EQ(describe([&] {
                      h.service.start(ServiceConfig{300, false, writeJobProgram(h.bin), {}});
                  }),
                  "launchctl failed: Bootstrap failed: 5: Input/output error\nTry re-running the command as root "
                  "for richer errors.");
        // The wait grows by 0.2 s per failure and also follows the fifth one, 3 s in total. The
        // comparison is exact: multiplying 0.2 by 3 in double gives 0.6000000000000001, which
        // would not match the 0.6 here.
        EXPECT_EQ(h.pauses.seconds, (std::vector<double>{0.2, 0.4, 0.6, 0.8, 1.0}));
        EXPECT_EQ(count(h.launchd.calls(), "bootstrap gui/" + kUid + " " + h.service.plistPath()), 5u);
        EXPECT_FALSE(h.service.isLoaded());
        EXPECT_TRUE(h.service.currentConfig());  // installed, not loaded
    }
    {
        Harness h;
        h.launchd.configure({{"bootstrap_failures", 4}});
        EXPECT_EQ(h.service.start(ServiceConfig{300, false, writeJobProgram(h.bin), {}}), h.service.logPath());
        // Four failures, four pauses: the fifth attempt succeeds and is not followed by a wait.
        EXPECT_EQ(h.pauses.seconds, (std::vector<double>{0.2, 0.4, 0.6, 0.8}));
        EXPECT_TRUE(h.service.isLoaded());
        EXPECT_TRUE(eventually([&] { return h.launchd.programPid().has_value(); }, 10));
    }
}

TEST(LaunchdServiceJob, LegacyJobsAreUnloadedAndTheirFilesDeleted) {
    Harness h;
    // A file name of its own, because the later writeJobProgram call in the same folder would
    // otherwise overwrite the legacy program while it runs.
    const std::string legacyProgram = writeJobProgram(h.bin, "legacy");
    // An older release's job, loaded, and another's property list, not loaded.
    const std::string loadedLegacy = h.home / "Library/LaunchAgents/com.corvane.quenlow.plist";
    std::filesystem::create_directories(h.service.launchAgentsDir());
    testing::writePlistWithPython(loadedLegacy,
                                  {{"Label", "com.corvane.quenlow"},
                                   {"ProgramArguments", {legacyProgram}},
                                   {"RunAtLoad", true},
                                   {"KeepAlive", true}},
                                  "xml");
    // The content names no label and no program, so the file can only be recognised for deletion
    // by its name.
    const std::string idleLegacy = h.home.write("Library/LaunchAgents/com.quenlow.cli.plist", "<plist/>");
    // Loaded by calling launchctl directly, since the service loads nothing but its own label.
    ASSERT_EQ(testing::runProcess(h.launchd.launchctlPath(), {"bootstrap", "gui/" + kUid, loadedLegacy}, {}).status, 0);
    ASSERT_TRUE(eventually([&] { return h.launchd.programPid("com.corvane.quenlow").has_value(); }, 10));
    const int legacyPid = *h.launchd.programPid("com.corvane.quenlow");

    h.service.start(ServiceConfig{300, false, writeJobProgram(h.bin), {}});
    const auto calls = h.launchd.calls();
    EXPECT_EQ(count(calls, "bootout gui/" + kUid + "/com.corvane.quenlow"), 1u);
    EXPECT_EQ(count(calls, "bootout gui/" + kUid + "/com.quenlow.cli"), 0u);  // not loaded: no bootout
    EXPECT_FALSE(std::filesystem::exists(loadedLegacy));
    EXPECT_FALSE(std::filesystem::exists(idleLegacy));
    // Polled for, so the test doesn't depend on the signal being recorded by the time start
    // returns.
    EXPECT_TRUE(eventually([&] { return count(h.launchd.events(), "term " + std::to_string(legacyPid)) == 1; }, 10));

    // stop removes a leftover legacy file too, loaded job or not.
    h.home.write("Library/LaunchAgents/com.quenlow.cli.plist", "<plist/>");
    h.service.stop();
    EXPECT_FALSE(std::filesystem::exists(idleLegacy));
    EXPECT_TRUE(std::filesystem::exists(h.service.plistPath()));
}

TEST(LaunchdServiceJob, AFolderThatCannotBeCreatedEndsStartBeforeLaunchctlIsAskedAboutTheJob) {
    // A plain file at the folder's path makes creating the folder fail. The second blocker leaves
    // LaunchAgents free, so it shows that the log folder, too, is required before the list is
    // written.
    for (const char* blocker : {"Library/LaunchAgents", "Library/Logs/Corvane"}) {
        SCOPED_TRACE(blocker);
        Harness h;
        h.home.write(blocker, "a file where a folder must go");
        const std::string message = describe([&] { h.service.start(ServiceConfig{300, false, "/c", {}}); });
        EXPECT_NE(message.find("could not create folder"), std::string::npos) << message;
        // Calls about the legacy labels are allowed, as neither contains com.corvane.cli; only the
        // job itself must not have been mentioned.
        for (const auto& call : h.launchd.calls()) EXPECT_EQ(call.find("com.corvane.cli"), std::string::npos) << call;
        EXPECT_FALSE(std::filesystem::exists(h.home / "Library/LaunchAgents/com.corvane.cli.plist"));
    }
}

TEST(LaunchdServiceJob, WithoutLaunchctlNothingIsLoaded) {
    TempDir home;
    Pauses pauses;
    const LaunchdService service(home.path(), home / "no-such/launchctl", pauses.sleeper());
    // A launchctl that can't be run counts as "not loaded" here and raises nothing, whereas stop
    // below has to throw in the same situation.
    EXPECT_FALSE(service.isLoaded());
    // Nobody could be asked, so nothing can be said to have stopped.
    try {
        // Caught by hand instead of through describe, because kind and tool are checked separately
        // and describe would keep only the text.
        service.stop();
        ADD_FAILURE() << "stop succeeded without launchctl";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Kind::unavailable);
        EXPECT_EQ(e.tool(), "launchctl");
        EXPECT_EQ(e.description(), "launchctl failed: could not launch launchctl");
    }
    EXPECT_EQ(describe([&] {
                  service.start(ServiceConfig{300, false, "/c", {}});
              }),
              "launchctl failed: could not launch launchctl");
}

TEST(LaunchdServiceJob, AProgramThatIgnoresSigtermIsKilledAfterTheExitTimeout) {
    Harness h;
    const std::string program = h.bin / "bin/stubborn";
    // An empty trap makes the shell ignore SIGTERM, and the sleep it starts inherits that, so only
    // SIGKILL can end the program.
    testing::writeExecutable(program, "#!/bin/sh\ntrap '' TERM\necho started\nwhile :; do sleep 0.1; done\n");
    h.service.start(ServiceConfig{300, false, program, {}});
    ASSERT_TRUE(eventually([&] { return h.launchd.programPid().has_value(); }, 10));
    const int pid = *h.launchd.programPid();

    // launchd's 10 s must fit in the teardown wait, which needs its real pauses.
    const LaunchdService service(h.home.path(), h.launchd.launchctlPath(), realSleeper());
    const auto started = std::chrono::steady_clock::now();
    service.stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto events = h.launchd.events();
    EXPECT_EQ(count(events, "term " + std::to_string(pid)), 1u);
    EXPECT_EQ(count(events, "kill " + std::to_string(pid)), 1u);
    // Signal 9 is SIGKILL, so the program did not end by itself.
    EXPECT_EQ(count(events, "exit " + std::to_string(pid) + " signal 9"), 1u);
    // Shows that the program was given its full exit timeout before the kill; half a second of
    // slack below the 10 s absorbs timing differences.
    EXPECT_GE(elapsed, 9.5);
    EXPECT_FALSE(service.isLoaded());
}

}  // namespace
}  // namespace corvane
