/*
 * Builds fixtures for the app tests: an Ed25519 key, a small app folder whose programs are shell
 * scripts, zip archives in memory and a settings store in a directory of its own. A folder from
 * makeAppFolder can go to signAppFolder with the key file of generateSigningKey, and then into
 * ZipBuilder::tree. ZipBuilder only collects entries; bytes() writes them in the order they were
 * added.
 */
#include "app_test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QSettings>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "app/prefs.hpp"
#include "core/platform/crypto.hpp"
#include "support/run_binary.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

std::string generateSigningKey(const std::string& pemPath) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    EVP_PKEY_CTX_free(ctx);
    FILE* out = std::fopen(pemPath.c_str(), "wb");
    // No cipher and no passphrase are given, so the key is stored unencrypted and can be loaded
    // without a prompt.
    if (out == nullptr || PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write " + pemPath);
    std::fclose(out);
    unsigned char raw[32];
    size_t length = sizeof raw;
    // length goes in as the buffer's capacity and comes back as the number of bytes written, 32
    // for Ed25519.
    EVP_PKEY_get_raw_public_key(key, raw, &length);
    EVP_PKEY_free(key);
    return crypto::lowerHex(raw, length);
}

static void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

std::string makeAppFolder(const std::string& parent, const std::string& name, const std::string& version) {
    const std::string app = parent + "/" + name;
    writeFile(app + "/Contents/MacOS/CorvaneAgent", "#!/bin/sh\necho CorvaneAgent " + version + "\n", 0755);
    writeFile(app + "/Contents/MacOS/corvane", "#!/bin/sh\necho corvane " + version + "\n", 0755);
    writeFile(app + "/Contents/Resources/version.txt", version + "\n", 0644);
    // New directories get their mode from the process's umask; setting it here makes the folder
    // the same on every machine. The empty string stands for the app folder itself.
    for (const char* folder : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"})
        ::chmod((app + folder).c_str(), 0755);
    return app;
}

void signAppFolder(const std::string& keyPem, const std::string& folder) {
    const auto result = runProcess(CORVANE_SIGN_BINARY, {keyPem, folder}, {});
    if (result.status != 0) throw std::runtime_error("corvane-sign failed: " + result.err);
}

// The name is stored as given, with no check for duplicates or for paths such as "../x", so a test
// can describe unusual archives too.
ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& content, unsigned mode) {
    entries_.push_back({name, content, {}, mode, 'f'});
    return *this;
}

ZipBuilder& ZipBuilder::folder(const std::string& name, unsigned mode) {
    entries_.push_back({name, {}, {}, mode, 'd'});
    return *this;
}

ZipBuilder& ZipBuilder::symlink(const std::string& name, const std::string& target) {
    entries_.push_back({name, {}, target, 0777, 'l'});
    return *this;
}

ZipBuilder& ZipBuilder::tree(const std::string& root, const std::string& prefix) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
    // Directory iteration has no fixed order. Sorting makes the entry order repeatable and puts
    // each folder before what it contains.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        // lstat describes a link itself, where stat would follow it and the target would be packed
        // in its place.
        struct stat st {};
        ::lstat(path.c_str(), &st);
        // With root "/t/A.app" and prefix "A.app/", the path "/t/A.app/Contents" becomes
        // "A.app/Contents", and a folder then gets a closing slash. The root itself gets no entry.
        const std::string name = prefix + path.lexically_relative(root).generic_string();
        if (S_ISDIR(st.st_mode))
            folder(name + "/", st.st_mode & 07777);
        else if (S_ISLNK(st.st_mode))
            symlink(name, fs::read_symlink(path).string());
        else
            file(name, readWholeFile(path.string()), st.st_mode & 07777);
    }
    return *this;
}

std::string ZipBuilder::bytes() const {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(a.get());
    // The memory writer cannot grow its buffer, so a whole archive has to fit in these 64 MiB.
    std::vector<char> buffer(size_t{64} << 20);
    size_t used = 0;
    if (archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("zip writer failed");
    for (const Entry& e : entries_) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        if (e.kind == 'd') {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
        } else if (e.kind == 'l') {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.linkTarget.c_str());
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The size belongs to the entry's header, so it is set before the header is written
            // and the data follows.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        }
        archive_entry_set_perm(entry.get(), e.mode);
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(std::string("zip entry failed: ") + archive_error_string(a.get()));
        if (e.kind == 'f' && !e.content.empty()) archive_write_data(a.get(), e.content.data(), e.content.size());
    }
    // Closing writes the zip's central directory, and only then is `used` final. Leaving it to the
    // unique_ptr would come after the bytes were copied out.
    archive_write_close(a.get());
    return std::string(buffer.data(), used);
}

SettingsSandbox::SettingsSandbox() {
    QCoreApplication::setOrganizationName("Corvane");
    QCoreApplication::setOrganizationDomain("corvane.com");
    QCoreApplication::setApplicationName("CorvaneAgent");
    // setPath affects only QSettings objects created later, so a sandbox has to exist before the
    // code under test opens its settings.
    QSettings::setPath(Prefs::storeFormat(), QSettings::UserScope, dir_.path());
}

// Lets QSettings work out the file name, using the same organization and application names as the
// constructor.
std::string SettingsSandbox::storeFile() const {
    return QSettings(Prefs::storeFormat(), QSettings::UserScope, "Corvane", "CorvaneAgent").fileName().toStdString();
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace corvane::testing
