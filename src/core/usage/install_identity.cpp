#include "core/usage/install_identity.hpp"

#include <simdjson.h>

#include <functional>

#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"
#include "core/platform/text_pieces.hpp"
#include "core/platform/utf8.hpp"
#include "core/usage/secure_file_store.hpp"

namespace corvane {

InstallIdentity::InstallIdentity(std::string home) : home_(std::move(home)) {}

std::string InstallIdentity::installKeyPath() const { return files::join(home_, ".claude/.corvane-install"); }
std::string InstallIdentity::saltPath() const { return files::join(home_, ".claude/.corvane-salt"); }

namespace {

// Both files hold a few dozen bytes; anything near this size is not ours.
constexpr size_t kIdentityFileLimit = 64 * 1024;

enum class Unreadable { replace, fail };

// The trimmed text of an identity file when `usable` accepts it; otherwise a
// value from `make`, stored so that every process ends up with the same one.
//
// A missing file is created exclusively and the file that won is read back,
// so two first runs at the same moment agree. A file that is there but unusable
// (wrong type, too large, not UTF-8, rejected by `usable`) is replaced whole
// and read back as well. A symbolic link is refused with a FileError. A file that exists but cannot be read is replaced or,
// with Unreadable::fail, reported: its content may still be the right one.
std::string loadOrCreate(const std::string& path, const std::function<bool(const std::string&)>& usable,
                         const std::function<std::string()>& make, Unreadable unreadable) {
    bool createdOrReplaced = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        files::FileRead read = files::readRegularFile(path, kIdentityFileLimit, files::Links::refuse);
        // A link may point at any file of the user's, whose content would go
        // out as the install key; replacing it would break what its owner set
        // up. Neither: say so.
        if (read.status == files::FileRead::Status::linked) throw read.error(path);
        if (read.ok()) {
            std::string value(text::trim(read.bytes, text::blanksAndLineEnds));
            if (simdjson::validate_utf8(value.data(), value.size()) && usable(value)) return value;
        } else if (read.status == files::FileRead::Status::failed && unreadable == Unreadable::fail) {
            throw read.error(path);
        }
        if (createdOrReplaced) break;      // what we stored cannot be read back: keep ours
        const std::string fresh = make();  // may throw before anything is written
        if (read.status == files::FileRead::Status::absent && attempt == 0) {
            // Created or not, the next pass reads whichever file won.
            SecureFileStore::create(fresh, path);
            continue;
        }
        SecureFileStore::write(fresh, path);
        createdOrReplaced = true;
    }
    // Reached only when the file keeps changing under us or reads back
    // unusable right after being written; a final plain replacement settles it.
    const std::string fresh = make();
    SecureFileStore::write(fresh, path);
    return fresh;
}

}  // namespace

std::string InstallIdentity::loadInstallKey() const {
    return loadOrCreate(
        installKeyPath(), [](const std::string& key) { return utf8::codePointCount(key) > 15; },
        [] { return crypto::randomUUIDString(); }, Unreadable::replace);
}

std::string InstallIdentity::replaceInstallKey() const {
    // The same refusal of a link as on reading: the write would replace it.
    if (files::readRegularFile(installKeyPath(), kIdentityFileLimit, files::Links::refuse).status ==
        files::FileRead::Status::linked)
        throw files::linkRefused("write", installKeyPath());
    const std::string fresh = crypto::randomUUIDString();
    SecureFileStore::write(fresh, installKeyPath());
    return fresh;
}

std::string InstallIdentity::loadSalt() const {
    return loadOrCreate(
        saltPath(), [](const std::string& salt) { return !salt.empty(); },
        [] {
            const auto bytes = crypto::secureRandomBytes(32);  // throws before anything is written
            return crypto::lowerHex(bytes.data(), bytes.size());
        },
        Unreadable::fail);
}

}  // namespace corvane
