#include "core/usage/secure_file_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/files.hpp"

namespace corvane {

namespace {

void preparePrivateFolder(const std::string& path) {
    const std::string folder = files::parentPath(path);
    files::createDirectories(folder, 0700);
    ::chmod(folder.c_str(), 0700);
}

// The temporary files of earlier writes of this same file whose process was
// killed before the rename: nothing else would ever remove them.
void removeAbandonedTemporaries(const std::string& path) {
    DIR* dir = ::opendir(files::parentPath(path).c_str());
    if (dir == nullptr) return;
    const std::string prefix = files::lastComponent(path) + ".tmp-";
    while (const dirent* child = ::readdir(dir)) {
        const std::string_view name = child->d_name;
        if (name.starts_with(prefix) && files::isAbandonedTemporary(name)) ::unlinkat(::dirfd(dir), child->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

void SecureFileStore::write(std::string_view data, const std::string& path) {
    preparePrivateFolder(path);
    removeAbandonedTemporaries(path);
    // The temporary file is created 0600, so the content is never readable by
    // others, not even for the moment before the chmod below.
    files::writeAtomically(path, data, 0600);
    ::chmod(path.c_str(), 0600);
}

bool SecureFileStore::create(std::string_view data, const std::string& path) {
    preparePrivateFolder(path);
    removeAbandonedTemporaries(path);
    if (!files::createExclusively(path, data, 0600)) return false;
    ::chmod(path.c_str(), 0600);
    return true;
}

}  // namespace corvane
