// CorvaneAgent's shell: one Prefs and one AgentModel for the process, the
// tray icon (plain or filled while an update is offered) whose click opens the
// panel under it, the first-sync window, and the launch rules. Where the
// desktop has no tray the panel lives in an ordinary window instead, so the
// app is never out of reach.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "app/agent_model.hpp"
#include "app/menu_view.hpp"
#include "app/sync_status_view.hpp"

class QSystemTrayIcon;
class QWidget;

namespace corvane {

// The popup under the tray icon that holds the panel. It closes itself on a
// click outside it, and that click may be the one on the icon that would
// open it again: it remembers when it hid.
class PanelPopup : public QWidget {
public:
    // `hidden` runs after the popup (and the panel in it) has hidden.
    explicit PanelPopup(QElapsedTimer& sinceHidden, std::function<void()> hidden = {});

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QElapsedTimer& sinceHidden_;
    std::function<void()> hidden_;
};

// Started at login (with atLoginArgument, which the autostart entry passes),
// the app may come up before the desktop's tray: this waits up to
// `milliseconds` for one, handling events meanwhile, so that the app does not
// settle for a window on a desktop that shows a tray moments later. True
// when a tray is there.
bool waitForTray(int milliseconds);

// Puts `view` into `window` (the popup or the ordinary window), which
// then takes the panel's size, whatever it shows.
void hostPanel(QWidget* window, MenuView* view);

class AppShell : public QObject {
    Q_OBJECT

public:
    enum class TrayMode { automatic, never };

    // Creates the model (which may move the service onto this app's tool)
    // and the icon, or the ordinary window where there is no tray.
    AppShell(Prefs& prefs, AgentModel::Seams seams, MenuView::Seams viewSeams, TrayMode trayMode = TrayMode::automatic,
             QObject* parent = nullptr);
    ~AppShell() override;

    // The launch rules: the update watch; without a stored sign-in the
    // browser sign-in and the first-sync window in front; else nothing.
    void launched();
    // Creates the first-sync window once, then brings it to the front.
    void showSyncStatus();

    // Opens the panel under the icon, or closes it when open (or when the
    // very click that reached here just closed it).
    void togglePanel();

    AgentModel& model() { return *model_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    // The popup under the icon, or the ordinary window without a tray.
    QWidget* panelWindow() const { return panelWindow_; }
    MenuView* menuView() const { return menuView_; }
    QWidget* syncStatusWindow() const { return syncStatusWindow_; }

private:
    void updateIcon();
    void placePanel();
    // The model polls while the panel or the first-sync window is shown,
    // and only then: hiding one keeps the polling the other needs.
    void pollWhileShown();
    void pollWhenHidden();

    std::unique_ptr<AgentModel> model_;
    MenuView::Seams viewSeams_;
    QSystemTrayIcon* tray_ = nullptr;
    QWidget* panelWindow_ = nullptr;
    MenuView* menuView_ = nullptr;
    QWidget* syncStatusWindow_ = nullptr;
    bool filledIcon_ = false;
    QElapsedTimer sinceHidden_;
};

}  // namespace corvane
