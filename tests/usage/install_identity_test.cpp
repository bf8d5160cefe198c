/*
 * Pins down how private files under a home are written and read: first SecureFileStore's
 * owner-only permissions, whole replacement and clean-up, then the salt and install key that
 * InstallIdentity keeps in .claude. The tests work in fresh TempDir homes, so nothing carries over
 * from one to the next. Several compare the returned value with the file's contents, because a
 * value that differs from the stored one would change at the next load.
 */
#include "core/usage/install_identity.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "core/platform/error.hpp"
#include "core/usage/secure_file_store.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::permissionsOf;
using testing::readFile;
using testing::TempDir;

// Unlike TempDir::write, this takes a full path and creates no folders, so the parent must exist
// already.
void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(SecureFileStore, CreatesOwnerOnlyFolderAndFile) {
    TempDir home;
    const std::string file = home / "a/b/secret.json";
    SecureFileStore::write("{}", file);
    EXPECT_EQ(readFile(file), "{}");
    EXPECT_EQ(permissionsOf(file), 0600u);
    // Only the innermost folder's mode is checked; nothing is asserted about "a".
    EXPECT_EQ(permissionsOf(home / "a/b"), 0700u);
}

TEST(SecureFileStore, TightensAnExistingWideFolderAndReplacesWholeFile) {
    TempDir home;
    // Creates .claude on the way; the chmod then fixes its mode at 0755 whatever umask the tests
    // run under.
    home.write(".claude/old", "x");
    ::chmod((home / ".claude").c_str(), 0755);
    const std::string file = home / ".claude/f";
    // Longer than the second text on purpose: overwriting in place without truncating would leave
    // "secondversion, longer".
    SecureFileStore::write("first version, longer", file);
    SecureFileStore::write("second", file);
    EXPECT_EQ(readFile(file), "second");
    EXPECT_EQ(permissionsOf(home / ".claude"), 0700u);
}

TEST(SecureFileStore, FailsWhenTheFolderCannotBeMadeAndLeavesNoFile) {
    TempDir home;
    home.write("blocker", "a file where a folder must go");
    // A regular file in the path stops folder creation even for root, which a folder without write
    // permission would not.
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
    // The two entries expected are f and target. The iterator does not descend, so target/keep is
    // not counted, and a leftover beside them would make three.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home / "dir")) ++entries;
    EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
}

// A write killed between its temporary file and the rename leaves the
// temporary file; the next write of the same file removes it, once its
// writer is gone.
TEST(SecureFileStore, RemovesTemporaryFilesOfKilledWritesOfTheSameFile) {
    TempDir home;
    // Supplies the id of a writer that is certainly gone: the child ends at once, and waitpid
    // collects it so that it does not linger as a zombie. _exit keeps the child from running the
    // test program's exit handlers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
    // Each name is the target's name, ".tmp-", a process id and this suffix. The second differs
    // from the first only in the id and the third only in the target, so each expectation below
    // turns on one of the two.
    const std::string suffix = "-00112233445566ff";
    const std::string abandoned = home.write(".claude/state.json.tmp-" + dead + suffix, "half");
    const std::string writing = home.write(".claude/state.json.tmp-" + alive + suffix, "half");
    const std::string otherFile = home.write(".claude/other.json.tmp-" + dead + suffix, "half");

    SecureFileStore::write("{}", home / ".claude/state.json");

    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(writing)) << "its writer may still rename it";
    EXPECT_TRUE(std::filesystem::exists(otherFile)) << "left for the writes of that file";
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
    // Another home must get another salt, which rules out a constant or one derived from the
    // machine. The unnamed TempDir lives until the end of the full expression, so its folder is
    // still there while the salt is stored.
    EXPECT_NE(InstallIdentity(TempDir().path()).loadSalt(), salt);
}

TEST(InstallIdentity, ExistingSaltIsTrimmedAndUsedWhateverItsForm) {
    TempDir home;
    home.write(".claude/.corvane-salt", "\n  abc\n");
    EXPECT_EQ(InstallIdentity(home.path()).loadSalt(), "abc");
    // Trimming leaves nothing of this one, so it counts as no salt, whereas the short "abc" above
    // was accepted.
    home.write(".claude/.corvane-salt", " \n\t\n");
    EXPECT_EQ(InstallIdentity(home.path()).loadSalt().size(), 64u) << "a blank salt is replaced";
}

// The limit is 16 characters, counted after trimming: the third row is 19 characters as stored,
// but only 15 remain, so it is replaced.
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
            // A new key is a random (version 4) UUID in capitals: the third group starts with 4
            // and the fourth with 8, 9, A or B.
            EXPECT_TRUE(std::regex_match(
                key, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
                << c.label << ": " << key;
            EXPECT_EQ(readFile(home / ".claude/.corvane-install"), key) << c.label;
        }
    }
}

// A link in place of either file may point at any file of the user's, whose
// content would go out as the install key: refused, and left as it is.
TEST(InstallIdentity, LinkedFilesAreRefusedWithAClearMessage) {
    for (const char* name : {".corvane-install", ".corvane-salt"}) {
        // A readable file, a device that never reaches its end, and a name that does not exist.
        // The last matters because a check that follows links would report the file as missing,
        // and creating it could then write through the link.
        for (const char* target : {"notes/secret.txt", "/dev/zero", "nothing/there"}) {
            TempDir home;
            const std::string secret = home.write("notes/secret.txt", "a line of someone's private notes");
            // Makes the .claude folder, which create_symlink would not create.
            home.write(".claude/keep", "");
            const std::string link = home / (".claude/" + std::string(name));
            std::filesystem::create_symlink(target[0] == '/' ? std::string(target) : home / target, link);
            const InstallIdentity identity(home.path());
            try {
                if (std::string(name) == ".corvane-install")
                    identity.loadInstallKey();
                else
                    identity.loadSalt();
                // Reached only when nothing was thrown. The failure is recorded and the remaining
                // combinations still run.
                ADD_FAILURE() << name << " was read through its link to " << target;
            } catch (const FileError& e) {
                EXPECT_EQ(e.description(),
                          "could not read " + link +
                              ": it is a symbolic link, which corvane does not follow for its own files")
                    << name << " -> " << target;
            }
            EXPECT_TRUE(std::filesystem::is_symlink(link)) << name << " -> " << target << ": left as it is";
            EXPECT_EQ(readFile(secret), "a line of someone's private notes") << name;
        }
    }
}

// Files that are there but cannot serve: each is replaced by a fresh value,
// and what the call returns is what the file then holds.
TEST(InstallIdentity, UnusableFilesAreReplacedWithoutBlockingOrFillingMemory) {
    // The FIFO has no writer, so an ordinary blocking open for reading would wait forever: a
    // regression there shows up as a hang, not as a failed check.
    struct Case {
        const char* label;
        std::function<void(const std::string& path)> make;
    } cases[] = {
        {"not UTF-8",
         [](const std::string& p) {
             // Seventeen bytes, above the 16 an install key needs, so length alone cannot be why
             // it is replaced.
             writeBytes(p, "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6\xf5\xf4\xf3\xf2\xf1\xf0\xef");
         }},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a huge sparse file",
         [](const std::string& p) {
             writeBytes(p, "");
             // Growing the empty file leaves a hole that reads as zeros: it takes hardly any disk
             // space, yet reading it whole would need about 4 GB of memory.
             ASSERT_EQ(::truncate(p.c_str(), 4'000'000'000), 0);
         }},
    };
    for (const auto& c : cases) {
        for (bool salt : {true, false}) {
            TempDir home;
            InstallIdentity identity(home.path());
            const std::string path = salt ? identity.saltPath() : identity.installKeyPath();
            // The `make` functions create no folders, so .claude has to be there first.
            std::filesystem::create_directories(home / ".claude");
            c.make(path);
            const std::string value = salt ? identity.loadSalt() : identity.loadInstallKey();
            const char* pattern =
                salt ? "[0-9a-f]{64}" : "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";
            EXPECT_TRUE(std::regex_match(value, std::regex(pattern))) << c.label << ": " << value;
            // symlink_status looks at the entry itself, so a link to a regular file would not
            // pass.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << c.label;
            EXPECT_EQ(readFile(path), value) << c.label;
        }
    }
}

// Threads play the processes here. Each makes its own InstallIdentity, so no identity object is
// shared, and all eight must end up with what the files hold. A race may not show in one round,
// hence the ten trials, each with a new home.
TEST(InstallIdentity, ProcessesStartingTogetherShareOneSaltAndOneKey) {
    for (int trial = 0; trial < 10; ++trial) {
        TempDir home;
        std::atomic<bool> go{false};
        std::vector<std::string> salts(8), keys(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < salts.size(); ++i)
            threads.emplace_back([&, i] {
                // Spinning instead of sleeping lets the threads set off almost together, which
                // makes them likely to find the files missing at the same moment.
                while (!go) {}
                InstallIdentity identity(home.path());
                // Each thread writes only its own element of a vector sized beforehand, so no lock
                // is needed; the results are read after the joins.
                salts[i] = identity.loadSalt();
                keys[i] = identity.loadInstallKey();
            });
        go = true;
        for (auto& t : threads) t.join();
        const std::string salt = readFile(home / ".claude/.corvane-salt");
        const std::string key = readFile(home / ".claude/.corvane-install");
        for (size_t i = 0; i < salts.size(); ++i) {
            EXPECT_EQ(salts[i], salt) << "trial " << trial << ", caller " << i;
            EXPECT_EQ(keys[i], key) << "trial " << trial << ", caller " << i;
        }
    }
}

TEST(InstallIdentity, WriteFailureIsReportedNotSwallowed) {
    TempDir home;
    // A file takes the folder's place, so neither value can be stored. The caller must get the
    // error and not a value that would be different next time.
    home.write(".claude", "not a folder");
    InstallIdentity identity(home.path());
    EXPECT_THROW(identity.loadSalt(), FileError);
    EXPECT_THROW(identity.loadInstallKey(), FileError);
}

}  // namespace
}  // namespace corvane
