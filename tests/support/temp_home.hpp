// A temporary folder for one test, removed with everything in it when the
// object goes out of scope.
#pragma once

#include <optional>
#include <string>

namespace corvane::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/relative
    std::string operator/(const std::string& relative) const;

    // Writes `content` to path()/relative, creating folders on the way.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* zone);
    ~ScopedTZ();
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;

private:
    std::optional<std::string> previous_;
};

// The permission bits (e.g. 0700) of a file or folder.
unsigned permissionsOf(const std::string& path);

std::string readFile(const std::string& path);

// The agent's own folder (state, outbox) relative to a home without XDG
// variables: "Library/Application Support/Corvane" on macOS,
// ".local/state/corvane" elsewhere.
std::string agentFolder();

}  // namespace corvane::testing
