// Waits measured on a clock that keeps running while the computer sleeps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/platform/linux_calls.hpp"
#include "support/run_binary.hpp"

namespace corvane {
namespace {

TEST(SleepOn, TimeTheComputerSpentAsleepCountsTowardTheWait) {
    // A fake continuous clock: each nap passes the time asked for, and the
    // second one also a 100 s suspension, which ends the 30 s wait at once.
    double now = 1000;
    std::vector<double> naps;
    auto clock = [&] { return now; };
    auto nap = [&](double seconds) {
        naps.push_back(seconds);
        now += naps.size() == 1 ? 10 : seconds + 100;
    };
    sleepOn(30, clock, nap);
    EXPECT_EQ(naps, (std::vector<double>{30, 20}));
}

TEST(SleepOn, NapsThatEndEarlyAreResumedForTheRest) {
    double now = 0;
    std::vector<double> naps;
    sleepOn(
        5, [&] { return now; },
        [&](double seconds) {
            naps.push_back(seconds);
            now += 2;  // interrupted by a signal after 2 s
        });
    EXPECT_EQ(naps, (std::vector<double>{5, 3, 1}));

    for (double none : {0.0, -1.0, std::nan("")}) {
        naps.clear();
        sleepOn(
            none, [&] { return now; }, [&](double s) { naps.push_back(s); });
        EXPECT_TRUE(naps.empty()) << none;
    }
}

TEST(RealSleeper, WaitsTheTimeAsked) {
    const double before = continuousSeconds();
    realSleeper()(0.2);
    const double slept = continuousSeconds() - before;
    EXPECT_GE(slept, 0.2);
    EXPECT_LT(slept, 5.0);
}

#if CORVANE_LINUX_CALLS
// When the test below starts this executable again inside a time namespace,
// the copy prints its reading and ends before any test runs.
const bool clockChildDone = [] {
    if (std::getenv("CORVANE_CLOCK_CHILD") == nullptr) return false;
    std::printf("reading=%.0f\n", continuousSeconds());
    std::fflush(stdout);
    std::_Exit(0);
}();

TEST(ContinuousClock, IsTheBootClock) {
    // The boot clock and the monotonic clock differ only by time spent
    // suspended, which cannot be produced here; a time namespace with a
    // boot-time offset tells them apart instead.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    testing::RunOptions options;
    options.environment["CORVANE_CLOCK_CHILD"] = "1";
    const auto r = testing::runProcess(
        "/usr/bin/unshare", {"--time", "--boottime", "100000000", std::string(self, static_cast<size_t>(n))}, options);
    if (r.status != 0 && r.out.find("reading=") == std::string::npos)
        GTEST_SKIP() << "no time namespace here: " << r.err;
    const auto at = r.out.find("reading=");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_GE(std::stod(r.out.substr(at + 8)), 1e8) << "the reading ignores the boot-time offset";
}
#endif

}  // namespace
}  // namespace corvane
