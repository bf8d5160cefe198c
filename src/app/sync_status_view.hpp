// The first-sync window's content: "Syncing…" with a progress bar until the
// agent state records a push, then "Synced" with a checkmark; how long the
// service has been running and when it last pushed, redrawn by a 1-second
// clock. It changes nothing in the model but starting its polling.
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

    bool hasSynced() const;
    // Reads the model and the clock and redraws (each clock tick does this).
    void redraw();

protected:
    void showEvent(QShowEvent* event) override;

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
};

}  // namespace corvane
