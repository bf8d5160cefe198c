/*
 * Checks how the agent's state record is encoded, stored and read back, and how a reader tells
 * whether the process that wrote it still runs. Two builders supply a record at start and one
 * after a cycle, which the tests save, compare or alter. File tests use temporary home
 * directories, and save and load meet at the store's default location below them. Reading is all
 * or nothing, so a missing or malformed file gives no record, while a failed save throws. The
 * process tests start real children and need a POSIX system.
 */
#include "core/state/agent_state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/linux_calls.hpp"
#include "support/run_binary.hpp"
#include "support/temp_home.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// 2025-03-01T09:30:00Z
const SystemTime march1{1740821400s};

// A record as a run writes it before its first cycle: pacing is set and no outcome is recorded
// yet, which later tests rely on.
AgentState runState() {
    AgentState s;
    s.pid = 4242;
    s.mode = "run";
    s.startedAt = march1;
    s.url = "https://corvane.example.com/";
    s.sharePlan = true;
    s.intervalSeconds = 300;
    s.rapidStarts = 2;
    return s;
}

// Neighbouring members get different values, such as a failed sync with a good heartbeat and a
// prune one minute before the sync, so a mix-up between two of them breaks equality.
AgentState afterACycle() {
    AgentState s = runState();
    // Cleared so that this record also covers a missing member alongside the filled ones.
    s.rapidStarts.reset();
    s.lastSyncAt = march1 + 5min;
    s.lastSyncOk = false;
    s.lastHeartbeatOk = true;
    s.lastPruneLoss = 3;
    s.lastPruneAt = march1 + 4min;
    s.lastFailure = "Could not connect to the server.";
    s.queuedSubmissions = 2;
    return s;
}

TEST(AgentStateStore, Locations) {
#if defined(__APPLE__)
    EXPECT_EQ(AgentStateStore::atDefaultLocation("/Users/someone").file(),
              "/Users/someone/Library/Application Support/Corvane/agent-state.json");
#else
    // XDG: $XDG_STATE_HOME/corvane when it is absolute, else ~/.local/state/corvane.
    EXPECT_EQ(AgentStateStore::atDefaultLocation("/home/someone").file(),
              "/home/someone/.local/state/corvane/agent-state.json");
    // A fixed environment keeps the result independent of the variables set on the machine running
    // the test.
    EXPECT_EQ(
        AgentStateStore::atDefaultLocation(Environment::fixed("/home/someone", {{"XDG_STATE_HOME", "/st"}})).file(),
        "/st/corvane/agent-state.json");
    // An empty or relative value counts as unset, since a relative path would make the location
    // depend on the working directory.
    for (const char* ignored : {"", "relative/state"})
        EXPECT_EQ(AgentStateStore::atDefaultLocation(Environment::fixed("/home/someone", {{"XDG_STATE_HOME", ignored}}))
                      .file(),
                  "/home/someone/.local/state/corvane/agent-state.json")
            << ignored;
#endif
    // An explicit folder replaces the default one entirely and is joined only with the file name;
    // without one the default location applies.
    EXPECT_EQ(AgentStateStore(std::string("/elsewhere"), "/Users/someone").file(), "/elsewhere/agent-state.json");
    EXPECT_EQ(AgentStateStore(std::nullopt, "/Users/someone").file(),
              AgentStateStore::atDefaultLocation("/Users/someone").file());
}

TEST(AgentStateStore, SavedStatesLoadBackEqual) {
    // Leaves every optional member unset, so the round trip shows that absent stays absent.
    AgentState sync;
    sync.pid = 1;
    sync.mode = "sync";
    sync.startedAt = march1;
    sync.url = "http://127.0.0.1:8080";
    const std::pair<const char*, AgentState> cases[] = {
        {"run at start", runState()}, {"after a cycle", afterACycle()}, {"sync, no optionals", sync}};
    for (const auto& [label, state] : cases) {
        TempDir home;
        const auto store = AgentStateStore::atDefaultLocation(home.path());
        store.save(state);
        // The loaded value is an optional, so a failed load compares unequal instead of being
        // dereferenced. Equality holds because the times used here are whole seconds, and the file
        // keeps no fractions.
        EXPECT_EQ(store.load(), state) << label;
        // Octal modes: the file can be read and written by its owner alone, and the folder, which
        // save() creates, can be entered by its owner alone.
        EXPECT_EQ(testing::permissionsOf(store.file()), 0600u) << label;
        EXPECT_EQ(testing::permissionsOf(files::parentPath(store.file())), 0700u) << label;
    }
}

TEST(AgentStateStore, WrittenFormIsCompactWithWholeSecondDatesAndNoNulls) {
    TempDir home;
    const auto store = AgentStateStore::atDefaultLocation(home.path());
    AgentState state = afterACycle();
    state.mode = "sync";
    state.intervalSeconds.reset();
    state.lastHeartbeatOk.reset();
    // Nearly a full second, to tell cutting off from rounding: the file must say 09:30:00 and not
    // 09:30:01.
    state.startedAt = march1 + 999ms;
    state.lastSyncAt = march1 + 61s + 500ms;

    store.save(state);

    const std::string text = testing::readFile(store.file());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Unset members are left out, not written as null. The plain text search works because none of
    // the values contains that word.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    // Compared as parsed values, so the order of the keys is not fixed by this test.
    const auto document = nlohmann::json::parse(text);
    const nlohmann::json expected = {
        {"pid", 4242},
        {"mode", "sync"},
        {"startedAt", "2025-03-01T09:30:00Z"},
        {"url", "https://corvane.example.com/"},
        {"sharePlan", true},
        {"lastSyncAt", "2025-03-01T09:31:01Z"},
        {"lastSyncOk", false},
        {"lastPruneLoss", 3},
        {"lastPruneAt", "2025-03-01T09:34:00Z"},
        {"lastFailure", "Could not connect to the server."},
        {"queuedSubmissions", 2},
    };
    EXPECT_EQ(document, expected) << text;

    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    // The fraction is lost on the way through the file, so the loaded time is the cut one and not
    // the one that was saved.
    EXPECT_EQ(loaded->startedAt, march1);
    EXPECT_EQ(loaded->lastSyncAt, march1 + 61s);
    EXPECT_FALSE(loaded->intervalSeconds);
    EXPECT_FALSE(loaded->lastHeartbeatOk);
    EXPECT_FALSE(loaded->rapidStarts);
}

TEST(AgentStateStore, LoadReadsWhatOtherWritersProduce) {
    struct Case {
        const char* label;
        const char* content;
        std::optional<double> intervalSeconds;
        std::optional<bool> lastSyncOk;
    };
    // The cases share the same required members, which the loop checks once for each, and differ
    // in the optional ones. The last writes whole numbers as 7.0 and 300.0, which must be accepted
    // even for the integer pid.
    const Case cases[] = {
        {"required members only",
         R"({"pid":7,"mode":"run","startedAt":"2025-03-01T09:30:00Z","url":"u","sharePlan":false})", std::nullopt,
         std::nullopt},
        {"unknown members ignored",
         R"({"pid":7,"mode":"run","startedAt":"2025-03-01T09:30:00Z","url":"u","sharePlan":false,"extra":[1,{}],"intervalSeconds":60})",
         60.0, std::nullopt},
        {"null optionals count as absent",
         R"({"pid":7,"mode":"run","startedAt":"2025-03-01T09:30:00Z","url":"u","sharePlan":false,"lastSyncOk":null,"lastSyncAt":null})",
         std::nullopt, std::nullopt},
        {"whole-valued number forms",
         R"({"pid":7.0,"mode":"run","startedAt":"2025-03-01T09:30:00Z","url":"u","sharePlan":false,"intervalSeconds":300.0,"lastSyncOk":true})",
         300.0, true},
    };
    for (const auto& c : cases) {
        TempDir home;
        // Written by hand to get around save(), which would not produce these forms.
        home.write(testing::agentFolder() + "/agent-state.json", c.content);
        const auto loaded = AgentStateStore::atDefaultLocation(home.path()).load();
        ASSERT_TRUE(loaded) << c.label;
        EXPECT_EQ(loaded->pid, 7) << c.label;
        EXPECT_EQ(loaded->startedAt, march1) << c.label;
        EXPECT_EQ(loaded->intervalSeconds, c.intervalSeconds) << c.label;
        EXPECT_EQ(loaded->lastSyncOk, c.lastSyncOk) << c.label;
    }
}

TEST(AgentStateStore, AnyMalformedMemberMakesTheWholeFileUnreadable) {
    // Each case starts from a valid file and changes one member.
    const nlohmann::json valid = {{"pid", 7},   {"mode", "run"},      {"startedAt", "2025-03-01T09:30:00Z"},
                                  {"url", "u"}, {"sharePlan", false}, {"lastSyncAt", "2025-03-01T09:35:00Z"}};
    struct Case {
        const char* label;
        const char* key;
        nlohmann::json value;  // null here means "remove the member"
    };
    // Several values are near misses. The date with an offset names the same instant as the valid
    // one, since 10:30 at +01:00 is 09:30Z, and is refused for its form alone. The pid 4294967296
    // is 2 to the power 32, which would become 0 if cut down to 32 bits.
    const Case cases[] = {
        {"date with fractional seconds", "startedAt", "2025-03-01T09:30:00.250Z"},
        {"optional date with fractional seconds", "lastSyncAt", "2025-03-01T09:35:00.5Z"},
        {"date with an offset instead of Z", "startedAt", "2025-03-01T10:30:00+01:00"},
        {"date without a zone", "lastSyncAt", "2025-03-01T09:35:00"},
        {"date as a number", "startedAt", 1740821400},
        {"impossible date", "startedAt", "2025-02-30T09:30:00Z"},
        {"pid missing", "pid", nullptr},
        {"pid as text", "pid", "7"},
        {"pid beyond 32 bits", "pid", 4294967296LL},
        {"pid with a fraction", "pid", 7.5},
        {"mode missing", "mode", nullptr},
        {"startedAt missing", "startedAt", nullptr},
        {"url missing", "url", nullptr},
        {"sharePlan as a number", "sharePlan", 1},
        {"sharePlan missing", "sharePlan", nullptr},
        {"intervalSeconds as text", "intervalSeconds", "300"},
        {"rapidStarts with a fraction", "rapidStarts", 1.5},
        {"lastSyncOk as text", "lastSyncOk", "true"},
        {"lastFailure as a number", "lastFailure", 503},
        {"queuedSubmissions as text", "queuedSubmissions", "2"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so one change does not leak into the next.
        nlohmann::json document = valid;
        // A nullptr in the table becomes a JSON null, which here selects removal and is not itself
        // written to the file.
        if (c.value.is_null())
            document.erase(c.key);
        else
            document[c.key] = c.value;
        TempDir home;
        home.write(testing::agentFolder() + "/agent-state.json", document.dump());
        EXPECT_EQ(AgentStateStore::atDefaultLocation(home.path()).load(), std::nullopt) << c.label;
    }
    // An empty file, text that is not JSON, JSON that is not an object, and an object cut off
    // before its closing brace all read as no record, without an exception.
    for (const char* content : {"", "not json", "[]", "null", R"({"pid":7)"}) {
        TempDir home;
        home.write(testing::agentFolder() + "/agent-state.json", content);
        EXPECT_EQ(AgentStateStore::atDefaultLocation(home.path()).load(), std::nullopt) << content;
    }
    TempDir home;
    EXPECT_EQ(AgentStateStore::atDefaultLocation(home.path()).load(), std::nullopt) << "missing file";
}

// A new run's record keeps the last cycle's outcome of the one before it,
// and nothing of its identity or pacing.
TEST(AgentState, ANewRecordKeepsThePreviousOutcomeOnly) {
    AgentState next;
    next.pid = 99;
    next.mode = "run";
    next.startedAt = march1 + 1h;
    next.url = "https://other.example.com/";
    next.intervalSeconds = 60;
    // Set to zero while the previous record has no value, so the test notices if the previous
    // record's absence were copied over it.
    next.rapidStarts = 0;
    const AgentState previous = afterACycle();
    next.keepOutcomeOf(previous);

    // Starts from the previous record and overrides only identity and pacing, so whatever is left
    // must have been carried over by keepOutcomeOf().
    AgentState expected = previous;
    expected.pid = 99;
    expected.startedAt = march1 + 1h;
    expected.url = "https://other.example.com/";
    // The previous record has true here and the new one kept its default, so this shows the
    // setting is not inherited.
    expected.sharePlan = false;
    expected.intervalSeconds = 60;
    expected.rapidStarts = 0;
    EXPECT_EQ(next, expected);

    // Begins with the outcomes just copied, so the call has to clear them: unset members of the
    // predecessor replace set ones and are not skipped. On these optionals the operators below
    // test presence, not the stored value.
    AgentState fresh = next;
    fresh.keepOutcomeOf(runState());
    EXPECT_FALSE(fresh.lastSyncAt || fresh.lastSyncOk || fresh.lastHeartbeatOk || fresh.lastFailure ||
                 fresh.queuedSubmissions || fresh.lastPruneLoss || fresh.lastPruneAt)
        << "a predecessor that never synced leaves nothing to keep";
}

TEST(AgentState, FailureTextsAreBoundedAtACharacterBoundary) {
    EXPECT_EQ(boundedFailureText("Could not connect to the server."), "Could not connect to the server.");
    // Exactly at the limit nothing is cut and no ellipsis is added.
    const std::string exact(AgentState::failureTextLimit, 'x');
    EXPECT_EQ(boundedFailureText(exact), exact);
    // Two-byte characters only: the cut lands on a continuation byte and
    // must step back off it.
    std::string long_;
    for (int i = 0; i < 200; ++i) long_ += "\u00E9";
    const std::string cut = boundedFailureText(long_);
    EXPECT_LE(cut.size(), AgentState::failureTextLimit);
    // The last five bytes are one whole two-byte letter and the three-byte ellipsis.
    EXPECT_EQ(cut.substr(cut.size() - 5), "\u00E9\u2026");
    // The ellipsis leaves the limit minus 3 bytes for text, an odd number here, so half a letter
    // has to go. With a limit of 10 there would be room for 7 bytes, 6 would be used, and 6 + 3 =
    // 9.
    EXPECT_EQ(cut.size(), AgentState::failureTextLimit - 1) << "one byte short of the limit: whole characters only";
}

TEST(AgentStateStore, SaveFailuresReachTheCaller) {
    TempDir home;
    // A plain file sits where the folder belongs, so the folder cannot be created.
    home.write(testing::agentFolder(), "a file where the folder must go");
    EXPECT_THROW(AgentStateStore::atDefaultLocation(home.path()).save(runState()), FileError);

    TempDir other;
    const auto store = AgentStateStore::atDefaultLocation(other.path());
    AgentState state = runState();
    // JSON has no form for NaN. The JSON library would write it as null, which load() treats as
    // absent, so the value would vanish unnoticed if save() did not refuse.
    state.intervalSeconds = std::nan("");
    EXPECT_THROW(store.save(state), Error);
    EXPECT_FALSE(files::exists(store.file())) << "nothing is written for a state that cannot be encoded";
}

TEST(AgentStateStore, IsProcessAlive) {
    EXPECT_TRUE(AgentStateStore::isProcessAlive(static_cast<int32_t>(::getpid())));
    // Zero and negative numbers name process groups; they are never signalled.
    EXPECT_FALSE(AgentStateStore::isProcessAlive(0));
    // For kill() the number -1 means every process the caller may signal, so it must be rejected
    // before any such call.
    EXPECT_FALSE(AgentStateStore::isProcessAlive(-1));

    // A child that has exited and been reaped no longer exists.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit() skips the exit handlers and the output buffers copied from the parent, so the child
    // does not print the test's pending output a second time.
    if (child == 0) ::_exit(0);
    int status = 0;
    // Until it is reaped an exited child keeps its pid and would still count as existing, so the
    // wait has to come before the check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(AgentStateStore::isProcessAlive(static_cast<int32_t>(child)));
}

// A pid is the writer's only while the process under it started no later
// than the state says the writer did: after the writer ends its pid can be
// given to any later process.
TEST(AgentStateStore, IsWriterAliveOnlyForTheProcessThatWroteTheState) {
    const SystemTime now = std::chrono::system_clock::now();
    const auto self = static_cast<int32_t>(::getpid());
    // Sleeps long enough to outlast the checks. It starts just after the time in now was taken.
    testing::BackgroundProcess later("/bin/sleep", {"30"}, {});
    const auto laterPid = static_cast<int32_t>(later.pid());
    testing::BackgroundProcess gone("/bin/true", {}, {});
    const auto gonePid = static_cast<int32_t>(gone.pid());
    // Waiting makes sure the process has ended and been reaped before its pid is used as one that
    // nobody has.
    ASSERT_EQ(gone.wait(10), 0);
    // Where start times are unknown, a live pid is all there is to go on.
#if CORVANE_LINUX_CALLS || defined(__APPLE__)
    constexpr bool kStartTimesKnown = true;
#else
    constexpr bool kStartTimesKnown = false;
#endif

    struct Case {
        const char* what;
        int32_t pid;
        SystemTime startedAt;
        bool alive;
    };
    // Start times are compared with some slack, because a saved time has lost its fraction and can
    // lie before the real start. The child that started about two seconds after its claimed time
    // passes, and the one an hour after does not. Where start times are unknown those late
    // starters count as alive, while a missing process, zero and a negative number are refused
    // everywhere.
    const Case cases[] = {
        {"running since before the state was written", self, now, true},
        {"the state written (and truncated) in the same second", self, std::chrono::floor<std::chrono::seconds>(now),
         true},
        {"a process started within the slack", laterPid, now - 2s, true},
        {"a process started an hour after the state", laterPid, now - 1h, !kStartTimesKnown},
        {"a process started long after the state", self, march1, !kStartTimesKnown},
        {"a pid no process has", gonePid, now, false},
        {"no pid", 0, now, false},
        {"a process group", -1, now, false},
    };
    for (const Case& c : cases) EXPECT_EQ(AgentStateStore::isWriterAlive(c.pid, c.startedAt), c.alive) << c.what;
}

}  // namespace
}  // namespace corvane
