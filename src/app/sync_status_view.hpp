// The first-sync window's content: what is really happening, and the one
// action that moves the user on. Not signed in (and why) with the sign-in;
// waiting for approval in the browser; signed in but not started, with
// "Start syncing"; "Syncing…" with a progress bar until the agent state
// records a push, then "Synced" with a checkmark, or "Last push failed" with
// why and how much waits for the next push. How long the service has been
// running and when it last pushed, redrawn by a 1-second clock while those
// show. The bar moves only while work is under way (a start, the first
// sync), never while the window just waits for the user.
#pragma once

#include <QTimer>
#include <QWidget>
#include <optional>
#include <string>

#include "app/agent_model.hpp"
#include "core/platform/clock.hpp"
#include "core/state/agent_state.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvane {

class SyncStatusView : public QWidget {
    Q_OBJECT

public:
    static constexpr int windowWidth = 360;
    static constexpr int windowHeight = 320;

    SyncStatusView(AgentModel& model, Clock clock, QWidget* parent = nullptr);

    // "Running for 2m 5s": from the state's start, else from the opening.
    static std::string runningForText(const std::optional<AgentState>& state, SystemTime openedAt, SystemTime now);
    // "Last push: 2 min. ago" or "Waiting for the first push…".
    static std::string lastPushText(const std::optional<AgentState>& state, SystemTime now);

    // The window's title line, detail line and action (empty: none) for
    // the model's state.
    struct Phase {
        std::string title, detail, action;
        bool progress = false;  // the bar: work under way
        bool running = false;   // "Running for …" shows
    };
    static Phase phase(const AgentModel& model);

    bool hasSynced() const;
    // Reads the model and the clock and redraws (each clock tick does this).
    void redraw();
    // Whether the 1-second clock runs: only while shown and a running time
    // is on the window (the other phases change with the model alone).
    bool ticking() const { return tick_.isActive(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    AgentModel& model_;
    Clock clock_;
    SystemTime openedAt_;
    QTimer tick_;
    QLabel* checkmark_;
    QProgressBar* progress_;
    QLabel* title_;
    QLabel* runningFor_;
    QLabel* lastPush_;
    QLabel* failure_;  // why the last push failed, and what waits
    QPushButton* action_;
};

}  // namespace corvane
