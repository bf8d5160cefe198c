// Where the current user's files live.
#pragma once

#include <string>

namespace corvane {

// $HOME when set and absolute, else the password database's entry for the
// current user, else "/".
std::string currentHomeFolder();

// "<home>/Library/Application Support/Corvane": the agent's own folder.
std::string corvaneSupportFolder(const std::string& home);

}  // namespace corvane
