/*
 * Starts child processes and reads facts about processes from the system. Both run functions build
 * a SpawnSetup and an argument vector, spawn, and reap the child through waitForExit; runCapturing
 * also drains a pipe in between. A failed start is reported through the empty optional and
 * `startError`, while a child that ran and failed shows only in its status. The start time and
 * processor count come from Linux calls where these are compiled in and from the portable
 * namespace otherwise.
 */
#include "core/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/platform/descriptors.hpp"
#include "core/platform/linux_calls.hpp"
#include "core/platform/portable_fallbacks.hpp"

#if CORVANE_LINUX_CALLS
#include <sched.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

extern char** environ;

namespace corvane::process {

namespace {

// Owns the two posix_spawn objects of one start, so every return path of the run functions
// destroys them. It has to live until posix_spawn has returned.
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
        // posix_spawn ignores both signal sets unless these flags are on.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// The pointers refer to the caller's strings, which must stay alive and unchanged until the spawn
// is done. The reserved 2 are for the program's name and the closing null pointer.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Reaps the child, starting over when a signal interrupts the wait. A child killed by SIGKILL (9)
// gives 137, the shell's convention, which an ordinary exit with 137 would match. -1 means that no
// status could be had.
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
    // The duplicate at 1 does not carry close-on-exec, so it stays open in the started program.
    posix_spawn_file_actions_adddup2(&setup.actions, pipeEnds[1], 1);
    if (capture == Capture::standardOutputAndError) posix_spawn_file_actions_adddup2(&setup.actions, pipeEnds[1], 2);

    auto argv = argumentVector(program, arguments);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    ::close(pipeEnds[1]);
    // By now this process's copy of the write end is closed, whether or not the spawn worked.
    // While it stayed open, the read loop below would never see the end of the stream.
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        // posix_spawn returns its error number instead of setting errno.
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
        // End of stream and any other read error both stop here; the output so far is kept and the
        // child is still waited for.
        break;
    }
    ::close(pipeEnds[0]);
    outcome.status = waitForExit(pid);
    return outcome;
}

std::optional<int> runInheriting(const std::string& program, const std::vector<std::string>& arguments,
                                 int* startError) {
    // No file actions are added, so descriptors 0, 1 and 2 pass to the child as they are.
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
    // Directories can pass the X_OK test too, hence the check for a regular file. stat follows
    // symbolic links, so a link to a program counts.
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

#if CORVANE_LINUX_CALLS
namespace {

// The whole text must be one decimal number: empty text, trailing characters such as "12x" and
// values beyond 64 bits give nothing.
std::optional<uint64_t> unsignedNumber(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Field 22 of /proc/<pid>/stat: clock ticks from boot to the process's start.
// The command (field 2) is in parentheses and may hold spaces and
// parentheses itself, so the count starts after the last ')'.
std::optional<uint64_t> startTicksAfterBoot(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The first word after the parenthesis is field 3, so twenty reads leave field 22 in `field`.
    for (int number = 3; number <= 22; ++number)
        if (!(fields >> field)) return std::nullopt;
    return unsignedNumber(field);
}

// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<uint64_t> bootTimeSeconds() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("btime ")) return unsignedNumber(std::string_view(line).substr(6));
    return std::nullopt;
}

}  // namespace
#endif

std::optional<SystemTime> startTime(int32_t pid) {
    if (pid <= 0) return std::nullopt;
#if CORVANE_LINUX_CALLS
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const auto ticks = startTicksAfterBoot(pid);
    const auto boot = bootTimeSeconds();
    if (ticksPerSecond <= 0 || !ticks || !boot) return std::nullopt;
    const auto perSecond = static_cast<uint64_t>(ticksPerSecond);
    // Whole seconds and the remainder are converted apart, which keeps the product within 64 bits.
    // At 100 ticks per second, 12345 ticks are 123 s and 45 ticks, and those 45 become 450,000,000
    // ns.
    const auto fraction = std::chrono::nanoseconds((*ticks % perSecond) * 1'000'000'000 / perSecond);
    return SystemTime(std::chrono::seconds(*boot + *ticks / perSecond)) +
           std::chrono::duration_cast<SystemTime::duration>(fraction);
#else
    return portable::processStartTime(pid);
#endif
}

unsigned usableProcessors() {
#if CORVANE_LINUX_CALLS
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the affinity cannot be read, the count of all processors below stands in.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return portable::usableProcessors();
}

}  // namespace corvane::process

namespace corvane::portable {

// hardware_concurrency may answer 0 when the count is unknown; max turns that into 1.
unsigned usableProcessors() { return std::max(1u, std::thread::hardware_concurrency()); }

std::optional<SystemTime> processStartTime(int32_t pid) {
#if defined(__APPLE__)
    int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    struct kinfo_proc info {};
    size_t size = sizeof info;
    // A pid with no process answers success with nothing copied.
    if (pid <= 0 || ::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
    const timeval started = info.kp_proc.p_starttime;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(started.tv_sec) +
                                                                       std::chrono::microseconds(started.tv_usec)));
#else
    (void)pid;
    return std::nullopt;
#endif
}

}  // namespace corvane::portable
