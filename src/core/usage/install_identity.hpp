// Per-install key and salt, kept in the home ".claude" folder (not the one
// CLAUDE_CONFIG_DIR points to). Both are created on first use.
#pragma once

#include <string>

namespace corvane {

class InstallIdentity {
public:
    explicit InstallIdentity(std::string home);

    // The trimmed content of ".corvane-install" when it is UTF-8 text longer
    // than 15 characters; otherwise a new upper-case UUID is stored and the
    // stored key returned. A missing file is created only if still absent, so
    // processes starting together share one key. Throws FileError or
    // RandomSourceError when a new key cannot be stored, and FileError when
    // the file is a symbolic link (never followed).
    std::string loadInstallKey() const;

    // Stores a new install key in place of the current one and returns it,
    // for a key the site cannot take. Throws as loadInstallKey does.
    std::string replaceInstallKey() const;

    // The trimmed content of ".corvane-salt" when it is non-empty UTF-8 text;
    // otherwise 32 bytes from the secure random source as 64 lower-case hex
    // digits are stored and the stored salt returned. A missing file is created
    // only if still absent, so processes starting together share one salt.
    // A salt file that exists but cannot be read (permissions, I/O) or is a
    // symbolic link is never replaced, since a new salt changes every project
    // hash: FileError.
    // Also throws RandomSourceError when the random source fails (no weak salt
    // is ever written) or FileError when the write fails.
    std::string loadSalt() const;

    std::string installKeyPath() const;
    std::string saltPath() const;

private:
    std::string home_;
};

}  // namespace corvane
