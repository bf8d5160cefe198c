#include "app/sync_status_view.hpp"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/relative_time.hpp"
#include "app/ui_style.hpp"

namespace corvane {

using ui::TextStyle;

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

    QLabel* note =
        ui::label("Corvane keeps running quietly in your menu bar -- this window is just for the first sync.",
                  TextStyle::caption, ui::secondary, true);
    note->setAlignment(Qt::AlignCenter);
    // At most 300 wide, and as tall as its wrapped lines need.
    note->setFixedWidth(300);
    note->setMinimumHeight(note->heightForWidth(300));
    layout->addWidget(note, 0, Qt::AlignHCenter);

    QPushButton* done = ui::button("Done", TextStyle::body, true);
    // Closes its own window (which only hides it), whichever is in front.
    connect(done, &QPushButton::clicked, this, [this] { window()->close(); });
    layout->addWidget(done, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    connect(&model_, &AgentModel::changed, this, &SyncStatusView::redraw);
    // Keeps firing while menus are open: QTimer runs in every event-loop mode.
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &SyncStatusView::redraw);
    tick_.start();
    redraw();
}

std::string SyncStatusView::runningForText(const std::optional<AgentState>& state, SystemTime openedAt,
                                           SystemTime now) {
    const SystemTime start = state ? state->startedAt : openedAt;
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    return "Running for " + elapsedText(seconds);
}

std::string SyncStatusView::lastPushText(const std::optional<AgentState>& state, SystemTime now) {
    if (state && state->lastSyncAt) return "Last push: " + relativeTimeText(*state->lastSyncAt, now);
    return "Waiting for the first push\u2026";
}

bool SyncStatusView::hasSynced() const { return model_.agentState() && model_.agentState()->lastSyncAt; }

void SyncStatusView::redraw() {
    const SystemTime now = clock_();
    const bool synced = hasSynced();
    checkmark_->setVisible(synced);
    progress_->setVisible(!synced);
    title_->setText(synced ? "Synced" : "Syncing\u2026");
    runningFor_->setText(QString::fromStdString(runningForText(model_.agentState(), openedAt_, now)));
    lastPush_->setText(QString::fromStdString(lastPushText(model_.agentState(), now)));
}

void SyncStatusView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.startPolling();
}

}  // namespace corvane
