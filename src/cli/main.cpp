// corvane: the command-line tool. Everything lives in the libraries; this file
// only builds the real context and exits with the command's status.
#include <cstdio>
#include <iostream>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
    // Progress lines of long-running commands must reach a log file or pipe
    // line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::ios::sync_with_stdio(true);

    corvane::cli::Context ctx{
        .args = std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
        .progName = corvane::cli::progNameFrom(argc > 0 ? argv[0] : nullptr),
        .environment = corvane::Environment::current(),
        .out = std::cout,
        .err = std::cerr,
        .programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "",
    };
    const int status = corvane::cli::runGuarded(ctx, corvane::cli::dispatch);
    std::cout.flush();
    return status;
}
