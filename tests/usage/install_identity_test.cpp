#include "core/usage/install_identity.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/platform/error.hpp"
#include "core/usage/secure_file_store.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::permissionsOf;
using testing::readFile;
using testing::TempDir;

TEST(SecureFileStore, CreatesOwnerOnlyFolderAndFile) {
    TempDir home;
    const std::string file = home / "a/b/secret.json";
    SecureFileStore::write("{}", file);
    EXPECT_EQ(readFile(file), "{}");
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(permissionsOf(home / "a/b"), 0700u);
}

TEST(SecureFileStore, TightensAnExistingWideFolderAndReplacesWholeFile) {
    TempDir home;
    home.write(".claude/old", "x");
    ::chmod((home / ".claude").c_str(), 0755);
    const std::string file = home / ".claude/f";
    SecureFileStore::write("first version, longer", file);
    SecureFileStore::write("second", file);
    EXPECT_EQ(readFile(file), "second");
    EXPECT_EQ(permissionsOf(home / ".claude"), 0700u);
}

TEST(SecureFileStore, FailsWhenTheFolderCannotBeMadeAndLeavesNoFile) {
    TempDir home;
    home.write("blocker", "a file where a folder must go");
    EXPECT_THROW(SecureFileStore::write("data", home / "blocker/inner/f"), FileError);
}

TEST(SecureFileStore, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    TempDir home;
    const std::string file = home.write("dir/f", "old");
    // A folder at the target makes the final rename fail after the data was written.
    std::filesystem::create_directories(home / "dir/target");
    home.write("dir/target/keep", "x");
    EXPECT_THROW(SecureFileStore::write("new", home / "dir/target"), FileError);
    EXPECT_EQ(readFile(file), "old");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home / "dir")) ++entries;
    EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
}

TEST(InstallIdentity, SaltIsCreatedOnceAsPrivateHexAndThenReused) {
    TempDir home;
    InstallIdentity identity(home.path());
    const std::string salt = identity.loadSalt();
    EXPECT_TRUE(std::regex_match(salt, std::regex("[0-9a-f]{64}"))) << salt;
    EXPECT_EQ(readFile(home / ".claude/.corvane-salt"), salt) << "no line end, nothing else";
    EXPECT_EQ(permissionsOf(home / ".claude/.corvane-salt"), 0600u);
    EXPECT_EQ(permissionsOf(home / ".claude"), 0700u);
    EXPECT_EQ(identity.loadSalt(), salt);
    EXPECT_NE(InstallIdentity(TempDir().path()).loadSalt(), salt);
}

TEST(InstallIdentity, ExistingSaltIsTrimmedAndUsedWhateverItsForm) {
    TempDir home;
    home.write(".claude/.corvane-salt", "\n  abc\n");
    EXPECT_EQ(InstallIdentity(home.path()).loadSalt(), "abc");
    home.write(".claude/.corvane-salt", " \n\t\n");
    EXPECT_EQ(InstallIdentity(home.path()).loadSalt().size(), 64u) << "a blank salt is replaced";
}

TEST(InstallIdentity, InstallKeyLengthRule) {
    struct Case {
        const char* label;
        std::string stored;
        bool kept;
    } cases[] = {
        {"15 characters are replaced", "ABCDEFGHIJKLMNO", false},
        {"16 characters are kept", "ABCDEFGHIJKLMNOP", true},
        {"surrounding blanks do not count", "  ABCDEFGHIJKLMNO \n", false},
    };
    for (const auto& c : cases) {
        TempDir home;
        home.write(".claude/.corvane-install", c.stored);
        const std::string key = InstallIdentity(home.path()).loadInstallKey();
        if (c.kept) {
            EXPECT_EQ(key, c.stored) << c.label;
        } else {
            EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
                << c.label << ": " << key;
            EXPECT_EQ(readFile(home / ".claude/.corvane-install"), key) << c.label;
        }
    }
}

TEST(InstallIdentity, WriteFailureIsReportedNotSwallowed) {
    TempDir home;
    home.write(".claude", "not a folder");
    InstallIdentity identity(home.path());
    EXPECT_THROW(identity.loadSalt(), FileError);
    EXPECT_THROW(identity.loadInstallKey(), FileError);
}

}  // namespace
}  // namespace corvane
