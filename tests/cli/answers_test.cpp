// What the real binary answers when something is missing, refused or
// unreachable: a table of command lines with a temporary home and a scripted
// loopback site, each with its status, the stream it writes to and the line
// that tells the user what happened. Then `status` in-process, where its
// short wait for the site and the service manager are handed in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "cli/commands.hpp"
#include "core/build_settings.hpp"
#include "core/dashboard/dashboard.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/credential_store.hpp"
#include "support/run_binary.hpp"
#include "support/samples.hpp"
#include "support/scripted_server.hpp"
#include "support/site_process.hpp"
#include "support/standins.hpp"
#include "support/temp_home.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The body sent with a 401. The expected messages word the rejection themselves and do not quote
// this text.
const char* const kRejected = R"({"error":"invalid token"})";

// getline drops the newline, and a final newline adds no extra entry, so "a\nb\n" gives two lines
// and empty text gives none. A blank line stays as "", which the status rows rely on because their
// screen opens with one.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One command line and what it must answer. {home} and {site} in the
// arguments, environment and expected lines stand for the temporary home and
// the scripted site's URL.
struct Answer {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    // Runs before the binary starts, so files and scripted answers are in place for its first read
    // or request. It may be null, which leaves the home empty.
    std::function<void(const TempDir& home, ScriptedServer& site)> setUp;
    int status;
    enum Stream { out, err } stream;
    std::string line;       // the first line of that stream
    // Empty means nothing more to check, so a row cannot ask for a blank line here.
    std::string also = "";  // another line that must be among that stream's lines
};

// Replaces each marker wherever it occurs. The search resumes behind the inserted value, so a
// value that contained its own marker would not be expanded again without end. Text without
// markers comes back unchanged.
std::string expand(std::string text, const TempDir& home, const ScriptedServer& site) {
    for (const auto& [marker, value] :
         std::vector<std::pair<std::string, std::string>>{{"{home}", home.path()}, {"{site}", site.urlString()}})
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
    return text;
}

// Writes the login straight into the store under the temporary home, with the scripted site's own
// URL, so a command without --url or --token finds this site and the token "tok".
void signIn(const TempDir& home, const ScriptedServer& site) {
    CredentialStore(home.path()).save({site.urlString(), "tok"});
}
// The default names no method or path, so the heartbeat, the upload and the standing are refused
// alike. The saved login is there so that a command gets as far as asking the site.
void rejectEverything(const TempDir& home, ScriptedServer& site) {
    signIn(home, site);
    site.setDefault(ScriptedAnswer::json(401, kRejected));
}
// A sync talks to two endpoints, and both need an answer for it to end with status 0. The counts
// of zero fit a home that has no transcripts to send.
void acceptSyncs(const TempDir& home, ScriptedServer& site) {
    signIn(home, site);
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, R"({"recorded":true})"));
    site.setDefault("POST", "/api/ingest",
                    ScriptedAnswer::json(200, R"({"received":0,"inserted":0,"duplicates":0,"observedLive":0})"));
}
// The unnamed site parameter is there to match the setUp signature. The file lies in a project
// folder below .claude/projects, the place searched when CLAUDE_CONFIG_DIR is not set.
void oneTranscript(const TempDir& home, ScriptedServer&) {
    home.write(".claude/projects/-w-p/s.jsonl", AssistantLine{.inputTokens = 3, .outputTokens = 4}.text());
}

// Rows about the environment variable reuse this text: substr(5) cuts the five characters of
// "--url", and "CORVANE_URL" goes in front, giving "CORVANE_URL is empty -- give the site's
// address...". Changing the start of this string means changing that 5.
const std::string kEmpty = std::string("--url is empty -- give the site's address, such as ") + build::defaultSiteURL;
// {home} stays in the constant and is filled in at comparison, because each row has a different
// temporary home.
const std::string kNoTranscripts =
    "no transcripts: {home}/.claude/projects is not a folder -- Claude Code keeps them there unless "
    "CLAUDE_CONFIG_DIR names another";

// Status 2 marks a command line or destination that cannot be used, status 1 a command that
// started and failed. The status command exits 0 even with a rejected token, since reporting the
// problem is its job. Rows that sign in first and then give half a destination show that the
// missing half is not taken from the saved login: with CORVANE_URL set and "tok" stored, watch
// still refuses to start.
TEST(Answers, EachCommandLineSaysWhatHappenedOnTheRightStreamWithTheRightStatus) {
    const Answer answers[] = {
        // --- destinations that are incomplete or do not parse -----------------
        {"me: a URL without a token",
         {"me", "--url", "{site}"},
         {},
         nullptr,
         2,
         Answer::err,
         "corvane me: the token is missing: with --url, give --token or set CORVANE_TOKEN too (the saved login is "
         "used only without either)"},
        {"watch: CORVANE_URL without a token",
         {"watch"},
         {{"CORVANE_URL", "{site}"}},
         signIn,
         2,
         Answer::err,
         "corvane watch: the token is missing: with CORVANE_URL, give --token or set CORVANE_TOKEN too (the saved "
         "login is used only without either)"},
        {"me: a token without a URL",
         {"me", "--token", "t"},
         {},
         signIn,
         2,
         Answer::err,
         "corvane me: the site is missing: with --token, give --url or set CORVANE_URL too (the saved login is used "
         "only without either)"},
        // The flag reader refuses a --url that does not read, with the usage line.
        {"me: an empty --url",
         {"me", "--url", "", "--token", "t"},
         {},
         nullptr,
         2,
         Answer::err,
         "corvane me: --url takes a web address (http://\u2026 or https://\u2026), not \"\""},
        {"sync: --url not http",
         {"sync", "--url", "mailto:me", "--token", "t"},
         {},
         nullptr,
         2,
         Answer::err,
         "corvane sync: --url takes a web address (http://\u2026 or https://\u2026), not \"mailto:me\"",
         "usage: corvane sync [--url URL] [--token TOKEN] [--share-plan] [--exclude FOLDERS]"},
        // CORVANE_URL is read by the command itself: the reason, then the command's usage line.
        {"me: CORVANE_URL not http",
         {"me"},
         {{"CORVANE_URL", "ftp://example.com/"}, {"CORVANE_TOKEN", "t"}},
         nullptr,
         2,
         Answer::err,
         "corvane me: CORVANE_URL \"ftp://example.com/\" is not an http or https address"},
        {"sync: CORVANE_URL without a scheme",
         {"sync"},
         {{"CORVANE_URL", "example.com"}, {"CORVANE_TOKEN", "t"}},
         nullptr,
         2,
         Answer::err,
         "corvane sync: CORVANE_URL \"example.com\" is not a web address -- one starts with http:// or https://",
         "usage: corvane sync --url URL --token TOKEN   (or run `corvane login`)"},
        {"run: an empty CORVANE_URL",
         {"run"},
         {{"CORVANE_URL", ""}, {"CORVANE_TOKEN", "t"}},
         nullptr,
         2,
         Answer::err,
         "corvane run: CORVANE_URL" + kEmpty.substr(5)},
        {"me: a saved login whose URL does not parse",
         {"me"},
         {},
         [](const TempDir& home, ScriptedServer&) {
             // signIn would store the site's working URL, so this row writes its own unusable one.
             // The text is quoted back in the expected line.
             CredentialStore(home.path()).save({"not a url", "t"});
         },
         2,
         Answer::err,
         "corvane me: the saved login names no usable site (\"not a url\") -- run `corvane login` again"},
        {"me: nothing at all",
         {"me"},
         {},
         nullptr,
         2,
         Answer::err,
         "not signed in \u2014 run `corvane login --url <site>`"},
        {"login: an empty CORVANE_URL",
         {"login"},
         {{"CORVANE_URL", ""}},
         nullptr,
         2,
         Answer::err,
         "corvane login: CORVANE_URL" + kEmpty.substr(5),
         "usage: corvane login [--url URL]"},

        // --- a token the site rejects ------------------------------------------
        {"me: the saved login rejected",
         {"me"},
         {},
         rejectEverything,
         1,
         Answer::err,
         "corvane me failed: Agent token is invalid or was revoked -- run `corvane login` to sign in again"},
        {"me: a token from the command line rejected",
         {"me", "--url", "{site}", "--token", "x"},
         {},
         rejectEverything,
         1,
         Answer::err,
         "corvane me failed: Agent token is invalid or was revoked -- check --token or CORVANE_TOKEN"},
        {"status: the token rejected",
         {"status"},
         {},
         rejectEverything,
         0,
         Answer::out,
         "",
         "  linked      \u2014  token rejected -- run `corvane login`"},
        {"status: a URL that does not parse",
         {"status"},
         {{"CORVANE_URL", "ftp://x"}, {"CORVANE_TOKEN", "t"}},
         nullptr,
         0,
         Answer::out,
         "",
         "  linked      \u2014  CORVANE_URL \"ftp://x\" is not an http or https address"},
        // Before, every later cycle said "a newer saved login was left in place" and watched on for ever.
        {"watch: ends on a rejected token",
         {"watch", "--interval", "1"},
         {},
         rejectEverything,
         1,
         Answer::out,
         "heartbeat FAILED: Agent token is invalid or was revoked.",
         "token was rejected -- stopping. Run `corvane login` to reconnect."},

        // --- where the transcripts were looked for -----------------------------
        {"scan: no transcripts folder", {"scan"}, {}, nullptr, 0, Answer::out, kNoTranscripts},
        {"scan: CLAUDE_CONFIG_DIR names a folder without them",
         {"scan"},
         {{"CLAUDE_CONFIG_DIR", "{home}/elsewhere"}},
         nullptr,
         0,
         Answer::out,
         "no transcripts: {home}/elsewhere/projects is not a folder -- Claude Code keeps them there unless "
         "CLAUDE_CONFIG_DIR names another"},
        {"sync: no transcripts folder", {"sync"}, {}, acceptSyncs, 0, Answer::out, kNoTranscripts},
        {"scan: transcripts found", {"scan"}, {}, oneTranscript, 0, Answer::out, "files            1"},

        // --- logout --------------------------------------------------------------
        {"logout: nothing stored",
         {"logout"},
         {},
         nullptr,
         0,
         Answer::out,
         "already signed out -- no stored credentials."},
        {"logout: stored", {"logout"}, {}, signIn, 0, Answer::out, "signed out -- stored credentials removed."},
    };
    for (const Answer& a : answers) {
        // A new home and a new site per row keep a saved login, agent state or scripted answer
        // from reaching the next row. Both must outlive the run of the binary below.
        TempDir home;
        ScriptedServer site;
        if (a.setUp) a.setUp(home, site);
        std::vector<std::string> args;
        // The site's URL is known once the server exists, which is why the rows carry markers
        // instead of finished arguments.
        for (const auto& arg : a.args) args.push_back(expand(arg, home, site));
        std::map<std::string, std::string> environment;
        // Values are expanded, names are taken as they are.
        for (const auto& [name, value] : a.environment) environment[name] = expand(value, home, site);
        const auto r = runCorvane(home.path(), args, environment, 20);
        EXPECT_EQ(r.status, a.status) << a.name << "\n" << r.out << r.err;
        const std::string& stream = a.stream == Answer::out ? r.out : r.err;
        const std::string& other = a.stream == Answer::out ? r.err : r.out;
        const auto lines = linesOf(stream);
        // An assertion, because the next check reads lines[0]. It ends the whole test, so rows
        // after a silent command are not run; the other checks let the loop go on.
        ASSERT_FALSE(lines.empty()) << a.name << ": nothing on that stream; the other has\n" << other;
        // The whole line must match, not a part of it. For the status rows the expected first line
        // is "", the blank line that opens the screen.
        EXPECT_EQ(lines[0], expand(a.line, home, site)) << a.name << "\n" << stream;
        if (!a.also.empty()) {
            // This also compares complete lines, so the two leading spaces of a status line count,
            // while its position among the lines does not.
            EXPECT_NE(std::find(lines.begin(), lines.end(), expand(a.also, home, site)), lines.end()) << a.name << "\n"
                                                                                                      << stream;
        }
        // Failures and refusals leave standard output alone.
        if (a.stream == Answer::err) {
            EXPECT_EQ(r.out, "") << a.name;
        }
    }
}

// Output lost on the way must not look like success: a script that reads only the status would
// take missing output for a finished command. The commands chosen need neither a site nor a login.
TEST(Answers, OutputThatCannotBeWrittenFailsTheCommand) {
    TempDir home;
    // The second text is pasted into a shell command as a redirection: ">&-" closes standard
    // output before the binary starts.
    std::vector<std::pair<std::string, std::string>> outputs{{"a closed descriptor", ">&-"}};
    if (std::filesystem::exists("/dev/full")) outputs.emplace_back("a full disk", "> /dev/full");  // Linux only
    for (const auto& [name, redirect] : outputs) {
        for (const char* command : {"version", "help", "logout", "scan"}) {
            // With sh -c, the first argument after the script becomes $0 and the next $1, so the
            // binary's path and the command need no quoting of their own. exec puts the binary in
            // the shell's place, so the status is the binary's own.
            const auto r = runProcess("/bin/sh", {"-c", "exec \"$0\" \"$1\" " + redirect, CORVANE_BINARY, command},
                                      RunOptions{{{"HOME", home.path()}}, home.path(), 20});
            EXPECT_EQ(r.status, 1) << name << ": " << command;
            // rfind with position 0 can match at the start alone, which makes this a prefix test;
            // the reason after it may differ between the two outputs.
            EXPECT_EQ(r.err.rfind("corvane: could not write the output", 0), 0u) << name << ": " << r.err;
        }
    }
    // Written to a pipe that takes it, the same commands succeed.
    EXPECT_EQ(runCorvane(home.path(), {"version"}).status, 0);
}

// --- status in-process ------------------------------------------------------------

struct StatusRun {
    int status;
    std::string out, err;
    double seconds;
};

// Calls the dispatcher directly instead of starting the binary, because the service manager and
// the wait for the site can be handed in this way. The environment is fixed to the given home, and
// both streams are captured in strings. The default wait of 0.3 seconds keeps tests that have no
// site to ask short.
StatusRun status(const TempDir& home, const ToolPaths& tools, std::vector<std::string> args = {"status"},
                 double glanceSeconds = 0.3) {
    std::ostringstream out, err;
    cli::Context ctx{.args = std::move(args),
                     .progName = "corvane",
                     .environment = Environment::fixed(home.path()),
                     .out = out,
                     .err = err,
                     .tools = tools,
                     .glanceSeconds = glanceSeconds};
    // The steady clock does not jump when the system time is adjusted, so the measured time holds.
    const auto started = std::chrono::steady_clock::now();
    const int code = cli::dispatch(ctx);
    return {code, out.str(), err.str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
}

// A launchctl that has the job loaded, or one that has never heard of it.
ToolPaths launchd(const TempDir& dir, bool loaded) {
    // The two variants have different file names, so one test can use both in the same folder
    // without one overwriting the other.
    const std::string path = dir / (loaded ? "bin/loaded-launchctl" : "bin/empty-launchctl");
    // The script answers "launchctl print" with 0 when loaded and 113 when not. Another subcommand
    // falls through to exit 64, so a status that tried to change the service would get an error.
    writeExecutable(
        path, std::string("#!/bin/sh\ncase \"$1\" in print) exit ") + (loaded ? "0" : "113") + ";; esac\nexit 64\n");
    ToolPaths tools;
    tools.serviceManager = ServiceManager::launchd;
    tools.launchctl = path;
    return tools;
}

TEST(StatusCommand, ASlowSiteCostsTheGlanceOnlyAndIsNamed) {
    TempDir home, dir;
    ScriptedServer site;
    signIn(home, site);
    // Silent for far longer than the glance, and then a trickle.
    site.enqueue("GET", "/api/v1/me", ScriptedAnswer::json(200, "{}").delayed(20));
    // JSON allows the 400 leading spaces, so this body would be valid if it arrived whole. Running
    // out of time is what has to stop it, not a parse error.
    site.enqueue("GET", "/api/v1/me", ScriptedAnswer::json(200, std::string(400, ' ') + "{}").trickled(200, 0.1));
    // The queued answers are used in order: the first run meets the 20-second silence with a wait
    // of 0.3 seconds, the second the trickle with 1.5.
    for (int i = 0; i < 2; ++i) {
        const StatusRun r = status(home, launchd(dir, false), {"status"}, i == 0 ? 0.3 : 1.5);
        EXPECT_EQ(r.status, 0);
        // The bound leaves room for a slow machine, yet stays far below the 20 seconds the first
        // answer would take.
        EXPECT_LT(r.seconds, 4.0) << "the glance bounds the whole request, idle or trickling";
        EXPECT_NE(r.out.find(std::string("\n  linked      \u2014  site unreachable (no answer within ") +
                             (i == 0 ? "0.3s" : "1.5s") + ")\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, "");
    }
    // One request per run: a timeout is reported, not tried again.
    EXPECT_EQ(site.requests("GET", "/api/v1/me").size(), 2u);
}

// A site that refuses the connection is named once, with the reason.
TEST(StatusCommand, ASiteThatCannotBeReachedIsNamedWithTheReason) {
    TempDir home, dir;
    // Relies on nothing listening on port 9 of the loopback address, so the connection is refused
    // at once.
    CredentialStore(home.path()).save({"http://127.0.0.1:9/", "tok"});
    const std::string problem = "site unreachable at 127.0.0.1:9 (Could not connect to the server)";
    // With five seconds to wait, the refusal comes well before the limit. A very short wait could
    // end in the "no answer within" text instead.
    const StatusRun r = status(home, launchd(dir, false), {"status"}, 5);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n  linked      \u2014  " + problem + "\n"), std::string::npos) << r.out;
    // The JSON carries the same words under accountProblem, without the dash and label of the
    // screen.
    const StatusRun json = status(home, launchd(dir, false), {"status", "--json"}, 5);
    EXPECT_NE(json.out.find(R"("accountProblem":")" + problem + "\""), std::string::npos) << json.out;
}

TEST(StatusCommand, ALoadedServiceIsRunningEvenAfterAOneShotSyncWroteTheState) {
    TempDir home, dir;
    AgentState oneShot;
    oneShot.pid = 999'999;
    oneShot.mode = "sync";
    oneShot.startedAt = std::chrono::system_clock::now();
    AgentStateStore::atDefaultLocation(home.path()).save(oneShot);

    const StatusRun loaded = status(home, launchd(dir, true));
    EXPECT_NE(loaded.out.find("\n  agent       running   as the background service\n"), std::string::npos)
        << loaded.out;
    EXPECT_NE(loaded.out.find("\n  service     started   logs: "), std::string::npos) << loaded.out;

    const StatusRun notLoaded = status(home, launchd(dir, false));
    EXPECT_NE(notLoaded.out.find("\n  agent       idle      last run was a one-shot sync\n"), std::string::npos)
        << notLoaded.out;
}

// --- --json and --color ---------------------------------------------------------

const char* const kStanding =
    R"({"handle":"ada","rank":3,"total_players":120,"streak_days":4,"streak_best":9,"surplus":"ignored",)"
    R"("tokens":{"all_time":5000,"today":1500,"yesterday":100,"week":2500,"vs_yesterday":1400},)"
    R"("spend_usd":{"all_time":12.5,"today":1.25,"week":3},"visibility":"public","crew":{"slug":"owls"},)"
    R"("by_model":[{"model":"o3-mini","tokens":1000,"today":10,"spend_usd":1},)"
    R"({"model":"claude-opus-4","tokens":4000,"today":1490,"spend_usd":11.5}]})";

// Compares the whole output, byte for byte. Keys come out in alphabetical order, "surplus" is
// gone, and amounts are written as decimals, so a week of 3 becomes 3.0 while token counts stay
// whole.
TEST(JsonOutput, MeGivesTheStandingAsTheSiteNamesItWithItsDeclaredKeysOnly) {
    TempDir home;
    ScriptedServer site;
    signIn(home, site);
    site.setDefault("GET", "/api/v1/me", ScriptedAnswer::json(200, kStanding));
    const auto r = runCorvane(home.path(), {"me", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, R"({"by_model":[{"model":"o3-mini","spend_usd":1.0,"today":10,"tokens":1000},)"
                     R"({"model":"claude-opus-4","spend_usd":11.5,"today":1490,"tokens":4000}],"crew":{"slug":"owls"},)"
                     R"("handle":"ada","rank":3,"spend_usd":{"all_time":12.5,"today":1.25,"week":3.0},"streak_best":9,)"
                     R"("streak_days":4,"tokens":{"all_time":5000,"today":1500,"vs_yesterday":1400,"week":2500,)"
                     R"("yesterday":100},"total_players":120,"visibility":"public"})"
                     "\n");
    // A failure is still words on standard error, and nothing on standard output.
    site.setDefault("GET", "/api/v1/me", ScriptedAnswer::json(401, kRejected));
    const auto rejected = runCorvane(home.path(), {"me", "--json"});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_EQ(rejected.err.rfind("corvane me failed: ", 0), 0u) << rejected.err;
}

TEST(JsonOutput, StatusGivesTheFactsOfItsScreen) {
    TempDir home, dir;
    ScriptedServer site;
    signIn(home, site);
    site.setDefault("GET", "/api/v1/me", ScriptedAnswer::json(200, kStanding));
    AgentState running;
    // This process as the writer, which started before its state was written.
    running.pid = static_cast<int32_t>(::getpid());
    running.mode = "run";
    running.startedAt = std::chrono::system_clock::now();
    running.intervalSeconds = 60;
    // This is 2026-12-16T12:00:00Z. The prune time is 100 seconds earlier, hence 11:58:20Z in the
    // expected output.
    running.lastSyncAt = fromSecondsSinceEpoch(1'797'422'400);
    running.lastSyncOk = false;
    running.lastPruneLoss = 2;
    running.lastPruneAt = fromSecondsSinceEpoch(1'797'422'300);
    running.lastFailure = "The site answered 503.";
    running.queuedSubmissions = 2;
    AgentStateStore::atDefaultLocation(home.path()).save(running);

    const StatusRun r = status(home, launchd(dir, false), {"status", "--json"}, 5);
    EXPECT_EQ(r.status, 0) << r.err;
    // The linked list is derived from the standing's models: claude-opus-4 gives "claude" and
    // o3-mini gives "gpt". Of the crew, the slug alone is shown. The pid is joined in because it
    // changes from run to run.
    EXPECT_EQ(r.out, R"({"account":{"crew":"owls","linked":["claude","gpt"],"visibility":"public"},)"
                     R"("agent":{"backgroundService":false,"intervalSeconds":60,"pid":)" +
                         std::to_string(::getpid()) +
                         R"(,"state":"running"},"dropped":{"at":"2026-12-16T11:58:20Z","submissions":2},)"
                         R"("lastPush":{"at":"2026-12-16T12:00:00Z","failure":"The site answered 503.","ok":false},)"
                         R"("queued":{"submissions":2},"service":{"state":"notInstalled"}})"
                         "\n");

    // No state, the site rejecting the token, the service loaded.
    TempDir other;
    // The second home has no saved state, so dropped, lastPush and queued are left out entirely
    // instead of being null. The agent still counts as running because the service is loaded, and
    // accountProblem takes the place of account.
    ScriptedServer rejecting;
    rejectEverything(other, rejecting);
    const StatusRun bare = status(other, launchd(dir, true), {"status", "--json"}, 5);
    EXPECT_EQ(bare.out, R"({"accountProblem":"token rejected -- run `corvane login`",)"
                        R"("agent":{"backgroundService":true,"state":"running"},"service":{"logs":")" +
                            std::regex_replace(other / "Library/Logs/Corvane/corvane.log", std::regex("/"), "\\/") +
                            R"(","state":"started"}})"
                            "\n");
}

// What a failed sync records, status shows under the last push: why, and
// how much waits for the next one.
TEST(StatusCommand, AFailedSyncShowsItsReasonAndTheQueue) {
    TempDir home, dir;
    ScriptedServer site;
    signIn(home, site);
    // Gives the sync something to upload; the failing ingest then leaves one submission in the
    // queue.
    oneTranscript(home, site);
    site.setDefault("POST", "/api/heartbeat", ScriptedAnswer::json(200, R"({"recorded":true})"));
    site.setDefault("POST", "/api/ingest", ScriptedAnswer::json(503, R"({"error":"down for a moment"})"));
    site.setDefault("GET", "/api/v1/me", ScriptedAnswer::json(200, kStanding));
    std::ostringstream out, err;
    // The sleeper returns at once, so waits the sync asks for through it cost the test no time.
    cli::Context sync{.args = {"sync"},
                      .progName = "corvane",
                      .environment = Environment::fixed(home.path()),
                      .out = out,
                      .err = err,
                      .sleeper = [](double) {}};
    // The checks below read the state this failed sync saved, so going on after another result
    // would be pointless.
    ASSERT_EQ(cli::dispatch(sync), 1) << out.str() << err.str();

    const StatusRun screen = status(home, launchd(dir, false), {"status"}, 5);
    // The age is matched as digits because it depends on how fast the test runs. The four lines
    // must follow each other directly: [^\n] keeps a part of the pattern from running on into the
    // next line.
    EXPECT_TRUE(std::regex_search(screen.out, std::regex("\n  last push   \\d+s ago  \u00b7  FAILED  [^\n]+\n"
                                                         "  reason      upload failed: [^\n]*503[^\n]*\n"
                                                         "  queued      1 submission waits for the next push\n"
                                                         "  visibility  public")))
        << screen.out;
    // Status runs a second time on the same state: showing the queue does not empty it.
    const auto json = nlohmann::json::parse(status(home, launchd(dir, false), {"status", "--json"}, 5).out);
    EXPECT_EQ(json["queued"]["submissions"], 1) << json;
    EXPECT_EQ(json["lastPush"]["ok"], false) << json;
    EXPECT_NE(json["lastPush"]["failure"].get<std::string>().find("503"), std::string::npos) << json;
}

TEST(ColorChoice, TheFlagThenTheEnvironmentThenWhetherItIsATerminal) {
    using Choice = Dashboard::ColorChoice;
    // The order of precedence as rows: always and never settle the matter alone, even against
    // NO_COLOR and a dumb terminal. With automatic, NO_COLOR or TERM=dumb turns colour off on a
    // terminal, and without a terminal there is none.
    const struct {
        Choice choice;
        std::map<std::string, std::string> environment;
        bool terminal;
        bool colour;
    } cases[] = {
        {Choice::automatic, {}, true, true},
        {Choice::automatic, {}, false, false},
        {Choice::automatic, {{"NO_COLOR", "1"}}, true, false},
        {Choice::automatic, {{"NO_COLOR", ""}}, true, true},  // set but empty counts as unset
        {Choice::automatic, {{"TERM", "dumb"}}, true, false},
        {Choice::automatic, {{"TERM", "xterm-256color"}}, true, true},
        {Choice::always, {{"NO_COLOR", "1"}, {"TERM", "dumb"}}, false, true},  // asked for on the command line
        {Choice::never, {}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Dashboard::colorWanted(c.choice, Environment::fixed("/", c.environment), c.terminal), c.colour)
            << static_cast<int>(c.choice) << " terminal " << c.terminal << " " << c.environment.size();
    }
    EXPECT_EQ(Dashboard::colorChoice("auto"), Choice::automatic);
    EXPECT_EQ(Dashboard::colorChoice("always"), Choice::always);
    EXPECT_EQ(Dashboard::colorChoice("never"), Choice::never);
    // The names are case-sensitive, and an unknown one gives no value instead of falling back to
    // automatic.
    EXPECT_EQ(Dashboard::colorChoice("Always"), std::nullopt);

    // Through the binary, whose output here is a pipe.
    TempDir home;
    // The home is new, so the agent line reads "never run", here wrapped in a colour sequence and
    // its reset although the output is no terminal.
    const auto always = runCorvane(home.path(), {"status", "--color", "always"});
    EXPECT_EQ(always.status, 0);
    EXPECT_NE(always.out.find("  agent       \x1b[38;5;245mnever run\x1b[0m\n"), std::string::npos) << always.out;
    // No flag, the form with an equals sign and the form with a separate argument must all give
    // output without a single escape character.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"status", "--color=never"}, {"status", "--color", "auto"}}) {
        const auto plain = runCorvane(home.path(), args);
        EXPECT_EQ(plain.status, 0) << args.back();
        EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << args.back();
    }
    // This home has no login either, which would also end with status 2. The first line shows that
    // the flag is refused before the login is looked for.
    const auto wrong = runCorvane(home.path(), {"me", "--color", "sometimes"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err.substr(0, wrong.err.find('\n')),
              "corvane me: --color takes auto, always or never, not \"sometimes\"");
}

}  // namespace
}  // namespace corvane::testing
