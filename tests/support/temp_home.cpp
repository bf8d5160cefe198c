/*
 * Gives tests a uniquely named temporary folder that deletes itself, a TZ change undone at scope
 * exit, and small readers for contents and permission bits. Making a folder or writing a file
 * throws on failure, while reading does not: a missing file reads as an empty string and its
 * permissions as 0.
 */
#include "support/temp_home.hpp"

#include "core/platform/home.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, which afterwards holds
    // the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full.string();
}

ScopedTZ::ScopedTZ(const char* zone) {
    // Copied, because setenv may invalidate the pointer. An unset TZ leaves previous_ empty, and
    // the destructor then unsets it again instead of setting an empty value.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ScopedTZ::~ScopedTZ() {
    if (previous_)
        ::setenv("TZ", previous_->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

unsigned permissionsOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string agentFolder() {
    // A made-up home that is cut off again, the + 1 taking the slash:
    // "/home-of-nobody/.local/state/corvane" gives ".local/state/corvane".
    const std::string home = "/home-of-nobody";
    return corvaneSupportFolder(home).substr(home.size() + 1);
}

}  // namespace corvane::testing
