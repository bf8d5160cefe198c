/*
 * Checks what PlanReader takes from .claude.json in the home: a plan label and a hashed account
 * id, each judged on its own. An unknown label still leaves the fingerprint and a missing id still
 * leaves the plan, while unusable input gives an empty Account and no error.
 */
#include "core/usage/plan_reader.hpp"

#include <gtest/gtest.h>

#include "core/platform/crypto.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

TEST(PlanReader, ReadsAllowedPlanAndFingerprint) {
    const std::string expectedFingerprint = crypto::sha256Hex("quillmarker.wombat-profile.k7:", "Acc-UUID-1");
    // An `expected` of {} means that neither plan nor fingerprint is set.
    struct Case {
        const char* label;
        const char* file;  // nullptr: no file
        PlanReader::Account expected;
    } cases[] = {
        {"plan and account",
         R"({"oauthAccount":{"organizationType":"claude_max","accountUuid":"Acc-UUID-1"}})",
         {"claude_max", expectedFingerprint}},
        {"unknown plan label",
         R"({"oauthAccount":{"organizationType":"claude_ultra","accountUuid":"Acc-UUID-1"}})",
         {std::nullopt, expectedFingerprint}},
        {"plan is not a string", R"({"oauthAccount":{"organizationType":3}})", {}},
        {"no account id", R"({"oauthAccount":{"organizationType":"claude_pro"}})", {"claude_pro", std::nullopt}},
        {"oauthAccount not an object", R"({"oauthAccount":"x"})", {}},
        {"not JSON", "{oauth", {}},
        {"JSON but not an object", "[1,2]", {}},
        {"no file", nullptr, {}},
    };
    for (const auto& c : cases) {
        testing::TempDir home;
        if (c.file) home.write(".claude.json", c.file);
        EXPECT_EQ(PlanReader::read(home.path()), c.expected) << c.label;
    }
}

TEST(PlanReader, FingerprintIsTheFullPrefixedHashOfTheIdentifierAsStored) {
    testing::TempDir home;
    // The blanks and capitals are deliberate: trimming or lower-casing the id before hashing would
    // change the result.
    home.write(".claude.json", R"({"oauthAccount":{"accountUuid":" MixedCase "}})");
    const auto fp = PlanReader::read(home.path()).fingerprint;
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->size(), 64u);
    // Prefix and id are joined into one argument here, while the test above passes them as two.
    EXPECT_EQ(*fp, crypto::sha256Hex(std::string("quillmarker.wombat-profile.k7:") + " MixedCase "));
    EXPECT_NE(*fp, crypto::sha256Hex(" MixedCase ")) << "the prefix must take part";
}

}  // namespace
}  // namespace corvane
