// Every reader of a private file meets what may be put in its place: a FIFO
// (which blocks a plain open), a link to /dev/zero (endless bytes) or a huge
// file. Each must give its "unreadable" answer at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "core/platform/error.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/credential_store.hpp"
#include "core/state/outbox_store.hpp"
#include "core/usage/plan_reader.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using testing::TempDir;

TEST(PrivateFiles, ReadersAnswerAtOnceForFIFOsDevicesAndHugeFiles) {
    struct Reader {
        const char* label;
        std::string relativePath;
        // True when the reader gave its "nothing usable" answer.
        std::function<bool(const std::string& home, const std::string& path)> unreadable;
    } readers[] = {
        {"credentials", ".claude/.corvane-credentials.json",
         [](const std::string& home, const std::string&) { return !CredentialStore(home).load(); }},
        {"agent state", testing::agentFolder() + "/agent-state.json",
         [](const std::string& home, const std::string&) { return !AgentStateStore::atDefaultLocation(home).load(); }},
        {"claude account", ".claude.json",
         [](const std::string& home, const std::string&) { return PlanReader::read(home) == PlanReader::Account{}; }},
        {"outbox entry", testing::agentFolder() + "/outbox/0000000000001-ABCDEF12.json",
         [](const std::string& home, const std::string& path) {
             try {
                 OutboxStore::atDefaultLocation(home).load(path);
             } catch (const FileError& e) {
                 return e.description().find("could not read") == 0;
             }
             return false;
         }},
    };
    const char* kinds[] = {"fifo", "link to /dev/zero", "huge sparse file"};
    for (const auto& reader : readers) {
        for (const std::string kind : kinds) {
            TempDir home;
            const std::string path = home / reader.relativePath;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            if (kind == "fifo") {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else if (kind == "link to /dev/zero") {
                std::filesystem::create_symlink("/dev/zero", path);
            } else {
                home.write(reader.relativePath, "");
                ASSERT_EQ(::truncate(path.c_str(), 1'000'000'000), 0);
            }
            auto answer = std::async(std::launch::async, [&] { return reader.unreadable(home.path(), path); });
            if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << reader.label << " with a " << kind << " did not return";
                // Release a reader stuck on the FIFO so the test can end.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            EXPECT_TRUE(answer.get()) << reader.label << " with a " << kind;
        }
    }
}

}  // namespace
}  // namespace corvane
