// The app shell offscreen, against real parts: the launch rules with and
// without a stored sign-in (the browser recorded through the seam), the
// first-sync window turning from "Syncing…" to "Synced", and the whole road
// from "Start syncing" in the panel to a push recorded by the service that
// the stand-in launchd runs with the real corvane and the real site.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QtTest>
#include <filesystem>

#include "app/app_shell.hpp"
#include "core/service/launchd_service.hpp"
#include "core/state/credential_store.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/site_process.hpp"
#include "support/standins.hpp"
#include "view_support.hpp"

using namespace corvane;
using namespace corvane::testing;
namespace fs = std::filesystem;

namespace {

std::string transcriptLine(const std::string& id, const std::string& cwd, int input, int output) {
    return "{\"type\":\"assistant\",\"cwd\":\"" + cwd +
           "\",\"version\":\"2.0.14\",\"timestamp\":\"2026-12-01T10:00:00Z\",\"message\":{\"id\":\"" + id +
           "\",\"model\":\"claude-sonnet-4-5\",\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":" +
           std::to_string(input) + ",\"output_tokens\":" + std::to_string(output) + "}}}\n";
}

QString labelText(const QWidget* root, const char* name) {
    auto* label = root->findChild<QLabel*>(name);
    return label ? label->text() : QString("<no %1>").arg(name);
}

// The first-sync window's bar moves, and its clock ticks, only as said.
void checkMotion(QWidget* window, bool bar, bool ticking, const char* phase) {
    auto* progress = window->findChild<QProgressBar*>();
    QVERIFY2(progress && progress->isVisible() == bar, phase);
    auto* view = window->findChild<SyncStatusView*>();
    QVERIFY2(view && view->ticking() == ticking, phase);
}

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void withoutASignInTheBrowserAndTheSyncingWindowOpen() {
        ViewScene scene;
        TempDir data;
        SiteProcess site(data / "site.db");
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(site.url()));
        AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
        QVERIFY(!shell.syncStatusWindow());
        shell.launched();
        QVERIFY(shell.syncStatusWindow());
        QWidget* window = shell.syncStatusWindow();
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QString("Syncing"));
        QCOMPARE(window->size(), QSize(360, 320));
        QTRY_VERIFY(window->isActiveWindow());
        // The browser got the verification link, and the (auto-approving)
        // site's answer signs the app in.
        QTRY_COMPARE(scene.opened.size(), size_t{1});
        QVERIFY2(scene.opened[0].toString().startsWith(QString::fromStdString(site.url())),
                 qPrintable(scene.opened[0].toString()));
        QTRY_VERIFY_WITH_TIMEOUT(shell.model().hasToken(), 10000);
        // Signing in starts no service.
        QVERIFY(!shell.model().serviceLoaded());

        // "Done" closes its own window, not the one in front: here the
        // panel's window, whose closing would end the app.
        shell.panelWindow()->show();
        shell.panelWindow()->activateWindow();
        QTRY_VERIFY(shell.panelWindow()->isActiveWindow());
        qobject_cast<QPushButton*>(findButton(window, "Done"))->click();
        QVERIFY(!window->isVisible());
        QVERIFY(shell.panelWindow()->isVisible());
        QCOMPARE(scene.quitRequests, 0);
        shell.showSyncStatus();

        // Closing hides the window; the next request shows the same one.
        window->close();
        QVERIFY(!window->isVisible());
        shell.showSyncStatus();
        QCOMPARE(shell.syncStatusWindow(), window);
        QVERIFY(window->isVisible());
    }

    void withAStoredSignInNothingOpens() {
        ViewScene scene;
        CredentialStore(scene.home.path()).save({"http://127.0.0.1:9/", "tok"});
        Prefs prefs;
        AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
        shell.launched();
        QTest::qWait(500);
        QVERIFY(scene.opened.empty());
        QVERIFY(!shell.syncStatusWindow());
        QCOMPARE(shell.model().loginStatus(), AgentModel::LoginStatus::idle());
    }

    // The first-sync window says what really happens: a failed sign-in and
    // its way on; signed in but not started; syncing; synced.
    void theFirstSyncWindowFollowsWhatReallyHappens() {
        {
            // The first run with the site down: no "Syncing…" where nothing runs.
            ViewScene scene;
            Prefs prefs;
            prefs.setServerURL("http://127.0.0.1:9/");
            AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
            shell.launched();
            QWidget* window = shell.syncStatusWindow();
            QVERIFY(window && window->isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(findButton(window, "Try again"), 10000);
            QCOMPARE(labelText(window, "syncTitle"), QString("Not signed in"));
            QCOMPARE(labelText(window, "lastPush"), QString::fromStdString(shell.model().loginStatus().message));
            QVERIFY(!labelText(window, "lastPush").isEmpty());
            QVERIFY(!visibleTexts(window).contains("Syncing\u2026"));
            // Nothing under way, nothing that counts: no motion at all.
            checkMotion(window, false, false, "site down");
            saveScreenshot(window, "sync-status-site-down");
        }
        {
            // Waiting for the user's approval: still, too.
            ViewScene scene;
            ScriptedServer site;
            site.setDefault("POST", "/api/cli-auth/start",
                            ScriptedAnswer::json(201, R"({"code":"C0DE","verificationUrl":"http://127.0.0.1:9/a",)"
                                                      R"("expiresInSeconds":600})"));
            site.setDefault("GET", "/api/cli-auth/poll", ScriptedAnswer::json(200, R"({"status":"pending"})"));
            Prefs prefs;
            prefs.setServerURL(QString::fromStdString(site.baseURL("/").absoluteString()));
            AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
            shell.launched();
            QWidget* window = shell.syncStatusWindow();
            QTRY_COMPARE(labelText(window, "syncTitle"), QString("Waiting for approval"));
            checkMotion(window, false, false, "waiting for approval");
            shell.model().cancelSignIn();
        }
        ViewScene scene;
        CredentialStore(scene.home.path()).save({"http://127.0.0.1:9/", "tok"});
        Prefs prefs;
        // The window reads a stopped clock, so its texts do not depend on how
        // long a loaded machine takes to poll.
        const SystemTime now = std::chrono::system_clock::now();
        MenuView::Seams viewSeams = scene.viewSeams();
        viewSeams.clock = [now] { return now; };
        AppShell shell(prefs, scene.modelSeams(), viewSeams);
        shell.showSyncStatus();
        QWidget* window = shell.syncStatusWindow();
        QVERIFY(window && window->isVisible());
        QCOMPARE(labelText(window, "syncTitle"), QString("Ready to sync"));
        QVERIFY(findButton(window, "Start syncing"));
        QVERIFY(!visibleTexts(window).contains("Waiting for the first push\u2026"));
        saveScreenshot(window, "sync-status-ready");

        // The service starts, then records its first push; the window polls.
        AgentState state;
        state.pid = 4242;
        state.mode = "run";
        state.startedAt = now - std::chrono::seconds(125);
        state.url = "http://127.0.0.1:9/";
        state.intervalSeconds = 300;
        AgentStateStore::atDefaultLocation(scene.home.path()).save(state);
        QTRY_COMPARE(labelText(window, "runningFor"), QString("Running for 2m 5s"));
        QCOMPARE(labelText(window, "syncTitle"), QString("Syncing\u2026"));
        QCOMPARE(labelText(window, "lastPush"), QString("Waiting for the first push\u2026"));
        QVERIFY(!findButton(window, "Start syncing"));
        checkMotion(window, true, true, "syncing");
        saveScreenshot(window, "sync-status-waiting");
        state.lastSyncAt = now - std::chrono::seconds(3);
        state.lastSyncOk = true;
        AgentStateStore::atDefaultLocation(scene.home.path()).save(state);
        QTRY_COMPARE(labelText(window, "syncTitle"), QString("Synced"));
        QCOMPARE(labelText(window, "lastPush"), QString("Last push: 3 sec. ago"));
        QVERIFY(window->findChild<QLabel*>("syncedMark")->isVisible());
        QVERIFY(!window->findChild<QLabel*>("lastFailure")->isVisible());
        saveScreenshot(window, "sync-status-synced");

        checkMotion(window, false, true, "synced");

        // A push that failed says so, why, and what waits: no checkmark.
        state.lastSyncAt = now - std::chrono::seconds(40);
        state.lastSyncOk = false;
        state.lastHeartbeatOk = true;
        state.lastFailure = "Could not connect to the server.";
        state.queuedSubmissions = 1;
        AgentStateStore::atDefaultLocation(scene.home.path()).save(state);
        QTRY_COMPARE(labelText(window, "syncTitle"), QString("Last push failed"));
        QCOMPARE(labelText(window, "lastPush"), QString("Last push: 40 sec. ago"));
        QCOMPARE(labelText(window, "lastFailure").remove(QChar(0x200B)),
                 QString("Upload failed: Could not connect to the server. 1 submission is queued for the next push."));
        QVERIFY(window->findChild<QLabel*>("lastFailure")->isVisible());
        QVERIFY(!window->findChild<QLabel*>("syncedMark")->isVisible());
        saveScreenshot(window, "sync-status-failed");

        // "Done" closes (hides) it, and its clock stops.
        qobject_cast<QPushButton*>(findButton(window, "Done"))->click();
        QVERIFY(!window->isVisible());
        QVERIFY(!window->findChild<SyncStatusView*>()->ticking());
    }

    // Signed in, the app's own corvane, the stand-in launchd and the real
    // site: "Start syncing" in the panel, the service's `corvane run` uploads,
    // and the panel shows "Running" and a last push time.
    void startSyncingInThePanelRunsTheServiceThatUploads() {
        ViewScene scene;
        TempDir data;
        SiteProcess site(data / "site.db");
        const std::string token = site.signIn();
        CredentialStore(scene.home.path()).save({site.url(), token});
        scene.home.write(".claude/projects/-w-alpha/a.jsonl",
                         transcriptLine("m1", "/w/alpha", 1200, 300) + transcriptLine("m2", "/w/alpha", 800, 200));
        fs::copy_file(CORVANE_BINARY, scene.appDir + "/corvane", fs::copy_options::overwrite_existing);
        LaunchdStandin launchd;
        scene.service = std::make_shared<LaunchdService>(scene.home.path(), launchd.launchctlPath(), realSleeper());

        Prefs prefs;
        AppShell shell(prefs, scene.modelSeams(), scene.viewSeams());
        shell.launched();
        QVERIFY(!shell.syncStatusWindow());
        // No tray offscreen: the panel is the app's window, already shown.
        QWidget* panel = shell.panelWindow();
        QVERIFY(panel->isVisible());
        MenuView* view = shell.menuView();
        QTRY_COMPARE(labelText(view, "statusDot"), QString("Stopped"));
        QCOMPARE(labelText(view, "value:Last push"), QString("never"));

        auto* start = qobject_cast<QPushButton*>(findButton(view, "Start syncing"));
        QVERIFY(start && start->isEnabled());
        start->click();
        QTRY_VERIFY_WITH_TIMEOUT(launchd.programPid().has_value(), 30000);
        QCOMPARE(launchd.job()->at("program_arguments").at(0).get<std::string>(), scene.appDir + "/corvane");

        // The job waits its start-up pause, syncs, and records the push.
        QTRY_VERIFY_WITH_TIMEOUT(
            labelText(view, "statusDot") == "Running" && labelText(view, "value:Last push") != "never", 90000);
        const QString lastPush = labelText(view, "value:Last push");
        QVERIFY2(lastPush.endsWith(" ago") || lastPush == "now", qPrintable(lastPush));
        QVERIFY2(!lastPush.contains("FAILED"), qPrintable(lastPush));
        QCOMPARE(labelText(view, "value:Agent"), QString("Running"));
        QCOMPARE(labelText(view, "value:Pushes"), QString("every 300s"));
        QVERIFY(findButton(view, "Stop") && findButton(view, "Restart"));
        QVERIFY(!site.me(token).at("by_model").empty());
        saveScreenshot(panel, "panel-running-end-to-end");

        // Stop from the panel: launchd lets go of the job.
        qobject_cast<QPushButton*>(findButton(view, "Stop"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(!launchd.job().has_value(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(findButton(view, "Start syncing") != nullptr, 10000);
        QThreadPool::globalInstance()->waitForDone();
    }
    // scripts/package-update packages the built app; the site serves it and
    // the app's updater verifies and installs it in place of an older build.
    void aPackagedUpdateIsServedAndInstalled() {
        ViewScene scene;
        TempDir work;
        const std::string key = work / "publisher.pem";
        const std::string publicKey = generateSigningKey(key);
        RunOptions options;
        options.environment = {{"HOME", work.path()}, {"CORVANE_SIGN", CORVANE_SIGN_BINARY}};
        options.timeoutSeconds = 120;
        const auto packaged = runProcess(
            CORVANE_SOURCE_DIR "/scripts/package-update",
            {"--key", key, "--out", work / "downloads", "--app", CORVANE_AGENT_APP, "--version", "9.9.9"}, options);
        QVERIFY2(packaged.status == 0, (packaged.out + packaged.err).c_str());
        QCOMPARE(readWholeFile(work / "downloads/version.txt"), std::string("9.9.9\n"));

        TempDir data;
        SiteProcess site(data / "site.db", 0, {"--downloads", work / "downloads"});
        auto seams = scene.modelSeams();
        seams.downloadBaseURL = *Url::parse(site.url() + "downloads/");
        Updater::Config config = seams.updater.config();
        config.publisherKey = publicKey;
        seams.updater = Updater(config);
        Prefs prefs;
        AgentModel model(prefs, seams);
        model.checkForUpdates();
        QTRY_COMPARE_WITH_TIMEOUT(model.updateStatus().kind, AgentModel::UpdateStatus::Kind::available, 10000);
        QCOMPARE(model.updateStatus().update->version, std::string("9.9.9"));
        model.installUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(readWholeFile(scene.appDir + "/CorvaneAgent") ==
                                     readWholeFile(std::string(CORVANE_AGENT_APP) + "/Contents/MacOS/CorvaneAgent"),
                                 30000);
        QCOMPARE(model.updateStatus(), AgentModel::UpdateStatus::installing());
        QCOMPARE(readWholeFile(scene.appDir + "/corvane"), readWholeFile(CORVANE_BINARY));
        QVERIFY((fs::status(scene.appDir + "/corvane").permissions() & fs::perms::owner_exec) != fs::perms::none);
    }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
