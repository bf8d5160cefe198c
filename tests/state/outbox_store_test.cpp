/*
 * Exercises OutboxStore on real folders in temporary homes: how entries are named, written,
 * listed, pruned and loaded back. Most tests build a store from a folder, a maximum count and a
 * maximum age in seconds, act on it, then compare the returned values with the files left on disk.
 * Pruning has two passes with different keys: the age pass goes by creation date, and the capacity
 * pass that follows goes by file name. Several tests replace the reader of creation dates, so that
 * their result does not depend on what the file system reports.
 */
#include "core/state/outbox_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "support/samples.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::payloadTagged;
using testing::permissionsOf;
using testing::TempDir;

SystemTime at(double secondsSinceEpoch) { return fromSecondsSinceEpoch(secondsSinceEpoch); }

const Url kSite = *Url::parse("https://user:pw@site.example/base/");

// Going through entryFor means that the tests which enqueue also cover the reduction of a payload
// to its samples, time zone and site.
QueuedEntry entryOf(const IngestPayload& payload) { return OutboxStore::entryFor(payload, kSite); }

// Drops the folder, which differs in every run, but keeps the order, so that callers can also
// check the sorting.
std::vector<std::string> namesOf(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(files::lastComponent(p));
    return names;
}

// Creation dates chosen by the test, by file name; a name not in the map has
// no creation date.
struct ScriptedCreationDates {
    // Shared with the readers, not copied into them: dates added after reader() was called are
    // still seen, and a store may keep its reader longer than this object lives.
    std::shared_ptr<std::map<std::string, SystemTime>> byName = std::make_shared<std::map<std::string, SystemTime>>();

    OutboxStore::CreationDateReader reader() const {
        auto dates = byName;
        return [dates](const std::string& path) -> std::optional<SystemTime> {
            auto it = dates->find(files::lastComponent(path));
            // An absent name gives no date instead of a default one: a default of the epoch would
            // look ancient, and the age pass would delete the file.
            if (it == dates->end()) return std::nullopt;
            return it->second;
        };
    }
};

// Times round to the nearest millisecond with halves going up: 499999 ns past ...123 ms stays
// ...123, and 500000 ns gives ...124. The padding to 13 digits makes the order of names the order
// of times, and only the first eight characters of the UUID are used.
TEST(OutboxEntryName, MillisecondsRoundedAndPaddedThenUUIDPrefix) {
    struct Case {
        const char* label;
        SystemTime time;
        const char* expected;
    };
    const Case cases[] = {
        {"5 ms after the epoch", SystemTime(5ms), "0000000000005-0A1B2C3D.json"},
        {"fraction below one half", SystemTime(1740821400123ms) + 499999ns, "1740821400123-0A1B2C3D.json"},
        {"fraction of exactly one half", SystemTime(1740821400123ms) + 500000ns, "1740821400124-0A1B2C3D.json"},
        {"fraction above one half", SystemTime(1740821400123ms) + 999999ns, "1740821400124-0A1B2C3D.json"},
        {"the epoch", SystemTime{}, "0000000000000-0A1B2C3D.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OutboxStore::entryName(c.time, "0A1B2C3D-1111-4222-8333-444455556666"), c.expected) << c.label;
}

TEST(OutboxStore, DefaultLocationAndStandardBounds) {
    const auto store = OutboxStore::atDefaultLocation("/Users/someone");
    EXPECT_EQ(store.directory(), "/Users/someone/" + testing::agentFolder() + "/outbox");
#if defined(__APPLE__)
    // XDG_STATE_HOME has no effect on this platform, so the folder under the home is expected
    // again. Elsewhere the variable replaces the home-based location.
    const std::string expectedWithXdg = store.directory();
#else
    const std::string expectedWithXdg = "/st/corvane/outbox";
#endif
    EXPECT_EQ(OutboxStore::defaultDirectory(Environment::fixed("/Users/someone", {{"XDG_STATE_HOME", "/st"}})),
              expectedWithXdg);
    EXPECT_EQ(store.maxEntries(), 48);
    // 14 days of 86400 seconds.
    EXPECT_EQ(store.maxAgeSeconds(), 1209600.0);
}

TEST(OutboxStore, EnqueueWritesAPrivateSortedEntryThatLoadsBack) {
    TempDir home;
    const auto store = OutboxStore::atDefaultLocation(home.path());
    auto payload = payloadTagged("a", 2);
    // The account hash must not reach the disk: the comparison with the whole file text below
    // would fail if it were written.
    payload.claudeAccountHash = "acct:0f/ab";
    // A double cannot hold .123 exactly, but at this size it is off by less than a microsecond, so
    // rounding to milliseconds still gives 1740821400123 in the name.
    const auto now = at(1740821400.123);

    const auto queued = store.enqueue(entryOf(payload), now);

    EXPECT_EQ(files::parentPath(queued.path), store.directory());
    EXPECT_TRUE(std::regex_match(files::lastComponent(queued.path), std::regex("1740821400123-[0-9A-F]{8}\\.json")))
        << queued.path;
    EXPECT_EQ(queued.pruned, PruneResult{});
    // Only the samples, their time zone and the site (without user
    // information): the envelope is made again when the entry is sent.
    EXPECT_EQ(testing::readFile(queued.path), R"({"destination":"https:\/\/site.example\/base","samples":)" +
                                                  encodeSortedSamples(payload.samples) +
                                                  R"(,"timezone":"Europe\/Berlin"})");
    // Neither the file nor the folder existed before, so these are the permissions that enqueue
    // itself gives them.
    EXPECT_EQ(testing::permissionsOf(queued.path), 0600u);
    EXPECT_EQ(testing::permissionsOf(store.directory()), 0700u);
    // The file holds the site with escaped slashes; loading gives it back unescaped, and with no
    // trace of the account hash.
    EXPECT_EQ(store.load(queued.path), (QueuedEntry{"https://site.example/base", payload.samples, "Europe/Berlin"}));
    EXPECT_EQ(store.pending(), std::vector<std::string>{queued.path});
    EXPECT_EQ(store.count(), 1);
}

TEST(OutboxStore, TwoEntriesQueuedInTheSameMillisecondDoNotCollide) {
    TempDir home;
    const OutboxStore store(home / "outbox", 48, 1e9);
    // Both calls pass the same time, so the names share their 13 digits and only the part from the
    // UUID can tell them apart.
    const auto first = store.enqueue(entryOf(payloadTagged("a")), at(1000));
    const auto second = store.enqueue(entryOf(payloadTagged("b")), at(1000));
    EXPECT_NE(first.path, second.path);
    EXPECT_EQ(store.count(), 2);
}

TEST(OutboxStore, MissingFolderIsAnEmptyOutbox) {
    TempDir home;
    const OutboxStore store(home / "no/such/outbox", 48, 60);
    EXPECT_TRUE(store.pending().empty());
    EXPECT_EQ(store.count(), 0);
    // Reading and pruning treat a missing folder as empty and do not create it, which the last
    // check confirms.
    EXPECT_EQ(store.prune(at(1e9)), PruneResult{});
    EXPECT_FALSE(files::exists(store.directory()));
}

TEST(OutboxStore, OnlyNamesOfEntriesAreListedAndOthersAreNeverDeleted) {
    TempDir home;
    const std::string dir = home / "outbox";
    home.write("outbox/0000000000002-BBBBBBBB.json", "{}");
    home.write("outbox/0000000000001-AAAAAAAA.json", "{}");
    // Files of other programs that a link or a hand may have put here.
    const char* others[] = {".hidden.json",
                            "package.json",
                            "tsconfig.json",
                            "0000000000003-cccccccc.json",
                            "000000000004-DDDDDDDD.json",
                            "0000000000005-EEEEEEEE.json.bak",
                            "notes.txt",
                            "ENTRY.JSON",
                            ".json",
                            "sub/0000000000000-CCCCCCCC.json"};
    // Several of these are near misses: one has lower-case letters after the dash, one has 12
    // digits instead of 13, one adds ".bak", and the last is a proper entry name one folder down,
    // which shows that listing does not descend.
    for (const char* other : others) home.write("outbox/" + std::string(other), "keep me");

    // Every file looks ancient and nothing may stay: only entries can go.
    const OutboxStore store(dir, 0, 60, [](const std::string&) { return std::optional<SystemTime>(SystemTime{}); });
    // The entries were written in the opposite order, so this also shows that pending sorts by
    // name.
    EXPECT_EQ(namesOf(store.pending()),
              (std::vector<std::string>{"0000000000001-AAAAAAAA.json", "0000000000002-BBBBBBBB.json"}));
    EXPECT_EQ(store.count(), 2);

    // Both limits would remove the two entries, as the maximum count is 0. They count as dropped
    // for age because that pass runs first and leaves nothing for the capacity pass.
    EXPECT_EQ(store.prune(at(1e9)).droppedForAge, 2);
    EXPECT_EQ(store.count(), 0);
    for (const char* kept : others) EXPECT_TRUE(files::exists(home / ("outbox/" + std::string(kept)))) << kept;
}

// A link in place of the folder, or of an entry, is never followed: the
// folder it points at may be a project's.
TEST(OutboxStore, LinksAreRefusedNotFollowed) {
    TempDir home;
    const std::string project = home.write("project/package.json", "{}");
    home.write("project/0000000000001-AAAAAAAA.json", encodeSorted(payloadTagged("a")));
    const std::string dir = home / "outbox";
    std::filesystem::create_symlink(home / "project", dir);
    ::chmod((home / "project").c_str(), 0755);
    // With these limits and dates, the well-named entry in the project folder would be deleted if
    // pruning went through the link.
    const OutboxStore store(dir, 0, 60, [](const std::string&) { return std::optional<SystemTime>(SystemTime{}); });

    try {
        store.pending();
        ADD_FAILURE() << "a linked folder was listed";
    } catch (const FileError& e) {
        EXPECT_EQ(e.description(),
                  "could not list " + dir + ": it is a symbolic link, which corvane does not follow for its own files");
    }
    // Unlike pending, count answers 0 instead of throwing, so a zero does not prove that the
    // folder could be listed.
    EXPECT_EQ(store.count(), 0);
    EXPECT_THROW(store.prune(at(1e9)), FileError);
    EXPECT_THROW(store.enqueue(entryOf(payloadTagged("b")), at(1)), FileError);
    // Enqueue gives its own folder 0700; the unchanged 0755 shows that it did not reach through
    // the link to do so.
    EXPECT_EQ(permissionsOf(home / "project"), 0755u) << "the linked folder kept its permissions";
    EXPECT_TRUE(files::exists(project));
    EXPECT_TRUE(files::exists(home / "project/0000000000001-AAAAAAAA.json"));
    // The two are package.json and the entry written above; a new entry or a leftover temporary
    // file would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "project"), {}), 2) << "nothing written";

    // A link in place of one entry is not read through.
    TempDir other;
    const OutboxStore plain(other / "outbox", 48, 1e9);
    // Enqueuing once creates a real outbox folder, which must exist before a link can be put in
    // it.
    plain.enqueue(entryOf(payloadTagged("c")), at(1));
    const std::string linked = other / "outbox/0000000000002-BBBBBBBB.json";
    std::filesystem::create_symlink(project, linked);
    // Following the link would reach the text "{}", which fails in decoding; the FileError shows
    // that the refusal comes earlier, at reading.
    EXPECT_THROW(plain.load(linked), FileError);
    EXPECT_TRUE(files::exists(project));
}

// The temporary files of writes killed before their rename.
TEST(OutboxStore, TemporaryFilesOfDeadWritersGoWhenTheFolderIsListed) {
    TempDir home;
    const OutboxStore store(home / "outbox", 48, 1e9);
    store.enqueue(entryOf(payloadTagged("a")), at(1));
    // A process that has surely ended: a child that was waited for.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Leaves at once, without running the exit handlers or flushing the buffers that the child
    // copied from the test runner.
    if (child == 0) ::_exit(0);
    // Until it is waited for, an ended child keeps its process ID and could still pass for a
    // running process.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
    const std::string suffix = "-0123456789abcdef";
    const std::string abandoned = home.write("outbox/0000000000002-BBBBBBBB.json.tmp-" + dead + suffix, "half");
    const std::string writing = home.write("outbox/0000000000003-CCCCCCCC.json.tmp-" + alive + suffix, "half");
    const std::string foreign = home.write("outbox/notes.txt.tmp-" + dead + suffix, "not ours");
    const std::string odd = home.write("outbox/0000000000004-DDDDDDDD.json.tmp-" + dead + "-xyz", "not ours");

    // This call does the cleaning, so it must come before the checks below. Only an entry's name
    // followed by the ID of an ended process and a well-formed suffix is removed, and temporary
    // files are not counted.
    EXPECT_EQ(store.count(), 1);
    EXPECT_FALSE(files::exists(abandoned));
    EXPECT_TRUE(files::exists(writing)) << "its writer may still rename it";
    EXPECT_TRUE(files::exists(foreign));
    EXPECT_TRUE(files::exists(odd));
}

// The limit itself is allowed: an age of 3600 s stays, 3600 s and 1 ms goes. An entry without a
// date is not taken as old, and a date in the future gives a negative age, so both stay.
TEST(OutboxStore, AgePassKeepsExactlyMaxAgeAndEntriesWithoutCreationDate) {
    TempDir home;
    const double maxAge = 3600;
    const SystemTime now{1740821400s};
    struct Case {
        const char* name;
        std::optional<SystemTime> created;
        bool kept;
    };
    const Case cases[] = {
        {"0000000000001-AAAAAAAA.json", now - 3601s, false},        // one second older than maxAge
        {"0000000000002-AAAAAAAA.json", now - 3600s, true},         // exactly maxAge
        {"0000000000003-AAAAAAAA.json", now - 3600s - 1ms, false},  // just past maxAge
        {"0000000000004-AAAAAAAA.json", std::nullopt, true},        // no creation date reported
        {"0000000000005-AAAAAAAA.json", now + 1h, true},            // created "in the future"
        {"0000000000006-AAAAAAAA.json", now - 10s, true},
    };
    ScriptedCreationDates dates;
    for (const auto& c : cases) {
        home.write("outbox/" + std::string(c.name), "{}");
        // A case without a date is left out of the map, which makes the reader report none for it.
        if (c.created) (*dates.byName)[c.name] = *c.created;
    }
    const OutboxStore store(home / "outbox", 48, maxAge, dates.reader());

    // The first number counts drops for age, the second drops for capacity. Names ...01 and ...03
    // go for age; the four left are far below 48.
    EXPECT_EQ(store.prune(now), (PruneResult{2, 0}));
    for (const auto& c : cases) EXPECT_EQ(files::exists(home / ("outbox/" + std::string(c.name))), c.kept) << c.name;
}

TEST(OutboxStore, CapacityPassDeletesTheOldestNamesAfterTheAgePass) {
    TempDir home;
    ScriptedCreationDates dates;
    const SystemTime now{1740821400s};
    for (int i = 0; i < 51; ++i) {
        char name[64];
        // Gives names from 0000000001000 to 0000000001050, so the order of the loop is also the
        // order of the names.
        std::snprintf(name, sizeof name, "%013d-AAAAAAAA.json", 1000 + i);
        home.write("outbox/" + std::string(name), "{}");
        (*dates.byName)[name] = now - 1min;
    }
    // The newest name is too old by its creation date: the age pass takes it,
    // then 50 remain and the two oldest names go for capacity.
    (*dates.byName)["0000000001050-AAAAAAAA.json"] = now - 2h;
    const OutboxStore store(home / "outbox", 48, 3600, dates.reader());

    // 51 entries less 1 for age leaves 50, which is 2 over 48. With the passes the other way
    // round, 3 would go for capacity and only 47 would stay.
    EXPECT_EQ(store.prune(now), (PruneResult{1, 2}));
    EXPECT_EQ(store.prune(now).total(), 0);
    const auto left = namesOf(store.pending());
    ASSERT_EQ(left.size(), 48u);
    EXPECT_EQ(left.front(), "0000000001002-AAAAAAAA.json");
    EXPECT_EQ(left.back(), "0000000001049-AAAAAAAA.json");
}

TEST(OutboxStore, CapacityGoesByNameEvenAfterTheClockWasSetBack) {
    TempDir home;
    // Without creation dates the age pass keeps everything, so whatever goes here goes for
    // capacity.
    const OutboxStore store(home / "outbox", 2, 1e9, [](const std::string&) { return std::nullopt; });
    const auto first = store.enqueue(entryOf(payloadTagged("a")), at(2000));
    const auto second = store.enqueue(entryOf(payloadTagged("b")), at(2001));
    // The clock went back: the newest entry's name sorts before the others,
    // so it is the first to go when the outbox is full.
    const auto third = store.enqueue(entryOf(payloadTagged("c")), at(1000));

    EXPECT_EQ(third.pruned, (PruneResult{0, 1}));
    // The path that enqueue returns may already be gone, because pruning runs before it returns;
    // `pruned` counts such a loss but does not name the file.
    EXPECT_FALSE(files::exists(third.path));
    EXPECT_EQ(store.pending(), (std::vector<std::string>{first.path, second.path}));
}

TEST(OutboxStore, NegativeMaxEntriesDropsEveryEntryButNoMore) {
    TempDir home;
    const OutboxStore store(home / "outbox", -5, 1e9, [](const std::string&) { return std::nullopt; });
    home.write("outbox/0000000000001-AAAAAAAA.json", "{}");
    home.write("outbox/0000000000002-AAAAAAAA.json", "{}");
    // A negative maximum works as 0. Taking the excess as 2 - (-5) = 7 would ask for more entries
    // than there are.
    EXPECT_EQ(store.prune(at(0)), (PruneResult{0, 2}));
    EXPECT_EQ(store.count(), 0);
}

TEST(OutboxStore, RealCreationDatesOfThisFileSystem) {
    TempDir home;
    const auto beforeWrite = std::chrono::system_clock::now();
    const auto queued = OutboxStore(home / "outbox", 48, 1e9).enqueue(entryOf(payloadTagged("a")), beforeWrite);
    const auto created = fileCreationDate(queued.path);
    // Without a date the age pass keeps the entry, so the negative maximum below could not remove
    // it.
    if (!created) GTEST_SKIP() << "this file system reports no creation dates";
    // The file system's clock is coarse; allow it a second either way.
    EXPECT_GT(*created, beforeWrite - 1s);
    EXPECT_LT(*created, std::chrono::system_clock::now() + 1s);

    // The same file is pruned through two stores that differ only in maximum age. This one must
    // run first, as the second deletes the file: its age of about 0 s is above -1.
    EXPECT_EQ(OutboxStore(home / "outbox", 48, 60).prune(std::chrono::system_clock::now()), PruneResult{})
        << "an entry made just now is kept";
    EXPECT_EQ(OutboxStore(home / "outbox", 48, -1).prune(std::chrono::system_clock::now()), (PruneResult{1, 0}))
        << "with a negative maximum age every dated entry is too old";
    EXPECT_FALSE(files::exists(queued.path));
}

TEST(OutboxStore, CreationDateOfAMissingFileIsUnknown) {
    TempDir home;
    // A missing file gives the same answer as a file system without creation dates, not an error.
    EXPECT_EQ(fileCreationDate(home / "missing.json"), std::nullopt);
}

TEST(OutboxStore, EnqueueReportsThePruningThatFollowed) {
    TempDir home;
    const OutboxStore store(home / "outbox", 2, 1e9, [](const std::string&) { return std::nullopt; });
    EXPECT_EQ(store.enqueue(entryOf(payloadTagged("a")), at(1)).pruned.total(), 0);
    EXPECT_EQ(store.enqueue(entryOf(payloadTagged("b")), at(2)).pruned.total(), 0);
    const auto third = store.enqueue(entryOf(payloadTagged("c")), at(3));
    // The third entry makes one too many for a maximum of 2, and the oldest name, that of "a",
    // goes. The front of the list is then "b".
    EXPECT_EQ(third.pruned, (PruneResult{0, 1}));
    ASSERT_EQ(store.count(), 2);
    EXPECT_EQ(store.load(store.pending().front()).samples.at(0).messageId, "b-0");
}

TEST(OutboxStore, EnqueueFailsWhenTheFolderCannotBeCreated) {
    TempDir home;
    // A regular file stands where the outbox folder must go.
    home.write(testing::agentFolder() + "/outbox", "not a folder");
    const auto store = OutboxStore::atDefaultLocation(home.path());
    // Enqueue, pending and prune all report the obstacle, while count again gives 0. The file in
    // the way keeps its content.
    EXPECT_THROW(store.enqueue(entryOf(payloadTagged("a")), at(1)), FileError);
    EXPECT_THROW(store.pending(), FileError);
    EXPECT_THROW(store.prune(at(1)), FileError);
    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(testing::readFile(store.directory()), "not a folder");
}

TEST(OutboxStore, EntriesOfTheEarlierFormLoadWithoutSiteOrPlan) {
    TempDir home;
    const OutboxStore store(home / "outbox", 48, 1e9);
    IngestPayload old = payloadTagged("a", 2);
    old.claudeAccountHash = "acct:0f";
    const std::string path = home.write("outbox/0000000000001-AAAAAAAA.json", encodeSorted(old));
    // The earlier form is a whole encoded payload. Only its samples and time zone are taken; it
    // names no site, so the destination is empty, and the account hash is ignored.
    EXPECT_EQ(store.load(path), (QueuedEntry{std::nullopt, old.samples, "Europe/Berlin"}));
}

TEST(OutboxStore, LoadFailsForMissingOrInvalidEntries) {
    TempDir home;
    const OutboxStore store(home / "outbox", 48, 1e9);
    // A file that cannot be read gives a FileError; one that can be read but does not hold an
    // entry gives a DecodingError.
    EXPECT_THROW(store.load(home / "outbox/0000000000001-AAAAAAAA.json"), FileError);
    // Load does not insist on an entry's name, so these short names still get as far as decoding.
    EXPECT_THROW(store.load(home.write("outbox/empty.json", "")), DecodingError);
    EXPECT_THROW(store.load(home.write("outbox/object.json", "{}")), DecodingError);
    auto broken = nlohmann::json::parse(encodeSorted(payloadTagged("a")));
    // A sample without its model fails the whole load instead of coming back partly filled.
    broken["samples"][0].erase("model");
    EXPECT_THROW(store.load(home.write("outbox/sample.json", broken.dump())), DecodingError);
}

TEST(OutboxStore, RemoveIgnoresFailures) {
    TempDir home;
    const OutboxStore store(home / "outbox", 48, 1e9);
    const auto path = store.enqueue(entryOf(payloadTagged("a")), at(1)).path;
    store.remove(path);
    EXPECT_EQ(store.count(), 0);
    store.remove(path);  // already gone
    store.remove(home / "no/such/folder/x.json");
}

}  // namespace
}  // namespace corvane
