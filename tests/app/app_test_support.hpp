// Helpers for the app's tests: publisher keys, app folders signed with the
// real corvane-sign, zip archives written entry by entry (hostile ones too),
// and a settings store redirected to a temporary folder.
#pragma once

#include <QTemporaryDir>
#include <string>
#include <vector>

namespace corvane::testing {

// Writes a fresh Ed25519 private key as PEM to `pemPath`; returns the raw
// public key as 64 hex digits.
std::string generateSigningKey(const std::string& pemPath);

// Creates "<parent>/<name>" as a minimal app folder: an executable
// Contents/MacOS/CorvaneAgent and corvane, and Contents/Resources/version.txt
// holding `version`. Returns the folder's path.
std::string makeAppFolder(const std::string& parent, const std::string& name, const std::string& version);

// Runs the real `corvane-sign KEY FOLDER`; throws unless it exits 0.
void signAppFolder(const std::string& keyPem, const std::string& folder);

// A zip archive built entry by entry, with exactly the names given.
class ZipBuilder {
public:
    ZipBuilder& file(const std::string& name, const std::string& content, unsigned mode = 0644);
    ZipBuilder& folder(const std::string& name, unsigned mode = 0755);
    ZipBuilder& symlink(const std::string& name, const std::string& target);
    // Every entry below `root`, named `prefix` + its path relative to `root`.
    ZipBuilder& tree(const std::string& root, const std::string& prefix);
    // The archive's bytes.
    std::string bytes() const;

private:
    struct Entry {
        std::string name, content, linkTarget;
        unsigned mode = 0644;
        char kind = 'f';
    };
    std::vector<Entry> entries_;
};

// Points the app's settings store at a temporary folder for the life of the
// object (organisation and application names set as the shell sets them).
class SettingsSandbox {
public:
    SettingsSandbox();
    std::string folder() const { return dir_.path().toStdString(); }
    // The store file Prefs writes.
    std::string storeFile() const;

private:
    QTemporaryDir dir_;
};

std::string readWholeFile(const std::string& path);

}  // namespace corvane::testing
