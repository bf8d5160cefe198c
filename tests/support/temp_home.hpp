// A temporary folder for one test, removed with everything in it when the
// object goes out of scope.
#pragma once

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

// The permission bits (e.g. 0700) of a file or folder.
unsigned permissionsOf(const std::string& path);

std::string readFile(const std::string& path);

}  // namespace corvane::testing
