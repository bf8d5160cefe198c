// What a `run` or `watch` process remembers of the site's acknowledgements:
// which samples count as delivered, and when everything must go again.
#include "cli/acknowledged_samples.hpp"

#include <gtest/gtest.h>

#include "support/samples.hpp"

namespace corvane::cli {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(SampleDigest, EveryMemberChangesIt) {
    const Sample base = testing::sampleNamed("m1");
    // The change functions are plain function pointers, which works because none of the lambdas
    // captures anything. A row must set a value that differs from what sampleNamed gives, or the
    // digests agree and the row fails. A member added to Sample needs a row of its own, as nothing
    // derives this table from the type.
    const std::vector<std::pair<const char*, void (*)(Sample&)>> changes{
        {"messageId", [](Sample& s) { s.messageId = "m2"; }},
        {"pathHash", [](Sample& s) { s.pathHash = std::string(64, 'b'); }},
        {"day", [](Sample& s) { s.day = "2025-03-02"; }},
        {"model", [](Sample& s) { s.model = "claude-opus-4"; }},
        {"isSidechain", [](Sample& s) { s.isSidechain = true; }},
        {"inputTokens", [](Sample& s) { s.inputTokens += 1; }},
        {"outputTokens", [](Sample& s) { s.outputTokens += 1; }},
        {"cacheCreationTokens", [](Sample& s) { s.cacheCreationTokens += 1; }},
        {"cacheReadTokens", [](Sample& s) { s.cacheReadTokens += 1; }},
        {"ephemeral1hTokens", [](Sample& s) { s.ephemeral1hTokens += 1; }},
        {"ephemeral5mTokens", [](Sample& s) { s.ephemeral5mTokens += 1; }},
        {"cliVersion absent", [](Sample& s) { s.cliVersion.reset(); }},
        {"cliVersion", [](Sample& s) { s.cliVersion = "1.0.1"; }},
        {"effort", [](Sample& s) { s.effort = "high"; }},
        {"effort empty", [](Sample& s) { s.effort = ""; }},
        // Texts are kept apart: moving a character from one to the next is a change.
        {"texts shifted",
         [](Sample& s) {
             // With a base day of 2025-03-01 and model claude-sonnet-4, both versions join to
             // 2025-03-01claude-sonnet-4, so a digest over the bare joined texts would miss this
             // change.
             s.day = "2025-03-0";
             s.model = "1claude-sonnet-4";
         }},
    };
    for (const auto& [name, change] : changes) {
        // A fresh copy per row keeps the changes from adding up, so a failure points at the one
        // member named.
        Sample changed = base;
        change(changed);
        EXPECT_NE(sampleDigest(changed), sampleDigest(base)) << name;
    }
    // A second sample built from the same name must digest alike, or delivered samples would look
    // new on the next scan.
    EXPECT_EQ(sampleDigest(testing::sampleNamed("m1")), sampleDigest(base));
}

TEST(AcknowledgedSamples, OnlyAFullUploadMakesChangedOnlyUploadsPossible) {
    const SystemTime t0 = std::chrono::system_clock::now();
    const uint64_t context = 7;
    const std::vector<uint64_t> digests{sampleDigest(testing::sampleNamed("a")),
                                        sampleDigest(testing::sampleNamed("b"))};

    AcknowledgedSamples acknowledged;
    EXPECT_TRUE(acknowledged.needsFullUpload(context, t0)) << "a new process sends everything";
    acknowledged.acknowledge(digests, context, t0, /*fullUpload=*/false);
    EXPECT_TRUE(acknowledged.needsFullUpload(context, t0)) << "a changed-only delivery is no full upload";

    acknowledged.acknowledge(digests, context, t0, /*fullUpload=*/true);
    EXPECT_EQ(acknowledged.size(), 2u);
    EXPECT_TRUE(acknowledged.contains(digests[0]));
    EXPECT_TRUE(acknowledged.contains(digests[1]));
    EXPECT_FALSE(acknowledged.contains(sampleDigest(testing::sampleNamed("c"))));

    const struct {
        const char* name;
        uint64_t context;
        SystemTime now;
        bool full;
    } cases[]{
        {"same context, a minute later", context, t0 + seconds(60), false},
        {"just under a day later", context, t0 + hours(24) - seconds(1), false},
        {"a day later", context, t0 + hours(24), true},
        {"the clock was set back", context, t0 - seconds(1), true},
        {"the context changed", context + 1, t0 + seconds(60), true},
    };
    // The day ends exactly at 24 hours: one second before, a changed-only upload is still enough.
    // A time before the full upload demands a new one too, as its age would be negative.
    for (const auto& c : cases) EXPECT_EQ(acknowledged.needsFullUpload(c.context, c.now), c.full) << c.name;

    // A changed-only delivery keeps the day counted from the full upload, and
    // what the scan no longer holds is forgotten.
    const std::vector<uint64_t> later{digests[1], sampleDigest(testing::sampleNamed("c"))};
    // Acknowledging replaces the remembered set instead of adding to it: {a, b} becomes {b, c}, so
    // a is gone although it was delivered earlier.
    acknowledged.acknowledge(later, context, t0 + hours(23), /*fullUpload=*/false);
    EXPECT_FALSE(acknowledged.contains(digests[0]));
    EXPECT_TRUE(acknowledged.contains(later[1]));
    // One hour after the latest delivery, but 24 after the full one.
    EXPECT_TRUE(acknowledged.needsFullUpload(context, t0 + hours(24)));

    acknowledged.forget();
    EXPECT_EQ(acknowledged.size(), 0u);
    EXPECT_FALSE(acknowledged.contains(later[1]));
    // The same moment needed no full upload before; forgetting drops the time of that upload along
    // with the digests.
    EXPECT_TRUE(acknowledged.needsFullUpload(context, t0 + seconds(60)));
}

TEST(AcknowledgedSamples, HoldsManyDigestsExactly) {
    std::vector<uint64_t> digests;
    for (int i = 0; i < 50'000; ++i) digests.push_back(sampleDigest(testing::numberedSample(i)));
    digests.push_back(0);  // a digest of 0 is as good as any other
    AcknowledgedSamples acknowledged;
    acknowledged.acknowledge(digests, 1, std::chrono::system_clock::now(), true);
    // Expects 50,001, which relies on the numbered samples having distinct digests, none of them
    // 0.
    EXPECT_EQ(acknowledged.size(), digests.size());
    for (uint64_t digest : digests) ASSERT_TRUE(acknowledged.contains(digest));
    // Samples 50,000 to 99,999 were not acknowledged. Adding up the bools counts false matches, so
    // a failure gives one total instead of a line per sample.
    int strangers = 0;
    for (int i = 50'000; i < 100'000; ++i) strangers += acknowledged.contains(sampleDigest(testing::numberedSample(i)));
    EXPECT_EQ(strangers, 0);
}

}  // namespace
}  // namespace corvane::cli
