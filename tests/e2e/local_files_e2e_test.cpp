// The real corvane against the real corvane-site with unusual local set-ups:
// time zones given in every form, and private files that are not files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/platform/timezone.hpp"
#include "site/local_day.hpp"
#include "site/sqlite.hpp"
#include "support/samples.hpp"
#include "support/site_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

// The id matters as much as the time: it comes back as message_id, by which a test tells its
// stored samples apart.
std::string line(const std::string& id, const std::string& timestamp) {
    return AssistantLine{.id = id, .timestamp = timestamp}.text();
}

// Takes `more` by value and adds to that copy, so a caller's map stays as it was. The two
// destination keys overwrite entries of the same name.
std::map<std::string, std::string> destination(const SiteProcess& site, const std::string& token,
                                               std::map<std::string, std::string> more = {}) {
    more["CORVANE_URL"] = site.url();
    more["CORVANE_TOKEN"] = token;
    return more;
}

TEST(TimeZoneEndToEnd, TheZoneSentIsTheZoneTheDaysWereCountedIn) {
    // 03:30 UTC is the evening before in New York; 16:00 UTC is the next
    // morning in Tokyo. So each zone gives its own pair of days.
    const char* early = "2025-03-01T03:30:00Z";
    // In New York the pair falls on 28 February and 1 March, in UTC both fall on 1 March, and in
    // Tokyo they fall on 1 and 2 March. A day counted in the wrong one of these zones therefore
    // shows up in at least one sample.
    const char* late = "2025-03-01T16:00:00Z";
    const int64_t earlyAt = 1740799800, lateAt = 1740844800;
    // Resolved without a TZ value, from the machine's own files, because this is the zone expected
    // below whenever TZ names no usable zone. Its name depends on the machine, so it cannot be
    // written out as a constant.
    const TimeZone system = TimeZone::resolve(std::nullopt, "/etc/localtime", "/etc/timezone");

    struct Case {
        std::string tz;
        std::string zone;  // expected in the payload
    } cases[] = {
        {"EST5EDT", "EST5EDT"},
        {"America/New_York", "America/New_York"},
        {":Asia/Tokyo", "Asia/Tokyo"},
        {"right/Asia/Tokyo", "Asia/Tokyo"},
        {"/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", system.identifier()},
        {"Foo/Bar", system.identifier()},
        {"JST-9", system.identifier()},
    };
    TempDir data;
    SiteProcess site(data / "site.db");
    // A second connection to the site's own database file, so the checks read what was stored
    // rather than what corvane printed.
    site::SqliteDatabase db(data / "site.db");
    for (const auto& c : cases) {
        TempDir home;
        home.write(".claude/projects/p/s.jsonl", line("early", early) + line("late", late));
        const std::string token = site.signIn();  // a new account per case
        const auto r = runCorvane(home.path(), {"sync"}, destination(site, token, {{"TZ", c.tz}}));
        ASSERT_EQ(r.status, 0) << c.tz << ": " << r.out << r.err;

        // The database is shared by all cases, so MAX(id) narrows the rows to the account signed
        // in last, which is this case's. If nothing was stored the loop never runs, `zone` stays
        // empty and the comparison below fails.
        auto q = db.prepare(
            "SELECT a.timezone, s.message_id, s.day FROM samples s JOIN accounts a ON a.id = s.account_id "
            "WHERE a.id = (SELECT MAX(id) FROM accounts) ORDER BY s.message_id");
        std::map<std::string, int64_t> days;
        std::string zone;
        while (q.step()) {
            zone = q.columnText(0);
            days[q.columnText(1)] = q.columnInt(2);
        }
        EXPECT_EQ(zone, c.zone) << "TZ=" << c.tz;
        // The expected days come from the expected zone's name, not from TZ, so a payload that
        // names one zone while its days were counted in another fails here.
        LocalDays expected(*TimeZone::named(c.zone));
        EXPECT_EQ(days["early"], expected.dayNumberOf(earlyAt)) << "TZ=" << c.tz;
        EXPECT_EQ(days["late"], expected.dayNumberOf(lateAt)) << "TZ=" << c.tz;
    }
}

TEST(PrivateFilesEndToEnd, FIFOsAndDeviceLinksInPlaceOfPrivateFilesNeitherHangNorFillMemory) {
    TempDir data;
    SiteProcess site(data / "site.db");
    const std::string token = site.signIn();
    struct Case {
        const char* label;
        std::string relativePath;
        // With false, the run gets an empty environment map; a URL and token given there would let
        // it sync without the credentials file under test.
        bool signedInByFlags;  // otherwise the stored sign-in is all there is
        int status;
    } cases[] = {
        {"salt", ".claude/.corvane-salt", true, 0},
        {"install key", ".claude/.corvane-install", true, 0},
        {"agent state", testing::agentFolder() + "/agent-state.json", true, 0},
        {"claude account", ".claude.json", true, 0},
        {"outbox entry", testing::agentFolder() + "/outbox/0000000000001-ABCDEF12.json", true, 0},
        // Unreadable credentials are no sign-in: the usage message, status 2.
        {"credentials", ".claude/.corvane-credentials.json", false, 2},
    };
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never
    // reaches an end, so a plain read-to-the-end would hang on one and grow without limit on the
    // other. The lambdas return void because ASSERT_EQ needs that; a failure leaves only the
    // lambda, not the test.
    const std::function<void(const std::string&)> kinds[] = {
        [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
        [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
    };
    for (const auto& c : cases) {
        for (size_t kind = 0; kind < std::size(kinds); ++kind) {
            TempDir home;
            home.write(".claude/projects/p/s.jsonl", line("m-" + std::to_string(kind), "2025-03-01T10:00:00Z"));
            const std::string path = home / c.relativePath;
            // Neither mkfifo nor create_symlink makes missing parent folders. For .claude.json the
            // parent is the home itself, so nothing is created.
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            kinds[kind](path);
            const auto env = c.signedInByFlags ? destination(site, token) : std::map<std::string, std::string>{};
            const auto r = runCorvane(home.path(), {"sync", "--share-plan"}, env, /*timeoutSeconds=*/30);
            const std::string label = std::string(c.label) + (kind == 0 ? " as a FIFO" : " as a link to /dev/zero");
            // A link in place of an identity file is refused, never followed.
            const bool refused = kind == 1 && c.relativePath.rfind(".claude/.corvane-", 0) == 0 &&
                                 c.relativePath != ".claude/.corvane-credentials.json";
            // Only the salt and the install key as links are expected to end with 1; as FIFOs both
            // keep status 0. The credentials path shares their prefix and is excluded by name, so
            // it gives 2 for either kind.
            EXPECT_EQ(r.status, refused ? 1 : c.status) << label << ": " << r.out << r.err;
            if (refused) {
                EXPECT_NE(r.err.find(": it is a symbolic link, which corvane does not follow for its own files\n"),
                          std::string::npos)
                    << label << ": " << r.err;
            }
            // The exit status alone would not tell why a run failed, so this looks for the text an
            // uncaught allocation failure would leave.
            EXPECT_EQ(r.err.find("std::bad_alloc"), std::string::npos) << label;
        }
    }
}

}  // namespace
}  // namespace corvane::testing
