#include "core/usage/secure_file_store.hpp"

#include <sys/stat.h>

#include "core/platform/files.hpp"

namespace corvane {

namespace {

void preparePrivateFolder(const std::string& path) {
    const std::string folder = files::parentPath(path);
    files::createDirectories(folder, 0700);
    ::chmod(folder.c_str(), 0700);
}

}  // namespace

void SecureFileStore::write(std::string_view data, const std::string& path) {
    preparePrivateFolder(path);
    // The temporary file is created 0600, so the content is never readable by
    // others, not even for the moment before the chmod below.
    files::writeAtomically(path, data, 0600);
    ::chmod(path.c_str(), 0600);
}

bool SecureFileStore::create(std::string_view data, const std::string& path) {
    preparePrivateFolder(path);
    if (!files::createExclusively(path, data, 0600)) return false;
    ::chmod(path.c_str(), 0600);
    return true;
}

}  // namespace corvane
