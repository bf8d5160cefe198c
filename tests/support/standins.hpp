// The macOS programs the service commands start, played by stand-ins of our
// own (support/launchctl, support/brew): each instance has its own state
// folder and a wrapper script that the code under test is given as the
// program's path.
//
//   LaunchdStandin launchd;
//   LaunchdService service(home.path(), launchd.launchctlPath(), sleeper);
//   service.start(...);                      // the job's program really runs
//   EXPECT_TRUE(launchd.programPid());
//   EXPECT_EQ(launchd.calls().back(), "bootstrap gui/0 <plist>");
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace corvane::testing {

class LaunchdStandin {
public:
    LaunchdStandin();
    // Ends every job still supervised (program and supervisor), then removes
    // the state.
    ~LaunchdStandin();
    LaunchdStandin(const LaunchdStandin&) = delete;
    LaunchdStandin& operator=(const LaunchdStandin&) = delete;

    // The executable to use as launchctl.
    const std::string& launchctlPath() const { return wrapper_; }
    const std::string& stateFolder() const { return state_; }

    // Merged into the stand-in's config.json: bootstrap_failures,
    // bootstrap_failure_output, teardown_polls (-1: forever), restart_pause.
    void configure(const nlohmann::json& settings) const;

    // Every invocation so far, arguments joined by blanks.
    std::vector<std::string> calls() const;
    // What the supervised programs did, without time stamps: "start PID",
    // "term PID", "kill PID", "exit PID STATUS" / "exit PID signal N".
    std::vector<std::string> events() const;
    // The job's record, while launchd has it.
    std::optional<nlohmann::json> job(const std::string& label = "com.corvane.cli") const;
    // The job's running program, while there is one.
    std::optional<int> programPid(const std::string& label = "com.corvane.cli") const;
    // The user logs out (every job ends) and in again: launchd loads the
    // property lists in <home>/Library/LaunchAgents that are not disabled.
    void simulateLogin(const std::string& home) const;

private:
    TempDir folder_;
    std::string state_;
    std::string wrapper_;
};

// The systemd user manager and its systemctl (support/systemctl) for the user
// whose unit folder is `unitFolder` and home is `home`:
//
//   SystemdStandin systemd(home.path(), unitFolder);
//   SystemdUserService service(environment, systemd.systemctlPath());
//   service.start(config);                  // ExecStart really runs
//   EXPECT_TRUE(systemd.programPid());
class SystemdStandin {
public:
    SystemdStandin(const std::string& home, const std::string& unitFolder);
    // Stops every job (program and supervisor), then removes the state.
    ~SystemdStandin();
    SystemdStandin(const SystemdStandin&) = delete;
    SystemdStandin& operator=(const SystemdStandin&) = delete;

    // The executable to use as systemctl.
    const std::string& systemctlPath() const { return wrapper_; }

    // Merged into the stand-in's config.json: no_user_manager, restart_pause.
    void configure(const nlohmann::json& settings) const;
    // Every invocation so far, arguments joined by blanks.
    std::vector<std::string> calls() const;
    // "start PID", "term PID", "kill PID", "exit PID STATUS", "daemon-reload", ...
    std::vector<std::string> events() const;
    // What the jobs wrote (the journal).
    std::string journal() const;
    // The job's running program, while there is one.
    std::optional<int> programPid(const std::string& unit = "corvane.service") const;
    // The user logs out (every job ends) and in again (enabled units start).
    void simulateLogin() const;

private:
    TempDir folder_;
    std::string state_;
    std::string wrapper_;
};

class BrewStandin {
public:
    // Puts a Homebrew stand-in at `executablePath` (folders created) that
    // follows `script` (see support/brew).
    BrewStandin(std::string executablePath, nlohmann::json script);
    std::vector<std::string> calls() const;
    nlohmann::json script() const;

private:
    TempDir folder_;
    std::string path_;
};

// Polls `condition` every 50 ms until it holds or `timeoutSeconds` pass.
bool eventually(const std::function<bool()>& condition, double timeoutSeconds);

// Writes an executable script with `text` (shebang included) at `path`.
void writeExecutable(const std::string& path, const std::string& text);

// A property list file read by Python's plistlib, as JSON (booleans and
// integers keep their types). Throws when Python cannot read it.
nlohmann::json readPlistWithPython(const std::string& path);
// Writes `value` as a property list with plistlib, in "xml" or "binary" form.
void writePlistWithPython(const std::string& path, const nlohmann::json& value, const std::string& format);

}  // namespace corvane::testing
