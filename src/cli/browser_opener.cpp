#include "cli/browser_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <vector>

#include "core/platform/text_pieces.hpp"

extern char** environ;

namespace corvane::cli {

namespace {

bool isExecutableFile(const std::string& path) {
    return !path.empty() && path.front() == '/' && ::access(path.c_str(), X_OK) == 0 &&
           ::access((path + "/.").c_str(), F_OK) != 0;  // not a folder
}

}  // namespace

void BrowserOpener::open(const Url& link) const {
    if (!program || !isExecutableFile(*program)) return;
    try {
        launch(*program, link.absoluteString());
    } catch (...) {
        // The printed link is the fallback.
    }
}

BrowserOpener BrowserOpener::system(const Environment& environment) {
    BrowserOpener opener;
#ifdef __APPLE__
    (void)environment;
    opener.program = "/usr/bin/open";
#else
    const auto folders = text::split(environment.variable("PATH").value_or(""), ':', text::EmptyPieces::drop);
    for (const std::string& folder : folders) {
        // Only absolute folders: an empty or relative entry would mean the
        // current folder, where anybody may have left an "xdg-open".
        if (folder.front() == '/' && isExecutableFile(folder + "/xdg-open")) {
            opener.program = folder + "/xdg-open";
            break;
        }
    }
#endif
    return opener;
}

void BrowserOpener::launchDetached(const std::string& program, const std::string& link) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(link.c_str()), nullptr};
    pid_t pid = 0;
    // The link is one argument of an exec, never shell text.
    posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace corvane::cli
