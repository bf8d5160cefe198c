#include "core/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/platform/descriptors.hpp"
#include "core/platform/linux_calls.hpp"
#include "core/platform/portable_fallbacks.hpp"

#if CORVANE_LINUX_CALLS
#include <sched.h>
#endif

extern char** environ;

namespace corvane::process {

namespace {

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // The child must not inherit the shutdown handlers or a blocked mask.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int waitForExit(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::optional<Outcome> runCapturing(const std::string& program, const std::vector<std::string>& arguments,
                                    Capture capture, int* startError) {
    int pipeEnds[2];
    if (!descriptors::openPipe(pipeEnds)) {
        if (startError) *startError = errno;
        return std::nullopt;
    }
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, pipeEnds[1], 1);
    if (capture == Capture::standardOutputAndError) posix_spawn_file_actions_adddup2(&setup.actions, pipeEnds[1], 2);

    auto argv = argumentVector(program, arguments);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        if (startError) *startError = spawned;
        return std::nullopt;
    }

    // Read to the end before waiting, so a child that writes more than a pipe
    // holds never blocks.
    Outcome outcome;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n > 0) {
            outcome.output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(pipeEnds[0]);
    outcome.status = waitForExit(pid);
    return outcome;
}

std::optional<int> runInheriting(const std::string& program, const std::vector<std::string>& arguments,
                                 int* startError) {
    SpawnSetup setup;
    auto argv = argumentVector(program, arguments);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (spawned != 0) {
        if (startError) *startError = spawned;
        return std::nullopt;
    }
    return waitForExit(pid);
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string ownExecutablePath() {
#if CORVANE_LINUX_CALLS
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
#else
    return {};
#endif
}

unsigned usableProcessors() {
#if CORVANE_LINUX_CALLS
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return portable::usableProcessors();
}

}  // namespace corvane::process

namespace corvane::portable {

unsigned usableProcessors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace corvane::portable
