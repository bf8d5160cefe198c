// `scan` and `export` as a user runs them: the real binary, a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/platform/crypto.hpp"
#include "support/samples.hpp"
#include "support/site_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

// One finished assistant message as Claude Code writes it.
std::string line(const std::string& id, const std::string& cwd, const std::string& timestamp, int input, int output,
                 const std::string& extraUsage = "", const std::string& version = "2.0.14") {
    return AssistantLine{
        .id = id,
        .cwd = cwd,
        .version = version,
        .timestamp = timestamp,
        .inputTokens = input,
        .outputTokens = output,
        .moreUsage = R"(,"cache_creation_input_tokens":10,"cache_read_input_tokens":20,"cache_creation":{},)"
                     R"("inference_geo":"","service_tier":"standard")" +
                     extraUsage}
        .text();
}

TEST(ScanCommand, SummaryAndProjectListAreExact) {
    TempDir home;
    home.write(".claude/projects/-w-alpha/a.jsonl", line("m1", "/w/alpha", "2025-03-01T10:00:00Z", 1, 2) +
                                                        line("m2", "/w/alpha", "2025-03-03T10:00:00.5Z", 3, 4) +
                                                        line("m1", "/w/alpha", "2025-03-01T10:00:00Z", 1, 2));
    home.write(".claude/projects/-w-b/b.jsonl", line("m3", "/w/a-project-name-longer-than-24",
                                                     "2025-03-02T23:30:00-02:00", 5, 6, R"(,"surprise":1)", "1.0.9"));
    home.write(".claude.json", R"({"oauthAccount":{"organizationType":"claude_max","accountUuid":"u-1"}})");

    const auto r = runCorvane(home.path(), {"scan"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string salt = readFile(home / ".claude/.corvane-salt");
    const std::string alpha = crypto::sha256Hex(salt, "/w/alpha").substr(0, 8);
    const std::string longer = crypto::sha256Hex(salt, "/w/a-project-name-longer-than-24").substr(0, 8);
    const std::string fp = crypto::sha256Hex("quillmarker.wombat-profile.k7:", "u-1").substr(0, 12);
    EXPECT_EQ(r.out,
              "files            2\n"
              "lines            4\n"
              "usage rows       4\n"
              "unique messages  3  (1 duplicates collapsed)\n"
              "synthetic        0 skipped\n"
              "unknown schema   1 rows flagged\n"
              "non-int usage    0\n"
              "iter mismatch    0\n"
              "total tokens     111\n"
              "output tokens    12\n"
              // 23:30 at -02:00 is 01:30 the next day in UTC, where this runs.
              "active days      2  2025-03-01 .. 2025-03-03\n"
              "projects         2\n"
              "cli versions     1.0.9, 2.0.14\n"
              "plan (local)     claude_max\n"
              "account fp       " +
                  fp +
                  "\u2026\n"
                  "\n"
                  "projects (LOCAL ONLY -- names are never uploaded):\n"
                  "  match code on corvane.example.com/profile is the first 8 characters of the hash below.\n"
                  "\n"
                  "  alpha                    70 tokens, 2 messages, match code " +
                  alpha +
                  "\n"
                  "  a-project-name-longer-th 41 tokens, 1 messages, match code " +
                  longer + "\n");

    // The same facts as one JSON object: sorted keys, every project with its
    // whole name, the whole fingerprint, the folder that was read.
    const auto json = runCorvane(home.path(), {"scan", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    const std::string folder = std::regex_replace(home / ".claude/projects", std::regex("/"), "\\/");
    EXPECT_EQ(json.out,
              R"({"accountFingerprint":")" + crypto::sha256Hex("quillmarker.wombat-profile.k7:", "u-1") +
                  R"(","activeDays":2,"cliVersions":["1.0.9","2.0.14"],"duplicatesCollapsed":1,"files":2,)"
                  R"("firstDay":"2025-03-01","iterationsMismatch":0,"lastDay":"2025-03-03","lines":4,"nonIntUsage":0,)"
                  R"("outputTokens":12,"plan":"claude_max","projects":[{"matchCode":")" +
                  alpha + R"(","messages":2,"name":"alpha","totalTokens":70},{"matchCode":")" + longer +
                  R"(","messages":1,"name":"a-project-name-longer-than-24","totalTokens":41}],"syntheticSkipped":0,)"
                  R"("totalTokens":111,"transcriptsFolder":")" +
                  folder +
                  R"(","transcriptsFolderFound":true,"uniqueMessages":3,"unknownSchemaRows":1,"usageRows":4})"
                  "\n");
    // Nothing found: no days, no plan, no fingerprint; the folder looked in.
    TempDir empty;
    const auto none = runCorvane(empty.path(), {"scan", "--json"});
    EXPECT_EQ(none.out, R"({"activeDays":0,"cliVersions":[],"duplicatesCollapsed":0,"files":0,"iterationsMismatch":0,)"
                        R"("lines":0,"nonIntUsage":0,"outputTokens":0,"projects":[],"syntheticSkipped":0,)"
                        R"("totalTokens":0,"transcriptsFolder":")" +
                            std::regex_replace(empty / ".claude/projects", std::regex("/"), "\\/") +
                            R"(","transcriptsFolderFound":false,"uniqueMessages":0,"unknownSchemaRows":0,)"
                            R"("usageRows":0})"
                            "\n");
}

TEST(ScanCommand, EmptyHomeShowsZerosAndAtMostTenProjects) {
    TempDir empty;
    empty.write(".claude/projects/.keep", "");  // the folder is there, with nothing in it
    const auto r = runCorvane(empty.path(), {"scan"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("files            0\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("active days      0  - .. -\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cli versions     \n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unknown schema"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("the hash below.\n\n")) << r.out;

    TempDir many;
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += line("m" + std::to_string(i), "/p/" + std::to_string(i), "2025-03-01T10:00:00Z", i, 0);
    many.write(".claude/projects/x/s.jsonl", text);
    const auto listed = runCorvane(many.path(), {"scan"});
    ASSERT_EQ(listed.status, 0);
    const auto projectLines =
        std::count(listed.out.begin(), listed.out.end(), '\n') - std::count(r.out.begin(), r.out.end(), '\n');
    EXPECT_EQ(projectLines, 10);
    EXPECT_NE(listed.out.find("  11                       41 tokens"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("  0  "), std::string::npos) << "the two smallest projects are not listed";
}

TEST(ExportCommand, WritesOneSortedLinePerSampleAtomically) {
    TempDir home;
    home.write(".claude/projects/-w/a.jsonl",
               line("b", "/w", "2025-03-01T10:00:00Z", 1, 2) + line("a", "/w", "2025-03-01T11:00:00Z", 3, 4));
    home.write("out.ndjson", "old content that must be replaced\n");
    const auto r = runCorvane(home.path(), {"export", "out.ndjson"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 2 samples to out.ndjson\n");
    const std::string text = readFile(home / "out.ndjson");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"cacheCreationTokens":10,[^\n]*"messageId":"a"[^\n]*\}\n)"
                                                  R"(\{"cacheCreationTokens":10,[^\n]*"messageId":"b"[^\n]*\}\n)")))
        << text;
    EXPECT_EQ(text.find("installKey"), std::string::npos);
}

TEST(ExportCommand, FailuresSayWhyAndLeaveNoFile) {
    TempDir home;
    home.write(".claude/projects/-w/a.jsonl", line("a", "/w", "2025-03-01T10:00:00Z", 1, 2));
    const auto missingFolder = runCorvane(home.path(), {"export", "no/such/folder/out.ndjson"});
    EXPECT_EQ(missingFolder.status, 1);
    EXPECT_NE(missingFolder.err.find("corvane export failed: could not write no/such/folder/out.ndjson"),
              std::string::npos)
        << missingFolder.err;
    EXPECT_EQ(missingFolder.out, "");

    TempDir noSalt;  // ".claude" is a file: the salt cannot be stored
    noSalt.write(".claude", "not a folder");
    for (const char* command : {"scan", "export"}) {
        std::vector<std::string> args{command};
        if (std::string(command) == "export") args.emplace_back("out.ndjson");
        const auto r = runCorvane(noSalt.path(), args);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find(std::string("corvane ") + command + " failed: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << command;
    }
    EXPECT_FALSE(std::filesystem::exists(noSalt / "out.ndjson"));
}

}  // namespace
}  // namespace corvane::testing
