// The real binary with what a user's machine may hold: several first runs at
// once, a salt it may not read, relative configuration folders, flags where
// the export file goes, and project names of every script.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include "core/platform/crypto.hpp"
#include "core/platform/text_pieces.hpp"
#include "support/run_binary.hpp"
#include "support/samples.hpp"
#include "support/site_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

// One finished assistant message; without "cwd" when `cwd` is empty, so the
// folder holding the transcript is what gets hashed.
std::string line(const std::string& id, const std::string& cwd, const std::string& timestamp = "2025-03-01T10:00:00Z",
                 int output = 2) {
    return AssistantLine{.id = id,
                         .cwd = cwd.empty() ? std::nullopt : std::optional(cwd),
                         .timestamp = timestamp,
                         .inputTokens = 1,
                         .outputTokens = output}
        .text();
}

std::set<std::string> pathHashes(const std::string& ndjson) {
    std::set<std::string> hashes;
    const std::regex hash(R"re("pathHash":"([0-9a-f]{64})")re");
    for (auto it = std::sregex_iterator(ndjson.begin(), ndjson.end(), hash); it != std::sregex_iterator(); ++it)
        hashes.insert((*it)[1]);
    return hashes;
}

TEST(FirstRuns, ExportsStartedTogetherOnAFreshHomeUseOneSalt) {
    constexpr int kTrials = 8, kProcesses = 10;
    for (int trial = 0; trial < kTrials; ++trial) {
        TempDir home;
        home.write(".claude/projects/p/s.jsonl", line("m1", "/w/project"));
        std::vector<std::unique_ptr<BackgroundProcess>> running;
        for (int i = 0; i < kProcesses; ++i) {
            RunOptions options{{{"HOME", home.path()}, {"TZ", "UTC"}}, home.path(), 60};
            running.push_back(std::make_unique<BackgroundProcess>(
                CORVANE_BINARY, std::vector<std::string>{"export", "out-" + std::to_string(i) + ".ndjson"}, options));
        }
        for (auto& p : running) ASSERT_EQ(p->wait(60), 0) << p->err();
        const std::string salt = readFile(home / ".claude/.corvane-salt");
        ASSERT_EQ(salt.size(), 64u);
        const std::string expected = crypto::sha256Hex(salt, "/w/project");
        for (int i = 0; i < kProcesses; ++i)
            EXPECT_EQ(pathHashes(readFile(home / ("out-" + std::to_string(i) + ".ndjson"))),
                      std::set<std::string>{expected})
                << "trial " << trial << ", process " << i << " hashed with another salt";
    }
}

// The binary run as an unprivileged user, so that a permission can refuse.
ProcessResult runAsNobody(const std::string& home, const std::vector<std::string>& args) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return {};
    std::vector<std::string> all = {"--reuid=" + std::to_string(nobody->pw_uid),
                                    "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", CORVANE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions options{{{"HOME", home}, {"TZ", "UTC"}}, home, 60};
    return runProcess("/usr/bin/setpriv", all, options);
}

TEST(FirstRuns, ASaltThatCannotBeReadStopsTheCommandAndIsKept) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv and a nobody user";
    TempDir home;
    home.write(".claude/projects/p/s.jsonl", line("m1", "/w/project"));
    const std::string salt = home.write(".claude/.corvane-salt", std::string(64, 'a'));
    // Home and .claude belong to the user, so the salt could be replaced; the
    // salt itself belongs to someone else and cannot be read.
    for (const std::string& path : {home.path(), home / ".claude", home / ".claude/projects",
                                    home / ".claude/projects/p", home / ".claude/projects/p/s.jsonl"})
        ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    ASSERT_EQ(::chmod(salt.c_str(), 0600), 0);

    for (const char* command : {"scan", "export"}) {
        std::vector<std::string> args{command};
        if (std::string(command) == "export") args.emplace_back("out.ndjson");
        const auto r = runAsNobody(home.path(), args);
        EXPECT_EQ(r.status, 1) << command << ": " << r.out << r.err;
        EXPECT_NE(
            r.err.find(std::string("corvane ") + command + " failed: could not read " + salt + ": Permission denied"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(readFile(salt), std::string(64, 'a')) << command << " replaced the salt";
    }
    EXPECT_FALSE(std::filesystem::exists(home / "out.ndjson"));
}

TEST(ConfigFolder, EverySpellingOfTheFolderHashesTheSame) {
    TempDir home;
    home.write("cfg/projects/p/s.jsonl", line("m1", ""));  // no cwd: the transcript's folder is hashed
    std::filesystem::create_directories(home / "other");
    // runCorvane runs in the home folder, so relative spellings start there.
    const std::string spellings[] = {
        "cfg", "./cfg", "cfg/", home / "cfg", home.path() + "//cfg", home / "other/../cfg", home.path() + "/./cfg/"};
    std::set<std::string> seen;
    for (const std::string& spelling : spellings) {
        const auto r = runCorvane(home.path(), {"export", "out.ndjson"}, {{"CLAUDE_CONFIG_DIR", spelling}});
        ASSERT_EQ(r.status, 0) << spelling << ": " << r.err;
        const auto hashes = pathHashes(readFile(home / "out.ndjson"));
        ASSERT_EQ(hashes.size(), 1u) << spelling;
        seen.insert(*hashes.begin());
    }
    const std::string salt = readFile(home / ".claude/.corvane-salt");
    EXPECT_EQ(seen, std::set<std::string>{crypto::sha256Hex(salt, home.path() + "/cfg/projects/p")});
}

TEST(ExportCommand, TheFileIsTheOneWordThatIsNotAFlag) {
    TempDir home;
    home.write(".claude/projects/p/s.jsonl", line("m1", "/x/a") + line("m2", "/y/b"));
    const std::string usage = "usage: corvane export FILE [--exclude FOLDERS]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        const char* written;  // the file that must exist afterwards, or nullptr
        size_t projects = 0;  // in the file written
    } cases[] = {
        {{"export", "--exclude", "/x", "out.ndjson"}, 0, "", "out.ndjson", 1},
        {{"export", "out.ndjson", "--exclude", "/x"}, 0, "", "out.ndjson", 1},
        {{"export", "--exclude=/x", "out.ndjson"}, 0, "", "out.ndjson", 1},
        {{"export", "out.ndjson"}, 0, "", "out.ndjson", 2},
        // After "--" every word is a file name, even one that looks like a flag.
        {{"export", "--", "-out.ndjson"}, 0, "", "-out.ndjson", 2},
        {{"export", "-out.ndjson"}, 2, "corvane export: unknown flag -out.ndjson\n" + usage, nullptr},
        {{"export", "--share-plan", "out.ndjson"}, 2, "corvane export: unknown flag --share-plan\n" + usage, nullptr},
        {{"export", "--exclude", "out.ndjson"}, 2, "usage: corvane export <file.ndjson>\n", nullptr},
        {{"export", "a.ndjson", "b.ndjson"}, 2, "corvane export: unexpected argument \"b.ndjson\"\n" + usage, nullptr},
    };
    for (const auto& c : cases) {
        const std::string label = text::join(c.args, " ");
        const auto r = runCorvane(home.path(), c.args);
        EXPECT_EQ(r.status, c.status) << label << r.err;
        EXPECT_EQ(r.err, c.err) << label;
        for (const char* stray : {"--exclude", "--share-plan", "--", "a.ndjson", "b.ndjson"})
            EXPECT_FALSE(std::filesystem::exists(home / stray)) << label;
        if (c.written == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(home / "out.ndjson")) << label;
            continue;
        }
        EXPECT_EQ(pathHashes(readFile(home / c.written)).size(), c.projects) << label;
        std::filesystem::remove(home / c.written);
    }
}

TEST(ScanCommand, ProjectNamesArePaddedToTheSameColumn) {
    // Each name, then the padding that lines the token counts up at column 27
    // (two blanks, 24 columns, one blank).
    struct Case {
        std::string name;
        std::string shown;  // as cut and padded to 24 columns
    } cases[] = {
        {"plain", "plain                   "},
        {"caf\u00e9", "caf\u00e9                    "},
        {"cafe\u0301", "cafe\u0301                    "},
        {"\u65e5\u672c\u8a9e\u30d7\u30ed\u30b8\u30a7\u30af\u30c8",
         "\u65e5\u672c\u8a9e\u30d7\u30ed\u30b8\u30a7\u30af\u30c8      "},
        {"\ud55c\uae00", "\ud55c\uae00                    "},
        // 13 wide characters: 12 fit in 24 columns.
        {"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u4e00\u4e8c\u4e09",
         "\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u4e00\u4e8c"},
        // One narrow then wide ones: the twelfth would end at column 25.
        {"a\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u4e00\u4e8c",
         "a\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u4e00 "},
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
         "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
         "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"
         "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"},
    };
    TempDir home;
    std::string text;
    for (size_t i = 0; i < std::size(cases); ++i)
        text += line("m" + std::to_string(i), "/w/" + cases[i].name, "2025-03-01T10:00:00Z", 100 + static_cast<int>(i));
    home.write(".claude/projects/p/s.jsonl", text);
    const auto r = runCorvane(home.path(), {"scan"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NE(r.out.find("\n  " + cases[i].shown + " " + std::to_string(101 + i) + " tokens"), std::string::npos)
            << cases[i].name << "\n"
            << r.out;
}

}  // namespace
}  // namespace corvane::testing
