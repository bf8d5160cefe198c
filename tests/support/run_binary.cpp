/*
 * Runs a program as a child process and collects its exit status and both output streams. The
 * streams go to temporary files, not pipes, so a child never blocks on an unread pipe and its
 * output can be read while it runs. Once the child has been waited for, its status is kept and its
 * process ID is not used again, since the system may give that ID to another process. A one-shot
 * run is a background process that is waited for, killed if it takes too long, and read before its
 * destructor removes the files.
 */
#include "support/run_binary.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/temp_home.hpp"

namespace corvane::testing {

namespace {

// The child gets these variables and nothing from the test runner's own environment; a PATH is
// added only when the caller gives none.
std::vector<std::string> environmentStrings(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    bool hasPath = false;
    for (const auto& [k, v] : env) {
        out.push_back(k + "=" + v);
        hasPath = hasPath || k == "PATH";
    }
    if (!hasPath) out.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    return out;
}

// The pointers lead into the strings themselves, so the vector must outlive the result and stay
// unchanged. The null at the end marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A death by signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

std::string temporaryFile(const char* tag) {
    std::string pattern = std::string("/tmp/corvane-proc-") + tag + "-XXXXXX";
    // Fills in the X's in place, so `pattern` then holds the real name. The file now exists, which
    // is why spawn can open it without O_CREAT.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return pattern;
}

int spawn(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
          const std::string& outPath, const std::string& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
    if (options.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    // Start with default signal dispositions and an empty mask: a test runner
    // that blocks signals must not pass that on.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = environmentStrings(options.environment);
    auto argp = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    // Does not search PATH, so `program` must be a path. The result is checked only after the
    // actions and attributes are released, so that a failed start releases them too.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const RunOptions& options)
    : outPath_(temporaryFile("out")), errPath_(temporaryFile("err")) {
    pid_ = spawn(program, args, options, outPath_, errPath_);
}

BackgroundProcess::~BackgroundProcess() {
    // SIGKILL cannot be caught, so the blocking wait that follows ends, and no ended child is left
    // unreaped.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
}

void BackgroundProcess::signal(int signalNumber) const {
    if (!status_) ::kill(pid_, signalNumber);
}

std::optional<int> BackgroundProcess::wait(double timeoutSeconds) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        int raw = 0;
        // Looks at the child before the clock, so even a timeout of 0 notices one that has ended.
        // No value means that it is still running and may be waited for again.
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = decodeStatus(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string BackgroundProcess::out() const { return readFile(outPath_); }
std::string BackgroundProcess::err() const { return readFile(errPath_); }

bool BackgroundProcess::waitForOutput(const std::string& text, double timeoutSeconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Looks once more, for text that arrived during the last sleep.
    return out().find(text) != std::string::npos;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    BackgroundProcess child(program, args, options);
    ProcessResult result;
    const auto status = child.wait(options.timeoutSeconds);
    if (!status) {
        child.signal(SIGKILL);
        // A killed child normally reports 137; -1 means that it could not be collected within 5
        // seconds. Output written before the kill is still returned.
        result.status = child.wait(5).value_or(-1);
    } else {
        result.status = *status;
    }
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace corvane::testing
