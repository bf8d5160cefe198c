#include "spawn_logged.hpp"

#include <fcntl.h>
#include <spawn.h>

#include <stdexcept>

namespace corvane::bench {

pid_t spawnLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& outFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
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

}  // namespace corvane::bench
