// `corvane sync` killed with SIGKILL at random moments, with the site up and
// with it down: no private file may ever be left half-written, and after a
// final good sync the site's totals equal the corpus totals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "core/state/agent_state.hpp"
#include "core/state/credential_store.hpp"
#include "core/state/outbox_store.hpp"
#include "support/site_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

int trialsFromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : fallback;
}

struct Tally {
    int trials = 0;
    int killedMidRun = 0;  // the process was still running when the signal arrived
    int maxEntries = 0;
    int leftoverTemporaryFiles = 0;
};

// Every private file the sync writes must be whole after any kill.
void expectConsistent(const TempDir& home, const StoredCredentials& credentials, Tally& tally, int trial) {
    const OutboxStore outbox = OutboxStore::atDefaultLocation(home.path());
    const auto entries = outbox.pending();
    tally.maxEntries = std::max<int>(tally.maxEntries, static_cast<int>(entries.size()));
    for (const auto& entry : entries) EXPECT_NO_THROW(outbox.load(entry)) << "trial " << trial << ": " << entry;

    const AgentStateStore state = AgentStateStore::atDefaultLocation(home.path());
    if (fs::exists(state.file())) {
        EXPECT_TRUE(state.load()) << "trial " << trial << ": state file unreadable";
    }
    EXPECT_EQ(CredentialStore(home.path()).load(), credentials) << "trial " << trial;

    int temporaries = 0;
    for (const auto& folder : {outbox.directory(), AgentStateStore::defaultDirectory(home.path()), home / ".claude"}) {
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(folder, ignored))
            if (e.path().filename().string().find(".tmp-") != std::string::npos) ++temporaries;
    }
    tally.leftoverTemporaryFiles = temporaries;
}

void killTrials(const TempDir& home, int count, double windowSeconds, std::mt19937& random,
                const StoredCredentials& credentials, Tally& tally) {
    std::uniform_real_distribution<double> moment(0.0, windowSeconds);
    for (int i = 0; i < count; ++i) {
        BackgroundProcess sync(CORVANE_BINARY, {"sync"}, {{{"HOME", home.path()}, {"TZ", "UTC"}}, home.path(), 60});
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
        if (!sync.wait(0)) ++tally.killedMidRun;
        sync.signal(SIGKILL);
        sync.wait(10);
        ++tally.trials;
        expectConsistent(home, credentials, tally, tally.trials);
        if (::testing::Test::HasFailure()) return;
    }
}

double timedSync(const TempDir& home, int expectedStatus) {
    const auto start = steady_clock::now();
    const auto r = runCorvane(home.path(), {"sync"});
    EXPECT_EQ(r.status, expectedStatus) << r.out << r.err;
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

TEST(KillDuringSync, PrivateFilesStayWholeAndNothingIsLostOrCountedTwice) {
    const int upTrials = trialsFromEnvironment("CORVANE_KILL_TRIALS_UP", 150);
    const int downTrials = trialsFromEnvironment("CORVANE_KILL_TRIALS_DOWN", 60);
    TempDir home, data;
    generateCorpus(home.path(), 2'000'000, 21);
    const long long corpusTotal = corpusTotalTokens(home.path());

    // Hundreds of syncs in a row on one account: the site's default request
    // rate is not what this test is about.
    const std::vector<std::string> unlimited{"--rate-limit", "0"};
    auto site = std::make_unique<SiteProcess>(data / "site.db", 0, unlimited);
    const int port = site->port();
    const StoredCredentials credentials{site->url(), site->signIn()};
    CredentialStore(home.path()).save(credentials);
    std::mt19937 random(20261216);
    Tally tally;

    // Site up: kill anywhere within a whole first-sync's duration.
    const double upWindow = timedSync(home, 0) * 1.2;
    killTrials(home, upTrials, upWindow, random, credentials, tally);
    ASSERT_FALSE(HasFailure());

    // Site down: the run is longer (retry waits, queuing); kill anywhere in it.
    site->stop();
    const double downWindow = timedSync(home, 1) * 1.1;
    killTrials(home, downTrials, downWindow, random, credentials, tally);
    ASSERT_FALSE(HasFailure());

    site = std::make_unique<SiteProcess>(data / "site.db", port, unlimited);
    const auto good = runCorvane(home.path(), {"sync"});
    ASSERT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_EQ(OutboxStore::atDefaultLocation(home.path()).count(), 0) << good.out;
    EXPECT_EQ(site->me(credentials.token)["tokens"]["all_time"].get<double>(), static_cast<double>(corpusTotal));

    std::printf(
        "kill trials: %d (%d up within %.2fs, %d down within %.2fs); %d landed mid-run; "
        "largest outbox %d; temporary files left by kills %d\n",
        tally.trials, upTrials, upWindow, downTrials, downWindow, tally.killedMidRun, tally.maxEntries,
        tally.leftoverTemporaryFiles);
    RecordProperty("trials", tally.trials);
    RecordProperty("killedMidRun", tally.killedMidRun);
}

}  // namespace
}  // namespace corvane::testing
