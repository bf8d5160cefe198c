/*
 * Starts child programs for the benchmarks and learns about them through files. A child's output
 * goes to a log file, which the sign-in helper polls until the site has printed its address. It
 * then makes two curl requests in a fixed order, since the second needs the code returned by the
 * first. The caller owns the returned process: it has to stop it and reap it, and CPU time can be
 * read only before it is reaped.
 */
#include "spawn_logged.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::bench {

pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& outFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened first and then duplicated onto 2, so both streams share one file
    // offset and do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn takes arrays of mutable char pointers. These copies own the bytes that ap and ep
    // point into, so they must stay unchanged until the spawn returns.
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> ap, ep;
    for (auto& s : a) ap.push_back(s.data());
    for (auto& s : e) ep.push_back(s.data());
    ap.push_back(nullptr);
    ep.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, a[0].c_str(), &actions, nullptr, ap.data(), ep.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + a[0]);
    return pid;
}

std::string curl(const std::string& arguments) {
    // The arguments pass through a shell, so callers quote their URLs; the ? in the poll address
    // is a glob character there.
    FILE* p = popen(("curl -fsS " + arguments).c_str(), "r");
    if (p == nullptr) throw std::runtime_error("cannot run curl");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

SignedInSite startSignedInSite(const std::string& site, const std::string& db, const std::vector<std::string>& env,
                               const std::string& logFile) {
    SignedInSite started;
    started.pid = spawnLogged({site, "--port", "0", "--db", db, "--auto-approve"}, env, logFile);
    std::smatch m;
    // At most 200 waits of 50 ms, so about 10 s before giving up.
    for (int i = 0; i < 200 && started.url.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(logFile);
        std::stringstream log;
        log << in.rdbuf();
        const std::string text = log.str();
        if (std::regex_search(text, m, std::regex("listening on (http\\S+)"))) started.url = m[1];
    }
    if (started.url.empty()) throw std::runtime_error("corvane-site did not start");
    // The path is appended without a slash of its own, so the address the site prints has to end
    // in one.
    const std::string start = curl("-X POST '" + started.url + "api/cli-auth/start'");
    if (!std::regex_search(start, m, std::regex("\"code\":\"([^\"]+)\"")))
        throw std::runtime_error("the site's sign-in did not start");
    const std::string poll = curl("'" + started.url + "api/cli-auth/poll?code=" + m[1].str() + "'");
    if (!std::regex_search(poll, m, std::regex("\"token\":\"([^\"]+)\"")))
        throw std::runtime_error("the site's sign-in gave no token");
    started.token = m[1];
    return started;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double cpuSeconds(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself contain spaces or parentheses, so parsing starts
    // after the last one. The first word read is then field 3, which is why the count below starts
    // at 3 and reaches utime at 14 and stime at 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) {
            stime = std::stoull(f);
            break;
        }
    }
    // The fields count clock ticks: at 100 ticks per second, 250 ticks give 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace corvane::bench
