// The real corvane-site executable: start-up line, the admin token
// subcommands on the database file, flags, and a clean stop on a signal.
#include <signal.h>

#include "site/site_fixture.hpp"
#include "support/run_binary.hpp"
#include "support/temp_home.hpp"

namespace corvane::site::testing {
namespace {

using corvane::testing::BackgroundProcess;
using corvane::testing::ProcessResult;
using corvane::testing::RunOptions;
using corvane::testing::runProcess;
using corvane::testing::TempDir;

// The path comes from a macro that the build has to define for this target.
const std::string siteBinary = CORVANE_SITE_BINARY;

// The port of "corvane-site listening on http://127.0.0.1:PORT/".
int listeningPort(const std::string& out) {
    const std::string marker = "corvane-site listening on http://127.0.0.1:";
    const size_t at = out.find(marker);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + marker.size());
}

class SiteBinaryTest : public ::testing::Test {
protected:
    // Created per test and used as the working directory of the processes, so a relative name such
    // as x.db lands here and not in the source tree.
    TempDir dir;
    RunOptions options() const {
        RunOptions o;
        o.workingDirectory = dir.path();
        o.timeoutSeconds = 30;
        return o;
    }
    // Runs the program to its end, which suits subcommands and refused flags. A server that keeps
    // running has to go through serve().
    ProcessResult site(const std::vector<std::string>& args) const { return runProcess(siteBinary, args, options()); }

    // Starts the server with `args` and returns its port (0 when it did not come up).
    int serve(std::unique_ptr<BackgroundProcess>& process, const std::vector<std::string>& args) const {
        // Replaces whatever the pointer held, so stop an earlier server first. The pointer is set
        // even when start-up fails, which lets the caller print the output of the failed process.
        process = std::make_unique<BackgroundProcess>(siteBinary, args, options());
        if (!process->waitForOutput("listening on", 20)) return 0;
        return listeningPort(process->out());
    }
};

TEST_F(SiteBinaryTest, TokensFromTheAdminCommandWorkUntilRevokedAndSigtermStopsCleanly) {
    // A real file, because the token command and the server are separate processes and must see
    // the same data; an in-memory database would be private to each.
    const std::string db = dir / "site.db";
    const ProcessResult created = site({"token", "create", "--db", db, "--handle", "alice"});
    ASSERT_EQ(created.status, 0) << created.err;
    // The token is the first line of the output, so it is cut at the first newline.
    const std::string token = created.out.substr(0, created.out.find('\n'));
    ASSERT_EQ(token.rfind("cvn_", 0), 0u) << created.out;

    std::unique_ptr<BackgroundProcess> process;
    // Port 0 asks the system for a free port, which keeps parallel runs from colliding. The real
    // number is known only from the start-up line.
    const int port = serve(process, {"--port", "0", "--db", db});
    ASSERT_GT(port, 0) << process->out() << process->err();
    httplib::Client client("127.0.0.1", port);

    auto stored = client.Post("/api/ingest", bearer(token),
                              payloadJSON({makeSample("m1", "2025-03-10", "claude-sonnet-4", 100, 50)}).dump(),
                              "application/json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200) << stored->body;
    auto standing = client.Get("/api/v1/me", bearer(token));
    ASSERT_TRUE(standing);
    // The sum of the sample's two counts: 100 + 50 = 150.
    EXPECT_EQ(bodyOf(standing)["tokens"]["all_time"], 150);

    // Revoked through the database file while the server runs.
    const ProcessResult revoked = site({"token", "revoke", "--db", db, "--handle", "alice"});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(revoked.out, "revoked 1 token\n");
    // The token worked a moment ago on this same server, so an earlier success must not keep it
    // valid after the revocation.
    auto refused = client.Get("/api/v1/me", bearer(token));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // Finding nothing to revoke is a failure of the operation, status 1, as opposed to a badly
    // formed command line, status 2.
    EXPECT_EQ(site({"token", "revoke", "--db", db, "--handle", "alice"}).status, 1);  // nothing left to revoke

    process->signal(SIGTERM);
    // A process that let the signal kill it would not exit with status 0, so this shows the signal
    // was handled.
    EXPECT_EQ(process->wait(20), 0) << process->err();
    EXPECT_NE(process->out().find("stopping"), std::string::npos);

    // The data outlives the process: a restarted site on the same file still
    // knows the account and its usage.
    const ProcessResult second = site({"token", "create", "--db", db, "--handle", "alice"});
    ASSERT_EQ(second.status, 0);
    const std::string newToken = second.out.substr(0, second.out.find('\n'));
    const int port2 = serve(process, {"--port", "0", "--db", db});
    ASSERT_GT(port2, 0);
    httplib::Client client2("127.0.0.1", port2);
    auto again = client2.Get("/api/v1/me", bearer(newToken));
    ASSERT_TRUE(again);
    EXPECT_EQ(bodyOf(again)["tokens"]["all_time"], 150);
    // The second stop uses SIGINT, so both signals are covered.
    process->signal(SIGINT);
    EXPECT_EQ(process->wait(20), 0);
}

TEST_F(SiteBinaryTest, RateLimitFlagGives429WithRetryAfter) {
    std::unique_ptr<BackgroundProcess> process;
    // The limit of 2 lets the two calls in the loop through and stops the third.
    const int port = serve(process, {"--port", "0", "--db", ":memory:", "--rate-limit", "2", "--auto-approve"});
    ASSERT_GT(port, 0) << process->err();
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 2; ++i) {
        auto ok = client.Post("/api/cli-auth/start", "", "application/json");
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 201);
    }
    auto limited = client.Post("/api/cli-auth/start", "", "application/json");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    // A missing or non-numeric header turns into 0 here and fails the lower bound. The wait may be
    // up to a minute.
    const int retryAfter = std::atoi(limited->get_header_value("Retry-After").c_str());
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 60);
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20), 0);
}

TEST_F(SiteBinaryTest, UsageProblemsExitWithStatus2) {
    const ProcessResult help = site({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: corvane-site"), std::string::npos);
    EXPECT_NE(help.out.find("token revoke"), std::string::npos);

    // The first line names the problem; the serve options follow it with the usage.
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
        // Whether the usage text must follow the first line. The token subcommands with a bad
        // option or a missing one report the problem alone.
        bool usage;
    };
    // Numbers are tried just outside their ranges, such as -1 and 0, or well beyond, such as 70000
    // for a port. Giving both --handle and --token gets the same message as giving neither, since
    // exactly one is needed.
    const std::vector<Case> wrong = {
        {{"--port", "http"}, "--port needs a whole number from 0 to 65535, not \"http\"", true},
        {{"--port", "70000"}, "--port needs a whole number from 0 to 65535, not \"70000\"", true},
        {{"--port"}, "--port needs a value", true},
        {{"--rate-limit", "-1"}, "--rate-limit needs a whole number from 0 to 1000000000, not \"-1\"", true},
        {{"--max-body", "0"}, "--max-body needs a whole number from 1 to 1099511627776, not \"0\"", true},
        {{"--public-url", "not a url"}, "--public-url needs an absolute http or https URL, not \"not a url\"", true},
        {{"--frobnicate"}, "unknown option --frobnicate", true},
        {{"token"}, "token needs create or revoke", true},
        {{"token", "create", "--handle", "alice"}, "token create needs --db PATH", false},
        {{"token", "revoke", "--db", "x.db"}, "token revoke needs either --handle NAME or --token TOKEN", false},
        {{"token", "revoke", "--db", "x.db", "--handle", "a", "--token", "b"},
         "token revoke needs either --handle NAME or --token TOKEN",
         false},
        {{"token", "create", "--db", "x.db", "--handle", "a", "--owner", "b"}, "unknown option --owner", false},
    };
    for (const auto& c : wrong) {
        // These must be refused before the server starts to listen, otherwise the call would sit
        // until its timeout.
        const ProcessResult result = site(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(result.status, 2) << joined << result.err;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "corvane-site: " + c.firstLine) << joined;
        // The leading newline in the search demands that the usage starts a line of its own after
        // the first.
        EXPECT_EQ(result.err.find("\nUsage: corvane-site") != std::string::npos, c.usage) << joined << result.err;
        // Errors go to the error stream alone, so a script that captures a token from the output
        // does not pick up a message instead.
        EXPECT_EQ(result.out, "") << joined;
    }
    const ProcessResult badHandle = site({"token", "create", "--db", dir / "x.db", "--handle", "<b>"});
    // The command line is well formed and only the value is refused, hence status 1 and not 2.
    EXPECT_EQ(badHandle.status, 1);
    EXPECT_NE(badHandle.err.find("invalid handle"), std::string::npos);
}

TEST_F(SiteBinaryTest, ATakenPortIsReportedAsAFailure) {
    std::unique_ptr<BackgroundProcess> first;
    const int port = serve(first, {"--port", "0", "--db", ":memory:"});
    ASSERT_GT(port, 0);
    // Each server has its own in-memory database, so the port is the only thing they can clash
    // over.
    const ProcessResult second = site({"--port", std::to_string(port), "--db", ":memory:"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot listen"), std::string::npos) << second.err;
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(20), 0);
}

}  // namespace
}  // namespace corvane::site::testing
