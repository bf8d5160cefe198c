/*
 * Checks how the sign-in's address and token are kept in one JSON file below the home folder,
 * using real files in temporary homes. Saving replaces the whole file and narrows the permissions
 * of file and folder, and a failed save throws. Loading is forgiving: a missing, malformed or
 * unreadable file gives no value instead of an error. Clearing may be repeated and swallows a
 * failed removal.
 */
#include "core/state/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::TempDir;

TEST(CredentialStore, FileSitsInTheHomeClaudeFolder) {
    // Only the path text is compared, so this home need not exist.
    EXPECT_EQ(CredentialStore("/Users/someone").file(), "/Users/someone/.claude/.corvane-credentials.json");
}

TEST(CredentialStore, SaveThenLoadGivesTheSameValueInAPrivateFile) {
    TempDir home;
    // The folder exists already, wider than it should be.
    ASSERT_EQ(::mkdir((home / ".claude").c_str(), 0755), 0);
    // mkdir's mode is reduced by the process umask; chmod makes it exactly 0755, so the later 0700
    // must come from save().
    ASSERT_EQ(::chmod((home / ".claude").c_str(), 0755), 0);
    const CredentialStore store(home.path());
    // Quotes, a backslash and non-ASCII letters show that the token is escaped on writing and
    // restored on reading.
    const StoredCredentials credentials{"https://corvane.example.com/", "tok-\"quoted\"\\ünïcode"};

    store.save(credentials);

    EXPECT_EQ(store.load(), credentials);
    EXPECT_EQ(testing::permissionsOf(store.file()), 0600u);
    EXPECT_EQ(testing::permissionsOf(home / ".claude"), 0700u);
    const std::string text = testing::readFile(store.file());
    // The document is a single line, without even a newline at the end.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    const auto document = nlohmann::json::parse(text);
    EXPECT_EQ(document, (nlohmann::json{{"url", credentials.url}, {"token", credentials.token}}));
}

TEST(CredentialStore, SaveReplacesAnEarlierSignInAndDropsExtraMembers) {
    TempDir home;
    const CredentialStore store(home.path());
    home.write(".claude/.corvane-credentials.json", R"({"url":"http://old","token":"old","team":"x"})");
    EXPECT_EQ(store.load(), (StoredCredentials{"http://old", "old"}));

    store.save({"http://new", "new"});

    EXPECT_EQ(store.load(), (StoredCredentials{"http://new", "new"}));
    // Two members remain, so "team" was not merged over from the old file.
    EXPECT_EQ(nlohmann::json::parse(testing::readFile(store.file())).size(), 2u);
}

TEST(CredentialStore, LoadGivesNothingForAnyUnusableFile) {
    struct Case {
        const char* label;
        const char* content;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"not JSON", "url=https://x token=t"},
        {"truncated JSON", R"({"url":"https://x","token":"t")"},
        {"an array", R"(["https://x","t"])"},
        {"a string", R"("https://x")"},
        {"token is a number", R"({"url":"https://x","token":42})"},
        {"token is null", R"({"url":"https://x","token":null})"},
        {"url missing", R"({"token":"t"})"},
        {"token missing", R"({"url":"https://x"})"},
        {"url is an object", R"({"url":{"href":"https://x"},"token":"t"})"},
    };
    for (const auto& c : cases) {
        TempDir home;
        home.write(".claude/.corvane-credentials.json", c.content);
        // Both members must be present and be strings. A number is not converted to text, and one
        // good member does not yield half a value.
        EXPECT_EQ(CredentialStore(home.path()).load(), std::nullopt) << c.label;
    }
}

TEST(CredentialStore, LoadReturnsAURLTextThatDoesNotParseAsItIs) {
    TempDir home;
    home.write(".claude/.corvane-credentials.json", R"({"token":"t","url":"not a url at all"})");
    // The address is handed back as plain text, so a caller that needs a URL has to parse it and
    // handle a failure.
    EXPECT_EQ(CredentialStore(home.path()).load(), (StoredCredentials{"not a url at all", "t"}));
}

TEST(CredentialStore, LoadOfAMissingFileOrFolderGivesNothingAndWritesNothing) {
    TempDir home;
    const CredentialStore store(home.path());
    EXPECT_EQ(store.load(), std::nullopt);
    // Loading must not create the folder as a side effect.
    EXPECT_FALSE(files::exists(home / ".claude"));
    // A folder where the file should be cannot be read either.
    ASSERT_EQ(::mkdir((home / ".claude").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(store.file().c_str(), 0700), 0);
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST(CredentialStore, ClearRemovesTheFileAndNeverFails) {
    TempDir home;
    const CredentialStore store(home.path());
    // Clearing without a file or folder is no error.
    store.clear();  // nothing there yet
    store.save({"https://x", "t"});
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_FALSE(files::exists(store.file()));
    store.clear();

    // A removal that fails (the path is a non-empty folder) is ignored.
    ASSERT_EQ(::mkdir(store.file().c_str(), 0700), 0);
    // Some removal calls, such as std::remove, delete an empty folder; the file inside makes the
    // removal fail.
    home.write(".claude/.corvane-credentials.json/inner", "x");
    store.clear();
    EXPECT_TRUE(files::isDirectory(store.file()));
}

TEST(CredentialStore, SaveFailureReachesTheCaller) {
    TempDir home;
    home.write(".claude", "a file where the folder must go");
    // Unlike load() and clear(), save() reports failure, because a caller would otherwise believe
    // the sign-in was kept.
    EXPECT_THROW(CredentialStore(home.path()).save({"https://x", "t"}), FileError);
    // The obstacle is left as it was, not replaced by a folder.
    EXPECT_EQ(testing::readFile(home / ".claude"), "a file where the folder must go");
}

}  // namespace
}  // namespace corvane
