// Starting the tool and the site from a benchmark, their output in a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::bench {

// Starts argv[0] with exactly `env`, standard output and error written to
// `outFile`. Throws std::runtime_error when the program cannot be started.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& outFile);

// The output of `curl -fsS ARGUMENTS` (curl(1) keeps a benchmark free of the
// client under test).
std::string curl(const std::string& arguments);

// A corvane-site on a free loopback port, and a token from its sign-in
// exchange (the site approves at once).
struct SignedInSite {
    pid_t pid = -1;
    std::string url;
    std::string token;
};

// Starts `site` with its database at `db` and its output in `logFile`, waits
// until it listens and signs in. Throws std::runtime_error when any step fails.
SignedInSite startSignedInSite(const std::string& site, const std::string& db, const std::vector<std::string>& env,
                               const std::string& logFile);

// The whole text of a file; empty when it cannot be read.
std::string readAll(const std::string& path);

// utime + stime of a running process, in seconds.
double cpuSeconds(pid_t pid);

}  // namespace corvane::bench
