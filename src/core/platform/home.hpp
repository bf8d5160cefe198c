// Where the current user's files live. The folder layout of the platform is
// decided here, once: macOS keeps the agent's files under ~/Library, Linux
// under the XDG base folders. Claude Code's own files (~/.claude,
// ~/.claude.json) are where Claude Code keeps them on both.
#pragma once

#include <string>

#include "core/platform/environment.hpp"

namespace corvane {

// $HOME when set and absolute, else the password database's entry for the
// current user, else "/".
std::string currentHomeFolder();

// $XDG_CONFIG_HOME when set and absolute (the XDG rule: a relative value is
// ignored), else "<home>/.config".
std::string xdgConfigHome(const Environment& environment);

// $XDG_STATE_HOME when set and absolute, else "<home>/.local/state".
std::string xdgStateHome(const Environment& environment);

// The agent's own folder (agent state, outbox): on macOS
// "<home>/Library/Application Support/Corvane", elsewhere
// "<xdgStateHome>/corvane".
std::string corvaneSupportFolder(const Environment& environment);
// The same without environment variables: the platform's default for `home`.
std::string corvaneSupportFolder(const std::string& home);

}  // namespace corvane
