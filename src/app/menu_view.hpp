// The panel that drops down from the menu-bar icon: status, service controls,
// sign-in, privacy settings, projects, updates and a footer. It only chooses
// what to show: every action calls the model or assigns a setting, and it
// redraws from a PanelState read after each change of either.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/agent_model.hpp"
#include "core/platform/clock.hpp"
#include "core/protocol/remote_project.hpp"
#include "core/state/agent_state.hpp"
#include "core/usage/records.hpp"

class QDialog;
class QVBoxLayout;
class QLayout;
class QLabel;
class QPushButton;

namespace corvane {

// Everything the panel shows, read at one moment from the model and the
// settings (the scan's project list only, not its samples).
struct PanelState {
    bool hasToken = false;
    bool isRunning = false;
    bool serviceLoaded = false;
    std::optional<AgentState> agentState;
    bool hasScan = false;
    std::vector<ProjectInfo> projects;  // the scan's order: largest total first
    bool isScanning = false;
    std::optional<std::string> detectedPlan;
    AgentModel::LoginStatus loginStatus;
    std::optional<std::string> serviceError;
    bool serviceActionInProgress = false;
    AgentModel::UpdateStatus updateStatus;
    std::optional<std::vector<RemoteProject>> remoteProjects;
    std::optional<std::string> renamingPathHash;
    std::optional<std::string> projectNameError;
    std::optional<AgentModel::UpdateInfo> pendingUpdate;
    bool sharePlan = false;
    QStringList excluded;
    QString settingsNotice;           // the settings store was damaged (said once)
    bool justStarted = false;         // the job was started from here moments ago
    std::optional<bool> openAtLogin;  // absent: not offered here
    std::optional<std::string> loginItemError;
    // The standing on the site: the last figures, when they came, why the
    // last fetch failed, and whether one is under way.
    std::optional<MeResponse> standing;
    std::optional<SystemTime> standingFetchedAt;
    std::optional<std::string> standingError;
    bool loadingStanding = false;
    SystemTime now{};

    bool operator==(const PanelState&) const = default;

    static PanelState read(const AgentModel& model, SystemTime now);
};

// Texts the panel derives from the state.
namespace panel {
// "Signed out", "Running" or "Stopped".
std::string statusText(const PanelState& state);
// "Running", "Starting…" (loaded, started moments ago), "Stopped (crashed?)"
// or "Stopped".
std::string agentText(const PanelState& state);
// "never", or the relative time of the last sync with " · FAILED" when the
// sync or its heartbeat failed.
std::string lastPushText(const PanelState& state);
// Why the last cycle failed and how many submissions wait for the next
// push ("Upload failed: … · 3 submissions queued for the next push."), or
// nothing when it went through.
std::optional<std::string> lastFailureText(const std::optional<AgentState>& state);
inline constexpr const char* openAtLoginLabel = "Open Corvane at login";
// The standing under the header, in the terminal screens' formats:
// "12 of 1,234" (or "unranked"), "3.4M · $12.50" today, "5 days".
std::string standingRankText(const MeResponse& me);
std::string standingTodayText(const MeResponse& me);
std::string standingStreakText(const MeResponse& me);
// After a failed fetch, beside the old figures: "As of 5m ago. <why>";
// nothing while the figures are current.
std::optional<std::string> standingAgeText(const PanelState& state);
// The tray icon's tooltip: "Corvane", with today's tokens once known.
std::string trayToolTip(const std::optional<MeResponse>& standing);
// The orange sentence for `n` dropped submissions.
std::string pruneLossText(long long n);
// "Share my plan label", with " (max)" for the plan claude_max.
std::string sharePlanLabel(const std::optional<std::string>& detectedPlan);
inline constexpr const char* folderChooserMessage = "Transcripts for projects under this folder will never be read.";
// The Privacy list's text while no transcripts were found.
std::string noTranscriptsText();
// The folder chooser: the message above Qt's own chooser, which opens at
// the home folder and accepts folders only.
QDialog* folderChooser(QWidget* parent = nullptr);
}  // namespace panel

class MenuView : public QWidget {
    Q_OBJECT

public:
    // What the panel does in the world besides the model; tests record them.
    struct Seams {
        Clock clock = systemClock();
        std::function<void(const QUrl&)> openUrl;  // the default browser
        // The folder chooser; nothing when the user cancels.
        std::function<std::optional<QString>()> chooseFolder;
        std::function<void()> quit;  // ask the application to terminate

        // QDesktopServices, QFileDialog and QCoreApplication::quit.
        static Seams standard();
    };

    static constexpr int panelWidth = 320;

    MenuView(AgentModel& model, Seams seams, QWidget* parent = nullptr);
    ~MenuView() override;

    // Redraws from `state` at once (tests render states the model never
    // reaches by itself). The view redraws from the model after its next
    // change.
    void render(const PanelState& state);
    // Reads the model now and redraws when anything shown changed. Where
    // only the clock moved the last push's relative time is set in place:
    // the widgets are rebuilt only for a change of what the panel shows
    // (an old standing's age, which wraps, counts as one).
    void refresh();
    // While shown, when the clock next changes a text on the panel (the
    // last push's relative time, an old standing's age); nothing when no
    // text depends on it.
    std::optional<std::chrono::milliseconds> nextClockRedraw() const;

    // The panel's height is capped at this (default: the available height
    // of the panel's screen); a taller content scrolls in the middle.
    void setMaximumPanelHeight(int pixels);
    int heightLimit() const;
    // Whether the middle scrolls now.
    bool scrolls() const;

    bool showProjects() const { return showProjects_; }
    void setShowProjects(bool expanded);

    // The folder chooser's step: adds the chosen folder once, then rescans
    // (also when it was listed already); a cancel does nothing.
    void pickExclusion();

protected:
    // Shown: polling every 3 seconds and the start-up task (scan, then the
    // site's project list). Hidden: both stop.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    enum class StartupTask { none, scanning };

    void scheduleRefresh();
    void advanceStartupTask();
    void loadRemoteProjects();

    QWidget* build(const PanelState& state);
    void layOut();
    void addHeader(QVBoxLayout* layout, const PanelState& state);
    void addStanding(QVBoxLayout* layout, const PanelState& state);
    void addPendingUpdateBanner(QVBoxLayout* layout, const PanelState& state);
    void addAgentStatus(QVBoxLayout* layout, const PanelState& state);
    void addControls(QVBoxLayout* layout, const PanelState& state);
    void addOpenAtLogin(QVBoxLayout* controls, const PanelState& state);
    void addSignInSection(QVBoxLayout* layout, const PanelState& state);
    void addPrivacy(QVBoxLayout* layout, const PanelState& state);
    void addProjects(QVBoxLayout* layout, const PanelState& state);
    void addUpdateSection(QVBoxLayout* layout, const PanelState& state);
    void addFooter(QVBoxLayout* layout, const PanelState& state);

    void removeExclusion(const QString& path);
    void openSite();

    AgentModel& model_;
    Seams seams_;
    bool showProjects_ = false;
    StartupTask startupTask_ = StartupTask::none;
    std::optional<PanelState> shown_;
    QWidget* content_ = nullptr;
    // Replaced contents waiting for their deferred deletion; the view
    // deletes those still there when it goes first.
    std::vector<QPointer<QWidget>> retired_;
    QVBoxLayout* outer_ = nullptr;
    bool refreshQueued_ = false;
    int maximumPanelHeight_ = 0;
    static constexpr qint64 projectsRefreshMilliseconds = 60'000;
    QElapsedTimer projectsFetched_;
    static constexpr qint64 startGraceMilliseconds = 20'000;
    bool waitingForStart_ = false;  // "Start syncing" pressed, the start not yet done
    QElapsedTimer startedAt_;       // when that start finished
    // Fires once, when the next relative time on the open panel changes.
    QTimer clockTimer_;
    void armClock();
    // Sets the last push's relative time in place.
    void setClockTexts(const PanelState& state);
};

}  // namespace corvane
