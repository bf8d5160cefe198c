// Reading files that someone else may have put in place, exclusive creation
// and path cleaning, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/platform/files.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::readFile;
using testing::TempDir;
using Status = files::FileRead::Status;

// A table of path kinds, each read with a limit of 16 bytes. Symbolic links are followed, and what
// they lead to decides the result.
TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimitAreRead) {
    TempDir dir;
    const std::string regular = dir.write("regular", "0123456789");
    // The limit is inclusive: 16 bytes are still read, 17 are refused as a whole and not cut to
    // 16.
    const std::string atLimit = dir.write("at-limit", std::string(16, 'x'));
    const std::string overLimit = dir.write("over-limit", std::string(17, 'x'));
    // Nothing ever writes to this FIFO, so a plain blocking open would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A link to a FIFO: the type is checked on what was opened, not the name.
    std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
    // A device that never reports an end. It has to be refused by its type, since its size gives
    // no warning.
    std::filesystem::create_symlink("/dev/zero", dir / "link-to-zero");
    std::filesystem::create_symlink(dir / "regular", dir / "link-to-regular");
    std::filesystem::create_directory(dir / "folder");
    // Claims 2 GB, holds none of it: refused from its size, nothing allocated.
    const std::string sparse = dir / "sparse";
    // truncate stretches the empty file to 2,000,000,000 bytes without writing any data.
    ASSERT_EQ(::truncate(dir.write("sparse", "").c_str(), 2'000'000'000), 0);

    // bytes must be empty for each result other than ok, so a caller never sees half a file. A
    // path that runs through a regular file counts as absent, just like a name that does not
    // exist.
    struct Case {
        std::string path;
        Status status;
        std::string bytes;
    } cases[] = {
        {regular, Status::ok, "0123456789"},
        {dir / "link-to-regular", Status::ok, "0123456789"},
        {atLimit, Status::ok, std::string(16, 'x')},
        {overLimit, Status::tooLarge, ""},
        {sparse, Status::tooLarge, ""},
        {dir / "fifo", Status::notRegular, ""},
        {dir / "link-to-fifo", Status::notRegular, ""},
        {dir / "link-to-zero", Status::notRegular, ""},
        {dir / "folder", Status::notRegular, ""},
        {dir / "missing", Status::absent, ""},
        {dir / "regular/below-a-file", Status::absent, ""},
    };
    for (const auto& c : cases) {
        const files::FileRead read = files::readRegularFile(c.path, 16);
        EXPECT_EQ(read.status, c.status) << c.path;
        EXPECT_EQ(read.bytes, c.bytes) << c.path;
    }
    // error() turns the result into an exception object that names the path, which is why the path
    // is passed in again.
    EXPECT_EQ(files::readRegularFile(dir / "fifo", 16).error(dir / "fifo").description(),
              "could not read " + (dir / "fifo") + ": not a regular file");
    // A folder and a FIFO share the status notRegular, but the error number still tells a folder
    // apart.
    EXPECT_EQ(files::readRegularFile(dir / "folder", 16).error(dir / "folder").errorNumber(), EISDIR);
    EXPECT_EQ(files::readRegularFile(sparse, 16).error(sparse).errorNumber(), EFBIG);
    EXPECT_EQ(files::readAll(dir / "fifo"), std::nullopt) << "readAll shares the checks";
}

TEST(ReadRegularFile, AFileThatGrowsPastTheLimitWhileReadIsRefused) {
    TempDir dir;
    // /proc files claim a size of 0 and deliver more: the limit holds on what
    // the reads return, not on what fstat said.
    const files::FileRead small = files::readRegularFile("/proc/self/status", 8);
    // The size of 0 passes a check against 8, and only the bytes that arrive show that the file is
    // too long.
    EXPECT_EQ(small.status, Status::tooLarge);
    const files::FileRead whole = files::readRegularFile("/proc/self/status", 1 << 20);
    ASSERT_EQ(whole.status, Status::ok);
    // A buffer sized by the claimed 0 bytes would come back empty; the content has to be read
    // until its end.
    EXPECT_NE(whole.bytes.find("Name:"), std::string::npos);
}

// An existing file is an ordinary outcome and gives false, while a folder that does not exist
// throws.
TEST(CreateExclusively, CreatesOnceAndNeverReplaces) {
    TempDir dir;
    const std::string path = dir / "key";
    EXPECT_TRUE(files::createExclusively(path, "first", 0600));
    EXPECT_FALSE(files::createExclusively(path, "second", 0600));
    EXPECT_EQ(readFile(path), "first");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type from st_mode and leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left";
    // Returning false here would tell the caller that someone else had already created the file.
    EXPECT_THROW(files::createExclusively(dir / "missing-folder/key", "x", 0600), FileError);
}

TEST(CreateExclusively, OfManyAtOnceExactlyOneWinsAndReadersSeeWholeContent) {
    // A race may go well by chance, so it is run 20 times, each in its own folder.
    for (int trial = 0; trial < 20; ++trial) {
        TempDir dir;
        const std::string path = dir / "salt";
        std::atomic<int> winners{0}, partialReads{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                // All threads spin here until the last one has been started, so that their calls
                // overlap as much as possible.
                while (!go) {}
                // 64 copies of the thread's own letter, from a to h, so a complete file has
                // exactly 64 bytes whoever wins.
                const std::string mine(64, static_cast<char>('a' + i));
                if (files::createExclusively(path, mine, 0600)) ++winners;
                const auto read = files::readRegularFile(path, 1024);
                // Winner or loser, once the call has returned the file must exist with its full
                // content. A failed read therefore counts as partial too.
                if (!read.ok() || read.bytes.size() != 64) ++partialReads;
            });
        go = true;
        // The threads use the counters and the folder by reference, so they must end before the
        // counters are checked and the folder goes away.
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1) << "trial " << trial;
        EXPECT_EQ(partialReads.load(), 0) << "trial " << trial;
    }
}

// Works on the text alone: x in one of the rows does not have to exist. An absolute path ignores
// the current folder, and .. at the root stays there: four steps up from /home/u give /home, then
// / three times.
TEST(AbsoluteLexical, SpellingsOfOneFolderBecomeOnePath) {
    struct Case {
        const char* path;
        const char* current;
        const char* expected;
    } cases[] = {
        {"cfg", "/home/u", "/home/u/cfg"},
        {"./cfg", "/home/u", "/home/u/cfg"},
        {"cfg/", "/home/u", "/home/u/cfg"},
        {"/home/u//cfg", "/elsewhere", "/home/u/cfg"},
        {"/home/u/./x/../cfg/", "/elsewhere", "/home/u/cfg"},
        {"../u/cfg", "/home/u", "/home/u/cfg"},
        {"../../../..", "/home/u", "/"},
        {".", "/home/u/", "/home/u"},
        {"/", "/x", "/"},
        {"//", "/x", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(files::absoluteLexical(c.path, c.current), c.expected) << c.path;

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The process's folder is not known beforehand, so the expected value is built from getcwd and
    // cleaned by the same function.
    EXPECT_EQ(files::absoluteLexical("a//b/"), files::absoluteLexical(std::string(cwd) + "/a/b"))
        << "without a folder given, the process's own";
}

}  // namespace
}  // namespace corvane
