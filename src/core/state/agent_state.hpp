// The agent state file: what the last sync process (run, sync or watch) was
// doing and how its last cycle went. Written whole and atomically by each
// writer; the last writer wins. Readers use it for status and to pace the
// next start of `run`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/clock.hpp"
#include "core/platform/environment.hpp"

namespace corvane {

struct AgentState {
    int32_t pid = 0;
    std::string mode;  // "run", "sync" or "watch"
    SystemTime startedAt{};
    std::string url;
    bool sharePlan = false;
    std::optional<double> intervalSeconds;  // absent for "sync"
    std::optional<SystemTime> lastSyncAt;
    std::optional<bool> lastSyncOk;
    std::optional<bool> lastHeartbeatOk;
    std::optional<int64_t> lastPruneLoss;
    std::optional<SystemTime> lastPruneAt;
    std::optional<int64_t> rapidStarts;
    // Why the last cycle failed: its upload's reason, else its heartbeat's;
    // absent when both went through. At most failureTextLimit bytes.
    std::optional<std::string> lastFailure;
    // How many submissions wait in the retry queue after the last cycle.
    std::optional<int64_t> queuedSubmissions;

    static constexpr size_t failureTextLimit = 300;

    bool operator==(const AgentState&) const = default;

    // A new writer's record (a `run` that just started) keeps what its
    // predecessor's last cycle achieved: when it last synced, how that went
    // and why not, what waits in the queue and what pruning cost. Its own
    // first cycle replaces these.
    void keepOutcomeOf(const AgentState& previous);
};

// `description` cut to AgentState::failureTextLimit bytes at a code point
// boundary, with "…" where it was cut.
std::string boundedFailureText(std::string_view description);

class AgentStateStore {
public:
    // The file is <directory>/agent-state.json; without a directory the
    // folder is the agent's own (corvaneSupportFolder: on macOS
    // <home>/Library/Application Support/Corvane, on Linux
    // $XDG_STATE_HOME/corvane).
    AgentStateStore(std::optional<std::string> directory, const Environment& environment);
    AgentStateStore(std::optional<std::string> directory, const std::string& home);
    static AgentStateStore atDefaultLocation(const Environment& environment);
    static std::string defaultDirectory(const Environment& environment);
    // The same for `home` without environment variables (the XDG defaults).
    static AgentStateStore atDefaultLocation(const std::string& home);
    static std::string defaultDirectory(const std::string& home);

    const std::string& file() const { return file_; }

    // The stored state, or nothing when the file is missing, unreadable, not
    // a JSON object, lacks a required member, has a member of the wrong type
    // or a date in any form other than "2025-03-01T09:30:00Z". Never throws.
    std::optional<AgentState> load() const;

    // Writes the state through SecureFileStore: compact JSON, dates truncated
    // to the whole second, absent members left out. Throws FileError when the
    // write fails, Error when intervalSeconds is not a finite number.
    void save(const AgentState& state) const;

    // True only when pid > 0 and this user may send it signal 0 (the process
    // exists and is ours to signal).
    static bool isProcessAlive(int32_t pid);

    // Whether the state's writer still runs: `pid` is alive and, where the
    // system records when processes start, that process started no later
    // than writerStartSlack after `startedAt`. A writer records its start
    // after it began, so a later process is another one that was given the
    // identifier after the writer ended. Without a start time to compare,
    // the answer is isProcessAlive's.
    static bool isWriterAlive(int32_t pid, SystemTime startedAt);

    // Covers startedAt's truncation to the second and the granularity of the
    // system's start times.
    static constexpr std::chrono::seconds writerStartSlack{5};

private:
    std::string file_;
};

}  // namespace corvane
