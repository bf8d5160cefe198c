#include "core/usage/install_identity.hpp"

#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"
#include "core/usage/secure_file_store.hpp"

namespace corvane {

std::string trimBlanksAndLineEnds(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

InstallIdentity::InstallIdentity(std::string home) : home_(std::move(home)) {}

std::string InstallIdentity::installKeyPath() const { return files::join(home_, ".claude/.corvane-install"); }
std::string InstallIdentity::saltPath() const { return files::join(home_, ".claude/.corvane-salt"); }

namespace {

// Counts user-visible characters (UTF-8 code points) rather than bytes.
size_t codePointCount(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::string InstallIdentity::loadInstallKey() const {
    if (auto text = files::readAll(installKeyPath())) {
        std::string key = trimBlanksAndLineEnds(*text);
        if (codePointCount(key) > 15) return key;
    }
    std::string key = crypto::randomUUIDString();
    SecureFileStore::write(key, installKeyPath());
    return key;
}

std::string InstallIdentity::loadSalt() const {
    if (auto text = files::readAll(saltPath())) {
        std::string salt = trimBlanksAndLineEnds(*text);
        if (!salt.empty()) return salt;
    }
    const auto bytes = crypto::secureRandomBytes(32);  // throws before anything is written
    std::string salt = crypto::lowerHex(bytes.data(), bytes.size());
    SecureFileStore::write(salt, saltPath());
    return salt;
}

}  // namespace corvane
