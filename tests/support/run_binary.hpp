// Runs a real executable the way a user would: given arguments and
// environment, standard output and error captured, exit status returned.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number when killed
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> environment;  // the whole environment (PATH is added when missing)
    std::optional<std::string> workingDirectory;
    double timeoutSeconds = 60;  // killed with SIGKILL past this
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// A child process running in the background, its output going to files.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);
    ~BackgroundProcess();  // SIGKILLs the child if it still runs
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    void signal(int signalNumber) const;
    // Waits for the exit; returns the status as in ProcessResult, or nothing on timeout.
    std::optional<int> wait(double timeoutSeconds);
    std::string out() const;
    std::string err() const;
    // Polls standard output until it contains `text`; false on timeout.
    bool waitForOutput(const std::string& text, double timeoutSeconds) const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string outPath_, errPath_;
};

}  // namespace corvane::testing
