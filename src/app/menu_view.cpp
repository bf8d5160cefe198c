#include "app/menu_view.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/relative_time.hpp"
#include "app/ui_style.hpp"
#include "core/agent_version.hpp"

namespace corvane {

using ui::TextStyle;

PanelState PanelState::read(const AgentModel& model, SystemTime now) {
    PanelState s;
    s.hasToken = model.hasToken();
    s.isRunning = model.isRunning();
    s.serviceLoaded = model.serviceLoaded();
    s.agentState = model.agentState();
    s.hasScan = model.scan().has_value();
    if (model.scan()) s.projects = model.scan()->projects;
    s.isScanning = model.isScanning();
    s.detectedPlan = model.detectedPlan();
    s.loginStatus = model.loginStatus();
    s.serviceError = model.serviceError();
    s.serviceActionInProgress = model.serviceActionInProgress();
    s.updateStatus = model.updateStatus();
    s.remoteProjects = model.remoteProjects();
    s.renamingPathHash = model.renamingPathHash();
    s.projectNameError = model.projectNameError();
    s.pendingUpdate = model.pendingUpdate();
    s.sharePlan = model.prefs().sharePlan();
    s.excluded = model.prefs().excluded();
    s.now = now;
    return s;
}

namespace panel {

std::string statusText(const PanelState& s) {
    if (!s.hasToken) return "Signed out";
    return s.isRunning ? "Running" : "Stopped";
}

std::string agentText(const PanelState& s) {
    if (s.isRunning) return "Running";
    return s.serviceLoaded ? "Stopped (crashed?)" : "Stopped";
}

std::string lastPushText(const PanelState& s) {
    if (!s.agentState || !s.agentState->lastSyncAt) return "never";
    std::string text = relativeTimeText(*s.agentState->lastSyncAt, s.now);
    if (s.agentState->lastSyncOk == false || s.agentState->lastHeartbeatOk == false) text += " \u00B7 FAILED";
    return text;
}

std::string pruneLossText(long long n) {
    return std::to_string(n) + " queued submission" + (n == 1 ? "" : "s") +
           " were dropped from the retry queue -- that data was never uploaded.";
}

std::string sharePlanLabel(const std::optional<std::string>& detectedPlan) {
    std::string text = "Share my plan label";
    if (!detectedPlan) return text;
    std::string plan = *detectedPlan;
    for (size_t at; (at = plan.find("claude_")) != std::string::npos;) plan.erase(at, 7);
    return text + " (" + plan + ")";
}

}  // namespace panel

MenuView::Seams MenuView::Seams::standard() {
    Seams seams;
    seams.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    seams.chooseFolder = []() -> std::optional<QString> {
        QFileDialog dialog(nullptr, "Transcripts for projects under this folder will never be read.");
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setLabelText(QFileDialog::Accept, "Exclude");
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return dialog.selectedFiles().front();
    };
    seams.quit = [] { QCoreApplication::quit(); };
    return seams;
}

MenuView::MenuView(AgentModel& model, Seams seams, QWidget* parent)
    : QWidget(parent), model_(model), seams_(std::move(seams)) {
    setFixedWidth(panelWidth);
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    connect(&model_, &AgentModel::changed, this, [this] {
        advanceStartupTask();
        scheduleRefresh();
    });
    Prefs& prefs = model_.prefs();
    connect(&prefs, &Prefs::sharePlanChanged, this, &MenuView::scheduleRefresh);
    connect(&prefs, &Prefs::excludedChanged, this, &MenuView::scheduleRefresh);
    clockTimer_.setInterval(1000);
    connect(&clockTimer_, &QTimer::timeout, this, &MenuView::refresh);
    refresh();
}

MenuView::~MenuView() {
    for (const QPointer<QWidget>& w : retired_) delete w.data();
}

void MenuView::scheduleRefresh() {
    // Coalesces the model's bursts of changes, and never rebuilds the
    // widgets under a button whose click is still being handled.
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        refresh();
    });
}

void MenuView::refresh() {
    PanelState state = PanelState::read(model_, seams_.clock());
    if (shown_) {
        PanelState sameTime = state;
        sameTime.now = shown_->now;
        if (sameTime == *shown_ && panel::lastPushText(state) == shownLastPush_) return;
    }
    render(state);
}

void MenuView::setShowProjects(bool expanded) {
    showProjects_ = expanded;
    if (shown_) render(*shown_);
}

void MenuView::render(const PanelState& state) {
    shown_ = state;
    shownLastPush_ = panel::lastPushText(state);
    QWidget* next = build(state);
    if (content_) {
        // Out of the tree at once; deleted once control is back in the loop.
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
        std::erase_if(retired_, [](const QPointer<QWidget>& w) { return w.isNull(); });
        retired_.emplace_back(content_);
    }
    content_ = next;
    outer_->addWidget(content_);
    content_->show();
    // The panel is as tall as its content at 320 wide (adjustSize would cap
    // it at a share of the screen and squeeze the wrapped texts). A hidden
    // widget's resize waits for its showing: lay the inside out now.
    const int height = outer_->totalHeightForWidth(panelWidth);
    setFixedSize(panelWidth, height);
    outer_->setGeometry(rect());
    content_->layout()->setGeometry(content_->rect());
    if (window() != this) window()->adjustSize();
}

void MenuView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.startPolling();
    clockTimer_.start();
    // The start-up task: scan when there is no scan, then fetch the site's
    // project list when signed in and it is missing.
    startupTask_ = StartupTask::scanning;
    if (!model_.scan() && !model_.isScanning()) model_.rescan();
    advanceStartupTask();
}

void MenuView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    startupTask_ = StartupTask::none;
    clockTimer_.stop();
    model_.stopPolling();
}

void MenuView::advanceStartupTask() {
    if (startupTask_ != StartupTask::scanning || model_.isScanning()) return;
    startupTask_ = StartupTask::none;
    if (model_.hasToken() && !model_.remoteProjects()) model_.loadRemoteProjects();
}

// --- building -------------------------------------------------------------------

namespace {

QHBoxLayout* hbox(int spacing) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

QVBoxLayout* vbox(int spacing) {
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// row(label, value): label at the left (caption, secondary), value at the right.
QHBoxLayout* row(const std::string& name, const std::string& value) {
    auto* line = hbox(6);
    line->addWidget(ui::label(name, TextStyle::caption, ui::secondary));
    line->addStretch(1);
    QLabel* v = ui::label(value, TextStyle::caption);
    v->setObjectName("value:" + QString::fromStdString(name));
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(v);
    return line;
}

}  // namespace

QWidget* MenuView::build(const PanelState& state) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    addHeader(layout, state);
    if (state.pendingUpdate) addPendingUpdateBanner(layout, state);
    if (state.hasToken) {
        addAgentStatus(layout, state);
        layout->addWidget(ui::divider());
        addControls(layout, state);
    } else {
        addSignInSection(layout, state);
    }
    layout->addWidget(ui::divider());
    addPrivacy(layout, state);
    layout->addWidget(ui::divider());
    addUpdateSection(layout, state);
    addFooter(layout, state);
    return content;
}

void MenuView::addHeader(QVBoxLayout* layout, const PanelState& state) {
    auto* header = hbox(6);
    header->addWidget(ui::label("Corvane", TextStyle::headline));
    header->addStretch(1);
    const QColor colour = state.hasToken && state.isRunning ? ui::green : ui::secondary;
    QLabel* dot = ui::label("\u25CF", TextStyle::caption2, colour);
    header->addWidget(dot);
    QLabel* status = ui::label(panel::statusText(state), TextStyle::caption, colour);
    status->setObjectName("statusDot");
    header->addWidget(status);
    layout->addLayout(header);
}

void MenuView::addPendingUpdateBanner(QVBoxLayout* layout, const PanelState& state) {
    auto* banner = vbox(6);
    QLabel* title = ui::label("Update available: v" + state.pendingUpdate->version, TextStyle::headline);
    title->setObjectName("pendingUpdateBanner");
    banner->addWidget(title);
    auto* buttons = hbox(6);
    QPushButton* install = ui::button("Update & Restart", TextStyle::body, true);
    connect(install, &QPushButton::clicked, &model_, &AgentModel::installPendingUpdate);
    QPushButton* later = ui::button("Not now", TextStyle::body);
    connect(later, &QPushButton::clicked, &model_, &AgentModel::dismissPendingUpdate);
    buttons->addWidget(install);
    buttons->addWidget(later);
    buttons->addStretch(1);
    banner->addLayout(buttons);
    banner->addSpacing(6);
    banner->addWidget(ui::divider());
    layout->addLayout(banner);
}

void MenuView::addAgentStatus(QVBoxLayout* layout, const PanelState& state) {
    auto* status = vbox(3);
    status->addLayout(row("Agent", panel::agentText(state)));
    if (state.agentState && state.agentState->intervalSeconds && state.isRunning)
        status->addLayout(
            row("Pushes", "every " + std::to_string(static_cast<long long>(*state.agentState->intervalSeconds)) + "s"));
    status->addLayout(row("Last push", panel::lastPushText(state)));
    if (state.agentState && state.agentState->lastPruneLoss && *state.agentState->lastPruneLoss >= 1) {
        QLabel* loss =
            ui::label(panel::pruneLossText(*state.agentState->lastPruneLoss), TextStyle::caption, ui::orange, true);
        loss->setObjectName("pruneLoss");
        status->addWidget(loss);
    }
    if (state.serviceError) {
        QLabel* error = ui::label(*state.serviceError, TextStyle::caption, ui::red, true);
        error->setObjectName("serviceError");
        status->addWidget(error);
    }
    layout->addLayout(status);
}

void MenuView::addControls(QVBoxLayout* layout, const PanelState& state) {
    auto* controls = vbox(6);
    if (state.isRunning) {
        auto* buttons = hbox(6);
        QPushButton* restart = ui::button("Restart", TextStyle::caption);
        connect(restart, &QPushButton::clicked, &model_, [this] { model_.restartService(); });
        QPushButton* stop = ui::button("Stop", TextStyle::caption);
        connect(stop, &QPushButton::clicked, &model_, &AgentModel::stopService);
        buttons->addWidget(restart);
        buttons->addWidget(stop);
        if (state.serviceActionInProgress) buttons->addWidget(ui::progress());
        buttons->addStretch(1);
        controls->addLayout(buttons);
    } else {
        QPushButton* start =
            ui::button(state.serviceActionInProgress ? "Starting\u2026" : "Start syncing", TextStyle::body, true);
        start->setEnabled(!state.serviceActionInProgress);
        start->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(start, &QPushButton::clicked, &model_, &AgentModel::startService);
        if (state.serviceActionInProgress) {
            auto* busy = hbox(6);
            busy->addWidget(ui::progress());
            busy->addWidget(start, 1);
            controls->addLayout(busy);
        } else {
            controls->addWidget(start);
        }
    }
    controls->addWidget(
        ui::label("Runs in the background via launchd -- it keeps syncing after you close this menu, "
                  "log out, or restart the Mac.",
                  TextStyle::caption2, ui::secondary, true));
    layout->addLayout(controls);
}

void MenuView::addSignInSection(QVBoxLayout* layout, const PanelState& state) {
    auto* section = vbox(8);
    using Kind = AgentModel::LoginStatus::Kind;
    switch (state.loginStatus.kind) {
        case Kind::idle: {
            section->addWidget(ui::label("Signed out", TextStyle::caption, ui::secondary));
            QPushButton* signIn = ui::button("Sign in with browser", TextStyle::body, true);
            signIn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            connect(signIn, &QPushButton::clicked, &model_, &AgentModel::signIn);
            section->addWidget(signIn);
            section->addWidget(
                ui::label("Opens your browser to approve this Mac.", TextStyle::caption2, ui::secondary, true));
            break;
        }
        case Kind::waitingForBrowser: {
            section->addWidget(ui::label("Waiting for approval in your browser\u2026", TextStyle::caption));
            QPushButton* cancel = ui::button("Cancel", TextStyle::body);
            connect(cancel, &QPushButton::clicked, &model_, &AgentModel::cancelSignIn);
            auto* line = hbox(0);
            line->addWidget(cancel);
            line->addStretch(1);
            section->addLayout(line);
            break;
        }
        case Kind::failed: {
            QLabel* message = ui::label(state.loginStatus.message, TextStyle::caption, ui::red, true);
            message->setObjectName("loginError");
            section->addWidget(message);
            QPushButton* retry = ui::button("Try again", TextStyle::body);
            connect(retry, &QPushButton::clicked, &model_, &AgentModel::signIn);
            auto* line = hbox(0);
            line->addWidget(retry);
            line->addStretch(1);
            section->addLayout(line);
            break;
        }
    }
    layout->addLayout(section);
}

void MenuView::addPrivacy(QVBoxLayout* layout, const PanelState& state) {
    auto* section = vbox(0);
    auto* toggle = new QToolButton;
    toggle->setObjectName("privacyToggle");
    toggle->setText("Privacy");
    toggle->setFont(ui::font(TextStyle::caption));
    toggle->setCheckable(true);
    toggle->setChecked(showProjects_);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(showProjects_ ? Qt::DownArrow : Qt::RightArrow);
    toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    toggle->setStyleSheet("QToolButton { border: none; padding: 0; text-align: left; }");
    connect(toggle, &QToolButton::toggled, this, [this](bool on) {
        // After the click has been handled: the toggle itself is rebuilt.
        QTimer::singleShot(0, this, [this, on] { setShowProjects(on); });
    });
    section->addWidget(toggle);
    layout->addLayout(section);
    if (!showProjects_) return;

    auto* body = vbox(6);
    body->setContentsMargins(0, 4, 0, 0);
    auto* share = new QCheckBox(QString::fromStdString(panel::sharePlanLabel(state.detectedPlan)));
    share->setObjectName("sharePlan");
    share->setFont(ui::font(TextStyle::caption));
    share->setChecked(state.sharePlan);
    share->setEnabled(state.detectedPlan.has_value());
    connect(share, &QCheckBox::toggled, this, [this](bool on) {
        model_.prefs().setSharePlan(on);
        if (model_.isRunning()) model_.restartService(on);
    });
    body->addWidget(share);
    body->addWidget(
        ui::label("Only the plan name, read from your own Claude config. Never your credentials, code, "
                  "prompts, file paths or project names.",
                  TextStyle::caption2, ui::secondary, true));
    body->addSpacing(2);
    body->addWidget(ui::divider());
    body->addSpacing(2);
    body->addWidget(ui::label("Excluded folders", TextStyle::caption));
    body->addWidget(
        ui::label("Anything under these paths is never read. Set this before your first sync if work "
                  "code lives on this Mac.",
                  TextStyle::caption2, ui::secondary, true));
    for (const QString& path : state.excluded) {
        auto* line = hbox(4);
        QLabel* name = ui::label("", TextStyle::caption2);
        name->setObjectName("excludedPath");
        name->setToolTip(path);
        const int room = panelWidth - 2 * 14 - 34;  // beside the remove button
        name->setText(QFontMetrics(name->font()).elidedText(path, Qt::ElideLeft, room));
        line->addWidget(name, 1);
        auto* remove = new QToolButton;
        remove->setObjectName("removeExclusion");
        remove->setIcon(ui::icon("minus-circle", 14));
        remove->setAutoRaise(true);
        remove->setToolTip("Remove " + path);
        connect(remove, &QToolButton::clicked, this, [this, path] { removeExclusion(path); });
        line->addWidget(remove);
        body->addLayout(line);
    }
    auto* pickLine = hbox(0);
    QPushButton* pick = ui::button("Exclude a folder\u2026", TextStyle::caption);
    connect(pick, &QPushButton::clicked, this, [this] {
        // The chooser is modal; a popup panel would close under it anyway.
        QTimer::singleShot(0, this, &MenuView::pickExclusion);
    });
    pickLine->addWidget(pick);
    pickLine->addStretch(1);
    body->addLayout(pickLine);
    if (state.isScanning && !state.hasScan) {
        auto* reading = hbox(6);
        reading->setContentsMargins(0, 4, 0, 0);
        reading->addWidget(ui::progress());
        reading->addWidget(ui::label("Reading local transcripts\u2026", TextStyle::caption, ui::secondary));
        reading->addStretch(1);
        body->addLayout(reading);
    }
    if (state.hasScan && !state.projects.empty()) addProjects(body, state);
    layout->addLayout(body);
}

void MenuView::addProjects(QVBoxLayout* body, const PanelState& state) {
    body->addSpacing(4);
    body->addWidget(ui::label("Projects found (names stay on this Mac)", TextStyle::caption));
    body->addWidget(
        ui::label("The website shows these as \"Project 1\", \"Project 2\" and so on. Publish a name only "
                  "if you want it public.",
                  TextStyle::caption2, ui::secondary, true));
    if (state.projectNameError) {
        QLabel* error = ui::label(*state.projectNameError, TextStyle::caption2, ui::red, true);
        error->setObjectName("projectNameError");
        body->addWidget(error);
    }
    const size_t shown = std::min<size_t>(state.projects.size(), 6);
    for (size_t i = 0; i < shown; ++i) {
        const ProjectInfo& project = state.projects[i];
        auto* line = hbox(6);
        QLabel* name = ui::label("", TextStyle::caption2);
        name->setObjectName("projectName");
        name->setToolTip(QString::fromStdString(project.localName));
        name->setText(
            QFontMetrics(name->font()).elidedText(QString::fromStdString(project.localName), Qt::ElideRight, 150));
        line->addWidget(name, 1);
        QLabel* tokens = ui::label(compactTokens(project.totalTokens), TextStyle::caption2, ui::secondary);
        tokens->setObjectName("projectTokens");
        line->addWidget(tokens);
        if (state.remoteProjects) {
            const auto remote = std::find_if(state.remoteProjects->begin(), state.remoteProjects->end(),
                                             [&](const RemoteProject& r) { return r.pathHash == project.pathHash; });
            if (remote != state.remoteProjects->end()) {
                if (remote->displayName == project.localName) {
                    auto* mark = new QLabel;
                    mark->setObjectName("published");
                    mark->setPixmap(ui::icon("check-circle", 13).pixmap(13, 13));
                    line->addWidget(mark);
                } else if (state.renamingPathHash == project.pathHash) {
                    line->addWidget(ui::progress(24));
                } else {
                    QPushButton* publish = ui::button("Publish name", TextStyle::caption2);
                    connect(publish, &QPushButton::clicked, &model_,
                            [this, hash = project.pathHash, local = project.localName] {
                                model_.publishFolderName(hash, local);
                            });
                    line->addWidget(publish);
                }
            }
        }
        body->addLayout(line);
    }
}

void MenuView::addUpdateSection(QVBoxLayout* layout, const PanelState& state) {
    auto* section = vbox(4);
    auto* line = hbox(6);
    using Kind = AgentModel::UpdateStatus::Kind;
    const std::string version = AgentVersion::string;
    auto check = [this] { model_.checkForUpdates(); };
    switch (state.updateStatus.kind) {
        case Kind::idle: {
            line->addWidget(ui::label("Version " + version, TextStyle::caption, ui::secondary));
            line->addStretch(1);
            QPushButton* b = ui::button("Check for updates", TextStyle::caption);
            connect(b, &QPushButton::clicked, &model_, check);
            line->addWidget(b);
            break;
        }
        case Kind::checking:
            line->addWidget(ui::progress());
            line->addWidget(ui::label("Checking for updates\u2026", TextStyle::caption, ui::secondary));
            line->addStretch(1);
            break;
        case Kind::upToDate: {
            line->addWidget(ui::label("You're up to date (" + version + ").", TextStyle::caption, ui::secondary));
            line->addStretch(1);
            QPushButton* b = ui::button("Check again", TextStyle::caption);
            connect(b, &QPushButton::clicked, &model_, check);
            line->addWidget(b);
            break;
        }
        case Kind::available: {
            const std::string offered = state.updateStatus.update ? state.updateStatus.update->version : "";
            line->addWidget(ui::label("Update available: v" + offered, TextStyle::caption));
            line->addStretch(1);
            QPushButton* b = ui::button("Update & Restart", TextStyle::caption, true);
            connect(b, &QPushButton::clicked, &model_, &AgentModel::installUpdate);
            line->addWidget(b);
            break;
        }
        case Kind::installing:
            line->addWidget(ui::progress());
            line->addWidget(ui::label("Downloading and installing\u2026", TextStyle::caption, ui::secondary));
            line->addStretch(1);
            break;
        case Kind::failed: {
            QLabel* message = ui::label(state.updateStatus.message, TextStyle::caption, ui::red, true);
            message->setObjectName("updateError");
            section->addWidget(message);
            QPushButton* b = ui::button("Try again", TextStyle::caption);
            connect(b, &QPushButton::clicked, &model_, check);
            line->addWidget(b);
            line->addStretch(1);
            break;
        }
    }
    section->addLayout(line);
    layout->addLayout(section);
}

void MenuView::addFooter(QVBoxLayout* layout, const PanelState& state) {
    auto* footer = hbox(6);
    QPushButton* site = ui::button("Open site", TextStyle::caption);
    connect(site, &QPushButton::clicked, this, &MenuView::openSite);
    footer->addWidget(site);
    footer->addStretch(1);
    if (state.hasToken) {
        QPushButton* signOut = ui::button("Sign out", TextStyle::caption);
        connect(signOut, &QPushButton::clicked, &model_, &AgentModel::signOut);
        footer->addWidget(signOut);
    }
    QPushButton* quit = ui::button("Quit", TextStyle::caption);
    connect(quit, &QPushButton::clicked, this, [this] {
        if (seams_.quit) seams_.quit();
    });
    footer->addWidget(quit);
    layout->addLayout(footer);
}

// --- actions ----------------------------------------------------------------------

void MenuView::removeExclusion(const QString& path) {
    QStringList excluded = model_.prefs().excluded();
    excluded.removeAll(path);
    model_.prefs().setExcluded(excluded);
    model_.rescan();
}

void MenuView::pickExclusion() {
    if (!seams_.chooseFolder) return;
    const std::optional<QString> folder = seams_.chooseFolder();
    if (!folder) return;
    QStringList excluded = model_.prefs().excluded();
    if (!excluded.contains(*folder)) {
        excluded.append(*folder);
        model_.prefs().setExcluded(excluded);
    }
    model_.rescan();
}

void MenuView::openSite() {
    const QUrl url(model_.prefs().serverURL(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return;
    if (seams_.openUrl) seams_.openUrl(url);
}

}  // namespace corvane
