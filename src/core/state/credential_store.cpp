#include "core/state/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/platform/files.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/usage/secure_file_store.hpp"

namespace corvane {

CredentialStore::CredentialStore(const std::string& home)
    : file_(files::join(home, ".claude/.corvane-credentials.json")) {}

std::optional<StoredCredentials> CredentialStore::load() const {
    // A URL and a token: anything much larger is not a sign-in of ours.
    constexpr size_t kCredentialsLimit = 64 * 1024;
    const files::FileRead read = files::readRegularFile(file_, kCredentialsLimit);
    if (!read.ok()) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
    // next check covers it too.
    const auto document = nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;
    const auto url = document.find("url");
    const auto token = document.find("token");
    if (url == document.end() || token == document.end() || !url->is_string() || !token->is_string())
        return std::nullopt;
    return StoredCredentials{url->get<std::string>(), token->get<std::string>()};
}

void CredentialStore::save(const StoredCredentials& credentials) const {
    nlohmann::json document = nlohmann::json::object();
    document["url"] = credentials.url;
    document["token"] = credentials.token;
    SecureFileStore::write(jsonio::sortedCompact(document), file_);
}

CredentialStore::Removal CredentialStore::remove() const {
    if (::unlink(file_.c_str()) == 0) return Removal::removed;
    const int error = errno;
    // ENOTDIR: something other than a folder where ".claude" goes, so no
    // file can be stored below it either.
    if (error == ENOENT || error == ENOTDIR) return Removal::nothingStored;
    throw FileError("remove", file_, error);
}

void CredentialStore::clear() const noexcept { ::unlink(file_.c_str()); }

void CredentialStore::checkWritable() const {
    const std::string folder = files::parentPath(file_);
    const bool folderWasThere = files::exists(folder);
    files::createDirectories(folder, 0700);
    // The atomic rename of save() cannot replace a folder (a link it replaces).
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw FileError("write", file_, EISDIR);
    // A file of the form of save()'s temporaries, so that one left by a kill
    // is removed by the next save like theirs.
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::string probe = file_ + suffix;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    if (!folderWasThere) ::rmdir(folder.c_str());
    if (fd < 0) throw FileError("write", file_, error);
}

}  // namespace corvane
