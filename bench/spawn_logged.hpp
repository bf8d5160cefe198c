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

}  // namespace corvane::bench
