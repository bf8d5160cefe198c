// The app in a real X server (Xvfb) with a real system tray (trayer), driven
// by real pointer clicks (xdotool): without a tray the panel is an ordinary
// window; with one the icon sits in the tray, a click opens the panel right
// under it, a second click or a click elsewhere closes it, and the icon turns
// filled while an update is offered.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_shell.hpp"
#include "core/state/credential_store.hpp"
#include "support/scripted_server.hpp"
#include "support/site_process.hpp"
#include "view_support.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Runs xdotool with `arguments`; its standard output, trimmed.
// A small tray in the top right corner, as a desktop panel would hold it.
void startTray(QProcess& tray) {
    tray.start("trayer",
               {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--heighttype", "pixel",
                "--height", "32", "--SetDockType", "false", "--transparent", "false", "--tint", "0xdddddd"});
}

QString xdotool(const QStringList& arguments) {
    QProcess process;
    process.start("xdotool", arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void clickAt(QPoint point) {
    xdotool({"mousemove", QString::number(point.x()), QString::number(point.y()), "click", "1"});
}

// Windows the X server maps with this exact title.
// (moc cannot read raw string literals inside the class)
const char* const approvedAnswer = R"({"status":"approved","token":"tok","url":"http://127.0.0.1:9/"})";

// A site whose browser sign-in waits for approval until told otherwise.
void waitingSignIn(ScriptedServer& site) {
    site.setDefault("POST", "/api/cli-auth/start",
                    ScriptedAnswer::json(201, R"({"code":"C0DE","verificationUrl":"http://127.0.0.1:9/approve",)"
                                              R"("expiresInSeconds":600})"));
    site.setDefault("GET", "/api/cli-auth/poll", ScriptedAnswer::json(200, R"({"status":"pending"})"));
}

QStringList visibleWindowsNamed(const QString& title) {
    const QString found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    return found.isEmpty() ? QStringList() : found.split('\n');
}

void saveDesktop(const QString& name) {
    QTest::qWait(400);  // the X server paints what was just mapped
    QDir().mkpath(CORVANE_SCREENSHOTS);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString(CORVANE_SCREENSHOTS) + "/" + name + ".png");
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    // First, before any tray runs.
    void withoutATrayThePanelIsAnOrdinaryWindow() {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        ViewScene scene;
        CredentialStore(scene.home.path()).save({"http://127.0.0.1:9/", "tok"});
        Prefs prefs;
        AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
        shell.launched();
        QVERIFY(!shell.trayIcon());
        QVERIFY(!shell.syncStatusWindow());
        QTRY_COMPARE(visibleWindowsNamed("Corvane").size(), 1);
        QVERIFY(shell.panelWindow()->isVisible());
        QCOMPARE(shell.panelWindow()->windowType(), Qt::Window);
        QVERIFY(shell.model().isPolling());
        saveDesktop("desktop-no-tray");
        // Closing the window ends the app (here: the quit seam).
        shell.panelWindow()->close();
        QCOMPARE(scene.quitRequests, 1);
    }

    // Still without a tray: while the sign-in waits, the panel window is
    // there and as tall as its content.
    void withoutATrayAWaitingSignInShowsThePanelWindow() {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        ViewScene scene;
        ScriptedServer site;
        waitingSignIn(site);
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(site.baseURL("/").absoluteString()));
        AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
        shell.launched();
        QTRY_VERIFY(shell.model().loginStatus().kind == AgentModel::LoginStatus::Kind::waitingForBrowser);
        QTRY_VERIFY(visibleTexts(shell.menuView()).contains("Waiting for approval in your browser\u2026"));
        QTRY_VERIFY(shell.panelWindow()->isVisible());
        QTest::qWait(300);
        QVERIFY2(shell.panelWindow()->height() > 150, qPrintable(QString::number(shell.panelWindow()->height())));
        QVERIFY(visibleWindowsNamed("Corvane").size() == 1);
        saveDesktop("desktop-no-tray-waiting");
        shell.syncStatusWindow()->hide();
        shell.panelWindow()->hide();
    }

    void theIconOpensAndClosesThePanelUnderIt() {
        QProcess tray;
        startTray(tray);
        QVERIFY2(tray.waitForStarted(), "trayer did not start");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);

        ViewScene scene;
        TempDir downloads;
        downloads.write("version.txt", "9.9.9\n");
        TempDir data;
        SiteProcess site(data / "site.db", 0, {"--downloads", downloads.path()});
        CredentialStore(scene.home.path()).save({site.url(), site.signIn()});
        // Today's usage, uploaded by the real tool.
        const std::string at = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
        scene.home.write(".claude/projects/-w-alpha/a.jsonl",
                         "{\"type\":\"assistant\",\"cwd\":\"/w/alpha\",\"timestamp\":\"" + at +
                             "\",\"message\":{\"id\":\"m1\",\"model\":\"claude-sonnet-4-5\",\"usage\":"
                             "{\"input_tokens\":1500000,\"output_tokens\":1000000}}}\n");
        const auto sync = runCorvane(scene.home.path(), {"sync"});
        QVERIFY2(sync.status == 0, (sync.out + sync.err).c_str());
        Prefs prefs;
        auto seams = scene.modelSeams();
        seams.downloadBaseURL = *Url::parse(site.url() + "downloads/");
        AppShell shell(prefs, seams, scene.viewSeams());
        shell.launched();

        // In the tray, no window of its own.
        QVERIFY(shell.trayIcon());
        QVERIFY(shell.trayIcon()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(shell.trayIcon()->geometry().isValid() && shell.trayIcon()->geometry().width() > 0,
                                 10000);
        QTest::qWait(300);
        const QRect icon = shell.trayIcon()->geometry();
        QVERIFY(!shell.panelWindow()->isVisible());
        QVERIFY(visibleWindowsNamed("Corvane").isEmpty());
        QVERIFY(!shell.model().isPolling());
        QCOMPARE(shell.trayIcon()->property("variant").toString(), QString("tray"));
        // Fetched at launch: today's tokens in the icon's tooltip.
        QTRY_COMPARE_WITH_TIMEOUT(shell.trayIcon()->toolTip(), QString("Corvane \u00B7 2.5M tokens today"), 10000);

        // A click opens the panel right under the icon, on the screen.
        clickAt(icon.center());
        QTRY_VERIFY_WITH_TIMEOUT(shell.panelWindow()->isVisible(), 5000);
        QTest::qWait(300);
        const QRect panel = shell.panelWindow()->frameGeometry();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QVERIFY2(panel.top() >= icon.bottom() && panel.top() <= icon.bottom() + 12,
                 qPrintable(QString("panel top %1, icon bottom %2").arg(panel.top()).arg(icon.bottom())));
        QVERIFY2(screen.contains(panel), "the panel stays on the screen");
        QVERIFY2(
            panel.left() <= icon.center().x() && icon.center().x() <= panel.right(),
            qPrintable(
                QString("panel %1..%2, icon centre %3").arg(panel.left()).arg(panel.right()).arg(icon.center().x())));
        QCOMPARE(panel.width(), MenuView::panelWidth);
        QVERIFY(shell.model().isPolling());
        saveDesktop("desktop-tray-panel");

        // A second click on the icon closes it, and it stays closed.
        clickAt(icon.center());
        QTRY_VERIFY_WITH_TIMEOUT(!shell.panelWindow()->isVisible(), 5000);
        QTest::qWait(600);
        QVERIFY(!shell.panelWindow()->isVisible());
        QVERIFY(!shell.model().isPolling());

        // Open again, then a click elsewhere on the screen closes it.
        clickAt(icon.center());
        QTRY_VERIFY_WITH_TIMEOUT(shell.panelWindow()->isVisible(), 5000);
        clickAt(QPoint(40, screen.height() - 40));
        QTRY_VERIFY_WITH_TIMEOUT(!shell.panelWindow()->isVisible(), 5000);
        QTest::qWait(600);
        QVERIFY(!shell.panelWindow()->isVisible());

        // An update offered: the filled icon, until it is dismissed.
        shell.model().checkForUpdatesInBackground();
        QTRY_VERIFY_WITH_TIMEOUT(shell.model().pendingUpdate().has_value(), 10000);
        QCOMPARE(shell.trayIcon()->property("variant").toString(), QString("tray-update"));
        clickAt(icon.center());
        QTRY_VERIFY_WITH_TIMEOUT(shell.panelWindow()->isVisible(), 5000);
        QTRY_VERIFY(visibleTexts(shell.menuView()).contains("Update available: v9.9.9"));
        saveDesktop("desktop-tray-update");
        clickAt(QPoint(40, screen.height() - 40));
        QTRY_VERIFY_WITH_TIMEOUT(!shell.panelWindow()->isVisible(), 5000);
        shell.model().dismissPendingUpdate();
        QCOMPARE(shell.trayIcon()->property("variant").toString(), QString("tray"));

        tray.terminate();
        tray.waitForFinished(5000);
    }

    // The model polls while the panel or the first-sync window shows, and
    // then only: closing the panel leaves the window its polling; "Done"
    // with the panel closed ends it.
    void pollingLastsWhileAWindowShows() {
        QProcess tray;
        startTray(tray);
        QVERIFY2(tray.waitForStarted(), "trayer did not start");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        ViewScene scene;
        Prefs prefs;
        prefs.setServerURL("http://127.0.0.1:9/");
        AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
        shell.launched();
        QTRY_VERIFY_WITH_TIMEOUT(shell.trayIcon()->geometry().isValid() && shell.trayIcon()->geometry().width() > 0,
                                 10000);
        QTRY_VERIFY(shell.syncStatusWindow() && shell.syncStatusWindow()->isVisible());
        QVERIFY(shell.model().isPolling());
        QTest::qWait(300);  // the tray has placed the icon
        const QRect icon = shell.trayIcon()->geometry();
        const QPoint away(40, QGuiApplication::primaryScreen()->geometry().height() - 40);
        clickAt(icon.center());
        QTRY_VERIFY_WITH_TIMEOUT(shell.panelWindow()->isVisible(), 5000);
        clickAt(away);
        QTRY_VERIFY_WITH_TIMEOUT(!shell.panelWindow()->isVisible(), 5000);
        QTRY_VERIFY2(shell.model().isPolling(), "the first-sync window still shows and follows the state");
        qobject_cast<QAbstractButton*>(findButton(shell.syncStatusWindow(), "Done"))->click();
        QVERIFY(!shell.syncStatusWindow()->isVisible());
        QTRY_VERIFY2(!shell.model().isPolling(), "nothing shows: nothing polls");
        QTest::qWait(600);
        clickAt(icon.center());
        QTRY_VERIFY_WITH_TIMEOUT(shell.panelWindow()->isVisible(), 5000);
        QVERIFY(shell.model().isPolling());
        clickAt(away);
        QTRY_VERIFY_WITH_TIMEOUT(!shell.panelWindow()->isVisible(), 5000);
        QTest::qWait(100);
        QVERIFY(!shell.model().isPolling());
        tray.terminate();
        tray.waitForFinished(5000);
    }

    // The panel opens from the icon while the sign-in waits, again after
    // "Try again" from the panel, and after the sign-in went through.
    void theIconOpensThePanelWhileTheSignInWaits() {
        QProcess tray;
        startTray(tray);
        QVERIFY2(tray.waitForStarted(), "trayer did not start");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        ViewScene scene;
        ScriptedServer site;
        waitingSignIn(site);
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(site.baseURL("/").absoluteString()));
        AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
        shell.launched();
        QVERIFY(shell.trayIcon());
        QTRY_VERIFY_WITH_TIMEOUT(shell.trayIcon()->geometry().isValid() && shell.trayIcon()->geometry().width() > 0,
                                 10000);
        QTRY_VERIFY(shell.model().loginStatus().kind == AgentModel::LoginStatus::Kind::waitingForBrowser);
        shell.syncStatusWindow()->hide();
        QTest::qWait(300);
        const QRect icon = shell.trayIcon()->geometry();
        const QPoint away(40, QGuiApplication::primaryScreen()->geometry().height() - 40);
        auto opensWith = [&](const QString& text) {
            clickAt(icon.center());
            if (!QTest::qWaitFor([&] { return shell.panelWindow()->isVisible(); }, 5000)) return QString("not shown");
            QTest::qWait(300);
            if (!visibleTexts(shell.menuView()).contains(text)) return "no \"" + text + "\"";
            const int height = shell.panelWindow()->frameGeometry().height();
            if (height < 150) return QString("%1 px tall").arg(height);
            return QString();
        };
        QCOMPARE(opensWith("Waiting for approval in your browser\u2026"), QString());
        saveDesktop("desktop-tray-waiting");
        // Cancel, then the sign-in from the panel: it stays open and tall.
        qobject_cast<QAbstractButton*>(findButton(shell.menuView(), "Cancel"))->click();
        QTRY_VERIFY(findButton(shell.menuView(), "Sign in with browser"));
        qobject_cast<QAbstractButton*>(findButton(shell.menuView(), "Sign in with browser"))->click();
        QTRY_VERIFY(visibleTexts(shell.menuView()).contains("Waiting for approval in your browser\u2026"));
        QTest::qWait(300);
        QVERIFY(shell.panelWindow()->isVisible());
        QVERIFY(shell.panelWindow()->height() > 150);
        clickAt(away);
        QTRY_VERIFY_WITH_TIMEOUT(!shell.panelWindow()->isVisible(), 5000);
        QTest::qWait(600);

        // Approved: the panel opens signed in.
        site.setDefault("GET", "/api/cli-auth/poll", ScriptedAnswer::json(200, approvedAnswer));
        QTRY_VERIFY_WITH_TIMEOUT(shell.model().hasToken(), 10000);
        QCOMPARE(opensWith("Start syncing"), QString());
        clickAt(away);
        QTRY_VERIFY_WITH_TIMEOUT(!shell.panelWindow()->isVisible(), 5000);
        tray.terminate();
        tray.waitForFinished(5000);
    }

    // Started at login before the desktop's tray: the app waits for the
    // tray instead of opening the panel as a window, and without one it
    // gives up after the wait.
    void atLoginTheAppWaitsForTheTray() {
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        QElapsedTimer waited;
        waited.start();
        QVERIFY(!waitForTray(300));
        QVERIFY(waited.elapsed() >= 300);

        QProcess tray;
        QTimer::singleShot(500, this, [&tray] { startTray(tray); });
        waited.restart();
        QVERIFY(waitForTray(20000));
        QVERIFY2(waited.elapsed() >= 400, qPrintable(QString::number(waited.elapsed())));
        ViewScene scene;
        CredentialStore(scene.home.path()).save({"http://127.0.0.1:9/", "tok"});
        Prefs prefs;
        AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
        shell.launched();
        QVERIFY(shell.trayIcon());
        QTRY_VERIFY_WITH_TIMEOUT(shell.trayIcon()->geometry().isValid() && shell.trayIcon()->geometry().width() > 0,
                                 10000);
        QTest::qWait(300);
        QVERIFY(visibleWindowsNamed("Corvane").isEmpty());
        saveDesktop("desktop-at-login-tray");
        tray.terminate();
        tray.waitForFinished(5000);
    }
};

// Starts a private Xvfb on a free display before Qt connects to it, and ends
// it when the tests are done.
int main(int argc, char** argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 1;
    const pid_t xvfb = ::fork();
    if (xvfb == 0) {
        // Ends with this test even when it crashes, and holds none of its
        // output open (ctest waits for that to close).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::close(pipeFds[0]);
        const std::string fd = std::to_string(pipeFds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    // Xvfb writes the display number, then a line feed, once it listens;
    // the pipe stays open until the whole line is in.
    std::string number;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int status;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    ::close(pipeFds[0]);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    return status;
}

#include "tray_test.moc"
