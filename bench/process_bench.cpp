// bench_process: two or more commands as whole processes, run in alternating
// rounds (A, B, C, A, B, C, ...) so that all see the same machine load, with
// the median of each figure: wall time, user and system CPU, peak resident
// memory and page faults (wait4's rusage of each child); then, for each
// command after the first, A's wall time over its own (how many times faster
// than A) and its CPU (user + system) over A's, both as the ratio of the
// medians and as the median of the rounds' ratios. Output of the commands
// goes to /dev/null.
//
//   bench_process [--pairs N] [--env NAME=VALUE]... -- COMMAND A... -- COMMAND B... [-- COMMAND C...]
//
// For example, `corvane scan` against the bare DOM parse of the same files:
//   bench_process --pairs 7 --env CLAUDE_CONFIG_DIR=/tmp/corpus-1g --env HOME=/tmp/bench-home
//     -- build/bench/bench_dom_parse /tmp/corpus-1g -- build/corvane scan
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Run {
    double wall = 0, user = 0, sys = 0;
    double peakMb = 0;
    double minorFaults = 0, majorFaults = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

bool runOnce(const std::vector<std::string>& command, const std::vector<std::string>& env, Run& out) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return false;
    out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.user = seconds(usage.ru_utime);
    out.sys = seconds(usage.ru_stime);
    out.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    out.minorFaults = static_cast<double>(usage.ru_minflt);
    out.majorFaults = static_cast<double>(usage.ru_majflt);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s exited with status %d\n", command[0].c_str(), status);
        return false;
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double loadAverage() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 7;
    std::vector<std::string> env;
    std::vector<std::vector<std::string>> commands;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc)
            pairs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--env") == 0 && i + 1 < argc)
            env.emplace_back(argv[++i]);
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            commands.emplace_back();
        else if (!commands.empty())
            commands.back().emplace_back(argv[i]);
    }
    bool empty = false;
    for (const auto& command : commands) empty = empty || command.empty();
    if (commands.size() < 2 || empty || pairs < 1) {
        std::fprintf(stderr, "usage: bench_process [--pairs N] [--env NAME=VALUE]... -- A... -- B... [-- C...]\n");
        return 2;
    }
    const size_t n = commands.size();

    // One run of each first, unmeasured: page cache and binaries warm.
    for (const auto& command : commands) {
        Run warm;
        if (!runOnce(command, env, warm)) return 1;
    }
    const double loadBefore = loadAverage();
    std::vector<std::vector<Run>> runs(n);
    for (int pair = 0; pair < pairs; ++pair)
        for (size_t c = 0; c < n; ++c) {
            Run r;
            if (!runOnce(commands[c], env, r)) return 1;
            runs[c].push_back(r);
        }
    const double loadAfter = loadAverage();

    std::printf("%d alternating rounds, load average %.2f before, %.2f after; medians:\n", pairs, loadBefore,
                loadAfter);
    std::printf("%-4s %9s %9s %9s %10s %12s %8s  %s\n", "", "wall s", "user s", "sys s", "peak MB", "minor faults",
                "major", "command");
    auto cpu = [](const Run& r) { return r.user + r.sys; };
    std::vector<double> wall(n), cpuTime(n);
    for (size_t c = 0; c < n; ++c) {
        auto pick = [&](double Run::*field) {
            std::vector<double> v;
            for (const Run& r : runs[c]) v.push_back(r.*field);
            return median(v);
        };
        wall[c] = pick(&Run::wall);
        std::vector<double> cpus;
        for (const Run& r : runs[c]) cpus.push_back(cpu(r));
        cpuTime[c] = median(cpus);
        std::string text;
        for (const std::string& a : commands[c]) text += (text.empty() ? "" : " ") + a;
        std::printf("%-4c %9.3f %9.3f %9.3f %10.1f %12.0f %8.0f  %s\n", static_cast<char>('A' + c), wall[c],
                    pick(&Run::user), pick(&Run::sys), pick(&Run::peakMb), pick(&Run::minorFaults),
                    pick(&Run::majorFaults), text.c_str());
    }
    for (size_t c = 1; c < n; ++c) {
        std::vector<double> wallRatios, cpuRatios;
        for (int pair = 0; pair < pairs; ++pair) {
            wallRatios.push_back(runs[0][pair].wall / runs[c][pair].wall);
            cpuRatios.push_back(cpu(runs[c][pair]) / cpu(runs[0][pair]));
        }
        const char name = static_cast<char>('A' + c);
        std::printf("A / %c wall time: %.2f (ratio of medians), %.2f (median of the rounds' ratios)\n", name,
                    wall[0] / wall[c], median(wallRatios));
        std::printf("%c / A user + sys: %.2f (ratio of medians), %.2f (median of the rounds' ratios)\n", name,
                    cpuTime[c] / cpuTime[0], median(cpuRatios));
    }
    return 0;
}
