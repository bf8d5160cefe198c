// Per-install key and salt, kept in the home ".claude" folder (not the one
// CLAUDE_CONFIG_DIR points to). Both are created on first use.
#pragma once

#include <string>

namespace corvane {

class InstallIdentity {
public:
    explicit InstallIdentity(std::string home);

    // The trimmed content of ".corvane-install" when it is longer than 15
    // characters; otherwise a new upper-case UUID, written and returned.
    // Throws FileError or RandomSourceError when a new key cannot be stored.
    std::string loadInstallKey() const;

    // The trimmed content of ".corvane-salt" when not empty; otherwise 32
    // bytes from the secure random source as 64 lower-case hex digits, written
    // and returned. Throws RandomSourceError when the random source fails (no
    // weak salt is ever written) or FileError when the write fails.
    std::string loadSalt() const;

    std::string installKeyPath() const;
    std::string saltPath() const;

private:
    std::string home_;
};

// Trims blanks and line ends from both ends.
std::string trimBlanksAndLineEnds(const std::string& text);

}  // namespace corvane
