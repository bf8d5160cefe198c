// Scans that reuse the findings of unchanged files from earlier scans of the
// same process: every scan must equal a fresh full scan, whatever happened
// to the files in between.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/environment.hpp"
#include "core/platform/timezone.hpp"
#include "core/usage/scan_file.hpp"
#include "core/usage/scan_records.hpp"
#include "core/usage/transcript_scanner.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testing::TempDir;

// One assistant line; `stop` empty means no stop reason.
std::string line(const std::string& id, int64_t output, const std::string& stop, const std::string& cwd,
                 const std::string& day = "2025-06-01", const std::string& model = "claude-sonnet-4") {
    json message = {{"id", id},
                    {"model", model},
                    {"usage",
                     {{"input_tokens", 10},
                      {"output_tokens", output},
                      {"cache_creation_input_tokens", 300},
                      {"cache_read_input_tokens", 4000},
                      {"cache_creation", {{"ephemeral_5m_input_tokens", 200}, {"ephemeral_1h_input_tokens", 100}}},
                      {"inference_geo", ""},
                      {"iterations", json::array()},
                      {"server_tool_use", {{"web_search_requests", 0}}},
                      {"service_tier", "standard"},
                      {"speed", "standard"}}}};
    message["stop_reason"] = stop.empty() ? json(nullptr) : json(stop);
    json fields{{"cwd", cwd}, {"timestamp", day + "T12:00:00.000Z"}, {"type", "assistant"}, {"message", message}};
    // Some lines without a version, some with an effort: samples that hold
    // optional texts next to samples that do not.
    if (output % 5 != 0) fields["version"] = "1.0." + std::to_string(output % 7);
    if (output % 3 == 0) fields["effort"] = output % 2 == 0 ? "high" : "low";
    return fields.dump() + "\n";
}

std::string userLine(const std::string& text) {
    return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

class ScanCacheTest : public ::testing::Test {
protected:
    TempDir home_;

    std::string projects() const { return home_ / ".claude/projects"; }
    std::string path(const std::string& relative) const { return projects() + "/" + relative; }
    void write(const std::string& relative, const std::string& content) const {
        home_.write(".claude/projects/" + relative, content);
    }
    void append(const std::string& relative, const std::string& content) const {
        FILE* f = std::fopen(path(relative).c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }

    TranscriptScanner scanner(std::string salt = "salt", std::vector<std::string> excluded = {}) const {
        return TranscriptScanner(
            TranscriptScanner::Config(home_ / ".claude", std::move(excluded), Environment::fixed(home_.path())),
            std::move(salt));
    }

    // One cycle: both caches (one thread, two threads) and a two-thread scan
    // without a cache against a fresh one-thread scan.
    // `read` files at least are read (those changed since the last cycle);
    // more may be, those changed shortly before it, so the exact count is
    // only checked when `exact`. The caches hold the files that could be
    // read: `held` of them when given, else all.
    void expectCycle(const char* step, int64_t read, int64_t files, bool exact = false, int64_t held = -1) {
        SCOPED_TRACE(step);
        const TranscriptScanner s = scanner();
        const ScanResult fresh = s.scan({.prefilter = false, .threads = 1});
        EXPECT_EQ(s.scan({.threads = 1}, single_), fresh);
        EXPECT_EQ(s.scan({.threads = 2}, parallel_), fresh);
        EXPECT_EQ(s.scan({.threads = 2}), fresh);
        // Handed over one at a time: the same samples in the same order, and
        // the same result besides.
        std::vector<Sample> visited;
        ScanResult rest = s.scan({.threads = 2}, visiting_, [&](const Sample& sample) { visited.push_back(sample); });
        EXPECT_TRUE(rest.samples.empty());
        EXPECT_EQ(visited, fresh.samples);
        rest.samples = std::move(visited);
        EXPECT_EQ(rest, fresh);
        for (const ScanCache* cache : {&single_, &parallel_, &visiting_}) {
            const ScanCache::Counts counts = cache->lastScan();
            if (exact)
                EXPECT_EQ(counts.filesRead, read);
            else
                EXPECT_GE(counts.filesRead, read);
            EXPECT_EQ(counts.filesRead + counts.filesReused, files);
            EXPECT_EQ(cache->files(), static_cast<size_t>(held < 0 ? files : held));
        }
    }

    // Until every file written so far counts as settled (not changed shortly
    // before a scan), so that unchanged files are reused.
    static void letSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

    ScanCache single_;
    ScanCache parallel_;
    ScanCache visiting_;
};

TEST_F(ScanCacheTest, EveryScanEqualsAFreshScanWhateverChangedBetween) {
    // Messages m1 and m2 appear in several files: which line a message keeps
    // on a tie depends on the walk order, so the merge order matters.
    const std::string atlas = "/Users/demo/code/atlas", harbor = "/Users/demo/code/harbor";
    write("-atlas/a.jsonl", userLine("hello") + line("m1", 20, "", atlas) + line("m1", 40, "end_turn", atlas));
    write("-atlas/b.jsonl", line("m1", 40, "end_turn", harbor) + line("m2", 5, "", atlas) + line("m3", 7, "", atlas));
    write("-atlas/c.jsonl", line("m2", 5, "", harbor, "2025-06-02") + line("m4", 9, "tool_use", atlas));
    write("-harbor/d.jsonl", line("m5", 11, "end_turn", harbor) + userLine("x"));
    write("-harbor/e.jsonl", line("m6", 13, "end_turn", harbor, "2025-06-03", "claude-opus-4"));
    write("-harbor/sub/g.jsonl", line("m7", 21, "end_turn", harbor) + line("m2", 5, "", harbor));
    letSettle();
    expectCycle("first scan", 6, 6, true);
    expectCycle("nothing changed", 0, 6, true);

    append("-atlas/a.jsonl", line("m3", 7, "", harbor) + line("m8", 30, "end_turn", atlas));
    expectCycle("appended", 1, 6);
    expectCycle("appended, next scan", 0, 6);

    ::truncate(path("-atlas/b.jsonl").c_str(), static_cast<off_t>(line("m1", 40, "end_turn", harbor).size()));
    expectCycle("truncated", 1, 6);

    // A new file renamed over an old one: another inode at the same path.
    write("-atlas/c.new", line("m4", 99, "end_turn", harbor) + line("m9", 1, "", atlas));
    std::filesystem::rename(path("-atlas/c.new"), path("-atlas/c.jsonl"));
    expectCycle("replaced", 1, 6);

    std::filesystem::rename(path("-harbor/d.jsonl"), path("-harbor/d2.jsonl"));
    expectCycle("renamed", 1, 6);

    std::filesystem::remove(path("-harbor/e.jsonl"));
    write("-harbor/f.jsonl", line("m6", 14, "end_turn", harbor, "2025-06-04"));
    expectCycle("deleted one, added one", 1, 6);

    letSettle();
    expectCycle("settled", 0, 6);
    expectCycle("settled, nothing changed", 0, 6, true);

    // Same size, same modification time, other contents: only the change
    // time tells.
    const std::string g = path("-harbor/sub/g.jsonl");
    struct stat before {};
    ASSERT_EQ(::stat(g.c_str(), &before), 0);
    std::string contents = testing::readFile(g);
    const auto at = contents.find("\"output_tokens\":21");
    ASSERT_NE(at, std::string::npos);
    contents.replace(at, 18, "\"output_tokens\":12");
    write("-harbor/sub/g.jsonl", contents);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, g.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(g.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    expectCycle("rewritten, size and modification time kept", 1, 6, true);

    std::filesystem::remove_all(path("-harbor"));
    expectCycle("folder removed", 0, 3);
}

// The merged table of messages is kept between scans and changed only where
// files changed: messages that move between files, ties between files where
// one of them changes, a file that stops being readable, and project totals
// that saturate must still come out as a full scan has them.
TEST_F(ScanCacheTest, MessagesSharedOrMovedBetweenFilesStayExact) {
    const std::string atlas = "/Users/demo/code/atlas", harbor = "/Users/demo/code/harbor";
    const std::string big = "9223372036854775000", minus = "-9000";
    auto huge = [&](const std::string& id, const std::string& output) {
        std::string text = line(id, 1, "end_turn", atlas);
        const auto at = text.find("\"output_tokens\":1,");
        text.replace(at, 18, "\"output_tokens\":" + output + ",");
        return text;
    };
    // m1 ties in a and b (a's line kept while a comes first in the walk); m2
    // only in b; z1 and z2 push atlas's total past the int64 bound and back.
    write("-atlas/a.jsonl", line("m1", 40, "end_turn", atlas) + huge("z1", big));
    write("-atlas/b.jsonl", line("m1", 40, "end_turn", harbor) + line("m2", 5, "", atlas));
    write("-atlas/c.jsonl", huge("z2", minus) + line("m3", 8, "", harbor));
    letSettle();
    expectCycle("first scan", 3, 3, true);

    // The tie now goes to b, then back to a.
    write("-atlas/b.jsonl", line("m1", 41, "end_turn", harbor) + line("m2", 5, "", atlas));
    expectCycle("b's line of m1 now larger", 1, 3);
    write("-atlas/b.jsonl", line("m1", 40, "end_turn", harbor) + line("m2", 5, "", atlas));
    expectCycle("tie again", 1, 3);

    // m2 moves from b to c, then back; m3 leaves c for a new file.
    write("-atlas/b.jsonl", line("m1", 40, "end_turn", harbor));
    write("-atlas/c.jsonl", huge("z2", minus) + line("m2", 6, "", harbor));
    write("-atlas/d.jsonl", line("m3", 8, "", harbor));
    expectCycle("moved", 3, 4);
    letSettle();
    expectCycle("moved, settled", 0, 4);
    write("-atlas/b.jsonl", line("m1", 40, "end_turn", harbor) + line("m2", 5, "", atlas));
    write("-atlas/c.jsonl", huge("z2", minus));
    expectCycle("moved back", 2, 4);

    // A file that cannot be read (not UTF-8) counts nothing, and comes back;
    // the bad bytes come after a line that was scanned (files are read in
    // pieces of 256 KiB).
    write("-atlas/a.jsonl",
          line("m1", 40, "end_turn", atlas) + "{\"note\":\"" + std::string(300 * 1024, 'n') + "\"}\n\xff\xfe\n");
    expectCycle("a unreadable", 1, 4, false, 3);
    write("-atlas/a.jsonl", line("m1", 40, "end_turn", atlas) + huge("z1", big));
    expectCycle("a readable again", 1, 4);

    // Every file in a message's set goes, one by one.
    std::filesystem::remove(path("-atlas/a.jsonl"));
    expectCycle("a deleted", 0, 3);
    std::filesystem::remove(path("-atlas/b.jsonl"));
    letSettle();
    expectCycle("b deleted", 0, 2);
    write("-atlas/a.jsonl", line("m1", 40, "end_turn", atlas));
    expectCycle("a back", 1, 3);
}

TEST_F(ScanCacheTest, ANewSaltExclusionOrFolderStartsOver) {
    const std::string atlas = "/Users/demo/code/atlas";
    write("-atlas/a.jsonl", line("m1", 20, "end_turn", atlas) + line("m2", 3, "", "/Users/demo/code/other"));
    letSettle();
    ScanCache cache;
    EXPECT_EQ(scanner().scan({}, cache), scanner().scan());
    EXPECT_EQ(scanner().scan({}, cache), scanner().scan());
    EXPECT_EQ(cache.lastScan().filesReused, 1);

    const TranscriptScanner salted = scanner("other salt");
    EXPECT_EQ(salted.scan({}, cache), salted.scan());
    EXPECT_EQ(cache.lastScan().filesRead, 1);

    const TranscriptScanner excluding = scanner("other salt", {atlas});
    const ScanResult excluded = excluding.scan({}, cache);
    EXPECT_EQ(excluded, excluding.scan());
    EXPECT_EQ(excluded.samples.size(), 1u);
    EXPECT_EQ(cache.lastScan().filesRead, 1);

    // No projects folder: nothing found, nothing kept.
    std::filesystem::remove_all(projects());
    EXPECT_EQ(excluding.scan({}, cache), ScanResult{});
    EXPECT_EQ(cache.files(), 0u);
}

// The walk follows the order the file system lists entries in, which a real
// file system here does not change for files left alone; the store is given
// such walks directly. A tie between two unchanged files goes to the one met
// first in this scan's walk, as in a full scan walking that order.
TEST(RecordStoreWalk, FilesMetInAnotherOrderDecideSharedMessagesAgain) {
    const TranscriptScanner scanner(TranscriptScanner::Config("/none", {}, Environment::fixed("/home/u")), "salt");
    scan::FileScanner reader(scanner, true, TranscriptScanner::defaultMaxLineBytes, TimeZone::current());
    auto findings = [&](const std::string& text) {
        scan::ScanTally found;
        EXPECT_TRUE(reader.scanContents(text, "/w/p", found));
        return found;
    };
    // "tie" has the same stop reason and output count in both files; "late"
    // differs, so its winner never depends on the order.
    const scan::ScanTally a = findings(line("tie", 5, "end_turn", "/w/p", "2025-06-01", "model-a") +
                                       line("late", 9, "end_turn", "/w/p") + line("only-a", 1, "", "/w/p"));
    const scan::ScanTally b = findings(line("tie", 5, "end_turn", "/w/q", "2025-06-02", "model-b") +
                                       line("late", 3, "end_turn", "/w/q") + line("only-b", 2, "", "/w/q"));
    const scan::FileIdentity idA{1, 10, 100, 1, 1}, idB{1, 11, 100, 1, 1};

    // A store that meets the files for the first time, in `order`.
    auto fresh = [&](const std::vector<std::string>& order) {
        scan::RecordStore store;
        store.begin("context");
        std::vector<uint32_t> walk;
        for (const std::string& name : order)
            walk.push_back(store.keep(name, name == "a" ? idA : idB, true, name == "a" ? a : b)->slot);
        store.end({2, 0}, walk);
        return store.result(2);
    };
    auto modelOf = [](const ScanResult& r, const std::string& id) {
        for (const Sample& s : r.samples)
            if (s.messageId == id) return s.model;
        return std::string("(none)");
    };

    scan::RecordStore store;
    store.begin("context");
    const uint32_t slotA = store.keep("a", idA, true, a)->slot;
    const uint32_t slotB = store.keep("b", idB, true, b)->slot;
    store.end({2, 0}, {slotA, slotB});
    ASSERT_EQ(modelOf(store.result(2), "tie"), "model-a");

    struct Step {
        std::vector<std::string> order;
        const char* tieModel;
    } steps[] = {{{"b", "a"}, "model-b"}, {{"b", "a"}, "model-b"}, {{"a", "b"}, "model-a"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.order.front() + " first");
        store.begin("context");
        std::vector<uint32_t> walk;
        for (const std::string& name : step.order) {
            const scan::FileRecord* kept = store.reusable(name, name == "a" ? idA : idB);
            ASSERT_NE(kept, nullptr);
            walk.push_back(kept->slot);
        }
        store.end({0, 2}, walk);
        const ScanResult result = store.result(2);
        EXPECT_EQ(modelOf(result, "tie"), step.tieModel);
        EXPECT_EQ(result, fresh(step.order));
    }
}

}  // namespace
}  // namespace corvane
