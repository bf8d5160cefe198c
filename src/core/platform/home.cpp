#include "core/platform/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/platform/files.hpp"

namespace corvane {

std::string currentHomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

std::string corvaneSupportFolder(const std::string& home) {
    return files::join(home, "Library/Application Support/Corvane");
}

}  // namespace corvane
