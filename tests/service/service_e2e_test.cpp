// The background service end to end: the test build of corvane (launchctl
// played by the stand-in launchd, systemctl by the stand-in systemd user
// manager, both really running the job) and the real corvane-site. `login`
// stores the sign-in, the job's `corvane run` finds the site there and
// uploads, `status` shows it running; restart replaces the process; stop
// ends it within the exit timeout and it stays stopped across a new login.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/service/launchd_service.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/credential_store.hpp"
#include "support/run_binary.hpp"
#include "support/site_process.hpp"
#include "support/standins.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

const std::string kUid = std::to_string(::getuid());

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

size_t count(const std::vector<std::string>& items, const std::string& item) {
    return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

TEST(ServiceEndToEnd, StartUploadsInTheBackgroundRestartReplacesTheProcessStopEndsIt) {
    TempDir home, data;
    generateCorpus(home.path(), 300'000, 11);
    const long long corpusTotal = corpusTotalTokens(home.path());
    ASSERT_GT(corpusTotal, 0);

    SiteProcess site(data / "site.db");  // approves every sign-in at its first poll

    LaunchdStandin launchd;
    launchd.configure({{"restart_pause", 1.0}});
    const std::string binary = CORVANE_STANDIN_BINARY;
    auto corvane = [&](const std::vector<std::string>& args) {
        RunOptions options;
        options.environment = {{"HOME", home.path()},
                               {"TZ", "UTC"},
                               {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                               {"CORVANE_TEST_LAUNCHCTL", launchd.launchctlPath()}};
        options.workingDirectory = home.path();
        return runProcess(binary, args, options);
    };
    // Sign in as a user would; no browser opener on this PATH, so the link is
    // only printed.
    {
        RunOptions options;
        options.environment = {{"HOME", home.path()}, {"PATH", "/nonexistent"}};
        options.workingDirectory = home.path();
        const auto login = runProcess(binary, {"login", "--url", site.url()}, options);
        ASSERT_EQ(login.status, 0) << login.out << login.err;
    }
    const auto stored = CredentialStore(home.path()).load();
    ASSERT_TRUE(stored);
    const std::string token = stored->token;

    const std::string logPath = home / "Library/Logs/Corvane/corvane.log";
    auto log = [&] { return readFile(logPath); };
    auto state = [&] { return AgentStateStore::atDefaultLocation(home.path()).load(); };

    // start: the job runs `corvane run --interval 60` and uploads everything
    // in its first cycle, which does not wait. (The loop's later cycles are
    // the foreground `run`'s tests; the service takes no shorter interval.)
    const auto started = corvane({"start", "--interval", "60"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_EQ(started.out,
              "started -- syncing every 60s in the background. You can close this terminal; it survives reboot and "
              "restarts if it crashes.\nlogs: " +
                  logPath + "\n");
    EXPECT_EQ(started.err, "");
    const auto plist = readPlistWithPython(home / "Library/LaunchAgents/com.corvane.cli.plist");
    EXPECT_EQ(plist["ProgramArguments"].get<std::vector<std::string>>(),
              (std::vector<std::string>{binary, "run", "--interval", "60"}));

    ASSERT_TRUE(eventually([&] { return launchd.programPid().has_value(); }, 20));
    const int first = *launchd.programPid();
    ASSERT_TRUE(eventually(
        [&] {
            try {
                return site.me(token)["tokens"]["all_time"].get<double>() == static_cast<double>(corpusTotal);
            } catch (const std::exception&) {
                return false;
            }
        },
        120))
        << log();
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "] sync ok\n") >= 1; }, 60)) << log();
    const std::string firstLog = log();
    EXPECT_EQ(firstLog.rfind("corvane running -- syncing every 60s. Ctrl-C to stop.\n", 0), 0u) << firstLog;
    EXPECT_TRUE(std::regex_search(firstLog, std::regex(R"(\n\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] sync starting\n)")))
        << firstLog;
    EXPECT_TRUE(std::regex_search(firstLog, std::regex(R"(\n\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] sync ok\n)")));
    EXPECT_EQ(firstLog.find(token), std::string::npos);  // the token never reaches the log

    // launchd's view and the agent's own record name the same process.
    const auto printed = runProcess(launchd.launchctlPath(), {"print", "gui/" + kUid + "/com.corvane.cli"}, {});
    EXPECT_EQ(printed.status, 0);
    EXPECT_NE(printed.out.find("\tpid = " + std::to_string(first) + "\n"), std::string::npos) << printed.out;
    auto record = state();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, first);
    EXPECT_EQ(record->mode, "run");
    EXPECT_EQ(record->intervalSeconds, 60.0);
    EXPECT_FALSE(record->sharePlan);
    EXPECT_EQ(record->url, site.url());
    const auto status = corvane({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("running   pid " + std::to_string(first) + ", pushes every 1m"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\n  service     started   logs: " + logPath + "\n"), std::string::npos) << status.out;

    // restart --share-plan: a new process with the same interval.
    const auto restarted = corvane({"restart", "--share-plan"});
    ASSERT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_EQ(restarted.out, "restarted -- syncing every 60s in the background.\nlogs: " + logPath + "\n");
    EXPECT_EQ(readPlistWithPython(home / "Library/LaunchAgents/com.corvane.cli.plist")["ProgramArguments"]
                  .get<std::vector<std::string>>(),
              (std::vector<std::string>{binary, "run", "--interval", "60", "--share-plan"}));
    EXPECT_EQ(count(launchd.events(), "exit " + std::to_string(first) + " 0"), 1u);
    ASSERT_TRUE(eventually(
        [&] {
            auto pid = launchd.programPid();
            return pid && *pid != first;
        },
        20));
    const int second = *launchd.programPid();
    ASSERT_TRUE(eventually(
        [&] {
            const auto r = state();
            return r && r->pid == second && r->sharePlan && r->lastSyncOk == true;
        },
        120))
        << log();
    EXPECT_EQ(state()->intervalSeconds, 60.0);

    // stop: SIGTERM, and the process ends well within launchd's exit timeout.
    const auto stopStarted = std::chrono::steady_clock::now();
    const auto stopped = corvane({"stop"});
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopStarted).count();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "stopped; it will not start at login\n");
    EXPECT_LT(stopSeconds, 12.0);
    const auto events = launchd.events();
    EXPECT_EQ(count(events, "term " + std::to_string(second)), 1u);
    EXPECT_EQ(count(events, "exit " + std::to_string(second) + " 0"), 1u);
    EXPECT_EQ(count(events, "kill " + std::to_string(second)), 0u);
    EXPECT_FALSE(launchd.programPid());
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(second)); }, 5));
    const std::string finalLog = log();
    EXPECT_EQ(finalLog.substr(finalLog.size() - 11), "\nstopping.\n");
    EXPECT_EQ(occurrences(finalLog, "\nstopping.\n"), 2u);  // the restart's and the stop's

    const auto again = corvane({"stop"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "stopped; it will not start at login\n");
    EXPECT_EQ(count(launchd.calls(), "bootout gui/" + kUid + "/com.corvane.cli"), 2u);  // restart's and stop's

    // The property list stays for the next login, with the last settings.
    const auto config = LaunchdService(home.path(), launchd.launchctlPath(), [](double) {}).currentConfig();
    EXPECT_EQ(config, (ServiceConfig{60, true, binary, {}}));
}

// What a Linux user does, as the user does it: sign in, start, look at
// status, log out and in, stop, log out and in again. The job is the very
// binary that ran `start`, run by the stand-in systemd from the unit.
TEST(ServiceEndToEnd, OnLinuxTheJobRunsAcrossALoginAndAStoppedJobStaysStopped) {
    TempDir home, data;
    generateCorpus(home.path(), 20'000, 5);
    SiteProcess site(data / "site.db");  // approves every sign-in at its first poll
    SystemdStandin systemd(home.path(), home / ".config/systemd/user");
    const std::string binary = CORVANE_STANDIN_BINARY;
    auto corvane = [&](const std::vector<std::string>& args) {
        RunOptions options;
        // No browser opener on this PATH: login only prints the link.
        options.environment = {{"HOME", home.path()},
                               {"TZ", "UTC"},
                               {"PATH", "/nonexistent"},
                               {"CORVANE_TEST_SYSTEMCTL", systemd.systemctlPath()}};
        options.workingDirectory = home.path();
        return runProcess(binary, args, options);
    };
    auto state = [&] { return AgentStateStore::atDefaultLocation(home.path()).load(); };
    // The agent state names the job's process (a `run` writes its record
    // before its first wait).
    auto jobRecorded = [&](int pid) {
        return eventually(
            [&] {
                const auto r = state();
                return r && r->pid == pid && r->mode == "run";
            },
            10);
    };
    const std::string serviceStarted = "\n  service     started   logs: journalctl --user -u corvane\n";
    const std::string serviceStopped = "\n  service     stopped   logs: journalctl --user -u corvane\n";

    const auto login = corvane({"login", "--url", site.url()});
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    EXPECT_NE(login.out.find("\nSigned in."), std::string::npos) << login.out;

    const auto started = corvane({"start", "--interval", "60"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_EQ(started.out,
              "started -- syncing every 60s in the background. You can close this terminal; it survives reboot and "
              "restarts if it crashes.\nlogs: journalctl --user -u corvane\n");
    EXPECT_EQ(started.err, "");
    EXPECT_TRUE(std::filesystem::exists(home / ".config/systemd/user/corvane.service"));
    EXPECT_FALSE(std::filesystem::exists(home / "Library")) << "nothing macOS-only on Linux";

    ASSERT_TRUE(eventually([&] { return systemd.programPid().has_value(); }, 10)) << systemd.journal();
    const int first = *systemd.programPid();
    ASSERT_TRUE(jobRecorded(first)) << systemd.journal();
    EXPECT_EQ(state()->url, site.url()) << "the job found the stored sign-in";
    auto status = corvane({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\n  agent       running   pid " + std::to_string(first) + ", pushes every 1m\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\n  linked      claude\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(serviceStarted), std::string::npos) << status.out;
    const auto json = corvane({"status", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto facts = nlohmann::json::parse(json.out);
    EXPECT_EQ(facts["agent"]["state"], "running") << json.out;
    EXPECT_EQ(facts["agent"]["pid"], first) << json.out;
    EXPECT_EQ(facts["service"]["state"], "started") << json.out;

    // Log out and in: the manager starts the enabled unit again.
    systemd.simulateLogin();
    ASSERT_TRUE(eventually(
        [&] {
            const auto pid = systemd.programPid();
            return pid && *pid != first;
        },
        10))
        << systemd.journal();
    const int second = *systemd.programPid();
    ASSERT_TRUE(jobRecorded(second)) << systemd.journal();
    status = corvane({"status"});
    EXPECT_NE(status.out.find("\n  agent       running   pid " + std::to_string(second) + ", pushes every 1m\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find(serviceStarted), std::string::npos) << status.out;

    const auto stopped = corvane({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "stopped; it will not start at login\n");
    EXPECT_FALSE(systemd.programPid());
    const std::string stoppedAgent =
        "\n  agent       stopped   last pid " + std::to_string(second) + " is no longer running\n";
    status = corvane({"status"});
    EXPECT_NE(status.out.find(stoppedAgent), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(serviceStopped), std::string::npos) << status.out;

    // Log out and in again: still stopped, the unit still installed. (The
    // stand-in's login returns once what it starts has its process.)
    systemd.simulateLogin();
    EXPECT_FALSE(systemd.programPid());
    status = corvane({"status"});
    EXPECT_NE(status.out.find(stoppedAgent), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(serviceStopped), std::string::npos) << status.out;
    EXPECT_EQ(nlohmann::json::parse(corvane({"status", "--json"}).out)["service"]["state"], "stopped");
    EXPECT_TRUE(std::filesystem::exists(home / ".config/systemd/user/corvane.service"));
}

}  // namespace
}  // namespace corvane::testing
