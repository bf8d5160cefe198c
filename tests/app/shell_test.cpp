// The app shell offscreen, against real parts: the launch rules with and
// without a stored sign-in (the browser recorded through the seam), the
// first-sync window turning from "Syncing…" to "Synced", and the whole road
// from "Start syncing" in the panel to a push recorded by the service that
// the stand-in launchd runs with the real corvane and the real site; and the
// README's update recipe, from a signing key to the installed app replaced.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QtTest>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_shell.hpp"
#include "app/update_manifest.hpp"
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

// A port nothing listens on right now: bound to port 0, read, closed.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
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
            // A reason longer than a line wraps inside the fixed window, whole.
            for (QLabel* l : window->findChildren<QLabel*>())
                if (l->isVisibleTo(window) && l->wordWrap())
                    QVERIFY2(l->height() >= l->heightForWidth(l->width()), qPrintable("clipped: " + l->text()));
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
        AgentModel::Seams seams = scene.modelSeams();
        const auto atLogin = std::make_shared<XdgAutostartEntry>(Environment::fixed(scene.home.path()));
        seams.loginItem = atLogin;
        AppShell shell(prefs, seams, scene.viewSeams());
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

        // The first start turned "Open at login" on; the box turns it off.
        QCOMPARE(atLogin->file(), scene.home.path() + "/.config/autostart/corvane-agent.desktop");
        QVERIFY(atLogin->isEnabled());
        auto* openAtLogin = view->findChild<QCheckBox*>("openAtLogin");
        QVERIFY(openAtLogin && openAtLogin->isVisible() && openAtLogin->isChecked());
        openAtLogin->click();
        QVERIFY(!fs::exists(atLogin->file()));
        QTRY_VERIFY(view->findChild<QCheckBox*>("openAtLogin") &&
                    !view->findChild<QCheckBox*>("openAtLogin")->isChecked());

        // Stop from the panel: launchd lets go of the job.
        qobject_cast<QPushButton*>(findButton(view, "Stop"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(!launchd.job().has_value(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(findButton(view, "Start syncing") != nullptr, 10000);
        QThreadPool::globalInstance()->waitForDone();
    }
    // The README's update recipe, run as written from a scratch folder that
    // stands for the repository's root ("build" and "scripts" link to the real
    // ones), with a free port. Its `cmake` is a stand-in that records each
    // call and really runs only `--install`: this build is not configured and
    // built again inside its own test. What the configure line would compile
    // in (the publisher key and the download address) is what the model below
    // is handed; both names must be this build's cache variables. The last
    // line starts the installed app; here the model behind its panel does
    // what "Check for updates" and "Update & Restart" do, for that installed
    // app folder, and the update must replace it.
    void theReadmeUpdateRecipeWorksAsWritten() {
        std::string readme = readWholeFile(CORVANE_SOURCE_DIR "/README.md");
        const size_t marker = readme.find("<!-- update recipe -->\n```sh\n");
        QVERIFY2(marker != std::string::npos, "the README marks its update recipe");
        const size_t begin = readme.find('\n', readme.find("```sh", marker)) + 1;
        std::string recipe = readme.substr(begin, readme.find("```\n", begin) - begin);
        const std::string lastLine = "~/.local/bin/CorvaneAgent";
        const size_t launch = recipe.rfind('\n', recipe.size() - 2) + 1;
        QVERIFY2(recipe.compare(launch, lastLine.size(), lastLine) == 0, recipe.c_str());
        recipe.erase(launch);
        QVERIFY2(recipe.rfind("port=8787\n", 0) == 0, recipe.c_str());
        const int port = freeLoopbackPort();
        recipe.replace(0, std::string("port=8787").size(), "port=" + std::to_string(port));

        TempDir work, home, tools;
        fs::create_directory_symlink(CORVANE_BUILD_DIR, work / "build");
        fs::create_directory_symlink(CORVANE_SOURCE_DIR "/scripts", work / "scripts");
        const std::string calls = tools / "cmake-calls";
        tools.write("bin/cmake",
                    "#!/bin/sh\n"
                    "printf '%s\\n' \"$@\" '--' >> '" +
                        calls +
                        "'\n"
                        "[ \"$1\" = --install ] && exec '" CORVANE_CMAKE
                        "' \"$@\"\n"
                        "exit 0\n");
        fs::permissions(tools / "bin/cmake", fs::perms::owner_all);
        RunOptions options;
        options.environment = {{"HOME", home.path()}, {"PATH", tools / "bin" + ":/usr/bin:/bin"}};
        options.workingDirectory = work.path();
        options.timeoutSeconds = 180;
        const auto ran = runProcess("/bin/bash", {"-euo", "pipefail", "-c", recipe + "echo $! > site.pid\n"}, options);
        struct StopSite {
            std::string pidFile;
            ~StopSite() {
                if (const auto pid = std::atoi(readWholeFile(pidFile).c_str()); pid > 0) ::kill(pid, SIGTERM);
            }
        } stopSite{work / "site.pid"};
        QVERIFY2(ran.status == 0, (ran.out + ran.err).c_str());

        // What cmake was asked, in order: corvane-sign built before the
        // configure that runs it; both settings given; everything built; installed.
        const std::string recorded = readWholeFile(calls);
        const std::string key = UpdateManifest::publicKeyHex(work / "publisher.pem");
        const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/downloads/";
        const std::string expected =
            "--build\nbuild\n--target\ncorvane-sign\n--\n"
            "-S\n.\n-B\nbuild\n-DCORVANE_UPDATE_PUBLIC_KEY=" +
            key + "\n-DCORVANE_DOWNLOAD_BASE_URL=" + base +
            "\n--\n"
            "--build\nbuild\n--\n"
            "--install\nbuild\n--prefix\n" +
            home.path() + "/.local\n--\n";
        QVERIFY2(recorded.rfind(expected, 0) == 0, recorded.c_str());
        const std::string cache = readWholeFile(CORVANE_BUILD_DIR "/CMakeCache.txt");
        for (const char* setting : {"\nCORVANE_UPDATE_PUBLIC_KEY:STRING=", "\nCORVANE_DOWNLOAD_BASE_URL:STRING="})
            QVERIFY2(cache.find(setting) != std::string::npos, setting);
        QCOMPARE(readWholeFile(work / "downloads/version.txt"), std::string("9.9.9\n"));

        // The installed app: the update replaces its folder.
        const std::string executable = fs::canonical(home / ".local/bin/CorvaneAgent");
        const std::string appFolder = home.path() + "/.local/lib/corvane/CorvaneAgent.app";
        QCOMPARE(executable, fs::canonical(appFolder + "/Contents/MacOS/CorvaneAgent").string());
        ViewScene scene;
        auto seams = scene.modelSeams();
        seams.applicationFolder = appFolder;
        seams.applicationDir = appFolder + "/Contents/MacOS";
        seams.downloadBaseURL = *Url::parse(base);
        Updater::Config config = seams.updater.config();
        config.publisherKey = key;
        config.runningExecutable = executable;
        std::vector<std::string> relaunches;
        config.launchDetached = [&relaunches](const std::string&, const std::vector<std::string>& arguments) {
            relaunches.push_back(arguments.back());
            return true;
        };
        seams.updater = Updater(config);
        Prefs prefs;
        AgentModel model(prefs, seams);
        // The site started in the background; ask until it answers.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                if (model.updateStatus().kind == AgentModel::UpdateStatus::Kind::available) return true;
                if (model.updateStatus().kind != AgentModel::UpdateStatus::Kind::checking) model.checkForUpdates();
                return false;
            }(),
            15000);
        QCOMPARE(model.updateStatus().update->version, std::string("9.9.9"));
        model.installUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(!relaunches.empty(), 30000);
        QCOMPARE(model.updateStatus(), AgentModel::UpdateStatus::installing());
        QCOMPARE(readWholeFile(appFolder + "/Contents/Resources/version.txt"), std::string("9.9.9\n"));
        QCOMPARE(readWholeFile(appFolder + "/Contents/MacOS/corvane"), readWholeFile(CORVANE_BINARY));
        QVERIFY((fs::status(appFolder + "/Contents/MacOS/corvane").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
        QVERIFY2(relaunches.back().find(appFolder + "/Contents/MacOS/CorvaneAgent") != std::string::npos,
                 relaunches.back().c_str());
    }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
