// bench_process: two commands as whole processes, run in alternating pairs
// (A, B, A, B, ...) so that both see the same machine load, with the median
// of each figure: wall time, user and system CPU, peak resident memory and
// page faults (wait4's rusage of each child), and the ratio B / A of the
// median wall times. Output of the commands goes to /dev/null.
//
//   bench_process [--pairs N] [--env NAME=VALUE]... -- COMMAND A... -- COMMAND B...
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
    if (commands.size() != 2 || commands[0].empty() || commands[1].empty() || pairs < 1) {
        std::fprintf(stderr, "usage: bench_process [--pairs N] [--env NAME=VALUE]... -- A... -- B...\n");
        return 2;
    }

    // One run of each first, unmeasured: page cache and binaries warm.
    Run warm;
    if (!runOnce(commands[0], env, warm) || !runOnce(commands[1], env, warm)) return 1;
    const double loadBefore = loadAverage();
    std::vector<Run> runs[2];
    for (int pair = 0; pair < pairs; ++pair)
        for (int c = 0; c < 2; ++c) {
            Run r;
            if (!runOnce(commands[c], env, r)) return 1;
            runs[c].push_back(r);
        }
    const double loadAfter = loadAverage();

    std::printf("%d alternating pairs, load average %.2f before, %.2f after; medians:\n", pairs, loadBefore, loadAfter);
    std::printf("%-4s %9s %9s %9s %10s %12s %8s  %s\n", "", "wall s", "user s", "sys s", "peak MB", "minor faults",
                "major", "command");
    double wall[2];
    for (int c = 0; c < 2; ++c) {
        auto pick = [&](double Run::*field) {
            std::vector<double> v;
            for (const Run& r : runs[c]) v.push_back(r.*field);
            return median(v);
        };
        wall[c] = pick(&Run::wall);
        std::string text;
        for (const std::string& a : commands[c]) text += (text.empty() ? "" : " ") + a;
        std::printf("%-4s %9.3f %9.3f %9.3f %10.1f %12.0f %8.0f  %s\n", c == 0 ? "A" : "B", wall[c], pick(&Run::user),
                    pick(&Run::sys), pick(&Run::peakMb), pick(&Run::minorFaults), pick(&Run::majorFaults),
                    text.c_str());
    }
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) ratios.push_back(runs[0][pair].wall / runs[1][pair].wall);
    std::printf("A / B wall time: %.2f (ratio of medians), %.2f (median of the pairs' ratios)\n", wall[0] / wall[1],
                median(ratios));
    return 0;
}
