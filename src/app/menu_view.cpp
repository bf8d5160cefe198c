/*
 * Keeps a fixed-width panel in step with the agent's model by drawing it from snapshots. Changes
 * in the model or the preferences queue a refresh, which reads a new PanelState, compares it with
 * the one on show and then either touches only the clock text or has render build a new widget
 * tree, swap it in, lay it out by hand and arm the clock timer. The functions in panel mostly turn
 * a snapshot into text. Clicks go to the model or the preferences, and their effect comes back
 * through the next snapshot. Showing the panel starts polling and a start-up task, and hiding it
 * stops both.
 */
#include "app/menu_view.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "app/relative_time.hpp"
#include "app/ui_style.hpp"
#include "core/agent_version.hpp"
#include "core/dashboard/compact_format.hpp"
#include "core/platform/platform_words.hpp"

namespace corvane {

using ui::TextStyle;

// Copies what the panel draws into one value, so that two moments can be compared with == and a
// drawing is made from a single consistent picture. A value that build uses but that is not copied
// here could change without a redraw. justStarted is not read from the model: refresh fills it in
// afterwards.
PanelState PanelState::read(const AgentModel& model, SystemTime now) {
    PanelState s;
    s.hasToken = model.hasToken();
    s.isRunning = model.isRunning();
    s.serviceLoaded = model.serviceLoaded();
    s.agentState = model.agentState();
    // Kept apart from projects, because an empty list alone cannot tell a scan that found nothing
    // from a scan that has not finished yet. addPrivacy draws the two differently.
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
    s.settingsNotice = model.prefs().damagedStoreNotice();
    s.openAtLogin = model.openAtLogin();
    s.loginItemError = model.loginItemError();
    s.standing = model.standing();
    s.standingFetchedAt = model.standingFetchedAt();
    s.standingError = model.standingError();
    s.loadingStanding = model.isLoadingStanding();
    // The caller's time goes into the snapshot, so that the ages in one drawing are counted from
    // the same moment.
    s.now = now;
    return s;
}

namespace panel {

std::string noTranscriptsText() {
    return std::string("No Claude Code transcripts on ") + platformWords().thisComputer +
           " yet. Your projects show here after your first session.";
}

// The token is tested first: an agent still running without a sign-in reads "Signed out", not
// "Running".
std::string statusText(const PanelState& s) {
    if (!s.hasToken) return "Signed out";
    return s.isRunning ? "Running" : "Stopped";
}

// The order decides the wording. Loaded but not running counts as a possible crash only once the
// grace after a start is over: within it the text is "Starting…", later "Stopped (crashed?)".
std::string agentText(const PanelState& s) {
    if (s.isRunning) return "Running";
    // A job just started has not written its state yet: no crash so far.
    if (s.serviceLoaded && s.justStarted) return "Starting\u2026";
    return s.serviceLoaded ? "Stopped (crashed?)" : "Stopped";
}

// Gives "never" both when the agent has no state at all and when its state holds no push time.
std::string lastPushText(const PanelState& s) {
    if (!s.agentState || !s.agentState->lastSyncAt) return "never";
    std::string text = relativeTimeText(*s.agentState->lastSyncAt, s.now);
    // Either half failing marks the push. The comparison is with false itself, so only a recorded
    // failure adds the mark.
    if (s.agentState->lastSyncOk == false || s.agentState->lastHeartbeatOk == false) text += " \u00B7 FAILED";
    return text;
}

// Gives a text under the same conditions that make lastPushText add FAILED, so the mark and its
// explanation appear together. A failed upload takes precedence over a failed heartbeat. With the
// reason "timed out" and 2 queued submissions the result is "Upload failed: timed out. 2
// submissions are queued for the next push."
std::optional<std::string> lastFailureText(const std::optional<AgentState>& state) {
    if (!state || !state->lastSyncAt) return std::nullopt;
    std::string text;
    if (state->lastSyncOk == false)
        text = "Upload failed";
    else if (state->lastHeartbeatOk == false)
        text = "Heartbeat failed";
    else
        return std::nullopt;
    // A missing reason and an empty one are treated alike: the sentence then ends right after
    // "failed".
    if (state->lastFailure && !state->lastFailure->empty()) {
        text += ": " + *state->lastFailure;
        const char end = text.back();
        // Adds a full stop unless the reason already ends a sentence. The ellipsis takes three
        // bytes in UTF-8, so back() cannot recognise it; instead its last occurrence must start
        // three bytes before the end. When there is none, rfind gives npos, which differs from
        // that position, and the stop is added.
        if (end != '.' && end != '!' && end != '?' && text.rfind("\u2026") != text.size() - 3) text += '.';
    } else {
        text += '.';
    }
    // A missing count is read as 0, and 0 adds nothing. One gives "1 submission is", three give "3
    // submissions are".
    if (const int64_t n = state->queuedSubmissions.value_or(0); n > 0)
        text +=
            " " + std::to_string(n) + (n == 1 ? " submission is" : " submissions are") + " queued for the next push.";
    return text;
}

// Without a rank the total is left out as well, since "unranked of" some number would say nothing.
std::string standingRankText(const MeResponse& me) {
    if (!me.rank) return "unranked";
    return std::to_string(*me.rank) + " of " + grouped(me.totalPlayers);
}

std::string standingTodayText(const MeResponse& me) {
    return CompactFormat::tokens(me.tokens.today) + " \u00B7 " + CompactFormat::usd(me.spendUsd.today);
}

// Only exactly 1 takes the singular, so a broken streak reads "0 days".
std::string standingStreakText(const MeResponse& me) {
    return std::to_string(me.streakDays) + (me.streakDays == 1 ? " day" : " days");
}

// Has a value only when an older standing is still on show and a fetch has failed since. All three
// parts are needed: something to date, the time it was fetched and the reason. refresh and
// nextClockRedraw use this same test to decide whether the age has to be followed.
std::optional<std::string> standingAgeText(const PanelState& s) {
    if (!s.standing || !s.standingError || !s.standingFetchedAt) return std::nullopt;
    return "As of " + CompactFormat::age(*s.standingFetchedAt, s.now) + ". " + *s.standingError;
}

// Falls back to the bare name while there is no standing, so that an unknown count is not
// presented as zero tokens.
std::string trayToolTip(const std::optional<MeResponse>& standing) {
    if (!standing) return "Corvane";
    return "Corvane \u00B7 " + CompactFormat::tokens(standing->tokens.today) + " tokens today";
}

std::string pruneLossText(long long n) {
    return std::to_string(n) + " queued submission" + (n == 1 ? "" : "s") +
           " were dropped from the retry queue -- that data was never uploaded.";
}

// Without a detected plan the label carries no brackets. "claude_max" gives "Share my plan label
// (max)".
std::string sharePlanLabel(const std::optional<std::string>& detectedPlan) {
    std::string text = "Share my plan label";
    if (!detectedPlan) return text;
    std::string plan = *detectedPlan;
    // Each pass searches from the beginning again, so a prefix that only forms once another has
    // been cut out is removed too. The text shrinks by 7 characters a pass, so the loop ends. The
    // 7 is the length of "claude_" and must change with it.
    for (size_t at; (at = plan.find("claude_")) != std::string::npos;) plan.erase(at, 7);
    return text + " (" + plan + ")";
}

// Wraps a file dialog in an outer dialog, which is the one callers run. The outer dialog belongs
// to the parent; with no parent the caller has to delete it, as the standard seam does.
QDialog* folderChooser(QWidget* parent) {
    // The message above the folders, where it is read (a title is not);
    // Qt's own chooser, since a native one may not show a message at all.
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle("Exclude a folder");
    auto* layout = new QVBoxLayout(dialog);
    QLabel* message = ui::label(folderChooserMessage, TextStyle::body, std::nullopt, true);
    message->setObjectName("chooserMessage");
    layout->addWidget(message);
    // The Qt::Widget flag turns the chooser into an ordinary child that can sit in the layout,
    // where a dialog would otherwise open as a window of its own.
    auto* chooser = new QFileDialog(dialog, Qt::Widget);
    chooser->setOption(QFileDialog::DontUseNativeDialog, true);
    // Together with the Directory mode below this lists folders alone and makes the selection a
    // folder, which is what an exclusion needs.
    chooser->setOption(QFileDialog::ShowDirsOnly, true);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setDirectory(QDir::homePath());
    chooser->setLabelText(QFileDialog::Accept, "Exclude");
    // Accepting or rejecting closes the inner chooser only. Passed on like this, it also ends the
    // outer dialog's exec() and gives it the right result; otherwise the emptied outer dialog
    // would stay open.
    QObject::connect(chooser, &QFileDialog::accepted, dialog, &QDialog::accept);
    QObject::connect(chooser, &QFileDialog::rejected, dialog, &QDialog::reject);
    layout->addWidget(chooser, 1);
    dialog->resize(640, 440);
    return dialog;
}

}  // namespace panel

namespace {

constexpr PlatformWords words() { return platformWords(); }

// Rows and columns start with no margins, so the inset at the sides comes from the part that holds
// them and nested rows line up. The layout has no parent yet: the addLayout or setLayout that
// follows takes ownership.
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
    // The object name is also a lookup key: setClockTexts finds the push time as "value:Last
    // push". Changing that row's caption means changing the key there.
    v->setObjectName("value:" + QString::fromStdString(name));
    v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(v);
    return line;
}

}  // namespace

// Supplies the real browser, folder dialog and quit. The view tests these three for being empty
// before it calls them, but refresh calls the clock untested, so the clock has to be callable.
MenuView::Seams MenuView::Seams::standard() {
    Seams seams;
    seams.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    seams.chooseFolder = []() -> std::optional<QString> {
        // Made without a parent, so this pointer is the sole owner. It must live until the
        // selection has been read, since the chooser asked for it is a child of the dialog.
        std::unique_ptr<QDialog> dialog(panel::folderChooser());
        if (dialog->exec() != QDialog::Accepted) return std::nullopt;
        const QStringList chosen = dialog->findChild<QFileDialog*>()->selectedFiles();
        // An accepted dialog with nothing selected counts as cancelled, and front() is not reached
        // on an empty list.
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.front();
    };
    seams.quit = [] { QCoreApplication::quit(); };
    return seams;
}

// The model is kept by reference and has to outlive the view. The first panel is built before the
// constructor returns, so content_ exists before anyone shows or measures the view.
MenuView::MenuView(AgentModel& model, Seams seams, QWidget* parent)
    : QWidget(parent), model_(model), seams_(std::move(seams)) {
    setFixedWidth(panelWidth);
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    // The start-up task moves on within the signal itself, while the redraw is only queued. The
    // end of a scan can thus trigger the project fetch without waiting for a redraw.
    connect(&model_, &AgentModel::changed, this, [this] {
        advanceStartupTask();
        scheduleRefresh();
    });
    Prefs& prefs = model_.prefs();
    connect(&prefs, &Prefs::sharePlanChanged, this, &MenuView::scheduleRefresh);
    connect(&prefs, &Prefs::excludedChanged, this, &MenuView::scheduleRefresh);
    // Single shot, because the wait differs each time: every timeout leads through refresh to
    // armClock, which works out the next one.
    clockTimer_.setSingleShot(true);
    connect(&clockTimer_, &QTimer::timeout, this, &MenuView::refresh);
    refresh();
}

// Retired contents have left the widget tree, so the parent no longer deletes them, and their
// deleteLater may not have run if the event loop has ended. Those already gone are null pointers
// here, for which delete does nothing.
MenuView::~MenuView() {
    for (const QPointer<QWidget>& w : retired_) delete w.data();
}

void MenuView::scheduleRefresh() {
    // Coalesces the model's bursts of changes, and never rebuilds the
    // widgets under a button whose click is still being handled.
    if (refreshQueued_) return;
    refreshQueued_ = true;
    // With the view as context the call is dropped if the view is destroyed before the loop comes
    // round.
    QTimer::singleShot(0, this, [this] {
        // Cleared before refreshing, so that a change raised by refresh itself, such as by the
        // project fetch, queues another pass rather than being swallowed.
        refreshQueued_ = false;
        refresh();
    });
}

// Reads a snapshot, settles the start grace, fetches the site's projects after a new push or a
// sign-in, and then picks the smallest redraw that will do. Both fetches compare with the snapshot
// on show. With none, as at the first drawing or after hideEvent dropped it, they stay quiet and
// the start-up task does the fetching.
void MenuView::refresh() {
    PanelState state = PanelState::read(model_, seams_.clock());
    // The grace runs from the moment the start itself has finished.
    if (waitingForStart_ && !state.serviceActionInProgress) {
        waitingForStart_ = false;
        startedAt_.start();
    }
    // An invalid timer means that no start is being timed, and its elapsed time has no meaning, so
    // validity is tested first.
    state.justStarted = startedAt_.isValid() && startedAt_.elapsed() < startGraceMilliseconds;
    // A push that went through may have given the site new projects.
    if (shown_ && state.hasToken && state.agentState && state.agentState->lastSyncAt &&
        state.agentState->lastSyncOk == true &&
        (!shown_->agentState || shown_->agentState->lastSyncAt != state.agentState->lastSyncAt))
        loadRemoteProjects();
    // Signed in (again): the list of the account now signed in.
    if (shown_ && state.hasToken && !shown_->hasToken) loadRemoteProjects();
    if (shown_) {
        PanelState sameTime = state;
        // The time differs in nearly every snapshot. With it made equal, == answers whether
        // anything else has changed. Without this step each refresh would rebuild the widgets and
        // send a scrolled panel back to its top.
        sameTime.now = shown_->now;
        // (An old standing's age wraps beside its reason: when it moves,
        // at most once a minute, the panel is laid out anew.)
        if (sameTime == *shown_ && panel::standingAgeText(state) == panel::standingAgeText(*shown_)) {
            // Only the clock moved: its text, nothing else.
            shown_->now = state.now;
            setClockTexts(state);
            armClock();
            return;
        }
    }
    render(state);
}

// Changes the one label in place, without a new layout. Signed out, the row is not built, the
// lookup finds nothing and there is nothing to do.
void MenuView::setClockTexts(const PanelState& state) {
    auto* lastPush = content_ ? content_->findChild<QLabel*>("value:Last push") : nullptr;
    if (!lastPush) return;
    const QString text = QString::fromStdString(panel::lastPushText(state));
    if (lastPush->text() != text) lastPush->setText(text);
}

// Gives the wait until the earliest time text on show goes out of date: with the push text due in
// 12 seconds and the standing's age in 40, the answer is 12 seconds. It gives nothing while the
// view is hidden or shows no such text. Both tests ask for a token because both texts are drawn
// only when signed in.
std::optional<std::chrono::milliseconds> MenuView::nextClockRedraw() const {
    if (!shown_ || !isVisible()) return std::nullopt;
    std::optional<std::chrono::milliseconds> next;
    const auto sooner = [&next](std::chrono::milliseconds wait) { next = next ? std::min(*next, wait) : wait; };
    if (shown_->hasToken && shown_->agentState && shown_->agentState->lastSyncAt)
        sooner(untilRelativeTimeChanges(*shown_->agentState->lastSyncAt, shown_->now));
    // A value here implies that standingFetchedAt is set, which is why it can be dereferenced in
    // the next line.
    if (shown_->hasToken && panel::standingAgeText(*shown_))
        sooner(untilAgeChanges(*shown_->standingFetchedAt, shown_->now));
    return next;
}

// Starting a running timer replaces its wait, so calling this after every redraw leaves one
// pending timeout at most. The wait is capped at a day, 86,400,000 milliseconds, which fits an
// int; a timeout that comes before any text has moved just arms the timer again.
void MenuView::armClock() {
    const auto next = nextClockRedraw();
    if (!next) {
        clockTimer_.stop();
        return;
    }
    // A little late rather than early: early, the text would not have moved yet.
    clockTimer_.start(static_cast<int>(std::min<long long>(next->count() + 20, 24LL * 3600 * 1000)));
}

// The folding is not part of PanelState, so refresh would see no difference. The current snapshot
// is therefore drawn again directly. With no snapshot, the next refresh draws and picks up the
// flag.
void MenuView::setShowProjects(bool expanded) {
    showProjects_ = expanded;
    if (shown_) render(*shown_);
}

void MenuView::render(const PanelState& state) {
    // setShowProjects passes a reference into shown_ itself. Assigning works for that case, but
    // resetting shown_ first would destroy the state that build is about to read.
    shown_ = state;
    QWidget* next = build(state);
    if (content_) {
        // Out of the tree at once; deleted once control is back in the loop.
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
        // Forgets contents the event loop has already deleted, so the list does not grow with each
        // redraw. The rest stay listed for the destructor.
        std::erase_if(retired_, [](const QPointer<QWidget>& w) { return w.isNull(); });
        retired_.emplace_back(content_);
    }
    content_ = next;
    // The new content gets its parent here and is shown before it is measured. layOut looks for
    // the parts beneath content_, so content_ must already be the new one.
    outer_->addWidget(content_);
    content_->show();
    layOut();
    armClock();
}

namespace {

// The height `layout` wants at `width`: its height for that width where
// something in it wraps, else its size hint (a layout with nothing that
// wraps has no height for width, and answers -1).
int heightAt(QLayout* layout, int width) {
    const int h = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : -1;
    return h >= 0 ? h : layout->totalSizeHint().height();
}

}  // namespace

// A maximum set by the caller wins. Otherwise it is the screen's available height less 16, but not
// under 200: 1040 gives 1024, and 210 gives 200. With no screen at all it is 600.
int MenuView::heightLimit() const {
    if (maximumPanelHeight_ > 0) return maximumPanelHeight_;
    const QScreen* screen = window()->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    // A small margin, so a popup placed under the icon still fits.
    return screen ? std::max(200, screen->availableGeometry().height() - 16) : 600;
}

// Zero or a negative number goes back to following the screen. The widgets are kept and only
// measured again.
void MenuView::setMaximumPanelHeight(int pixels) {
    maximumPanelHeight_ = pixels;
    if (content_) layOut();
}

void MenuView::layOut() {
    if (!content_) return;
    // The panel is as tall as its content at 320 wide (adjustSize would cap
    // it at a share of the screen and squeeze the wrapped texts), up to the
    // screen's height: then the middle scrolls between the header and the
    // footer. A hidden widget's resize waits for its showing: lay the
    // inside out now.
    auto* top = content_->findChild<QWidget*>("panelTop", Qt::FindDirectChildrenOnly);
    // Searched at any depth, unlike its siblings, because the scroll area has taken the middle
    // into its viewport.
    auto* middle = content_->findChild<QWidget*>("panelMiddle");
    auto* bottom = content_->findChild<QWidget*>("panelBottom", Qt::FindDirectChildrenOnly);
    auto* scroll = content_->findChild<QScrollArea*>("panelScroll", Qt::FindDirectChildrenOnly);
    const int topHeight = heightAt(top->layout(), panelWidth);
    const int bottomHeight = heightAt(bottom->layout(), panelWidth);
    const int middleHeight = heightAt(middle->layout(), panelWidth);
    const int limit = heightLimit();
    // With a top of 90, a middle of 700, a bottom of 80 and a limit of 600, the sum of 870 is too
    // tall: the scroll area gets 600 - 90 - 80 = 430 and the panel is 600 high.
    const bool scrolls = topHeight + middleHeight + bottomHeight > limit;
    // The middle keeps at least 60 pixels, even where a tall header and footer leave less. The
    // panel then exceeds the limit rather than hiding its middle.
    const int scrollHeight = scrolls ? std::max(60, limit - topHeight - bottomHeight) : middleHeight;
    // Set to on or off outright instead of leaving it to Qt, so that the width left for the middle
    // is known below. scrolls() reads its answer from this policy.
    scroll->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    scroll->setFixedHeight(scrollHeight);
    top->setFixedHeight(topHeight);
    bottom->setFixedHeight(bottomHeight);
    setFixedSize(panelWidth, topHeight + scrollHeight + bottomHeight);
    outer_->setGeometry(rect());
    // Must follow the line above, which gives content_ the rectangle used here.
    content_->layout()->setGeometry(content_->rect());
    // The middle at the viewport's width, as tall as it wants there.
    const int inner = scroll->viewport()->width() > 0 && scrolls
                          ? scroll->viewport()->width()
                          : panelWidth - (scrolls ? scroll->verticalScrollBar()->sizeHint().width() : 0);
    // The scroll bar makes the middle narrower, and texts may then wrap onto more lines, so its
    // height is measured anew at the inner width. It is at least as tall as the scroll area, which
    // leaves any slack to the stretch at its end.
    middle->resize(inner, std::max(scrollHeight, heightAt(middle->layout(), inner)));
    middle->layout()->setGeometry(middle->rect());
    // Inside another window, that window has to follow the new size. As a window of its own, the
    // view has already been sized above.
    if (window() != this) window()->adjustSize();
}

// Repeats what the last layOut decided instead of measuring again, and is false before anything
// has been built.
bool MenuView::scrolls() const {
    auto* scroll = content_ ? content_->findChild<QScrollArea*>("panelScroll") : nullptr;
    return scroll && scroll->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn;
}

// Redraws first if hideEvent dropped the snapshot, then starts what runs only while the panel is
// open: polling, the clock, and the fetches for standing and projects.
void MenuView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shown_) refresh();
    model_.startPolling();
    // Armed again here because nextClockRedraw gives nothing for a hidden view, so a redraw made
    // before the showing left the timer stopped.
    armClock();
    // The standing, at most once a minute.
    if (model_.hasToken()) model_.refreshStanding();
    // The start-up task: scan when there is no scan, then fetch the site's
    // project list when signed in and it is missing.
    startupTask_ = StartupTask::scanning;
    // The task is set before this call, so that a change raised while the scan starts or ends
    // already finds it waiting.
    if (!model_.scan() && !model_.isScanning()) model_.rescan();
    // Covers the case where a scan is already there: no scan will end, so the task goes on at
    // once. While one is running this returns, and a later change signal takes over.
    advanceStartupTask();
}

void MenuView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Each opening starts with Privacy folded; a damaged-settings notice
    // has been seen once.
    // (Nothing is rebuilt here, where the panel may be going away: the
    // next showing redraws.)
    if (!model_.prefs().damagedStoreNotice().isEmpty()) {
        model_.prefs().acknowledgeDamagedStore();
        // With no snapshot the next showing has to refresh in full. The old widgets stay in place
        // until then.
        shown_.reset();
    }
    if (showProjects_) {
        showProjects_ = false;
        shown_.reset();
    }
    // A scan that ends while the panel is hidden then sets off no project fetch. The next showing
    // starts the task over.
    startupTask_ = StartupTask::none;
    clockTimer_.stop();
    model_.stopPolling();
}

// Runs at each change of the model as well as from showEvent, and acts once per showing: at the
// first call that finds no scan in progress.
void MenuView::advanceStartupTask() {
    if (startupTask_ != StartupTask::scanning || model_.isScanning()) return;
    // Cleared before the fetch, so that a change raised by the fetch finds nothing left to do
    // here.
    startupTask_ = StartupTask::none;
    // At each opening, at most once a minute (and whenever there is none).
    if (model_.hasToken() && (!model_.remoteProjects() || !projectsFetched_.isValid() ||
                              projectsFetched_.elapsed() >= projectsRefreshMilliseconds))
        loadRemoteProjects();
}

// The timer starts with the request, not with its answer, so a slow or failed fetch counts towards
// the interval too. While there is still no list, advanceStartupTask asks regardless of the
// interval.
void MenuView::loadRemoteProjects() {
    projectsFetched_.start();
    model_.loadRemoteProjects();
}

// --- building -------------------------------------------------------------------

QWidget* MenuView::build(const PanelState& state) {
    // Three parts: the header stays at the top and the footer at the bottom;
    // the middle scrolls when the whole would be taller than the screen.
    auto* content = new QWidget;
    auto* column = vbox(0);
    content->setLayout(column);
    // Where two parts meet, their margins of 5 and 5 add up to the 10 used between sections, so
    // the seams do not show. The 14 at each side is the 2 * 14 that addStanding and addPrivacy
    // subtract from the panel's width.
    auto part = [](const char* name, int top, int bottom) {
        auto* w = new QWidget;
        // layOut finds the parts by these names and uses them without a null test, so each name
        // has to match there.
        w->setObjectName(name);
        auto* layout = new QVBoxLayout(w);
        layout->setContentsMargins(14, top, 14, bottom);
        layout->setSpacing(10);
        return std::pair{w, layout};
    };
    auto [top, topLayout] = part("panelTop", 14, 5);
    auto [middle, layout] = part("panelMiddle", 5, 5);
    auto [bottom, bottomLayout] = part("panelBottom", 5, 14);

    // The standing, the settings notice and the update banner belong to the top part, so they stay
    // in view while the middle scrolls.
    addHeader(topLayout, state);
    if (state.hasToken) addStanding(topLayout, state);
    if (!state.settingsNotice.isEmpty()) {
        QLabel* notice = ui::label(state.settingsNotice.toStdString(), TextStyle::caption2, ui::orange, true);
        notice->setObjectName("settingsNotice");
        topLayout->addWidget(notice);
    }
    if (state.pendingUpdate) addPendingUpdateBanner(topLayout, state);
    if (state.hasToken) {
        addAgentStatus(layout, state);
        layout->addWidget(ui::divider());
        addControls(layout, state);
    } else {
        addSignInSection(layout, state);
    }
    layout->addWidget(ui::divider());
    addPrivacy(layout, state);
    // Takes up spare height in the middle, so that its sections stay together at the top.
    layout->addStretch(1);
    bottomLayout->addWidget(ui::divider());
    addUpdateSection(bottomLayout, state);
    addFooter(bottomLayout, state);

    auto* scroll = new QScrollArea;
    scroll->setObjectName("panelScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(middle);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget, which switches background filling on for the widget it is
    // given.
    middle->setAutoFillBackground(false);
    column->addWidget(top);
    column->addWidget(scroll);
    column->addWidget(bottom);
    // Still without a parent: render adds it to the outer layout, which makes the view its owner.
    return content;
}

// Green needs both a sign-in and a running agent. Signed out, the dot is grey even if the agent
// runs, in line with the "Signed out" text beside it.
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

// A standing already held is drawn even when a later fetch has failed, with a line giving its age
// and the reason. The error takes its place only when there is nothing to draw and no new fetch is
// under way; in the remaining cases the text says it is being fetched.
void MenuView::addStanding(QVBoxLayout* layout, const PanelState& state) {
    auto* section = new QWidget;
    section->setObjectName("standing");
    auto* column = vbox(4);
    section->setLayout(column);
    if (state.standing) {
        // Three figures over their names: rank, today, streak.
        auto* grid = new QGridLayout;
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(0);
        const std::pair<const char*, std::string> figures[] = {
            {"rank", panel::standingRankText(*state.standing)},
            {"today", panel::standingTodayText(*state.standing)},
            {"streak", panel::standingStreakText(*state.standing)},
        };
        // In headline size where the three fit side by side, else smaller.
        QFont big = ui::font(TextStyle::headline);
        // Each pass measures the current font and, if the row is too wide, moves to the next
        // smaller one. At a width of 320 there are 292 pixels: headline at 330 and body at 300
        // fail, caption at 270 fits and ends the loop. The smallest font is taken without
        // measuring, as nothing smaller follows.
        for (const TextStyle smaller : {TextStyle::body, TextStyle::caption, TextStyle::caption2}) {
            const QFontMetrics metrics(big);
            // Starts with the two gaps between three columns, 2 * 8 = 16. Each figure then adds
            // its text and 2 spare pixels.
            int width = 2 * grid->horizontalSpacing();
            for (const auto& figure : figures)
                width += metrics.horizontalAdvance(QString::fromStdString(figure.second)) + 2;
            if (width <= panelWidth - 2 * 14) break;
            big = ui::font(smaller);
            big.setBold(true);
        }
        int at = 0;
        for (const auto& [name, value] : figures) {
            QLabel* figure = ui::label(value, TextStyle::headline);
            figure->setFont(big);
            figure->setObjectName(QString("standing:") + name);
            grid->addWidget(figure, 0, at);
            grid->addWidget(ui::label(name, TextStyle::caption2, ui::secondary), 1, at);
            // The middle column gets the larger share because it holds two amounts, tokens and
            // dollars.
            grid->setColumnStretch(at, at == 1 ? 3 : 2);
            ++at;
        }
        column->addLayout(grid);
        if (const auto age = panel::standingAgeText(state)) {
            QLabel* stale = ui::label(*age, TextStyle::caption2, ui::orange, true);
            stale->setObjectName("standingAge");
            column->addWidget(stale);
        }
    } else if (state.standingError && !state.loadingStanding) {
        QLabel* error = ui::label("Your standing could not be fetched. " + *state.standingError, TextStyle::caption2,
                                  ui::red, true);
        error->setObjectName("standingError");
        column->addWidget(error);
    } else {
        QLabel* loading = ui::label("Fetching your standing\u2026", TextStyle::caption2, ui::secondary);
        loading->setObjectName("standingLoading");
        column->addWidget(loading);
    }
    layout->addWidget(section);
}

// Needs pendingUpdate to be set, which build tests before calling. The buttons remove nothing
// themselves: the banner goes when a later snapshot has no pending update.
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

// The agent and last push rows are drawn in each case. The other lines appear only when there is
// something to report, so a healthy agent leaves the section short.
void MenuView::addAgentStatus(QVBoxLayout* layout, const PanelState& state) {
    auto* status = vbox(3);
    status->addLayout(row("Agent", panel::agentText(state)));
    // The interval may still be in the state after the agent has stopped, when it no longer
    // pushes, so the row also asks for a running agent. A fraction is cut off: 90.5 would read
    // "every 90s".
    if (state.agentState && state.agentState->intervalSeconds && state.isRunning)
        status->addLayout(
            row("Pushes", "every " + std::to_string(static_cast<long long>(*state.agentState->intervalSeconds)) + "s"));
    status->addLayout(row("Last push", panel::lastPushText(state)));
    if (const auto failure = panel::lastFailureText(state.agentState)) {
        QLabel* why = ui::label(*failure, TextStyle::caption, ui::red, true);
        why->setObjectName("lastFailure");
        status->addWidget(why);
    }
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
        // clicked carries a bool, and restartService also accepts an argument, the plan choice
        // that addPrivacy passes. The lambda keeps the button's bool from being taken for that
        // choice.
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
        // Disabled while an action is under way, so a second click cannot ask for another start.
        start->setEnabled(!state.serviceActionInProgress);
        start->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Changes in the model only queue a refresh, so the two flags set after the call are in
        // place when refresh reads them. Invalidating the timer ends the grace of an earlier
        // start; the new one begins when refresh sees the action finished.
        connect(start, &QPushButton::clicked, this, [this] {
            model_.startService();
            startedAt_.invalidate();
            waitingForStart_ = true;
        });
        if (state.serviceActionInProgress) {
            auto* busy = hbox(6);
            busy->addWidget(ui::progress());
            busy->addWidget(start, 1);
            controls->addLayout(busy);
        } else {
            controls->addWidget(start);
        }
    }
    controls->addWidget(ui::label(
        std::string("Runs in the background via ") + words().serviceManager + " -- " + words().serviceLasts + ".",
        TextStyle::caption2, ui::secondary, true));
    // No value means there is no login setting to offer, and then the box is left out rather than
    // drawn unticked.
    if (state.openAtLogin) addOpenAtLogin(controls, state);
    layout->addLayout(controls);
}

void MenuView::addOpenAtLogin(QVBoxLayout* controls, const PanelState& state) {
    QCheckBox* atLogin = ui::checkBox(panel::openAtLoginLabel, TextStyle::caption);
    atLogin->setObjectName("openAtLogin");
    // Set before the signal is connected, so that drawing a ticked box does not call
    // setOpenAtLogin.
    atLogin->setChecked(*state.openAtLogin);
    connect(atLogin, &QCheckBox::toggled, &model_, &AgentModel::setOpenAtLogin);
    controls->addWidget(atLogin);
    if (state.loginItemError) {
        QLabel* error = ui::label(*state.loginItemError, TextStyle::caption2, ui::red, true);
        error->setObjectName("loginItemError");
        controls->addWidget(error);
    }
}

// Draws one of three stages. There is none for success: once the model has a token, build draws
// the agent's status and controls instead of this section.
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
            section->addWidget(ui::label(std::string("Opens your browser to approve ") + words().thisComputer + ".",
                                         TextStyle::caption2, ui::secondary, true));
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
            // Goes through the same signIn as the first attempt. The old message stays until a
            // snapshot brings another login status.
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

// The toggle is drawn each time, the body only when unfolded. The folding lives in the view, and
// hideEvent sets it back.
void MenuView::addPrivacy(QVBoxLayout* layout, const PanelState& state) {
    auto* section = vbox(0);
    auto* toggle = new QToolButton;
    toggle->setObjectName("privacyToggle");
    toggle->setText("Privacy");
    toggle->setFont(ui::font(TextStyle::caption));
    toggle->setCheckable(true);
    // Must come before the connect below. Otherwise drawing the unfolded section would emit
    // toggled, which redraws the section, which would emit it again, without end.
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
    QCheckBox* share =
        ui::checkBox(QString::fromStdString(panel::sharePlanLabel(state.detectedPlan)), TextStyle::caption);
    share->setObjectName("sharePlan");
    share->setChecked(state.sharePlan);
    // With no plan found the box keeps its stored tick but cannot be changed, and the reason is
    // written below it.
    share->setEnabled(state.detectedPlan.has_value());
    // The choice is stored first. A running agent is then restarted with it, while a stopped one
    // is left stopped.
    connect(share, &QCheckBox::toggled, this, [this](bool on) {
        model_.prefs().setSharePlan(on);
        if (model_.isRunning()) model_.restartService(on);
    });
    body->addWidget(share);
    if (!state.detectedPlan) {
        const std::string why = "No plan found in your Claude config yet, so there is nothing to share.";
        share->setToolTip(QString::fromStdString(why));
        QLabel* reason = ui::label(why, TextStyle::caption2, ui::secondary, true);
        reason->setObjectName("sharePlanReason");
        body->addWidget(reason);
    }
    body->addWidget(
        ui::label("Only the plan name, read from your own Claude config. Never your credentials, code, "
                  "prompts, file paths or project names.",
                  TextStyle::caption2, ui::secondary, true));
    body->addSpacing(2);
    body->addWidget(ui::divider());
    body->addSpacing(2);
    body->addWidget(ui::label("Excluded folders", TextStyle::caption));
    body->addWidget(ui::label(
        std::string(
            "Anything under these paths is never read. Set this before your first sync if work code lives on ") +
            words().thisComputer + ".",
        TextStyle::caption2, ui::secondary, true));
    // One row for each excluded path, in the order of the preferences, each with its own remove
    // button.
    for (const QString& path : state.excluded) {
        auto* line = hbox(4);
        QLabel* name = ui::label("", TextStyle::caption2);
        name->setObjectName("excludedPath");
        name->setToolTip(path);
        // At a width of 320 this leaves 320 - 28 - 34 = 258 pixels. Longer paths lose their
        // beginning, since the end tells folders apart, and the tooltip holds the whole path.
        const int room = panelWidth - 2 * 14 - 34;  // beside the remove button
        name->setText(QFontMetrics(name->font()).elidedText(path, Qt::ElideLeft, room));
        line->addWidget(name, 1);
        auto* remove = new QToolButton;
        remove->setObjectName("removeExclusion");
        remove->setIcon(ui::icon("minus-circle", 14));
        remove->setAutoRaise(true);
        remove->setToolTip("Remove " + path);
        // The path is captured by value, because the loop and its snapshot are gone by the time of
        // a click.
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
    // This and the two cases below exclude one another. A first scan shows progress, found
    // projects stay listed even during a rescan, and the empty message waits until no scan is
    // running, since that scan may still find something.
    if (state.isScanning && !state.hasScan) {
        auto* reading = hbox(6);
        reading->setContentsMargins(0, 4, 0, 0);
        reading->addWidget(ui::progress());
        reading->addWidget(ui::label("Reading local transcripts\u2026", TextStyle::caption, ui::secondary));
        reading->addStretch(1);
        body->addLayout(reading);
    }
    if (state.hasScan && !state.projects.empty()) addProjects(body, state);
    if (state.hasScan && state.projects.empty() && !state.isScanning) {
        body->addSpacing(4);
        QLabel* empty = ui::label(panel::noTranscriptsText(), TextStyle::caption2, ui::secondary, true);
        empty->setObjectName("noProjects");
        body->addWidget(empty);
    }
    layout->addLayout(body);
}

// Lists the first six projects in the order the scan gave them. With 9 found 6 are drawn, with 2
// both.
void MenuView::addProjects(QVBoxLayout* body, const PanelState& state) {
    body->addSpacing(4);
    body->addWidget(
        ui::label(std::string("Projects found (names stay on ") + words().thisComputer + ")", TextStyle::caption));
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
    // The width of the button depends on font and style, so a throwaway one is measured, once for
    // all rows.
    const int slotWidth = [] {
        std::unique_ptr<QPushButton> sample(ui::button("Publish name", TextStyle::caption2));
        return sample->sizeHint().width();
    }();
    for (size_t i = 0; i < shown; ++i) {
        const ProjectInfo& project = state.projects[i];
        auto* line = hbox(6);
        QLabel* name = ui::label("", TextStyle::caption2);
        name->setObjectName("projectName");
        name->setToolTip(QString::fromStdString(project.localName));
        // Cut at the end to 150 pixels, which keeps the start of the name and leaves room for the
        // count and the slot. The tooltip has the full name.
        name->setText(
            QFontMetrics(name->font()).elidedText(QString::fromStdString(project.localName), Qt::ElideRight, 150));
        line->addWidget(name, 1);
        QLabel* tokens = ui::label(compactTokens(project.totalTokens), TextStyle::caption2, ui::secondary);
        tokens->setObjectName("projectTokens");
        line->addWidget(tokens);
        // Without the site's list it is unknown what is published, so no row gets a slot and the
        // token counts still line up.
        if (state.remoteProjects && state.hasToken) {
            // A slot as wide as the widest thing it may hold, so the token
            // counts line up whatever each row ends with.
            auto* slot = new QWidget;
            slot->setObjectName("projectSlot");
            slot->setFixedWidth(slotWidth);
            auto* inSlot = hbox(0);
            slot->setLayout(inSlot);
            inSlot->addStretch(1);
            const auto remote = std::find_if(state.remoteProjects->begin(), state.remoteProjects->end(),
                                             [&](const RemoteProject& r) { return r.pathHash == project.pathHash; });
            // Matched by path hash, since the name on the site may differ from the local one. A
            // project the site does not know leaves its slot empty but keeps the width.
            if (remote != state.remoteProjects->end()) {
                // Tested before the renaming, so the tick appears as soon as the site's name
                // equals the local one, even if the renaming is still marked as under way.
                if (remote->displayName == project.localName) {
                    auto* mark = new QLabel;
                    mark->setObjectName("published");
                    mark->setToolTip("Published under this name");
                    mark->setPixmap(ui::icon("check-circle", 13).pixmap(13, 13));
                    inSlot->addWidget(mark);
                } else if (state.renamingPathHash == project.pathHash) {
                    inSlot->addWidget(ui::progress(24));
                } else {
                    // The hash and the name are copied into the click handler, because the project
                    // refers into a snapshot that does not outlive the drawing.
                    QPushButton* publish = ui::button("Publish name", TextStyle::caption2);
                    connect(publish, &QPushButton::clicked, &model_,
                            [this, hash = project.pathHash, local = project.localName] {
                                model_.publishFolderName(hash, local);
                            });
                    inSlot->addWidget(publish);
                }
            }
            line->addWidget(slot);
        }
        body->addLayout(line);
    }
}

// Draws one row for the state of the update check. While checking or installing there is no
// button, so no second request can start from this row. A failure puts its message on a line above
// the retry button.
void MenuView::addUpdateSection(QVBoxLayout* layout, const PanelState& state) {
    auto* section = vbox(4);
    auto* line = hbox(6);
    using Kind = AgentModel::UpdateStatus::Kind;
    const std::string version = AgentVersion::string;
    // Shared by the three buttons that ask for a check; it also drops the bool that clicked would
    // hand over.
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
            // An available status that carries no update is drawn without a version number instead
            // of being dereferenced.
            const std::string offered = state.updateStatus.update ? state.updateStatus.update->version : "";
            line->addWidget(ui::label("Update available: v" + offered, TextStyle::caption));
            line->addStretch(1);
            QPushButton* b = ui::button("Update & Restart", TextStyle::caption, true);
            // Installs the update found by the check in this section. The banner at the top has
            // its own call, for the model's pending update.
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

// Opening the site and quitting are offered whether signed in or not; signing out needs a token.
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
    // Quitting goes through the seam, so whoever made the view decides what it means. With an
    // empty seam the button does nothing.
    connect(quit, &QPushButton::clicked, this, [this] {
        if (seams_.quit) seams_.quit();
    });
    footer->addWidget(quit);
    layout->addLayout(footer);
}

// --- actions ----------------------------------------------------------------------

void MenuView::removeExclusion(const QString& path) {
    // Starts from the current preferences, not from the list that was drawn, so that other changes
    // made since are kept. The path still belongs to the clicked button's handler. It stays valid
    // here because the redraw that removes the button is only queued.
    QStringList excluded = model_.prefs().excluded();
    excluded.removeAll(path);
    model_.prefs().setExcluded(excluded);
    // Comes after the list has been stored, so that the scan works with the new exclusions.
    model_.rescan();
}

// Cancelling the chooser changes nothing and starts no scan. A folder already on the list is not
// added twice, though the scan still runs. Paths are compared as exact text, so another spelling
// of the same folder counts as new.
void MenuView::pickExclusion() {
    if (!seams_.chooseFolder) return;
    const std::optional<QString> folder = seams_.chooseFolder();
    if (!folder) return;
    // Read after the chooser has closed, because the preferences may have changed while it was
    // open.
    QStringList excluded = model_.prefs().excluded();
    if (!excluded.contains(*folder)) {
        excluded.append(*folder);
        model_.prefs().setExcluded(excluded);
    }
    model_.rescan();
}

// Opens the server address from the preferences only if it parses strictly and has both a scheme
// and a host. An address written without its scheme parses without a host, and the click then does
// nothing.
void MenuView::openSite() {
    const QUrl url(model_.prefs().serverURL(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return;
    if (seams_.openUrl) seams_.openUrl(url);
}

}  // namespace corvane
