// What the tool says about itself, all from the command table: the usage
// text, `help`, a command's own help, the man page and the shell completions.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_table.hpp"
#include "core/platform/tool_paths.hpp"

namespace corvane::cli {

// "usage: {prog} <command>", the command list and the install hint, in one
// write: what an unknown command word gets on standard error. Where `tools`
// has no Homebrew (Linux), the update line and the install hint name the
// package and the source build instead of Homebrew.
void printUsage(std::ostream& to, const std::string& progName, const ToolPaths& tools);

// A command's line in the usage text and the completions: its description,
// or where `tools` has no Homebrew its descriptionWithoutHomebrew when it has
// one; nullptr for the version, which each list words itself.
const char* commandDescription(const Command& command, const ToolPaths& tools);

// `help`: the command list with each command's flags, what the flags mean,
// the environment variables and the exit statuses; Homebrew as for printUsage.
std::string helpText(std::string_view progName, const ToolPaths& tools);

// `{command} --help`: its synopsis, what it does, its flags and an example.
std::string commandHelpText(const Command& command, std::string_view progName);
void printCommandHelp(std::ostream& to, const Command& command, std::string_view progName);

// corvane.1, in roff.
std::string manPage();

// The completion script of a shell ("bash", "zsh", "fish") for `progName`,
// describing the commands as the usage text does for `tools`; nothing for
// another shell.
std::optional<std::string> completionScript(std::string_view shell, std::string_view progName, const ToolPaths& tools);

}  // namespace corvane::cli
