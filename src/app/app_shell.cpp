/*
 * Shows the agent's panel in a popup under the tray icon, or in an ordinary window where there is
 * no tray, with one model behind everything on screen. The constructor builds the model first,
 * then the panel that reads it, then the icon. From there the model's changed() signal updates
 * icon and tooltip, while clicks reach togglePanel(), which refreshes, sizes, places and shows the
 * popup. When the popup or the first-sync window hides, a queued check decides whether the model
 * keeps polling.
 */
#include "app/app_shell.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui_style.hpp"

namespace corvane {

namespace {

// Without a tray the panel is the app's window; closing it ends the app
// (the background service keeps running under launchd).
class PanelWindow : public QWidget {
public:
    explicit PanelWindow(std::function<void()> quit) : quit_(std::move(quit)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (quit_) quit_();
    }

private:
    std::function<void()> quit_;
};

// Closing the first-sync window hides it; the shell keeps it for later.
class SyncStatusWindow : public QWidget {
public:
    explicit SyncStatusWindow(std::function<void()> hidden)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), hidden_(std::move(hidden)) {}

protected:
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        if (hidden_) hidden_();
    }

private:
    std::function<void()> hidden_;
};

}  // namespace

// The timer is held by reference and must outlive the popup; AppShell ensures that by deleting the
// popup in its destructor body, before its own members go.
PanelPopup::PanelPopup(QElapsedTimer& sinceHidden, std::function<void()> hidden)
    : QWidget(nullptr, Qt::Popup), sinceHidden_(sinceHidden), hidden_(std::move(hidden)) {}

void PanelPopup::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    sinceHidden_.start();
    if (hidden_) hidden_();
}

bool waitForTray(int milliseconds) {
    QElapsedTimer waited;
    waited.start();
    // Waits in slices of at most 250 ms, each in a nested event loop so that events are still
    // handled: a limit of 600 gives about 250, 250 and 100. The lower bound of 1 keeps the
    // interval positive when the limit passes between the loop's test and this calculation. A
    // limit of 0 skips straight to the final check.
    while (!QSystemTrayIcon::isSystemTrayAvailable() && waited.elapsed() < milliseconds) {
        QEventLoop loop;
        QTimer::singleShot(std::min<qint64>(250, std::max<qint64>(1, milliseconds - waited.elapsed())), &loop,
                           &QEventLoop::quit);
        loop.exec();
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void hostPanel(QWidget* window, MenuView* view) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout resizes the window to its size hint whenever the view's hint changes, so the user
    // cannot resize it either.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view->setParent(window);
    layout->addWidget(view);
}

AppShell::AppShell(Prefs& prefs, AgentModel::Seams seams, MenuView::Seams viewSeams, TrayMode trayMode, QObject* parent)
    : QObject(parent), viewSeams_(std::move(viewSeams)) {
    model_ = std::make_unique<AgentModel>(prefs, std::move(seams));
    // Decided once for the shell's lifetime: a tray that turns up later does not replace the
    // ordinary window.
    const bool useTray = trayMode == TrayMode::automatic && QSystemTrayIcon::isSystemTrayAvailable();
    if (useTray) {
        panelWindow_ = new PanelPopup(sinceHidden_, [this] { pollWhenHidden(); });
    } else {
        panelWindow_ = new PanelWindow(viewSeams_.quit);
    }
    panelWindow_->setWindowTitle("Corvane");
    panelWindow_->setWindowIcon(ui::icon("app", 64));
    menuView_ = new MenuView(*model_, viewSeams_, panelWindow_);
    hostPanel(panelWindow_, menuView_);

    if (useTray) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setToolTip(QString::fromStdString(panel::trayToolTip(model_->standing())));
        // Must come before show(), since a tray icon needs an image to appear. Later calls come
        // from changed().
        updateIcon();
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) togglePanel();
        });
        connect(model_.get(), &AgentModel::changed, this, &AppShell::updateIcon);
        tray_->show();
    } else {
        panelWindow_->show();
    }
}

// Neither window has a parent, so both are deleted here. This happens before the members are
// destroyed, so the views inside never outlive the model they refer to.
AppShell::~AppShell() {
    delete syncStatusWindow_;
    delete panelWindow_;
}

void AppShell::updateIcon() {
    if (!tray_) return;
    const QString tip = QString::fromStdString(panel::trayToolTip(model_->standing()));
    if (tray_->toolTip() != tip) tray_->setToolTip(tip);
    const bool filled = model_->pendingUpdate().has_value();
    // changed() fires for every assigned field, so an unchanged variant stops here. The null check
    // lets the first call through: `filledIcon_` starts false, which already equals "no update
    // pending".
    if (filled == filledIcon_ && !tray_->icon().isNull()) return;
    filledIcon_ = filled;
    const QString name = filled ? "tray-update" : "tray";
#ifdef Q_OS_MACOS
    // A template image: the menu bar colours it for light and dark.
    QIcon icon = ui::icon(name, 18);
    icon.setIsMask(true);
#else
    // Corvane's own mark in its colours, which read on light and dark trays.
    QIcon icon = ui::icon(filled ? "mark-update" : "mark", 22);
#endif
    tray_->setIcon(icon);
    tray_->setProperty("variant", name);
}

void AppShell::launched() {
    model_->startUpdateWatch();
    // Signing in comes first here, and the standing is not asked for, as there is no sign-in to
    // fetch it with.
    if (!model_->hasToken()) {
        model_->signIn();
        showSyncStatus();
        return;
    }
    // Today's tokens for the icon's tooltip.
    model_->refreshStanding();
}

void AppShell::showSyncStatus() {
    if (!syncStatusWindow_) {
        auto* window = new SyncStatusWindow([this] { pollWhenHidden(); });
        window->setWindowTitle("Syncing");
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SyncStatusView(*model_, viewSeams_.clock, window));
        // The size has to be fixed before the centring below, which reads the window's width and
        // height.
        window->setFixedSize(SyncStatusView::windowWidth, SyncStatusView::windowHeight);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
        }
        syncStatusWindow_ = window;
    }
    syncStatusWindow_->show();
    syncStatusWindow_->raise();
    syncStatusWindow_->activateWindow();
}

void AppShell::togglePanel() {
    if (!tray_) {
        panelWindow_->show();
        panelWindow_->raise();
        panelWindow_->activateWindow();
        return;
    }
    if (panelWindow_->isVisible()) {
        panelWindow_->hide();
        return;
    }
    // The click on the icon closed the popup on its way here: it was a close.
    if (sinceHidden_.isValid() && sinceHidden_.elapsed() < 300) return;
    // The order matters: refreshed contents determine the size, and placePanel() positions the
    // popup by that size.
    menuView_->refresh();
    panelWindow_->adjustSize();
    placePanel();
    panelWindow_->show();
    panelWindow_->activateWindow();
}

// Example: the popup closes while the first-sync window is open. The panel stops the polling, then
// the queued check finds the other window visible and starts it again.
void AppShell::pollWhenHidden() {
    // A window's own hide event comes before its children's, and the panel
    // stops the polling in its own: decide once every hide event is in.
    QTimer::singleShot(0, this, &AppShell::pollWhileShown);
}

void AppShell::pollWhileShown() {
    const bool shown =
        (panelWindow_ && panelWindow_->isVisible()) || (syncStatusWindow_ && syncStatusWindow_->isVisible());
    // The guard leaves a running poll alone when a window hides and the other stays visible.
    if (shown && !model_->isPolling())
        model_->startPolling();
    else if (!shown)
        model_->stopPolling();
}

void AppShell::placePanel() {
    const QRect icon = tray_->geometry();
    // Some desktops report no geometry for the icon; the mouse position then stands in, as the
    // click has just happened there.
    const QPoint anchor = icon.isValid() ? icon.center() : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    const QSize size = panelWindow_->size();
    int x = anchor.x() - size.width() / 2;
    // Example with an area 800 high and a panel 400 high: an icon spanning 776 to 799 gives 803,
    // which does not fit, so the panel goes to 776 - 4 - 400 = 372.
    int y = (icon.isValid() ? icon.bottom() : anchor.y()) + 4;
    // Under the icon when it fits, else above it (a tray at the bottom).
    if (y + size.height() > area.bottom() + 1 && icon.isValid()) y = icon.top() - 4 - size.height();
    // QRect::right() is left + width - 1, hence the + 1. In an area 1280 wide, a panel 300 wide
    // under an icon centred at 1260 would start at 1110 and is moved to 980. The inner max keeps
    // the clamp's bounds in order when the panel is larger than the area, which then shows its
    // left and top edges.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    panelWindow_->move(x, y);
}

}  // namespace corvane
