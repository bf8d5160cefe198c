// login, me, status and watch through the real binary against the real site,
// and `watch` in a real terminal: tmux runs it, capture-pane reads the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/dashboard/dashboard.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/credential_store.hpp"
#include "support/samples.hpp"
#include "support/site_process.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

const std::string kTranscriptLine = AssistantLine{.inputTokens = 1200, .outputTokens = 3400}.text();

// A home with one transcript and a stored sign-in for `site`.
std::string signedInHome(const TempDir& home, const SiteProcess& site) {
    home.write(".claude/projects/-w-p/s.jsonl", kTranscriptLine);
    const std::string token = site.signIn();
    CredentialStore(home.path()).save({site.url(), token});
    return token;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// --- login and me ------------------------------------------------------------

TEST(LoginEndToEnd, SignsInOpensTheLinkAndMeShowsTheStanding) {
    TempDir home, data;
    SiteProcess site(data / "site.db");  // approves at the first poll
    const std::string opened = data / "opened.txt";
    // Written whole, then renamed: the test never reads a file half written.
    const std::string opener = data.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened +
                                                              ".part' && mv '" + opened + ".part' '" + opened + "'\n");
    ::chmod(opener.c_str(), 0755);
    const std::map<std::string, std::string> path{{"PATH", (data / "bin") + ":/usr/bin:/bin"}};

    const auto login = runCorvane(home.path(), {"login", "--url", site.url()}, path);
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(login.out, m,
                         std::regex("Opening (http://127\\.0\\.0\\.1:\\d+/cli-auth/approve\\?code=([A-Z0-9-]+)) in "
                                    "your browser to sign in\u2026\n\\(if nothing opens, paste that link into "
                                    "one yourself\\)\nThe page should show the code \\2\\.\n\nSigned in\\. `corvane "
                                    "me`, `corvane sync` and `corvane "
                                    "run` will use this from now on\\.\n")))
        << login.out;
    EXPECT_EQ(login.err, "");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opened); }));
    EXPECT_EQ(readFile(opened), m[1].str() + "\n");
    const auto stored = CredentialStore(home.path()).load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->url, site.url());
    EXPECT_EQ(permissionsOf(CredentialStore(home.path()).file()), 0600u);

    // `corvane` alone is `corvane me`; output is no terminal, so no colour.
    const auto me = runCorvane(home.path(), {"me"});
    const auto bare = runCorvane(home.path(), {});
    ASSERT_EQ(me.status, 0) << me.err;
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.out, me.out);
    EXPECT_EQ(me.out, Dashboard(false).renderMe(decodeMeResponse(site.me(stored->token).dump())) + "\n");
    EXPECT_EQ(me.out.find('\x1b'), std::string::npos);

    // A revoked token: the fetch fails with the site's word for it.
    site.revoke(stored->token);
    const auto revoked = runCorvane(home.path(), {"me"});
    EXPECT_EQ(revoked.status, 1);
    EXPECT_EQ(revoked.err,
              "corvane me failed: Agent token is invalid or was revoked -- run `corvane login` to sign in again\n");

    const auto logout = runCorvane(home.path(), {"logout"});
    EXPECT_EQ(logout.status, 0);
    EXPECT_EQ(logout.out, "signed out -- stored credentials removed.\n");
    for (const auto& args : {std::vector<std::string>{"me"}, std::vector<std::string>{}, {"watch"}}) {
        const auto signedOut = runCorvane(home.path(), args);
        EXPECT_EQ(signedOut.status, 2);
        EXPECT_EQ(signedOut.err, "not signed in \u2014 run `corvane login --url <site>`\n");
        EXPECT_EQ(signedOut.out, "");
    }
}

// --- status ------------------------------------------------------------------

TEST(StatusEndToEnd, WithoutASignInOrAnyStateOnlyTheLocalLines) {
    TempDir home;
    const auto status = runCorvane(home.path(), {"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "\n  agent       never run\n  linked      \u2014\n  last push   never\n  visibility  \u2014\n"
              "  service     not installed -- `corvane start` runs it in the background\n\n");
    EXPECT_EQ(status.err, "");
}

TEST(StatusEndToEnd, ARunningAgentThenAStoppedOneThenAOneShotSync) {
    TempDir home, data;
    SiteProcess site(data / "site.db");
    signedInHome(home, site);
    const std::string stateFile = AgentStateStore::atDefaultLocation(home.path()).file();

    // `run` writes its start record before its first wait.
    RunOptions options{{{"HOME", home.path()}, {"TZ", "UTC"}}, home.path(), 60};
    BackgroundProcess run(CORVANE_BINARY, {"run", "--interval", "300"}, options);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(stateFile); })) << run.out() << run.err();

    const auto running = runCorvane(home.path(), {"status"});
    EXPECT_EQ(running.status, 0);
    EXPECT_NE(running.out.find("\n  agent       running   pid " + std::to_string(run.pid()) + ", pushes every 5m\n"),
              std::string::npos)
        << running.out;
    EXPECT_NE(running.out.find("\n  linked      claude\n"), std::string::npos) << running.out;
    EXPECT_NE(running.out.find("\n  last push   never\n"), std::string::npos) << running.out;

    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(20), 0) << run.out();
    const auto stopped = runCorvane(home.path(), {"status"});
    EXPECT_NE(
        stopped.out.find("\n  agent       stopped   last pid " + std::to_string(run.pid()) + " is no longer running\n"),
        std::string::npos)
        << stopped.out;

    ASSERT_EQ(runCorvane(home.path(), {"sync"}).status, 0);
    const auto afterSync = runCorvane(home.path(), {"status"});
    EXPECT_NE(afterSync.out.find("\n  agent       idle      last run was a one-shot sync\n"), std::string::npos)
        << afterSync.out;
    EXPECT_TRUE(std::regex_search(afterSync.out,
                                  std::regex("\n  last push   \\d+s ago  \u00b7  counts only, no prompt data\n")))
        << afterSync.out;
    EXPECT_TRUE(std::regex_search(afterSync.out, std::regex("\n  visibility  [a-z]+\n  service     [^\n]+\n\n$")))
        << afterSync.out;

    // The site gone: the local lines stay, the account lines say "—" and why, status 0.
    site.stop();
    const auto offline = runCorvane(home.path(), {"status"});
    EXPECT_EQ(offline.status, 0);
    EXPECT_TRUE(
        std::regex_search(offline.out, std::regex("\n  linked      \u2014  site unreachable at 127\\.0\\.0\\.1:\\d+ "
                                                  "\\(Could not connect to the server\\)\n")))
        << offline.out;
    EXPECT_NE(offline.out.find("\n  visibility  \u2014\n"), std::string::npos) << offline.out;
    EXPECT_NE(offline.out.find("\n  agent       idle      last run was a one-shot sync\n"), std::string::npos);
}

TEST(StatusEndToEnd, APidTakenOverByALaterProcessIsNotTheAgent) {
    TempDir home;
    // The agent's pid, given after it ended to a process that started an
    // hour after the agent recorded its start.
    BackgroundProcess later("/bin/sleep", {"30"}, {});
    AgentState state;
    state.pid = later.pid();
    state.mode = "run";
    state.startedAt = std::chrono::system_clock::now() - 1h;
    state.url = "http://127.0.0.1:9/";
    state.intervalSeconds = 300;
    AgentStateStore::atDefaultLocation(home.path()).save(state);
    const auto status = runCorvane(home.path(), {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\n  agent       stopped   last pid " + std::to_string(later.pid()) +
                              " is no longer running\n"),
              std::string::npos)
        << status.out;
}

// --- watch in a terminal -----------------------------------------------------

// A private tmux server for one test: its own socket, a configuration that
// keeps a pane after its program ends (to read the last screen), killed at
// the end.
class Tmux {
public:
    explicit Tmux(const TempDir& dir)
        : socket_(dir / "tmux.sock"),
          config_(dir.write("tmux.conf", "set -g remain-on-exit on\nset -g history-limit 5000\n")) {}
    ~Tmux() { run({"kill-server"}); }

    ProcessResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"-S", socket_, "-f", config_};
        all.insert(all.end(), args.begin(), args.end());
        return runProcess("/usr/bin/tmux", all, RunOptions{{{"PATH", "/usr/bin:/bin"}}, std::nullopt, 30});
    }

    // Starts `program args...` in a new 100x40 window of session `name`.
    void start(const std::string& name, const std::vector<std::string>& command) const {
        std::vector<std::string> args{"new-session", "-d", "-s", name, "-x", "100", "-y", "40"};
        args.insert(args.end(), command.begin(), command.end());
        const auto r = run(args);
        if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.err);
    }

    // The visible screen; with `history` the scrolled-off lines above it too;
    // with `escapes` the colours as escape sequences.
    std::string screen(const std::string& name, bool history = false, bool escapes = false) const {
        std::vector<std::string> args{"capture-pane", "-p", "-t", name};
        if (history) args.insert(args.end(), {"-S", "-"});
        if (escapes) args.push_back("-e");
        return run(args).out;
    }

    std::string format(const std::string& name, const std::string& format) const {
        std::string out = run({"display-message", "-p", "-t", name, format}).out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    std::string socket_, config_;
};

// `corvane watch args...` under bash, which writes the exit status to
// `statusFile` once watch has ended. (tmux's own record of a pane's exit
// status is not reliable: now and then it leaves the ended program
// unreaped.) Bash runs watch in the foreground and, when Ctrl-C reaches both,
// waits for it and carries on unless watch itself died of the signal.
std::vector<std::string> watchCommand(const TempDir& home, const std::string& statusFile,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> command{"/bin/bash",
                                     "-c",
                                     "\"$@\"; echo $? > '" + statusFile + "'",
                                     "bash",
                                     "/usr/bin/env",
                                     "HOME=" + home.path(),
                                     "TZ=UTC",
                                     "PATH=/usr/bin:/bin",
                                     CORVANE_BINARY,
                                     "watch"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The exit status written by watchCommand's shell, once there is one.
std::optional<std::string> exitStatus(const std::string& statusFile, std::chrono::milliseconds timeout = 10s) {
    if (!eventually([&] { return !readFile(statusFile).empty(); }, timeout)) return std::nullopt;
    std::string text = readFile(statusFile);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The parent process of `pid`, from /proc.
std::string parentOf(const std::string& pid) {
    const std::string stat = readFile("/proc/" + pid + "/stat");
    std::smatch m;
    return std::regex_search(stat, m, std::regex(R"(\) \S (\d+) )")) ? m[1].str() : std::string();
}

TEST(WatchInATerminal, RedrawsInPlaceShowsAsRunningAndStopsWithinASecondOfCtrlC) {
    TempDir home, data;
    SiteProcess site(data / "site.db");
    signedInHome(home, site);
    Tmux tmux(data);
    tmux.start("w", watchCommand(home, data / "w.status", {"--interval", "1"}));

    const auto header = std::regex("^corvane watch   synced \\d+s ago\n\n  @[^ ]+   \u00b7  rank ");
    ASSERT_TRUE(eventually([&] { return std::regex_search(tmux.screen("w"), header); })) << tmux.screen("w");

    // Several cycles: the agent state moves on, each redraw clears the screen
    // (the earlier screens scroll into the history), and the visible screen
    // always holds exactly one copy.
    const AgentStateStore store = AgentStateStore::atDefaultLocation(home.path());
    const auto firstSync = store.load();
    ASSERT_TRUE(firstSync && firstSync->lastSyncAt);
    EXPECT_EQ(firstSync->mode, "watch");
    ASSERT_TRUE(eventually([&] {
        const auto now = store.load();
        return now && now->lastSyncAt && *now->lastSyncAt >= *firstSync->lastSyncAt + 2s;
    })) << tmux.screen("w");
    const std::string screen = tmux.screen("w");
    EXPECT_TRUE(std::regex_search(screen, header)) << screen;
    EXPECT_EQ(countOf(screen, "watch   synced"), 1) << screen;
    EXPECT_NE(screen.find("\n  all time    "), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n  by model "), std::string::npos) << screen;
    EXPECT_GE(countOf(tmux.screen("w", /*history=*/true), "watch   synced"), 2);
    EXPECT_EQ(screen.find('\x1b'), std::string::npos);
    EXPECT_NE(tmux.screen("w", false, /*escapes=*/true).find("\x1b["), std::string::npos) << "a terminal gets colour";

    // Another terminal sees the watching process (the pane's shell's child)
    // as a running agent.
    const std::string pid = std::to_string(store.load()->pid);
    EXPECT_EQ(parentOf(pid), tmux.format("w", "#{pane_pid}"));
    const auto status = runCorvane(home.path(), {"status"});
    EXPECT_NE(status.out.find("\n  agent       running   pid " + pid + ", pushes every 1s\n"), std::string::npos)
        << status.out;

    // Ctrl-C while it waits.
    tmux.start("slow", watchCommand(home, data / "slow.status", {"--interval", "300"}));
    ASSERT_TRUE(eventually([&] { return std::regex_search(tmux.screen("slow"), header); }));
    std::this_thread::sleep_for(300ms);
    const auto pressed = steady_clock::now();
    tmux.run({"send-keys", "-t", "slow", "C-c"});
    EXPECT_EQ(exitStatus(data / "slow.status"), "0");
    const double seconds = std::chrono::duration<double>(steady_clock::now() - pressed).count();
    EXPECT_LT(seconds, 2.5) << "a stop request is seen within about a second";
    const std::string last = tmux.screen("slow");
    // An empty line, then the words; the terminal itself may echo the ^C on
    // the line where the empty one starts.
    EXPECT_TRUE(std::regex_search(last, std::regex("\n(\\^C)?\nstopped watching\\.\n"))) << last;

    tmux.run({"send-keys", "-t", "w", "C-c"});
    EXPECT_EQ(exitStatus(data / "w.status"), "0");
}

TEST(ColourInATerminal, OnUnlessNoColorTermDumbOrTheFlagSaysOtherwise) {
    TempDir home, data;
    Tmux tmux(data);
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> flags;
        bool colour;
    } cases[] = {
        {"plain", {}, {}, true},
        {"NO_COLOR", {"NO_COLOR=1"}, {}, false},
        {"TERM=dumb", {"TERM=dumb"}, {}, false},
        {"--color never", {}, {"--color", "never"}, false},
        {"--color=always over NO_COLOR", {"NO_COLOR=1"}, {"--color=always"}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command{"/usr/bin/env", "HOME=" + home.path(), "PATH=/usr/bin:/bin"};
        command.insert(command.end(), c.environment.begin(), c.environment.end());
        command.push_back(CORVANE_BINARY);
        command.push_back("status");
        command.insert(command.end(), c.flags.begin(), c.flags.end());
        const std::string name = "c" + std::to_string(&c - cases);
        tmux.start(name, command);
        ASSERT_TRUE(eventually([&] { return tmux.screen(name).find("  service     ") != std::string::npos; }))
            << c.name << "\n"
            << tmux.screen(name);
        const std::string screen = tmux.screen(name, false, /*escapes=*/true);
        // "never run" is grey when coloured.
        EXPECT_EQ(screen.find("\x1b[") != std::string::npos, c.colour) << c.name << "\n" << screen;
        EXPECT_NE(tmux.screen(name).find("  agent       never run\n"), std::string::npos) << c.name;
    }
}

TEST(WatchInATerminal, TheShortestIntervalKeepsCyclingAndAFailedFetchStaysUntilTheNextRedraw) {
    TempDir home, data;
    // Cycles a second apart go past the site's default request rate; that is
    // not what this test is about.
    auto site = std::make_unique<SiteProcess>(data / "site.db", 0, std::vector<std::string>{"--rate-limit", "0"});
    signedInHome(home, *site);
    const int port = site->port();
    Tmux tmux(data);
    tmux.start("z", watchCommand(home, data / "z.status", {"--interval", "1"}));

    const AgentStateStore store = AgentStateStore::atDefaultLocation(home.path());
    ASSERT_TRUE(eventually([&] { return tmux.screen("z").rfind("corvane watch   synced ", 0) == 0; }))
        << tmux.screen("z");
    const auto first = store.load();
    ASSERT_TRUE(first && first->lastSyncAt);
    ASSERT_TRUE(eventually([&] {
        const auto now = store.load();
        return now && now->lastSyncAt && *now->lastSyncAt >= *first->lastSyncAt + 2s;
    })) << "cycles follow each other a second apart";
    EXPECT_GE(countOf(tmux.screen("z", /*history=*/true), "watch   synced"), 3);

    // The site goes away: the fetch fails, says so once per cycle and keeps going.
    site->stop();
    ASSERT_TRUE(eventually([&] { return tmux.screen("z").find("watch: fetch failed: ") != std::string::npos; }))
        << tmux.screen("z");
    EXPECT_EQ(exitStatus(data / "z.status", 0ms), std::nullopt) << "still watching";

    // Back on the same port: the next good cycle clears the failure lines.
    site = std::make_unique<SiteProcess>(data / "site.db", port);
    ASSERT_TRUE(eventually([&] {
        const std::string s = tmux.screen("z");
        return s.rfind("corvane watch   synced ", 0) == 0 && s.find("fetch failed") == std::string::npos;
    })) << tmux.screen("z");

    tmux.run({"send-keys", "-t", "z", "C-c"});
    EXPECT_EQ(exitStatus(data / "z.status"), "0");
    EXPECT_NE(tmux.screen("z").find("stopped watching."), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
