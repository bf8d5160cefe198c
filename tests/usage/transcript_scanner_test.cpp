/*
 * Runs the transcript scanner over small transcript trees written to a temporary home and compares
 * its samples, project totals and counters with values worked out by hand. Most cases build a JSON
 * line, alter one part of it, write it to a session file and scan it through the fixture, which
 * scans with and without the prefilter and demands equal results. Configuration, path hashing,
 * exclusion and day conversion are tested without a fixture. Later tests turn to bytes and files:
 * line ends, UTF-8, lines longer than the read buffer, the folder walk and peak memory, the last
 * measured in a forked child.
 */
#include "core/usage/transcript_scanner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/platform/crypto.hpp"
#include "core/usage/scan_cache.hpp"
#include "core/usage/scan_lines.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::TempDir;

// Expected path hashes are computed in the tests with this same salt, so a scanner built with
// another salt would fail every comparison of pathHash.
constexpr const char* kSalt = "test-salt";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

using testing::ScopedTZ;

// The ten-key usage layout.
json usageObject(int64_t input = 10, int64_t output = 20) {
    // The four main counts differ in size (10, 20, 300, 4000), so a mixed-up field shows in a sum:
    // the default total is 4330. The 5-minute and 1-hour parts, 200 + 100, make up the 300 of
    // cache creation. The key set matters too, since adding or removing a key usually turns the
    // row into an unknown layout.
    return {{"input_tokens", input},
            {"output_tokens", output},
            {"cache_creation_input_tokens", 300},
            {"cache_read_input_tokens", 4000},
            {"cache_creation", {{"ephemeral_5m_input_tokens", 200}, {"ephemeral_1h_input_tokens", 100}}},
            {"inference_geo", ""},
            {"iterations", json::array()},
            {"server_tool_use", {{"web_search_requests", 0}}},
            {"service_tier", "standard"},
            {"speed", "standard"}};
}

// The request identifier is derived from `id`, so lines made with the same `id` agree in both
// identifiers and collapse into one sample, while different ids stay apart. Passing nullptr as
// `stopReason` writes a JSON null, which stands for a message that is not finished.
json assistantLine(const std::string& id, int64_t output = 20, const json& stopReason = "end_turn") {
    return {
        {"cwd", "/Users/x/proj"},
        {"isSidechain", false},
        {"version", "1.0.88"},
        {"timestamp", "2025-06-01T12:00:00.000Z"},
        {"requestId", "req_" + id},
        {"type", "assistant"},
        {"message",
         {{"id", id}, {"model", "claude-sonnet-4"}, {"stop_reason", stopReason}, {"usage", usageObject(10, output)}}}};
}

// A line's JSON text with the string "@" + name + "@" (quotes included)
// replaced by raw JSON text, for values nlohmann cannot hold.
std::string withRaw(const json& line, const std::string& name, const std::string& raw) {
    // The line is serialised first and the raw text put in afterwards, because the JSON library
    // cannot store a number such as 1e400 and refuses to dump invalid UTF-8. With name "V" and raw
    // "1e400", the text "@V@" with its quotes becomes the bare number 1e400.
    std::string text = line.dump();
    const std::string marker = "\"@" + name + "@\"";
    const auto at = text.find(marker);
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions cannot be used in a function
    // that returns a value. A missing marker therefore fails the test but still returns the
    // unchanged text.
    EXPECT_NE(at, std::string::npos) << "no marker " << marker << " in " << text;
    if (at != std::string::npos) text.replace(at, marker.size(), raw);
    return text;
}

std::string lines(const std::vector<std::string>& items) {
    // The last item gets a line feed as well. Tests about a file that ends without one put their
    // text together by hand.
    std::string out;
    for (const auto& item : items) out += item + "\n";
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own home folder and
// no transcripts left by another. The scanner gets a fixed environment, which keeps the variables
// and the real home of whoever runs the tests out of the results.
class TranscriptScannerTest : public ::testing::Test {
protected:
    // Days are computed in the current zone, so without this the expected "2025-06-01" would
    // depend on the machine's setting for timestamps near midnight.
    ScopedTZ utc_{"UTC"};
    TempDir home_;

    std::string configDir() const { return home_ / ".claude"; }
    std::string projectFolder() const { return configDir() + "/projects/-Users-x-proj"; }

    void write(const std::string& relative, const std::string& content) const {
        home_.write(".claude/projects/" + relative, content);
    }

    TranscriptScanner scanner(std::vector<std::string> excluded = {}) const {
        // The configuration folder is given explicitly, so the choice between environment and home
        // plays no part here; that choice has a test of its own.
        return TranscriptScanner(
            TranscriptScanner::Config(configDir(), std::move(excluded), Environment::fixed(home_.path())), kSalt);
    }

    // Scans with the prefilter and without it, on one thread; both must agree.
    ScanResult scan(std::vector<std::string> excluded = {}) const {
        // Both scans come from one scanner and read the same files, so a difference can come from
        // nothing but the prefilter. A test that needs other options, such as a line limit, has to
        // call the scanner itself and repeat this comparison.
        const auto s = scanner(std::move(excluded));
        const ScanResult fast = s.scan({.prefilter = true, .threads = 1});
        const ScanResult plain = s.scan({.prefilter = false, .threads = 1});
        EXPECT_EQ(fast, plain) << "the prefilter changed the result";
        return fast;
    }

    // One transcript file holding `content`.
    ScanResult scanFile(const std::string& content, std::vector<std::string> excluded = {}) const {
        // Table tests call this in a loop with the same file name and expect the counters of the
        // latest content alone, so the write has to replace the file and not append to it.
        write("-Users-x-proj/session.jsonl", content);
        return scan(std::move(excluded));
    }
};

// The order of precedence is the given folder, then CLAUDE_CONFIG_DIR, then .claude below the
// home. An empty variable counts as unset, and a relative one is made absolute.
TEST(TranscriptScannerConfig, FolderComesFromArgumentThenEnvironmentThenHome) {
    const Environment none = Environment::fixed("/home/u");
    EXPECT_EQ(TranscriptScanner::Config("/given", {}, none).configDir, "/given");
    EXPECT_EQ(TranscriptScanner::Config(std::nullopt, {}, none).configDir, "/home/u/.claude");
    EXPECT_EQ(
        TranscriptScanner::Config(std::nullopt, {}, Environment::fixed("/home/u", {{"CLAUDE_CONFIG_DIR", "/etc/cc"}}))
            .configDir,
        "/etc/cc");
    EXPECT_EQ(TranscriptScanner::Config(std::nullopt, {}, Environment::fixed("/home/u", {{"CLAUDE_CONFIG_DIR", ""}}))
                  .configDir,
              "/home/u/.claude");

    // The relative value "rel/cc" is resolved against the working folder of the process, which is
    // why the expectation is built from getcwd and not from the home "/home/u".
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(
        TranscriptScanner::Config(std::nullopt, {}, Environment::fixed("/home/u", {{"CLAUDE_CONFIG_DIR", "rel/cc"}}))
            .configDir,
        std::string(cwd) + "/rel/cc");

    // The configuration keeps the excluded entries as given, with the empty one and the trailing
    // slash still there. Skipping the empty entry is left to isExcluded.
    const TranscriptScanner::Config config("/c", {"/a", "", "/b/"}, none);
    EXPECT_EQ(config.excludedPaths, (std::vector<std::string>{"/a", "", "/b/"}));
    EXPECT_EQ(config.projectsDir(), "/c/projects");
}

// Two roots hold a transcript folder of the same name, and msg_1 is in both. Three lines therefore
// give two samples, which shows that collapsing works over all roots together and not per root.
TEST(TranscriptScannerConfig, ClaudeProjectsUnderTheXdgConfigFolderAreReadAndAMessageInBothCountsOnce) {
    ScopedTZ utc("UTC");
    TempDir home;
    home.write(".claude/projects/-Users-x-proj/a.jsonl", lines({assistantLine("msg_1").dump()}));
    home.write("cfg/claude/projects/-Users-x-proj/b.jsonl",
               lines({assistantLine("msg_1").dump(), assistantLine("msg_2").dump()}));
    const TranscriptScanner::Config config(std::nullopt, {},
                                           Environment::fixed(home.path(), {{"XDG_CONFIG_HOME", home / "cfg"}}));
    // The order of the list is part of the expectation: the folder below the home comes first, the
    // one from XDG_CONFIG_HOME second.
    EXPECT_EQ(config.allProjectsDirs(),
              (std::vector<std::string>{home / ".claude/projects", home / "cfg/claude/projects"}));
    const ScanResult result = TranscriptScanner(config, kSalt).scan();
    ASSERT_EQ(result.samples.size(), 2u);
    EXPECT_EQ(result.samples[0].messageId, "msg_1");
    EXPECT_EQ(result.samples[1].messageId, "msg_2");
    ASSERT_EQ(result.projects.size(), 1u) << "one folder, one project hash";

    // The cached scan reads the same.
    ScanCache cache;
    // The cache has just been made, so this compares a scan that has to fill it with the uncached
    // result. Equality covers the counters as well as the samples.
    EXPECT_EQ(TranscriptScanner(config, kSalt).scan({}, cache), result);

    // Without XDG_CONFIG_HOME: ~/.config, and only where the folder exists.
    EXPECT_TRUE(TranscriptScanner::Config(std::nullopt, {}, Environment::fixed(home.path())).moreProjectsDirs.empty());
    // Writing even an empty transcript creates the folders above it. The check just before this
    // ran while they were missing and expected no further root; the same configuration must now
    // find one.
    home.write(".config/claude/projects/-p/c.jsonl", "");
    EXPECT_EQ(TranscriptScanner::Config(std::nullopt, {}, Environment::fixed(home.path())).moreProjectsDirs,
              std::vector<std::string>{home / ".config/claude/projects"});
    // CLAUDE_CONFIG_DIR or a given folder is the one place.
    EXPECT_TRUE(TranscriptScanner::Config(std::nullopt, {},
                                          Environment::fixed(home.path(), {{"CLAUDE_CONFIG_DIR", home / ".claude"}}))
                    .moreProjectsDirs.empty());
    EXPECT_TRUE(
        TranscriptScanner::Config(home / ".claude", {}, Environment::fixed(home.path())).moreProjectsDirs.empty());
}

TEST(TranscriptScannerHash, IsSaltedSha256OfThePath) {
    // Hashing needs nothing from disk, so "/c" and "/h" need not exist. The salt goes directly
    // before the path with no separator, and changing that would change every stored pathHash.
    const TranscriptScanner s(TranscriptScanner::Config("/c", {}, Environment::fixed("/h")), kSalt);
    // sha256("test-salt/Users/x/proj"), computed independently.
    EXPECT_EQ(s.hash("/Users/x/proj"), "fadd26cc8fa098d6f75dc54846b23ed4019457b464daf4dc72e06f9b22430447");
}

TEST(TranscriptScannerExclusion, IsAPlainCaseSensitivePrefixTest) {
    // The test compares characters and not path components, so "/Users/x/work" also takes out
    // "/Users/x/workshop". The empty entry needs special care because an empty string is a prefix
    // of every path; "/Users/y/work" staying in shows that it is skipped.
    const TranscriptScanner s(TranscriptScanner::Config("/c", {"/Users/x/work", ""}, Environment::fixed("/h")), kSalt);
    struct Case {
        const char* path;
        bool excluded;
    } cases[] = {
        {"/Users/x/work", true},
        {"/Users/x/work/a", true},
        {"/Users/x/workshop", true},
        {"/Users/x/wor", false},
        {"/users/x/work", false},
        {"/Users/y/work", false},
        {"", false},  // the empty entry excludes nothing
    };
    for (const auto& c : cases) EXPECT_EQ(s.isExcluded(c.path), c.excluded) << c.path;
}

TEST(TranscriptScannerLocalDay, ReadsInternetDateTimesInTheCurrentZone) {
    // The day is taken after converting to the zone. 23:30 at offset -01:00 is 00:30 UTC on the
    // next day, so June 1 becomes June 2; 00:30 at +01:00 is 23:30 UTC the day before. In Tokyo,
    // nine hours ahead, 20:00 UTC on February 28 is 05:00 on March 1. Text that does not match the
    // full date-time form gives no day at all, not a best guess.
    struct Case {
        const char* zone;
        std::optional<std::string> timestamp;
        std::optional<std::string> day;
    } cases[] = {
        {"UTC", "2025-06-01T09:15:02.123Z", "2025-06-01"},
        {"UTC", "2025-06-01T09:15:02Z", "2025-06-01"},
        {"UTC", "2025-06-01T23:59:59.999999999Z", "2025-06-01"},
        {"UTC", "2025-06-01t09:15:02z", "2025-06-01"},
        {"UTC", "2025-06-01T23:30:00-01:00", "2025-06-02"},
        {"UTC", "2025-06-01T00:30:00+01:00", "2025-05-31"},
        {"UTC", "2024-02-29T12:00:00Z", "2024-02-29"},
        {"UTC", "2025-06-30T23:59:60Z", "2025-06-30"},        // a leap second stays in its day
        {"Etc/GMT+8", "2025-03-01T00:30:00Z", "2025-02-28"},  // eight hours behind UTC
        {"Etc/GMT+8", "2025-03-01T08:00:00Z", "2025-03-01"},
        {"Asia/Tokyo", "2025-02-28T20:00:00.5Z", "2025-03-01"},
        {"America/Los_Angeles", "2025-03-01T00:30:00Z", "2025-02-28"},
        {"UTC", std::nullopt, std::nullopt},
        {"UTC", "yesterday", std::nullopt},
        {"UTC", "", std::nullopt},
        {"UTC", "2025-06-01", std::nullopt},
        {"UTC", "2025-06-01T09:15:02", std::nullopt},        // no zone
        {"UTC", "2025-06-01 09:15:02Z", std::nullopt},       // space for T
        {"UTC", "2025-06-01T09:15:02.Z", std::nullopt},      // empty fraction
        {"UTC", "2025-06-01T09:15:02+0100", std::nullopt},   // offset without colon
        {"UTC", "2025-06-01T09:15:02+24:00", std::nullopt},  // offset hour out of range
        {"UTC", "2025-02-29T12:00:00Z", std::nullopt},       // not a leap year
        {"UTC", "2025-13-01T12:00:00Z", std::nullopt},
        {"UTC", "2025-06-01T24:00:00Z", std::nullopt},
        {"UTC", "2025-06-01T12:60:00Z", std::nullopt},
        {"UTC", "2025-06-01T09:15:02Zjunk", std::nullopt},
        {"UTC", "+2025-06-01T09:15:02Z", std::nullopt},
        {"UTC", "1748769302", std::nullopt},
    };
    for (const auto& c : cases) {
        // The zone is set anew for each row and must be in place before localDay runs, because the
        // function takes no zone argument and reads the current one.
        const ScopedTZ zone(c.zone);
        // The conversion keeps an absent timestamp apart from an empty one, which are separate
        // rows. The view points into the table entry, which outlives the call.
        const std::optional<std::string_view> input =
            c.timestamp ? std::optional<std::string_view>(*c.timestamp) : std::nullopt;
        EXPECT_EQ(TranscriptScanner::localDay(input), c.day) << c.zone << " " << c.timestamp.value_or("(none)");
    }
}

TEST_F(TranscriptScannerTest, NoTranscriptFolderGivesAnEmptyResult) {
    // At this point the test has created no folder, so a missing transcript root must count as
    // nothing to read and not as an error. The comparison with a default ScanResult also requires
    // every counter to be zero.
    EXPECT_EQ(scan(), ScanResult{});
    ::mkdir((configDir()).c_str(), 0700);
    ::mkdir((configDir() + "/projects").c_str(), 0700);
    EXPECT_EQ(scan(), ScanResult{});
}

TEST_F(TranscriptScannerTest, BuildsOneSampleWithEveryField) {
    json line = assistantLine("msg_1");
    // The line builder writes isSidechain as false and gives no effort, which look the same as the
    // fallbacks. Setting both shows that the values are read from the line.
    line["isSidechain"] = true;
    line["effort"] = "high";
    const ScanResult r = scanFile(lines({line.dump()}));
    ASSERT_EQ(r.samples.size(), 1u);
    // The values are matched by position, and several neighbours have the same type, so a swap
    // would still compile. The 1-hour count (100) comes before the 5-minute count (200), the
    // reverse of their order in usageObject.
    const Sample expected{"msg_1",      crypto::sha256Hex(kSalt, "/Users/x/proj"),
                          "2025-06-01", "claude-sonnet-4",
                          true,         10,
                          20,           300,
                          4000,         100,
                          200,          "1.0.88",
                          "high"};
    EXPECT_EQ(r.samples[0], expected);
    // The project total is 4330. The 100 and 200 are left out because they are already contained
    // in the 300 of cache creation.
    EXPECT_EQ(r.projects, (std::vector<ProjectInfo>{{expected.pathHash, "proj", 1, 10 + 20 + 300 + 4000}}));
    EXPECT_EQ(r.filesScanned, 1);
    EXPECT_EQ(r.linesRead, 1);
    EXPECT_EQ(r.usageRows, 1);
    EXPECT_EQ(r.cliVersions, std::set<std::string>{"1.0.88"});
    EXPECT_EQ(r.unknownSchemaRows + r.duplicatesCollapsed + r.syntheticSkipped + r.invalidDaySkipped +
                  r.nonIntUsageCount + r.iterationsMismatchCount,
              0);
}

// Counters of a one-line file, for the table below.
struct Counts {
    // The zero defaults let a table row name just the counters it expects to rise. The unnamed
    // ones are still compared, so a row also fails when some other counter moves.
    int64_t usageRows = 0, samples = 0, synthetic = 0, unknownSchema = 0, invalidDay = 0, nonInt = 0, mismatch = 0;
    bool operator==(const Counts&) const = default;
};
// GoogleTest uses this to print a mismatch by counter name. It has to stand in the same namespace
// as Counts to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{usageRows " << c.usageRows << ", samples " << c.samples << ", synthetic " << c.synthetic
              << ", unknownSchema " << c.unknownSchema << ", invalidDay " << c.invalidDay << ", nonInt " << c.nonInt
              << ", mismatch " << c.mismatch << "}";
}
// The order must follow the fields of Counts, since the values are all int64_t and a swap would go
// unnoticed by the compiler. Collapsed duplicates are left out because one line cannot have a
// duplicate.
Counts countsOf(const ScanResult& r) {
    return {r.usageRows,
            static_cast<int64_t>(r.samples.size()),
            r.syntheticSkipped,
            r.unknownSchemaRows,
            r.invalidDaySkipped,
            r.nonIntUsageCount,
            r.iterationsMismatchCount};
}

// The rows pin down where a line drops out. A line counts as a usage row once it has a message
// object with a usage object, whatever becomes of it later. A synthetic model, a missing
// identifier or an invalid day then stops it from becoming a sample, whereas an unknown layout is
// merely noted and the sample is kept.
TEST_F(TranscriptScannerTest, LineShapesAndTheirCounters) {
    // Every row edits a new copy of the same good line, so the edit is the single difference from
    // the "plain line" row and edits cannot add up.
    auto edited = [](auto edit) {
        json line = assistantLine("msg_1");
        edit(line);
        return line.dump();
    };
    const Counts used{.usageRows = 1, .samples = 1};
    struct Case {
        const char* label;
        std::string line;
        Counts counts;
    } cases[] = {
        {"plain line", edited([](json&) {}), used},
        {"not JSON", "not json", {}},
        {"truncated JSON", assistantLine("msg_1").dump().substr(0, 80), {}},
        {"a list", "[1,2,3]", {}},
        {"a string", "\"text\"", {}},
        {"a number", "42", {}},
        {"whitespace only", "   ", {}},
        {"no message", edited([](json& l) { l.erase("message"); }), {}},
        {"message is a string", edited([](json& l) { l["message"] = "hi"; }), {}},
        {"no usage", edited([](json& l) { l["message"].erase("usage"); }), {}},
        {"usage is a list", edited([](json& l) { l["message"]["usage"] = json::array(); }), {}},
        {"usage is null", edited([](json& l) { l["message"]["usage"] = nullptr; }), {}},
        {"empty usage object is used, unknown layout",
         edited([](json& l) { l["message"]["usage"] = json::object(); }),
         {.usageRows = 1, .samples = 1, .unknownSchema = 1}},
        {"synthetic model",
         edited([](json& l) { l["message"]["model"] = "<synthetic>"; }),
         {.usageRows = 1, .synthetic = 1}},
        {"synthetic model without any identifier",
         edited([](json& l) {
             // With the identifiers gone as well, the row still counts as synthetic. The model is
             // therefore checked before the identifiers, otherwise this row would look like "no
             // identifier".
             l["message"]["model"] = "<synthetic>";
             l["message"].erase("id");
             l.erase("requestId");
         }),
         {.usageRows = 1, .synthetic = 1}},
        {"no identifier",
         edited([](json& l) {
             // Without an identifier the row cannot be told from its duplicates, so it gives no
             // sample. No skip counter records it: usageRows is the one trace it leaves.
             l["message"].erase("id");
             l.erase("requestId");
         }),
         {.usageRows = 1}},
        {"numeric identifiers",
         edited([](json& l) {
             // Numbers are not turned into text to serve as identifiers; they are treated as if
             // the keys were missing.
             l["message"]["id"] = 5;
             l["requestId"] = 6;
         }),
         {.usageRows = 1}},
        {"no timestamp", edited([](json& l) { l.erase("timestamp"); }), {.usageRows = 1, .invalidDay = 1}},
        {"timestamp yesterday",
         edited([](json& l) { l["timestamp"] = "yesterday"; }),
         {.usageRows = 1, .invalidDay = 1}},
        {"timestamp a number", edited([](json& l) { l["timestamp"] = 1748769302; }), {.usageRows = 1, .invalidDay = 1}},
        {"seven-key layout", edited([](json& l) {
             // Taking three of the ten keys away leaves one of the known layouts, so nothing is
             // noted. The neighbouring rows show that the exact set of keys decides.
             for (const char* key : {"iterations", "server_tool_use", "speed"}) l["message"]["usage"].erase(key);
         }),
         used},
        {"eleven-key layout", edited([](json& l) { l["message"]["usage"]["output_tokens_details"] = json::object(); }),
         used},
        {"ten keys less one",
         edited([](json& l) { l["message"]["usage"].erase("speed"); }),
         {.usageRows = 1, .samples = 1, .unknownSchema = 1}},
        {"one key of any other name",
         edited([](json& l) { l["message"]["usage"]["zzz"] = 1; }),
         {.usageRows = 1, .samples = 1, .unknownSchema = 1}},
        {"seven keys plus speed",
         edited([](json& l) {
             // Here two keys go and "speed" stays, leaving eight. A subset of the ten-key layout
             // is not enough to be known, and neither is a superset of the seven-key one.
             for (const char* key : {"iterations", "server_tool_use"}) l["message"]["usage"].erase(key);
         }),
         {.usageRows = 1, .samples = 1, .unknownSchema = 1}},
        {"unknown layout on an invalid day still counts as unknown",
         edited([](json& l) {
             // Both counters rise for one line, so the layout is examined before the invalid day
             // drops the row. Swapping those two steps would lose unknown layouts on undated
             // lines.
             l["message"]["usage"]["zzz"] = 1;
             l["timestamp"] = "soon";
         }),
         {.usageRows = 1, .unknownSchema = 1, .invalidDay = 1}},
    };
    for (const auto& c : cases) {
        const ScanResult r = scanFile(c.line + "\n");
        // The line counts as read even when it is not JSON or is just spaces, since counting lines
        // does not depend on parsing them.
        EXPECT_EQ(r.linesRead, 1) << c.label;
        EXPECT_EQ(countsOf(r), c.counts) << c.label;
    }
}

TEST_F(TranscriptScannerTest, ModelIdentifierVersionSidechainAndEffortFallbacks) {
    json noModel = assistantLine("msg_a");
    noModel["message"].erase("model");
    json numericModel = assistantLine("msg_b");
    numericModel["message"]["model"] = 7;
    json fromRequest = assistantLine("ignored");
    // A null message identifier falls back to the request identifier, so this line is known as
    // "req_c" and the "ignored" in its name appears nowhere in the result.
    fromRequest["message"]["id"] = nullptr;
    fromRequest["requestId"] = "req_c";
    json odd = assistantLine("msg_d");
    // Values of the wrong type are dropped, not converted: the string "true" gives false, and
    // numbers for effort and version give no value.
    odd["isSidechain"] = "true";
    odd["effort"] = 3;
    odd["version"] = 2;
    const ScanResult r = scanFile(lines({noModel.dump(), numericModel.dump(), fromRequest.dump(), odd.dump()}));
    ASSERT_EQ(r.samples.size(), 4u);
    EXPECT_EQ(r.samples[0].messageId, "msg_a");
    EXPECT_EQ(r.samples[0].model, "unknown");
    EXPECT_EQ(r.samples[1].model, "unknown");
    // Samples come back sorted by identifier and not in file order, so the fourth line, msg_d,
    // stands before req_c from the third.
    EXPECT_EQ(r.samples[2].messageId, "msg_d");
    EXPECT_FALSE(r.samples[2].isSidechain);
    EXPECT_EQ(r.samples[2].effort, std::nullopt);
    EXPECT_EQ(r.samples[2].cliVersion, std::nullopt);
    EXPECT_EQ(r.samples[3].messageId, "req_c");
    // The numeric version adds nothing to the set; the single entry comes from the other three
    // lines.
    EXPECT_EQ(r.cliVersions, std::set<std::string>{"1.0.88"});
}

TEST_F(TranscriptScannerTest, MainCountsFollowTheIntegerRule) {
    struct Case {
        const char* raw;  // JSON text of "input_tokens"
        int64_t value;
        int64_t nonInt;
    } cases[] = {
        {"12", 12, 0},
        {"12.0", 12, 0},
        {"1.2e1", 12, 0},
        {"-5", -5, 0},
        {"-0.0", 0, 0},
        {"null", 0, 0},
        {"\"12\"", 0, 1},
        {"12.5", 0, 1},
        {"true", 0, 1},
        {"false", 0, 1},
        {"[]", 0, 1},
        {"{}", 0, 1},
        {"9223372036854775807", kMax, 0},
        {"-9223372036854775808", kMin, 0},
        {"9223372036854775808", 0, 1},   // above int64, still an unsigned 64-bit value
        {"18446744073709551616", 0, 1},  // beyond 64 bits
        {"-9223372036854775809", 0, 1},
        {"123456789012345678901234567890", 0, 1},
        {"9.3e18", 0, 1},
        {"1e400", 0, 1},  // beyond the double range
        {"-1e400", 0, 1},
        {"1e-400", 0, 0},  // rounds to 0, a whole number
    };
    for (const auto& c : cases) {
        json line = assistantLine("msg_1");
        // The placeholder is replaced by the raw text, so the scanner sees the exact spelling from
        // the table. A number held by the JSON library would lose differences such as 12.0 against
        // 1.2e1.
        line["message"]["usage"]["input_tokens"] = "@V@";
        const ScanResult r = scanFile(withRaw(line, "V", c.raw) + "\n");
        ASSERT_EQ(r.samples.size(), 1u) << c.raw;
        EXPECT_EQ(r.samples[0].inputTokens, c.value) << c.raw;
        EXPECT_EQ(r.nonIntUsageCount, c.nonInt) << c.raw;
    }

    // A missing key is 0 without comment; each malformed count is counted once.
    json line = assistantLine("msg_1");
    auto& usage = line["message"]["usage"];
    usage.erase("input_tokens");
    usage["output_tokens"] = "x";
    usage["cache_creation_input_tokens"] = 1.5;
    usage["cache_read_input_tokens"] = json::array();
    const ScanResult r = scanFile(line.dump() + "\n");
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples[0].inputTokens + r.samples[0].outputTokens + r.samples[0].cacheCreationTokens +
                  r.samples[0].cacheReadTokens,
              0);
    // The three are the string "x", the fraction 1.5 and the list. The erased input count is not
    // among them.
    EXPECT_EQ(r.nonIntUsageCount, 3);
    // Erasing input_tokens leaves nine keys, which is no known layout.
    EXPECT_EQ(r.unknownSchemaRows, 1);
}

// Unlike the main counts, these are cut toward zero, so 5.9 gives 5 and -5.9 gives -5, and a value
// that cannot be used becomes 0 without raising nonIntUsageCount. The limits are still those of
// int64: -9223372036854775808.0 is exactly the minimum and is kept, while 1e19 is too large and
// gives 0.
TEST_F(TranscriptScannerTest, EphemeralCountsFollowTheLenientRule) {
    struct Case {
        const char* raw;
        int64_t value;
    } cases[] = {
        {"5", 5},
        {"5.9", 5},
        {"-5.9", -5},
        {"1e3", 1000},
        {"\"5\"", 0},
        {"null", 0},
        {"true", 0},
        {"[5]", 0},
        {"{}", 0},
        {"9223372036854775807", kMax},
        {"9223372036854775808", 0},
        {"1e19", 0},
        {"-1e19", 0},
        {"99999999999999999999", 0},
        {"1e400", 0},
        {"-9223372036854775808.0", kMin},
    };
    for (const auto& c : cases) {
        json line = assistantLine("msg_1");
        line["message"]["usage"]["cache_creation"]["ephemeral_1h_input_tokens"] = "@V@";
        const ScanResult r = scanFile(withRaw(line, "V", c.raw) + "\n");
        ASSERT_EQ(r.samples.size(), 1u) << c.raw;
        EXPECT_EQ(r.samples[0].ephemeral1hTokens, c.value) << c.raw;
        // The other part keeps its 200, so an unusable value does not void the whole
        // cache_creation object.
        EXPECT_EQ(r.samples[0].ephemeral5mTokens, 200) << c.raw;
        EXPECT_EQ(r.nonIntUsageCount, 0) << c.raw;
    }
    // When cache_creation is null, a string, a list or an empty object, both parts are 0 and the
    // rest of the sample survives.
    for (const json& cache : {json(nullptr), json("x"), json::array({1, 2}), json::object()}) {
        json line = assistantLine("msg_1");
        line["message"]["usage"]["cache_creation"] = cache;
        const ScanResult r = scanFile(line.dump() + "\n");
        ASSERT_EQ(r.samples.size(), 1u) << cache.dump();
        EXPECT_EQ(r.samples[0].ephemeral1hTokens, 0) << cache.dump();
        EXPECT_EQ(r.samples[0].ephemeral5mTokens, 0) << cache.dump();
    }
}

TEST_F(TranscriptScannerTest, IterationCheckCountsAtMostOneMismatchPerLine) {
    // The parameters are JSON values so that a row can pass a fraction or a string where a count
    // belongs.
    auto iteration = [](json input, json output) { return json{{"input_tokens", input}, {"output_tokens", output}}; };
    // The inputs and the outputs of the list are added up and compared with the line's own counts.
    // Parts that are not whole numbers add 0: 3.5 and 4 sum to 4. An element that is not an object
    // calls off the check, as 7 and 11 against 0 and 0 would otherwise be a mismatch. Sums stop at
    // the int64 limits, so the maximum added twice still equals the maximum.
    struct Case {
        const char* label;
        json iterations;
        int64_t input, output;
        int64_t mismatches;
    } cases[] = {
        {"inputs 3 + 4 match 7", json::array({iteration(3, 5), iteration(4, 6)}), 7, 11, 0},
        {"input 3 + 5 does not match 7", json::array({iteration(3, 5), iteration(5, 6)}), 7, 11, 1},
        {"outputs do not match", json::array({iteration(3, 5), iteration(4, 5)}), 7, 11, 1},
        {"both differ, still one", json::array({iteration(1, 1)}), 7, 11, 1},
        {"empty list is not checked", json::array(), 7, 11, 0},
        {"not a list", json("3"), 7, 11, 0},
        {"an element that is not an object", json::array({iteration(7, 11), 5}), 0, 0, 0},
        {"missing keys count 0", json::array({json::object()}), 0, 0, 0},
        {"fractions count 0", json::array({iteration(3.5, 11), iteration(4, 0)}), 4, 11, 0},
        {"whole doubles count", json::array({iteration(3.0, 11)}), 3, 11, 0},
        {"strings count 0", json::array({iteration("7", 11)}), 7, 11, 1},
        {"sums saturate at the int64 maximum", json::array({iteration(kMax, 0), iteration(kMax, 0)}), kMax, 0, 0},
        {"sums saturate at the int64 minimum", json::array({iteration(kMin, 0), iteration(-1, 0)}), kMin, 0, 0},
    };
    for (const auto& c : cases) {
        json line = assistantLine("msg_1");
        line["message"]["usage"]["iterations"] = c.iterations;
        line["message"]["usage"]["input_tokens"] = c.input;
        line["message"]["usage"]["output_tokens"] = c.output;
        const ScanResult r = scanFile(line.dump() + "\n");
        ASSERT_EQ(r.samples.size(), 1u) << c.label;
        EXPECT_EQ(r.iterationsMismatchCount, c.mismatches) << c.label;
        // The check is a diagnosis. A mismatch never replaces the line's counts with the sums.
        EXPECT_EQ(r.samples[0].inputTokens, c.input) << c.label << ": the row keeps its own totals";
    }
}

// Among lines with the same identifier a finished one, meaning one with a string as stop reason,
// beats an unfinished one whatever their outputs. Between two of the same kind the larger output
// wins, and a tie keeps the earlier line. For outputs 3 (partial), 4 (finished) and 50 (partial),
// the second line replaces the first and the third cannot replace it.
TEST_F(TranscriptScannerTest, KeepOrCollapse) {
    struct Line {
        json stop;
        int64_t output;
    };
    struct Case {
        const char* label;
        std::vector<Line> lines;
        size_t keptLine;  // index of the line whose sample stays
    } cases[] = {
        {"a finished line beats a partial one with more output", {{nullptr, 10}, {"end_turn", 5}}, 1},
        {"a partial line never beats a finished one", {{"end_turn", 5}, {nullptr, 100}}, 0},
        {"two partial lines tie: the first stays", {{nullptr, 7}, {nullptr, 7}}, 0},
        {"two partial lines: more output wins", {{nullptr, 7}, {nullptr, 8}}, 1},
        {"two finished lines tie: the first stays", {{"end_turn", 6}, {"tool_use", 6}}, 0},
        {"two finished lines: more output wins", {{"end_turn", 6}, {"tool_use", 9}}, 1},
        {"a non-string stop reason is no stop reason", {{nullptr, 10}, {42, 10}, {"end_turn", 1}}, 2},
        {"partial, finished, larger partial", {{nullptr, 3}, {"end_turn", 4}, {nullptr, 50}}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> text;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            json line = assistantLine("msg_1", c.lines[i].output, c.lines[i].stop);
            // The input count tells which line was kept.
            line["message"]["usage"]["input_tokens"] = static_cast<int64_t>(i);
            text.push_back(line.dump());
        }
        const ScanResult r = scanFile(lines(text));
        ASSERT_EQ(r.samples.size(), 1u) << c.label;
        EXPECT_EQ(r.samples[0].inputTokens, static_cast<int64_t>(c.keptLine)) << c.label;
        // Every line beyond the first counts as collapsed, whether it lost or took the earlier
        // one's place.
        EXPECT_EQ(r.duplicatesCollapsed, static_cast<int64_t>(c.lines.size() - 1)) << c.label;
        // Project figures are built from the samples that remain, so a collapsed line does not
        // count as a message.
        EXPECT_EQ(r.projects.at(0).messageCount, 1) << c.label;
    }
}

TEST_F(TranscriptScannerTest, CollapsesAcrossFiles) {
    // The partial line has the larger output and lies in another folder. The finished line with 5
    // must win whichever file is read first, so the outcome does not hang on the order of the
    // walk.
    write("-Users-x-proj/a.jsonl", assistantLine("msg_1", 10, nullptr).dump() + "\n");
    write("-Users-x-other/b.jsonl", assistantLine("msg_1", 5, "end_turn").dump() + "\n");
    const ScanResult r = scan();
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples[0].outputTokens, 5);
    EXPECT_EQ(r.duplicatesCollapsed, 1);
    EXPECT_EQ(r.filesScanned, 2);
}

TEST_F(TranscriptScannerTest, WorkingFolderFallsBackToTheTranscriptFolder) {
    json noCwd = assistantLine("msg_1");
    noCwd.erase("cwd");
    json numericCwd = assistantLine("msg_2");
    numericCwd["cwd"] = 5;
    const ScanResult r = scanFile(lines({noCwd.dump(), numericCwd.dump()}));
    ASSERT_EQ(r.samples.size(), 2u);
    // The fallback hashes the full path of the folder that holds the transcript, not its bare
    // name. The name itself, "-Users-x-proj", is used as it stands for the local name and is not
    // turned back into a path.
    const std::string folderHash = crypto::sha256Hex(kSalt, projectFolder());
    EXPECT_EQ(r.samples[0].pathHash, folderHash);
    EXPECT_EQ(r.samples[1].pathHash, folderHash);
    ASSERT_EQ(r.projects.size(), 1u);
    EXPECT_EQ(r.projects[0].localName, "-Users-x-proj");
    EXPECT_EQ(r.projects[0].messageCount, 2);
}

TEST_F(TranscriptScannerTest, ExcludedFoldersAreLeftOutAfterVersionAndLayoutAreCounted) {
    auto at = [](const std::string& id, const std::string& cwd) {
        json line = assistantLine(id);
        line["cwd"] = cwd;
        return line;
    };
    // This line is wrong in four ways at once, and what gets counted shows the order of the steps.
    // Version "0.9" and the extra key are recorded, then the folder excludes the line, so neither
    // the bad timestamp nor the bad count is noticed. Its folder matches through the plain prefix
    // "/Users/x/work".
    json excludedOdd = at("msg_3", "/Users/x/workshop");
    excludedOdd["version"] = "0.9";
    excludedOdd["timestamp"] = "never";
    excludedOdd["message"]["usage"]["zzz"] = true;
    excludedOdd["message"]["usage"]["input_tokens"] = "x";
    const ScanResult r = scanFile(lines({at("msg_1", "/Users/x/work").dump(), at("msg_2", "/Users/x/work/sub").dump(),
                                         excludedOdd.dump(), at("msg_4", "/Users/x/other").dump()}),
                                  {"/Users/x/work"});
    ASSERT_EQ(r.samples.size(), 1u);
    EXPECT_EQ(r.samples[0].messageId, "msg_4");
    // Excluded lines are still usage rows, so this counter may be larger than the samples and the
    // skip counters together.
    EXPECT_EQ(r.usageRows, 4);
    EXPECT_EQ(r.cliVersions, (std::set<std::string>{"0.9", "1.0.88"}));
    EXPECT_EQ(r.unknownSchemaRows, 1);
    EXPECT_EQ(r.invalidDaySkipped, 0);
    EXPECT_EQ(r.nonIntUsageCount, 0);
    ASSERT_EQ(r.projects.size(), 1u);
    EXPECT_EQ(r.projects[0].localName, "other");
}

TEST_F(TranscriptScannerTest, ProjectsGroupByHashSumTheMainCountsAndSortByTotal) {
    auto at = [](const std::string& id, const std::string& cwd, int64_t output) {
        json line = assistantLine(id, output);
        line["cwd"] = cwd;
        return line.dump();
    };
    // The local name is the last path part without the trailing slash, while the hash covers the
    // path as written, slash included. An empty cwd is still a string, so it forms a project with
    // an empty name and does not fall back to the transcript folder.
    const ScanResult r = scanFile(lines({at("m1", "/w/small", 1), at("m2", "/w/big/", 100000), at("m3", "/w/big/", 5),
                                         at("m4", "/", 0), at("m5", "", 0)}));
    ASSERT_EQ(r.projects.size(), 4u);
    // Per sample: 10 input + output + 300 cache creation + 4000 cache read; ephemerals not added.
    EXPECT_EQ(r.projects[0], (ProjectInfo{crypto::sha256Hex(kSalt, "/w/big/"), "big", 2, 2 * 4310 + 100005}));
    EXPECT_EQ(r.projects[1], (ProjectInfo{crypto::sha256Hex(kSalt, "/w/small"), "small", 1, 4311}));
    // Equal totals: no order is promised, so compare as a set.
    std::set<std::string> names{r.projects[2].localName, r.projects[3].localName};
    EXPECT_EQ(names, (std::set<std::string>{"/", ""}));
    EXPECT_EQ(r.projects[2].totalTokens, 4310);
}

TEST_F(TranscriptScannerTest, ProjectTotalsSaturate) {
    // The first line overflows within its own sum, as the int64 maximum gets 20, 300 and 4000
    // added. The second overflows again when it joins the project total. Plain signed addition
    // would be undefined behaviour in both places.
    json a = assistantLine("m1");
    a["message"]["usage"]["input_tokens"] = kMax;
    json b = assistantLine("m2");
    b["message"]["usage"]["cache_read_input_tokens"] = kMax;
    const ScanResult r = scanFile(lines({a.dump(), b.dump()}));
    ASSERT_EQ(r.projects.size(), 1u);
    EXPECT_EQ(r.projects[0].totalTokens, kMax);
}

// The comparison has to treat bytes as unsigned. The last identifier starts with byte 0xC3, which
// would be negative as a signed char and would sort to the front, and a locale-aware order would
// not put "B" before "a".
TEST_F(TranscriptScannerTest, SamplesAreSortedByMessageIdInByteOrder) {
    const ScanResult r =
        scanFile(lines({assistantLine("b").dump(), assistantLine("\xc3\xa9").dump(), assistantLine("B").dump(),
                        assistantLine("a").dump(), assistantLine("z").dump(), assistantLine("a0").dump()}));
    std::vector<std::string> ids;
    for (const auto& s : r.samples) ids.push_back(s.messageId);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "a0", "b", "z", "\xc3\xa9"}));
}

TEST_F(TranscriptScannerTest, LineSplitting) {
    // The identifiers differ, so the two lines cannot collapse and the number of samples tells how
    // many lines were parsed.
    const std::string a = assistantLine("m1").dump(), b = assistantLine("m2").dump();
    // At most one CR is taken off in front of the line feed. With two, the other stays in the
    // line, where JSON accepts it as white space. A lone CR joins two objects into one line, which
    // is read but is not valid JSON, hence one line and no sample.
    struct Case {
        const char* label;
        std::string content;
        int64_t linesRead, samples;
    } cases[] = {
        {"empty lines are not lines", "\n\n" + a + "\n\n\n" + b + "\n\n", 2, 2},
        {"no final line feed", a + "\n" + b, 2, 2},
        {"CRLF line ends", a + "\r\n" + b + "\r\n", 2, 2},
        {"a blank CRLF line is empty", a + "\r\n\r\n\r\n" + b, 2, 2},
        {"only one CR is part of the line end", a + "\r\r\n", 1, 1},  // JSON whitespace
        {"a lone CR does not end a line", a + "\r" + b + "\n", 1, 0},
        {"empty file", "", 0, 0},
    };
    for (const auto& c : cases) {
        const ScanResult r = scanFile(c.content);
        EXPECT_EQ(r.linesRead, c.linesRead) << c.label;
        EXPECT_EQ(static_cast<int64_t>(r.samples.size()), c.samples) << c.label;
    }
}

TEST_F(TranscriptScannerTest, FilesReadInChunksAreCheckedAsUtf8Whole) {
    // Files are read 256 KiB at a time; characters of 2 and 4 bytes straddle
    // that boundary at every offset, and a bad byte far into a file still
    // rejects all of it.
    constexpr size_t kChunk = 256 * 1024;
    const std::string line = assistantLine("msg_1").dump() + "\n";
    for (const std::string& character : {std::string("\xc3\xa9"), std::string("\xf0\x9f\x98\x80")}) {
        // For the 4-byte character, offset 0 leaves one byte before the boundary and three after
        // it, and offset 3 makes the character end exactly on the boundary.
        for (size_t offset = 0; offset < character.size(); ++offset) {
            // {"content":"xxx…: the character starts `offset` + 1 bytes before the chunk end.
            std::string text =
                json{{"content", std::string(kChunk - 13 - offset, 'x') + character + "y"}, {"type", "user"}}.dump() +
                "\n";
            // Guards the arithmetic above: 12 bytes of opening text plus kChunk - 13 - offset
            // filler bytes put the character at kChunk - 1 - offset. If the library wrote the
            // object differently, the test would no longer cross the boundary and would pass for
            // nothing.
            ASSERT_EQ(text.find(character), kChunk - 1 - offset);
            text += line;
            const ScanResult r = scanFile(text);
            EXPECT_EQ(r.samples.size(), 1u) << character.size() << "-byte character, offset " << offset;
            EXPECT_EQ(r.linesRead, 2);
        }
    }
    // The bad byte comes after lines already scanned and a line longer than
    // the read buffer.
    const std::string long_ = std::string(5 * kChunk, 'x');
    // The filler is 5 x 256 KiB, or 1.25 MiB. By the time the bad byte is reached the first line
    // has long been scanned, so its sample and line count have to be taken back; the file itself
    // stays in filesScanned.
    const ScanResult bad = scanFile(line + json{{"content", long_}}.dump() + "\n" + "\"\xff\"\n" + line);
    EXPECT_EQ(bad.filesScanned, 1);
    EXPECT_EQ(bad.linesRead, 0);
    EXPECT_TRUE(bad.samples.empty());
}

TEST_F(TranscriptScannerTest, EveryByteIsCheckedAsUtf8WhetherParsedOrNot) {
    // The parser checks the lines it accepts; every other byte is checked on
    // its own. A bad byte anywhere rejects the whole file.
    const std::string good = assistantLine("msg_ok").dump();
    // The bytes go in after serialising, because the JSON library throws when asked to dump text
    // that is not valid UTF-8.
    auto withText = [](const std::string& text) {
        json line = assistantLine("msg_bad");
        line["message"]["content"] = "@V@";
        return withRaw(line, "V", "\"" + text + "\"");
    };
    const std::string user = json{{"type", "user"}, {"content", "@V@"}}.dump();
    // Keeps one byte beyond `part` and cuts the rest, so the line stops in the middle of a string.
    // The parser refuses such a line, and the bad byte must be found all the same.
    auto truncatedAfter = [](const std::string& text, const std::string& part) {
        return text.substr(0, text.find(part) + part.size() + 1);
    };
    // A literal such as "a\xff" "b" is written in two parts because a hex escape takes in every
    // hex digit that follows, and b is one. Most rows also hold a good line, so the empty result
    // shows that the file as a whole was rejected.
    struct Case {
        const char* label;
        std::string content;
    } bad[] = {
        {"in a usage line the parser reads", good + "\n" +
                                                 withText("a\xff"
                                                          "b") +
                                                 "\n"},
        {"a surrogate in a usage line", withText("\xed\xa0\x80") + "\n" + good + "\n"},
        {"an overlong encoding in a usage line", withText("\xc0\xaf") + "\n" + good + "\n"},
        {"in a usage line the parser refuses", good + "\n" +
                                                   truncatedAfter(withText("a\xfe"
                                                                           "b"),
                                                                  "\xfe") +
                                                   "\n"},
        {"in a line without usage", good + "\n" + withRaw(json::parse(user), "V", "\"\xff\"") + "\n" + good + "\n"},
        {"in a line that is not JSON", good + "\n\xff\n" + good + "\n"},
        {"between a line and its line feed", good + "\r\xff\n" + good + "\n"},
        {"a sequence cut by the end of the file", good + "\n\xe2\x82"},
    };
    for (const auto& c : bad) {
        const ScanResult r = scanFile(c.content);
        EXPECT_EQ(r.filesScanned, 1) << c.label;
        EXPECT_EQ(r.linesRead, 0) << c.label;
        EXPECT_TRUE(r.samples.empty()) << c.label;
    }
    // Characters of every length, in lines parsed and lines passed over, are fine.
    const ScanResult fine =
        scanFile(withText("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80") + "\n" +
                 withRaw(json::parse(user), "V", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"") + "\n" + good + "\n");
    EXPECT_EQ(fine.linesRead, 3);
    // The two usage lines give a sample each. The user line holds the same characters, counts as
    // read and gives none.
    EXPECT_EQ(fine.samples.size(), 2u);
}

TEST_F(TranscriptScannerTest, LinesAcrossReadPiecesAreScannedWhole) {
    // Several MB of lines of uneven length, so that line ends fall at many
    // offsets around the 256 KiB reads and the 1 MiB buffer they go through,
    // plus a usage line and a user line each longer than that buffer.
    std::string text;
    int64_t outputSum = 0;
    constexpr int kMessages = 12000;
    for (int i = 0; i < kMessages; ++i) {
        // The message number doubles as the output count, so a line that was lost, repeated or
        // joined with another one changes the sum as well as the number of samples.
        json line = assistantLine("msg_" + std::to_string(i), i);
        // The filler runs through lengths from 0 to 700 in uneven steps, and every third line ends
        // in CRLF, so line ends do not settle into a fixed distance from the read boundaries.
        line["filler"] = std::string(static_cast<size_t>(i * 37 % 701), 'f');
        text += line.dump() + (i % 3 == 0 ? "\r\n" : "\n");
        outputSum += i;
        if (i == kMessages / 2) {
            // Placed halfway, so that ordinary lines come before and after the two long ones and
            // the scanner has to find its place again behind them.
            json big = assistantLine("msg_big", 7);
            big["message"]["content"] = std::string(3 << 20, 'c');
            text += big.dump() + "\n" + json{{"type", "user"}, {"content", std::string(2 << 20, 'u')}}.dump() + "\n";
        }
    }
    ASSERT_GT(text.size(), size_t{10} << 20);
    const ScanResult r = scanFile(text);
    // The user line counts as read but gives no sample, so there are 12002 lines and 12001
    // samples.
    EXPECT_EQ(r.linesRead, kMessages + 2);
    ASSERT_EQ(r.samples.size(), size_t{kMessages} + 1);
    int64_t seen = 0;
    for (const Sample& s : r.samples) seen += s.outputTokens;
    // The numbers 0 to 11999 add up to 71,994,000, and the long message brings 7 more.
    EXPECT_EQ(seen, outputSum + 7);
}

TEST_F(TranscriptScannerTest, LinesLongerThanTheBufferAreFollowedAndReadAgainWhole) {
    // A line longer than the read buffer is looked through a 256 KiB piece at
    // a time and read again whole when it could hold usage. Here the piece
    // boundary at 1 MiB cuts the key "usage" (or its escaped form) at every
    // offset; the line ends with LF, CRLF or the end of the file.
    constexpr size_t kCut = size_t{1} << 20;
    auto lineWithKeyAt = [](const std::string& key, size_t at) {
        const std::string head = R"({"cwd":"/w/p","timestamp":"2025-06-01T12:00:00Z","message":{"id":"msg_long",)"
                                 R"("model":"m","content":")";
        const std::string tail = "\"," + key + ":" + usageObject().dump() + "}}";
        // The tail begins with a quote and a comma, so two bytes are taken off the filler to make
        // the key start exactly at `at`. The subtraction is unsigned, so `at` must be at least the
        // length of the head plus 2.
        return head + std::string(at - head.size() - 2, 'c') + tail;
    };
    for (const std::string key : {"\"usage\"", "\"\\u0075sage\""}) {
        // Both ends are included: at cut 0 the key starts on the boundary, and at its full length
        // it ends there. For the plain 7-byte key, cut 3 leaves three bytes before 1 MiB and four
        // after it.
        for (size_t cut = 0; cut <= key.size(); ++cut) {
            const std::string line = lineWithKeyAt(key, kCut - cut);
            ASSERT_EQ(line.find(key), kCut - cut);
            for (const std::string end : {"\n", "\r\n", ""}) {
                const ScanResult r = scanFile(line + end + (end.empty() ? "" : assistantLine("msg_after").dump()));
                // With no line end the long line has to be the last thing in the file, so no
                // second message follows and one sample is expected instead of two.
                const size_t expected = end.empty() ? 1 : 2;
                EXPECT_EQ(r.linesRead, static_cast<int64_t>(expected)) << key << " cut " << cut;
                ASSERT_EQ(r.samples.size(), expected) << key << " cut " << cut;
                const Sample& found = r.samples.back();  // "msg_long" sorts after "msg_after"
                EXPECT_EQ(found.messageId, "msg_long");
                EXPECT_EQ(found.inputTokens, 10);
            }
        }
    }
    // Quoted keys inside the strings of a long user line count for nothing,
    // with the prefilter as without (scan() checks both).
    json user = {{"type", "user"}, {"message", {{"content", std::string(3 << 20, 'u') + "\"usage\" \"message\""}}}};
    const ScanResult r = scanFile(user.dump() + "\n" + assistantLine("msg_after").dump() + "\n");
    EXPECT_EQ(r.linesRead, 2);
    EXPECT_EQ(r.usageRows, 1);
}

TEST_F(TranscriptScannerTest, NumbersTooLargeForTheParserDoNotLoseTheLine) {
    const std::string big = "123456789012345678901234567890";
    auto withIgnored = [&](const std::string& raw) {
        json line = assistantLine("msg_1");
        // The same digits also stand inside a string, so whatever is done about oversized numbers
        // meets them in a place where they are plain text.
        line["toolUseResult"] = {{"size", "@V@"}, {"note", "a string " + big + " stays"}};
        return withRaw(line, "V", raw);
    };
    // An oversized number costs nothing in a field the scanner ignores, and as a token count it
    // becomes 0 and is counted as malformed. The later rows set the limit of this leniency: text
    // that is no JSON number, such as 0123 or a bare minus, still loses the line, even next to a
    // number that is just too big.
    struct Case {
        const char* label;
        std::string line;
        int64_t samples, nonInt;
    } cases[] = {
        {"big integer in an ignored field", withIgnored(big), 1, 0},
        {"big negative integer in an ignored field", withIgnored("-" + big), 1, 0},
        {"double overflow in an ignored field", withIgnored("1e400"), 1, 0},
        {"several big numbers", withIgnored("[" + big + ",1E+999,-" + big + ",12]"), 1, 0},
        {"big integer as a token count",
         [&] {
             json line = assistantLine("msg_1");
             line["message"]["usage"]["output_tokens"] = "@V@";
             return withRaw(line, "V", big);
         }(),
         1, 1},
        {"invalid number: leading zero", withIgnored("0123"), 0, 0},
        {"invalid number: bare minus", withIgnored("-"), 0, 0},
        {"invalid number: trailing dot", withIgnored("1."), 0, 0},
        {"invalid number beside a big one", withIgnored("[" + big + ",01]"), 0, 0},
        {"big number and broken structure", withIgnored(big + "]"), 0, 0},
    };
    for (const auto& c : cases) {
        const ScanResult r = scanFile(c.line + "\n");
        EXPECT_EQ(r.linesRead, 1) << c.label;
        EXPECT_EQ(static_cast<int64_t>(r.samples.size()), c.samples) << c.label;
        EXPECT_EQ(r.nonIntUsageCount, c.nonInt) << c.label;
        if (c.samples == 1) {
            EXPECT_EQ(r.samples[0].inputTokens, 10) << c.label;
        }
    }
}

TEST_F(TranscriptScannerTest, HostileInputIsSkippedNotFatal) {
    const std::string good = assistantLine("msg_ok").dump();
    json deep = assistantLine("msg_deep");
    deep["toolUseResult"] = "@V@";
    // The usage record in this line is complete, and it is the depth of the ignored field that
    // makes the parser give up on it.
    const std::string deepLine = withRaw(deep, "V", std::string(5000, '[') + std::string(5000, ']'));
    json huge = assistantLine("msg_huge");
    huge["toolUseResult"] = std::string(6 << 20, 'x');
    const std::string hugeToolResult =
        json{{"type", "user"}, {"message", {{"content", std::string(6 << 20, 'y')}}}}.dump();
    // The last two odd lines hold broken escapes, not broken bytes. Their text is valid UTF-8, so
    // they cost their own line and not the whole file, and the good line at the end still counts.
    const ScanResult r = scanFile(lines({deepLine, std::string(100000, '['), std::string(100000, '{'), hugeToolResult,
                                         huge.dump(), "{\"a\":\"\\ud800\"}", "{\"a\":\"\\x\"}", good}));
    EXPECT_EQ(r.linesRead, 8);
    std::vector<std::string> ids;
    for (const auto& s : r.samples) ids.push_back(s.messageId);
    // The line nested 5000 deep is beyond the parser's depth limit: read, skipped.
    EXPECT_EQ(ids, (std::vector<std::string>{"msg_huge", "msg_ok"}));
    EXPECT_EQ(r.usageRows, 2);
}

TEST_F(TranscriptScannerTest, KeysWrittenWithEscapesCount) {
    const std::string base = assistantLine("msg_1").dump();
    // Replaces the first occurrence, and `from` must be in the line, since std::string::replace
    // throws when given the position of a failed search.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string cases[] = {
        replaced("\"usage\"", "\"\\u0075sage\""),
        replaced("\"usage\"", "\"usag\\u0065\""),
        replaced("\"message\"", "\"\\u006Dessage\""),
        replaced("\"message\"", "\"\\u006dessage\""),
        replaced("\"input_tokens\"", "\"input\\u005ftokens\""),
    };
    for (const auto& line : cases) {
        const ScanResult r = scanFile(line + "\n");  // scan() checks prefilter == plain
        ASSERT_EQ(r.samples.size(), 1u) << line;
        EXPECT_EQ(r.samples[0].inputTokens, 10) << line;
    }
    // Quoted words inside a string are not keys: nothing to count.
    const ScanResult text = scanFile(json{{"message", {{"content", "the \"usage\" of \"message\""}}}}.dump() + "\n");
    // When written as JSON, the inner quotes are escaped and the words stay part of the content
    // string, so the message has no usage object.
    EXPECT_EQ(text.usageRows, 0);
    EXPECT_EQ(text.linesRead, 1);
}

TEST_F(TranscriptScannerTest, LinesMadeToTripANaivePrefilterStillCount) {
    // Each line holds one countable usage record, written the way a filter
    // that looks for fixed byte patterns (a key with its colon, keys in one
    // order, the first occurrence of a key, raw letters) would miss.
    const std::string usage = usageObject().dump();
    const std::string rest = R"("cwd":"/w/p","timestamp":"2025-06-01T12:00:00Z","version":"1.0.88")";
    const std::string message = R"("id":"msg_1","model":"m","stop_reason":"end_turn")";
    const std::string cases[] = {
        // spaces around the colon and inside the objects
        "{ \"message\" : { " + message + " , \"usage\"\t:\t" + usage + " } , " + rest + " }",
        // "usage" first in its message, "message" last in its line
        "{" + rest + ",\"message\":{\"usage\":" + usage + "," + message + "}}",
        // the keys spelled with escapes, in upper and lower case hex
        "{" + rest + ",\"\\u006D\\u0065ssage\":{" + message + ",\"\\u0075s\\u0061ge\":" + usage + "}}",
        "{" + rest + ",\"m\\u0065ssag\\u0065\":{" + message + ",\"usag\\u0065\":" + usage + "}}",
        // the keys quoted inside strings before the real ones, with escaped quotes
        R"({"note":"\"message\":{\"usage\":null}","text":"say \"usage\\\"",)" + rest + ",\"message\":{" + message +
            ",\"usage\":" + usage + "}}",
        // "usage" as a key of a nested object before the message's own
        "{" + rest + ",\"message\":{\"content\":[{\"usage\":\"none\",\"message\":{}}]," + message +
            ",\"usage\":" + usage + "}}",
        // a top-level "usage" before "message"
        "{\"usage\":{\"input_tokens\":99}," + rest + ",\"message\":{" + message + ",\"usage\":" + usage + "}}",
    };
    for (const std::string& line : cases) {
        // These lines are put together by hand. Checking that they are JSON first keeps a slip in
        // the test text from looking like a fault of the scanner.
        ASSERT_TRUE(json::accept(line)) << line;
        // The filter may let a line through for nothing, since the parser decides afterwards. It
        // must not refuse a line with usage, because a refused line is not parsed.
        EXPECT_TRUE(scan::mayHoldUsage(line)) << line;
        const ScanResult r = scanFile(line + "\n");  // scan() checks prefilter == plain
        EXPECT_EQ(r.usageRows, 1) << line;
        ASSERT_EQ(r.samples.size(), 1u) << line;
        // The count of 10 also shows that the right object was read: one of the lines has another
        // "usage" at the top level with 99 input tokens.
        EXPECT_EQ(r.samples[0].inputTokens, 10) << line;
        EXPECT_EQ(r.samples[0].outputTokens, 20) << line;
    }
}

TEST_F(TranscriptScannerTest, WalkFindsEveryTranscriptAndOnlyTranscripts) {
    const std::string line = assistantLine("m").dump() + "\n";
    // Each file gets its own identifier, so the list of identifiers names the files that were read
    // and no two collapse.
    auto unique = [&](const std::string& id) { return assistantLine(id).dump() + "\n"; };
    write("top.jsonl", unique("top"));
    write("-p/a.jsonl", unique("a"));
    write("-p/deeper/still/b.jsonl", unique("b"));
    write(".hidden/c.jsonl", unique("c"));
    write("-p/.d.jsonl", unique("d"));
    write("-p/notes.JSONL", unique("no1"));
    write("-p/e.json", unique("no2"));
    write("-p/f.jsonl.bak", unique("no3"));
    // The suffix alone is not a transcript name, whereas ".d.jsonl" and files in hidden folders
    // are read.
    write("-p/.jsonl", unique("no4"));
    // A folder may carry the suffix. It is walked like any other folder and is not counted as a
    // file.
    write("-p/folder.jsonl/g.jsonl", unique("g"));
    // The first line would give the sample "m". Its absence from the list shows that the bad bytes
    // after it reject the file.
    write("-p/invalid.jsonl", line + "\xff\xfe\n");
    const std::string p = configDir() + "/projects/-p";
    ASSERT_EQ(::symlink("/nonexistent/target", (p + "/dangling.jsonl").c_str()), 0);
    // The link leads back to the projects folder. Following it would visit the same files again
    // and raise filesScanned beyond the expected number.
    ASSERT_EQ(::symlink("..", (p + "/loop").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and here none does. A
    // scanner that opened it like a plain file would hang in this test.
    ASSERT_EQ(::mkfifo((p + "/pipe.jsonl").c_str(), 0600), 0);

    const ScanResult r = scan();
    std::vector<std::string> ids;
    for (const auto& s : r.samples) ids.push_back(s.messageId);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "g", "top"}));
    // Six readable transcripts plus the invalid UTF-8 file, the dangling link and the FIFO.
    EXPECT_EQ(r.filesScanned, 9);
    EXPECT_EQ(r.linesRead, 6);
}

TEST_F(TranscriptScannerTest, LinesLongerThanTheLimitCountButAreNeverParsed) {
    // Around a read piece (256 KiB) and far beyond, ended or not.
    const size_t limit = 100'000;
    // The third row hides a complete usage record behind 200,000 spaces. It would parse if it were
    // read, so its missing sample shows that the limit applies before parsing.
    struct Case {
        const char* label;
        std::string between;  // a long line without its line feed
        bool endsFile;
    } cases[] = {
        {"just over the limit", std::string(limit + 1, 'x'), false},
        {"several read pieces", std::string(3'000'000, 'x'), false},
        {"a usage object inside", std::string(2 * limit, ' ') + assistantLine("hidden").dump(), false},
        {"zeros to the end of the file", std::string(2'000'000, '\0'), true},
    };
    for (const auto& c : cases) {
        std::string content = assistantLine("a").dump() + "\n" + c.between;
        if (!c.endsFile) content += "\n" + assistantLine("b").dump() + "\n";
        write("-Users-x-proj/session.jsonl", content);
        const auto s = scanner();
        for (bool prefilter : {true, false}) {
            // The scanner is called directly because the fixture's scan() has no way to set the
            // limit; the loop covers the prefilter on and off in its place.
            const ScanResult r = s.scan({.prefilter = prefilter, .threads = 1, .maxLineBytes = limit});
            std::vector<std::string> ids;
            for (const auto& sample : r.samples) ids.push_back(sample.messageId);
            EXPECT_EQ(ids, c.endsFile ? std::vector<std::string>{"a"} : (std::vector<std::string>{"a", "b"}))
                << c.label << (prefilter ? " (prefilter)" : "");
            // The long line counts as read, so there are three lines, or two when it runs to the
            // end of the file. It does not count as a usage row, whatever it contains.
            EXPECT_EQ(r.linesRead, c.endsFile ? 2 : 3) << c.label;
            EXPECT_EQ(r.usageRows, c.endsFile ? 1 : 2) << c.label;
            EXPECT_EQ(
                s.scanContents(content, projectFolder(), {.prefilter = prefilter, .threads = 1, .maxLineBytes = limit}),
                r)
                << c.label << ": the same from memory";
        }
        // A line of exactly the limit is still read.
        const std::string exact = assistantLine("c").dump();
        // The limit equals the length without the line feed, so the line feed is not part of what
        // is measured, and a line is dropped when it is longer than the limit, not when it is
        // equal to it.
        const ScanResult r =
            s.scanContents(exact + "\n", projectFolder(), {.threads = 1, .maxLineBytes = exact.size()});
        EXPECT_EQ(r.samples.size(), 1u);
    }
}

// A file of zeros with no line feed, as a crash can leave, with one real line
// at its end: scanned in a child process, whose peak memory must stay far
// below the file's size.
TEST_F(TranscriptScannerTest, AHugeFileWithoutLineFeedsIsNotHeldInMemory) {
    const std::string path = projectFolder() + "/crashed.jsonl";
    // Creates the folder and an empty file, since the open below does not ask for the file to be
    // created.
    write("-Users-x-proj/crashed.jsonl", "");
    const off_t zeros = off_t{768} << 20;
    // The tail starts with a line feed, which ends the run of zeros. The file therefore has two
    // lines: 768 MiB of zeros and one real message.
    const std::string tail = "\n" + assistantLine("after").dump() + "\n";
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Writing past the end of an empty file leaves a gap that reads as zeros. The test need
        // not write 768 MiB, and on file systems with sparse files the gap takes up hardly any
        // space.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), zeros), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Peak memory is recorded for the life of a process, so in the test process itself the figure
    // would include whatever earlier tests had used.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end with _exit and not return. Returning would carry on with the remaining
    // tests in a second process and destroy the fixture there, while the parent still uses it.
    if (child == 0) {
        ::close(pipeFds[0]);
        const ScanResult r = scanner().scan({.threads = 1});
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        const long report[3] = {static_cast<long>(r.samples.size()), static_cast<long>(r.linesRead), usage.ru_maxrss};
        [[maybe_unused]] const auto written = ::write(pipeFds[1], report, sizeof report);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // Values that no correct scan can report, so a result that was not filled in cannot pass for a
    // real one.
    long report[3] = {-1, -1, -1};
    // The parent has closed its own writing end by now. If the child dies without reporting, the
    // read therefore returns 0 instead of waiting for ever.
    const ssize_t got = ::read(pipeFds[0], report, sizeof report);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked after waitpid, so the child has been collected even when this assertion ends the
    // test early.
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report)) << "the child did not report";
    EXPECT_EQ(report[0], 1) << "the line after the zeros is read";
    // The zeros count as a line that was read, though they give no sample.
    EXPECT_EQ(report[1], 2);
#if !defined(__SANITIZE_THREAD__)
    // Kilobytes. The limit (64 MiB) and the buffer that reached it, no more.
    // (ThreadSanitizer's shadow memory multiplies what a process holds.)
    EXPECT_LT(report[2], 320L * 1024) << "peak resident memory in KiB";
#endif
}

}  // namespace
}  // namespace corvane
