// corvane: the command-line tool. Everything lives in the libraries; this file
// only runs the process with the platform's own tools.
#include "cli/commands.hpp"

int main(int argc, char** argv) { return corvane::cli::runProcess(argc, argv, corvane::ToolPaths::system()); }
