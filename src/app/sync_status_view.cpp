/*
 * Draws the first-sync window from the agent model and a clock. The constructor creates the labels
 * and buttons once; after that redraw() decides what shows, asking phase() to turn the model's
 * state into a title, a detail line, an action and two flags. Redraws come from the model's
 * changed signal, from showing the window, and from a 1-second timer that runs only while a
 * visible window has a running time on it. The action button calls back into the model, whose
 * changes return through that signal.
 */
#include "app/sync_status_view.hpp"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/menu_view.hpp"
#include "app/relative_time.hpp"
#include "app/ui_style.hpp"
#include "core/platform/platform_words.hpp"

namespace corvane {

using ui::TextStyle;

// Members are initialised in the order the class declares them, and clock_ stands before
// openedAt_, so the opening time comes from the clock just moved in. Swapping those declarations
// would call a clock that does not exist yet.
SyncStatusView::SyncStatusView(AgentModel& model, Clock clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)), openedAt_(clock_()) {
    setFixedSize(windowWidth, windowHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(16);
    layout->addStretch(1);

    checkmark_ = new QLabel;
    checkmark_->setObjectName("syncedMark");
    checkmark_->setPixmap(ui::icon("check-circle", 40).pixmap(40, 40));
    checkmark_->setAlignment(Qt::AlignCenter);
    layout->addWidget(checkmark_, 0, Qt::AlignHCenter);
    progress_ = ui::progress(220);
    layout->addWidget(progress_, 0, Qt::AlignHCenter);

    title_ = ui::label("", TextStyle::title3);
    title_->setObjectName("syncTitle");
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    runningFor_ = ui::label("", TextStyle::callout, ui::secondary);
    runningFor_->setObjectName("runningFor");
    lastPush_ = ui::label("", TextStyle::callout, ui::secondary);
    lastPush_->setObjectName("lastPush");
    for (QLabel* l : {runningFor_, lastPush_}) {
        l->setAlignment(Qt::AlignCenter);
        lines->addWidget(l);
    }
    layout->addLayout(lines);

    QLabel* note = ui::label(std::string("Corvane keeps running quietly in your ") + platformWords().iconPlace +
                                 " -- this window is just for the first sync.",
                             TextStyle::caption, ui::secondary, true);
    note->setAlignment(Qt::AlignCenter);
    // At most 300 wide, and as tall as its wrapped lines need.
    note->setFixedWidth(300);
    note->setMinimumHeight(note->heightForWidth(300));
    layout->addWidget(note, 0, Qt::AlignHCenter);

    // This label has two uses: the time of the last push while a running time shows, and otherwise
    // the phase's detail sentence, which can need more than one line.
    lastPush_->setWordWrap(true);
    lastPush_->setFixedWidth(300);
    failure_ = ui::label("", TextStyle::caption, ui::red, true);
    failure_->setObjectName("lastFailure");
    failure_->setAlignment(Qt::AlignCenter);
    failure_->setFixedWidth(300);
    lines->addWidget(failure_);
    action_ = ui::button("", TextStyle::body, true);
    action_->setObjectName("syncAction");
    connect(action_, &QPushButton::clicked, this, [this] {
        // The phase is worked out again at the click, so the button acts on the model's present
        // state, not on the caption drawn last. The captions are compared literally: one changed
        // in phase() must change here too, or the button does nothing.
        const std::string action = phase(model_).action;
        if (action == "Start syncing") model_.startService();
        if (action == "Sign in with browser" || action == "Try again") model_.signIn();
    });
    layout->addWidget(action_, 0, Qt::AlignHCenter);

    QPushButton* done = ui::button("Done", TextStyle::body);
    // Closes its own window (which only hides it), whichever is in front.
    connect(done, &QPushButton::clicked, this, [this] { window()->close(); });
    layout->addWidget(done, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    connect(&model_, &AgentModel::changed, this, &SyncStatusView::redraw);
    // Keeps firing while menus are open: QTimer runs in every event-loop mode.
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &SyncStatusView::redraw);
    // Fills the labels created empty above. The window is not visible yet, so the timer stays off
    // until showEvent().
    redraw();
}

std::string SyncStatusView::runningForText(const std::optional<AgentState>& state, SystemTime openedAt,
                                           SystemTime now) {
    const SystemTime start = state ? state->startedAt : openedAt;
    // The cast drops the fraction: 125.9 seconds count as 125, shown as 2m 5s.
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    return "Running for " + elapsedText(seconds);
}

std::string SyncStatusView::lastPushText(const std::optional<AgentState>& state, SystemTime now) {
    if (state && state->lastSyncAt) return "Last push: " + relativeTimeText(*state->lastSyncAt, now);
    return "Waiting for the first push\u2026";
}

bool SyncStatusView::hasSynced() const { return model_.agentState() && model_.agentState()->lastSyncAt; }

// The order of the tests is the rule: a missing token comes before everything else, then a
// recorded push, then a start in progress, then a running job or an existing state. Someone who
// signs out after a push therefore sees the sign-in, not "Synced".
SyncStatusView::Phase SyncStatusView::phase(const AgentModel& model) {
    using Kind = AgentModel::LoginStatus::Kind;
    const auto& state = model.agentState();
    if (!model.hasToken()) {
        switch (model.loginStatus().kind) {
            case Kind::waitingForBrowser:
                // Waiting for the user: nothing to animate.
                return {
                    "Waiting for approval",
                    std::string("Approve ") + platformWords().thisComputer + " in the browser window that just opened.",
                    ""};
            case Kind::failed: return {"Not signed in", model.loginStatus().message, "Try again"};
            case Kind::idle: break;
        }
        return {"Not signed in", "Sign in to start syncing.", "Sign in with browser"};
    }
    // The detail stays empty because redraw() puts the last push time in its place when running is
    // set.
    if (state && state->lastSyncAt)
        return {state->lastSyncOk == false ? "Last push failed" : "Synced", "", "", false, true};
    if (model.serviceActionInProgress()) return {"Starting\u2026", "", "", true};
    if (model.isRunning() || state) return {"Syncing\u2026", "", "", true, true};
    return {"Ready to sync", "Nothing runs yet: start syncing, and Corvane keeps syncing in the background.",
            "Start syncing"};
}

void SyncStatusView::redraw() {
    const SystemTime now = clock_();
    const Phase p = phase(model_);
    // Stricter than hasSynced(): without a token, or after a failed push, the title is not
    // "Synced", and the checkmark must agree with it.
    const bool synced = hasSynced() && model_.hasToken() && model_.agentState()->lastSyncOk != false;
    checkmark_->setVisible(synced);
    progress_->setVisible(p.progress);
    title_->setText(QString::fromStdString(p.title));
    runningFor_->setVisible(p.running);
    runningFor_->setText(QString::fromStdString(runningForText(model_.agentState(), openedAt_, now)));
    lastPush_->setText(QString::fromStdString(p.running ? lastPushText(model_.agentState(), now) : p.detail));
    lastPush_->setVisible(!lastPush_->text().isEmpty());
    // The window has a fixed size, so a wrapped line gets its height only when asked for.
    lastPush_->setMinimumHeight(lastPush_->heightForWidth(lastPush_->width()));
    const auto failure = p.running ? panel::lastFailureText(model_.agentState()) : std::nullopt;
    // At most about three lines in the fixed window; the whole text is the tooltip.
    if (const QString full = QString::fromStdString(failure.value_or("")); full != failure_->toolTip()) {
        // The tooltip holds the whole text and so records what was drawn last, which spares a new
        // measurement on ticks that bring the same message. The limit is 3 * 280 = 840 pixels for
        // a label 300 wide, leaving about 20 pixels a line for uneven breaks.
        failure_->setToolTip(full);
        failure_->setText(ui::breakable(QFontMetrics(failure_->font()).elidedText(full, Qt::ElideRight, 3 * 280)));
    }
    failure_->setVisible(failure.has_value());
    failure_->setMinimumHeight(failure_->heightForWidth(failure_->width()));
    action_->setText(QString::fromStdString(p.action));
    action_->setVisible(!p.action.empty());
    // Model changes can arrive while the window is hidden; they update the labels but must not
    // start the timer. A timer already running is left alone, since starting it again would
    // restart its second.
    if (!p.running || !isVisible())
        tick_.stop();
    else if (!tick_.isActive())
        tick_.start();
}

void SyncStatusView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.startPolling();
    // The window counts as visible by now, so this redraw can start the timer, and it refreshes
    // times that went stale while hidden.
    redraw();
}

void SyncStatusView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    tick_.stop();
}

}  // namespace corvane
