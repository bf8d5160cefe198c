// The scanner's fast paths (line prefilter, files on several threads) against
// the plain path on a generated corpus, and the generator's determinism.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/usage/transcript_scanner.hpp"
#include "support/temp_home.hpp"

#include "corpus.hpp"

namespace corvane {
namespace {

using testing::TempDir;

// Relative path -> content of every file below `root`.
std::map<std::string, std::string> filesBelow(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            out[std::filesystem::relative(entry.path(), root).string()] = testing::readFile(entry.path().string());
    return out;
}

TEST(ScanCorpus, FastPathsGiveExactlyThePlainResult) {
    // A zone with daylight saving time: its rules are worked out on first
    // use, which each thread's own copy of the zone must do by itself.
    testing::ScopedTZ berlin("Europe/Berlin");
    TempDir home;
    const std::string configDir = home / ".claude";
    const auto summary = corpus::generate(configDir, {.bytes = 3'000'000, .seed = 7, .endDay = "2025-06-30"});
    ASSERT_GT(summary.files, 3u);

    const TranscriptScanner scanner(
        TranscriptScanner::Config(configDir, {"/Users/demo/code/harbor"}, Environment::fixed(home.path())), "salt");
    const ScanResult plain = scanner.scan({.prefilter = false, .threads = 1});
    // The corpus exercises what the fast paths could get wrong.
    EXPECT_EQ(plain.filesScanned, static_cast<int64_t>(summary.files));
    EXPECT_EQ(plain.linesRead, static_cast<int64_t>(summary.lines));
    EXPECT_GT(plain.samples.size(), 100u);
    EXPECT_GT(plain.duplicatesCollapsed, 100);
    EXPECT_GT(plain.projects.size(), 3u);
    EXPECT_GT(plain.usageRows, plain.duplicatesCollapsed + static_cast<int64_t>(plain.samples.size()));

    EXPECT_EQ(scanner.scan({.prefilter = true, .threads = 1}), plain);
    EXPECT_EQ(scanner.scan({.prefilter = true, .threads = 2}), plain);
    EXPECT_EQ(scanner.scan({.prefilter = false, .threads = 3}), plain);
    EXPECT_EQ(scanner.scan(), plain);
}

TEST(ScanCorpus, GeneratorIsDeterministic) {
    TempDir a, b, c;
    const corpus::Options options{.bytes = 400'000, .seed = 3, .endDay = "2025-01-31"};
    const auto first = corpus::generate(a.path(), options);
    const auto second = corpus::generate(b.path(), options);
    EXPECT_EQ(first.bytes, second.bytes);
    EXPECT_EQ(first.lines, second.lines);
    EXPECT_GE(first.bytes, options.bytes);
    const auto files = filesBelow(a.path());
    EXPECT_EQ(files, filesBelow(b.path()));
    EXPECT_EQ(files.size(), first.files);
    for (const auto& [path, content] : files) EXPECT_EQ(path.rfind("projects/-Users-demo-code-", 0), 0u) << path;

    corpus::generate(c.path(), {.bytes = 400'000, .seed = 4, .endDay = "2025-01-31"});
    EXPECT_NE(filesBelow(c.path()), files);
}

}  // namespace
}  // namespace corvane
