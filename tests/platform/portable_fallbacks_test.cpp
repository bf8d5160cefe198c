// The platform layer's calls on this system and their portable forms side by
// side: each case runs both, so the forms macOS and other systems use are
// exercised here too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/platform/clock.hpp"
#include "core/platform/descriptors.hpp"
#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/linux_calls.hpp"
#include "core/platform/memory.hpp"
#include "core/platform/portable_fallbacks.hpp"
#include "core/platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::readFile;
using testing::TempDir;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(OpenPipe, BothEndsCloseOnExecAndBlockOnlyWhenAsked) {
    struct Form {
        const char* name;
        std::function<bool(int*, bool)> open;
    } forms[] = {
        {"platform", [](int* ends, bool nonBlocking) { return descriptors::openPipe(ends, nonBlocking); }},
        {"portable", [](int* ends, bool nonBlocking) { return portable::openPipe(ends, nonBlocking); }},
    };
    for (const auto& form : forms) {
        for (const bool nonBlocking : {false, true}) {
            int ends[2] = {-1, -1};
            ASSERT_TRUE(form.open(ends, nonBlocking)) << form.name << ": " << std::strerror(errno);
            for (const int fd : ends) {
                EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << form.name;
                EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonBlocking) << form.name;
            }
            ASSERT_EQ(::write(ends[1], "x", 1), 1);
            char c = 0;
            EXPECT_EQ(::read(ends[0], &c, 1), 1) << form.name;
            EXPECT_EQ(c, 'x');
            ::close(ends[0]);
            ::close(ends[1]);
        }
    }
}

TEST(WakeEvent, ReadableFromRaiseToClearHoweverOftenRaised) {
    using Form = descriptors::WakeEvent::Form;
    for (const Form form : {Form::native, Form::pipe}) {
        const char* name = form == Form::native ? "native" : "pipe";
        const descriptors::WakeEvent event(form);
        EXPECT_FALSE(readable(event.descriptor())) << name;
        event.raise();
        EXPECT_TRUE(readable(event.descriptor())) << name;
        EXPECT_TRUE(readable(event.descriptor())) << name << ": polling does not clear it";
        event.clear();
        EXPECT_FALSE(readable(event.descriptor())) << name;
        event.clear();
        EXPECT_FALSE(readable(event.descriptor())) << name << ": clearing a clear event does not block";
        // More raises than a pipe holds bytes: none blocks, one clear takes them all.
        for (int i = 0; i < 100000; ++i) event.raise();
        EXPECT_TRUE(readable(event.descriptor())) << name;
        event.clear();
        EXPECT_FALSE(readable(event.descriptor())) << name;
        EXPECT_NE(::fcntl(event.descriptor(), F_GETFD) & FD_CLOEXEC, 0) << name;
    }
}

// With SIGPIPE's default action a signal would end this test process.
TEST(SendWithoutSignal, APeerThatHasGoneGivesEPIPEAndNoSignal) {
    struct Form {
        const char* name;
        std::function<ssize_t(int, const void*, size_t, int)> send;
    } forms[] = {
        {"platform", descriptors::sendWithoutSignal},
        {"portable", portable::sendWithoutSignal},
    };
    const auto previousAction = ::signal(SIGPIPE, SIG_DFL);
    for (const auto& form : forms) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        EXPECT_EQ(form.send(pair[0], "hello", 5, MSG_DONTWAIT), 5) << form.name;
        char got[8] = {};
        EXPECT_EQ(::read(pair[1], got, sizeof got), 5);
        ::close(pair[1]);
        errno = 0;
        EXPECT_EQ(form.send(pair[0], "again", 5, MSG_DONTWAIT), -1) << form.name;
        EXPECT_EQ(errno, EPIPE) << form.name;
        ::close(pair[0]);

        sigset_t pending, mask;
        sigemptyset(&pending);
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << form.name << ": no signal left pending";
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << form.name << ": the signal mask is as it was";
    }
    ::signal(SIGPIPE, previousAction);
}

TEST(SwapPaths, TwoFoldersTradePlacesAndAFailureKeepsTheInstalledOne) {
    struct Form {
        const char* name;
        std::function<void(const std::string&, const std::string&)> swap;
    } forms[] = {
        {"platform", files::swapPaths},
        {"portable", portable::swapByRenames},
    };
    for (const auto& form : forms) {
        TempDir dir;
        dir.write("installed/version.txt", "1");
        dir.write("staged/version.txt", "2");
        form.swap(dir / "staged", dir / "installed");
        EXPECT_EQ(readFile(dir / "installed/version.txt"), "2") << form.name;
        EXPECT_EQ(readFile(dir / "staged/version.txt"), "1") << form.name;
        EXPECT_FALSE(files::exists(dir / "staged.old")) << form.name;

        // Nothing staged: the installed folder stays where it is.
        std::filesystem::remove_all(dir / "staged");
        try {
            form.swap(dir / "staged", dir / "installed");
            ADD_FAILURE() << form.name << ": swapped with nothing";
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), dir / "installed") << form.name;
            EXPECT_EQ(e.errorNumber(), ENOENT) << form.name;
        }
        EXPECT_EQ(readFile(dir / "installed/version.txt"), "2") << form.name;
        EXPECT_FALSE(files::exists(dir / "staged.old")) << form.name;
    }
}

TEST(MemoryBlock, LargeAndSmallBlocksHoldTheirBytes) {
    for (const size_t bytes : {size_t{4096}, size_t{5} << 20}) {
        const memory::Block native = memory::allocateBlock(bytes);
        const memory::Block plain = portable::allocateBlock(bytes);
        for (const memory::Block& block : {native, plain}) {
            ASSERT_NE(block.data, nullptr) << bytes;
            std::memset(block.data, 0x5a, bytes);
            EXPECT_EQ(block.data[bytes - 1], 0x5a);
        }
        EXPECT_EQ(plain.mapped, 0U) << "the portable form is malloc's";
#if CORVANE_LINUX_CALLS
        if (bytes >= (size_t{2} << 20)) {
            EXPECT_GE(native.mapped, bytes);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(native.data) % (size_t{2} << 20), 0U) << "aligned to a huge page";
        } else {
            EXPECT_EQ(native.mapped, 0U);
        }
#endif
        memory::releaseBlock(native);
        portable::releaseBlock(plain);
    }
    memory::releaseBlock({});
}

TEST(PortableClock, MonotonicAndNapsOfAtMostASecond) {
    const double before = portable::monotonicSeconds();
    portable::napBriefly(0.05);
    const double napped = portable::monotonicSeconds() - before;
    EXPECT_GE(napped, 0.05);
    // A nap asked for longer ends after a second, for the caller to measure what is left.
    portable::napBriefly(30);
    const double capped = portable::monotonicSeconds() - before - napped;
    EXPECT_GE(capped, 1.0);
    EXPECT_LT(capped, 10.0);
    EXPECT_GE(continuousSeconds(), 0.0);
}

TEST(OwnExecutablePath, NamesThisTestWhereTheSystemRecordsIt) {
    const std::string path = process::ownExecutablePath();
#if CORVANE_LINUX_CALLS
    EXPECT_EQ(files::lastComponent(path), "test_platform");
    EXPECT_TRUE(process::isExecutableFile(path)) << path;
#else
    EXPECT_EQ(path, "");
#endif
}

TEST(UsableProcessors, AtLeastOneAndNoMoreThanTheSystemHas) {
    const unsigned usable = process::usableProcessors();
    const unsigned all = portable::usableProcessors();
    EXPECT_GE(usable, 1U);
    EXPECT_GE(all, 1U);
    EXPECT_LE(usable, all) << "the processors this process may use are some of the system's";
}

TEST(ProcessStartTime, ARunningProcessStartedWhenItWasSpawnedAndAGoneOneHasNone) {
    // The boot time is kept to the second, so the start may read up to a
    // second early.
    [[maybe_unused]] const SystemTime beforeSpawn = std::chrono::system_clock::now() - std::chrono::seconds(1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto started = process::startTime(static_cast<int32_t>(child));
    [[maybe_unused]] const SystemTime afterSpawn = std::chrono::system_clock::now();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto ownStart = process::startTime(static_cast<int32_t>(::getpid()));
#if CORVANE_LINUX_CALLS || defined(__APPLE__)
    ASSERT_TRUE(started.has_value());
    EXPECT_GE(*started, beforeSpawn);
    EXPECT_LE(*started, afterSpawn);
    ASSERT_TRUE(ownStart.has_value());
    EXPECT_LE(*ownStart, *started) << "this process started before its child";
#else
    EXPECT_FALSE(started.has_value());
    EXPECT_FALSE(ownStart.has_value());
#endif
    EXPECT_FALSE(process::startTime(static_cast<int32_t>(child)).has_value()) << "reaped";
    EXPECT_FALSE(process::startTime(0).has_value());
    EXPECT_FALSE(process::startTime(-1).has_value());

    // The portable form reads the kernel's process table on macOS and knows
    // nothing elsewhere, so callers keep the signal-0 answer there.
#if defined(__APPLE__)
    EXPECT_TRUE(portable::processStartTime(static_cast<int32_t>(::getpid())).has_value());
#else
    EXPECT_FALSE(portable::processStartTime(static_cast<int32_t>(::getpid())).has_value());
#endif
}

}  // namespace
}  // namespace corvane
