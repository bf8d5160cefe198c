// The terminal screens of `me`, `status` and `watch`: the user's standing and
// the local agent state turned into text. Rendering is pure; the one outside
// look-up, whether the agent's process is alive, is a seam tests replace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/platform/environment.hpp"
#include "core/protocol/me_response.hpp"
#include "core/state/agent_state.hpp"

namespace corvane {

class Dashboard {
public:
    // One row of the per-family breakdown: the sums over the family's models.
    struct FamilyShare {
        std::string family;
        double today = 0;
        double tokens = 0;
        double spendUsd = 0;
        bool operator==(const FamilyShare&) const = default;
    };

    // Answers whether the writer of a state (its pid and startedAt) still runs.
    using ProcessProbe = std::function<bool(int32_t pid, SystemTime startedAt)>;

    // The --color words "auto", "always" and "never".
    enum class ColorChoice { automatic, always, never };
    // Nothing for any other word.
    static std::optional<ColorChoice> colorChoice(std::string_view word);
    // always and never as they say; automatic: colour on a terminal, unless
    // NO_COLOR is set to anything but the empty text or TERM is "dumb".
    static bool colorWanted(ColorChoice choice, const Environment& environment, bool terminal);

    // Without a colour choice, colour is on exactly when standard output is
    // a terminal. With colour off no output contains the byte 0x1B.
    explicit Dashboard(std::optional<bool> color = std::nullopt,
                       ProcessProbe isWriterAlive = AgentStateStore::isWriterAlive);

    bool color() const { return color_; }

    // Every screen is lines joined by "\n", without a final line feed. Text
    // from the site (handle, model names, visibility, crew) goes through
    // terminalSafe, so it cannot move the cursor or change colours.
    std::string renderMe(const MeResponse& me) const;
    std::string renderStatus(const std::optional<AgentState>& state, const std::optional<MeResponse>& me,
                             SystemTime now) const;

    // What the status screen may know beyond the state file and the standing.
    struct StatusExtras {
        // Why there is no standing although a site was named (terminal-safe
        // text): it follows the dash of the linked line.
        std::optional<std::string> accountProblem = std::nullopt;
        // The service manager has the background job loaded, with the
        // interval its definition gives: the agent is running even when the
        // state file's last writer was a one-shot sync or a process that has
        // ended (the manager starts it again).
        bool serviceRunning = false;
        std::optional<double> serviceInterval = std::nullopt;
    };
    std::string renderStatus(const std::optional<AgentState>& state, const std::optional<MeResponse>& me,
                             SystemTime now, const StatusExtras& extras) const;

    // What the agent line says, as facts.
    struct AgentSummary {
        enum class Kind { neverRun, running, stopped, idle };
        Kind kind = Kind::neverRun;
        // running: the looping process of the state file; stopped: the one
        // that ended. Nothing when the service manager vouches for it.
        std::optional<int32_t> pid = std::nullopt;
        bool backgroundService = false;  // running as the loaded background service
        // running: how often it pushes, when known.
        std::optional<double> intervalSeconds = std::nullopt;
        bool operator==(const AgentSummary&) const = default;
    };
    AgentSummary agentSummary(const std::optional<AgentState>& state, const StatusExtras& extras) const;
    // "running", "stopped", "idle", "neverRun".
    static const char* word(AgentSummary::Kind kind);

    // The rules of the other status lines, for every form of the screen.
    // The linked line: the families of the standing, "claude" when none.
    static std::vector<std::string> linkedFamilies(const MeResponse& me);
    // The last push did not fail: neither its upload nor its heartbeat.
    static bool lastPushOk(const AgentState& state);
    // The warning line: submissions were dropped unsent, and when is known.
    static bool warnsOfDroppedSubmissions(const AgentState& state);
    // Why the last push failed, as its cycle recorded it; nothing when it
    // did not fail or no reason was recorded.
    static std::optional<std::string> lastPushFailure(const AgentState& state);
    std::string renderWatch(const std::string& progName, const MeResponse& me, SystemTime syncedAt,
                            SystemTime now) const;

    // The model family of a model name: "Anthropic/Claude-Opus-4" -> "claude",
    // "o3-mini" -> "gpt", "qwen-2" -> "qwen-2".
    static std::string family(std::string_view model);

    // The model shares summed per family (an absent `today` counts as 0),
    // sorted by today, then all-time tokens, both descending.
    static std::vector<FamilyShare> grouped(const std::vector<MeResponse::ModelShare>& byModel);

private:
    struct Palette;
    const Palette& palette() const;

    std::string tokenRow(const std::string& label, const std::string& suffix, double tokens, double usd) const;
    std::string trendSuffix(double value, bool percent) const;
    std::string agentLine(const std::optional<AgentState>& state, const StatusExtras& extras) const;

    bool color_;
    ProcessProbe isWriterAlive_;
};

}  // namespace corvane
