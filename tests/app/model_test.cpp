// AgentModel driven headless against real parts: the real corvane-site (as a
// binary with its downloads folder, or in-process where a test must move its
// clock), a temporary home, a settings store in a temporary folder, and a
// background service that records what it was asked.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QThreadPool>
#include <QUrlQuery>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "app/agent_model.hpp"
#include "app_test_support.hpp"
#include "cli/commands.hpp"
#include "core/agent_version.hpp"
#include "core/platform/crypto.hpp"
#include "core/platform/error.hpp"
#include "core/service/launchd_service.hpp"
#include "core/state/credential_store.hpp"
#include "site/site_server.hpp"
#include "support/approval_browser.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/site_process.hpp"
#include "support/standins.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::testing;
namespace fs = std::filesystem;

namespace {

using Kind = AgentModel::LoginStatus::Kind;

// A background service that keeps its job in memory and records every call.
// Thread-safe: the model calls it from the thread pool.
class RecordingService : public BackgroundService {
public:
    bool isLoaded() const override {
        std::lock_guard lock(mutex_);
        return loaded_;
    }
    // An empty optional stands for no job installed. The returned copy is made under the lock, so
    // the caller's config stays consistent even if a start on a pool thread replaces installed_ a
    // moment later.
    std::optional<ServiceConfig> currentConfig() const override {
        std::lock_guard lock(mutex_);
        return installed_;
    }
    // The call and its config are recorded before the failure check. A failing start therefore
    // still counts in starts() and still becomes the installed config, while loaded_ keeps its old
    // value.
    std::string start(const ServiceConfig& config) const override {
        std::lock_guard lock(mutex_);
        starts_.push_back(config);
        installed_ = config;
        if (failure_) throw Error(*failure_);
        loaded_ = true;
        return "/log";
    }
    std::string logLocation() const override { return "/log"; }
    // A failed stop is counted too, because the counter goes up before the throw, and loaded_ then
    // stays as it was. installed_ is left alone either way, so the job's definition outlives a
    // stop.
    void stop() const override {
        std::lock_guard lock(mutex_);
        ++stops_;
        if (failure_) throw Error(*failure_);
        loaded_ = false;
    }

    // Stages a job as if someone else had installed it. Nothing is added to starts_, so starts()
    // lists just the starts that were asked for through the service interface.
    void install(std::optional<ServiceConfig> config, bool loaded) {
        std::lock_guard lock(mutex_);
        installed_ = std::move(config);
        loaded_ = loaded;
    }
    // Makes each later start and stop throw an Error with this message until it is called again
    // with nullopt. Reading isLoaded or currentConfig is not affected.
    void failWith(std::optional<std::string> message) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(message);
    }
    // Hands out a copy made under the lock, so a test can read back() from it while a pool thread
    // adds another entry. back() still needs at least one recorded start.
    std::vector<ServiceConfig> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

private:
    // The interface's calls are const but have to lock and record, hence the mutable members.
    // failure_ needs no mutable, since the non-const failWith is the one place that writes it.
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable std::optional<ServiceConfig> installed_;
    mutable std::vector<ServiceConfig> starts_;
    mutable int stops_ = 0;
    std::optional<std::string> failure_;
};

// One finished assistant message as Claude Code writes it.
std::string transcriptLine(const std::string& id, const std::string& cwd, int input, int output) {
    // Id and cwd are pasted in unescaped, so they must not hold quotes or backslashes. The closing
    // newline lets callers join lines into one file. The timestamp is fixed, so a test that needs
    // usage of the current day has to build its own line.
    return "{\"type\":\"assistant\",\"cwd\":\"" + cwd +
           "\",\"version\":\"2.0.14\",\"timestamp\":\"2026-12-01T10:00:00Z\",\"message\":{\"id\":\"" + id +
           "\",\"model\":\"claude-sonnet-4-5\",\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":" +
           std::to_string(input) + ",\"output_tokens\":" + std::to_string(output) + "}}}\n";
}

// The pieces every model test shares.
struct Scene {
    // The sandbox is the first member and so in place before the others are built. Tests must
    // create their Scene before their first Prefs, or that Prefs would be made outside the
    // temporary store.
    SettingsSandbox settings;
    // home is what the model takes for the user's home folder. apps holds the app folder and also
    // serves as the updater's temporary folder, so installing an update stays out of home.
    TempDir home, apps;
    std::string appFolder, appDir;
    std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
    std::vector<QUrl> opened;
    std::function<void(const QUrl&)> browser;  // acts on an opened link, when set
    // Read when seams() runs, as is publisherKey. Both must be set before the seams are taken; a
    // later change does not reach a model that already exists.
    std::optional<Url> downloadBase;
    std::string publisherKey;
    // The lambdas in seams() fill this list and the quit counter below instead of starting or
    // ending anything, so a test can look at what an update would have done to the app.
    std::vector<std::string> relaunchScripts;
    int quitRequests = 0;

    Scene() {
        // The app folder carries the built-in agent version. Reading its version.txt later tells
        // an untouched app from one that an update replaced.
        appFolder = makeAppFolder(apps.path(), "CorvaneAgent.app", AgentVersion::string);
        appDir = appFolder + "/Contents/MacOS";
    }

    // Each call builds a fresh set, but the lambdas capture this Scene and the service is shared.
    // Two models made one after the other from one Scene therefore write to the same records, and
    // the Scene must outlive both and stay where it is.
    AgentModel::Seams seams() {
        AgentModel::Seams s;
        s.environment = Environment::fixed(home.path());
        s.applicationDir = appDir;
        s.applicationFolder = appFolder;
        s.service = service;
        // The link is recorded before the browser callback runs, so a callback that looks at
        // opened already finds its own link as the last entry.
        s.openUrl = [this](const QUrl& url) {
            opened.push_back(url);
            if (browser) browser(url);
        };
        // Without a base of its own, a test gets a loopback address, so a stray update check does
        // not leave this machine. The fallback is parsed on each call, also when downloadBase is
        // set.
        s.downloadBaseURL = downloadBase.value_or(*Url::parse("http://127.0.0.1:9/downloads/"));
        Updater::Config config = Updater::Config::standard();
        config.method = Updater::Method::manifest;
        config.publisherKey = publisherKey;
        config.temporaryFolder = apps.path();
        // Keeps the last argument, which is the relaunch script, and runs nothing. Returning true
        // reports a successful launch, so the install goes on to its quit step. The argument list
        // must not be empty.
        config.launchDetached = [this](const std::string&, const std::vector<std::string>& arguments) {
            relaunchScripts.push_back(arguments.back());
            return true;
        };
        config.quit = [this] { ++quitRequests; };
        config.runningExecutable = appDir + "/CorvaneAgent";
        s.updater = Updater(config);
        s.clock = systemClock();
        // Short intervals make the tests' silent waits meaningful: 400 ms spans about eight
        // sign-in polls at 0.05 s, or four state refreshes at 0.1 s.
        s.loginPollSeconds = 0.05;
        s.pollSeconds = 0.1;
        return s;
    }

    // Writes the stored sign-in without asking any site. The URL is not checked here, which lets a
    // test store one that cannot be used.
    void signInDirectly(const std::string& url, const std::string& token) {
        CredentialStore(home.path()).save({url, token});
    }
};

// Tests compare a whole ServiceConfig with this one, so interval, sharing, tool path and
// exclusions are checked together. Leaving out the last argument demands an empty exclusion list;
// it does not mean that the list is ignored.
ServiceConfig job(double interval, bool sharePlan, std::string path, std::vector<std::string> excluded = {}) {
    return {interval, sharePlan, std::move(path), std::move(excluded)};
}

// The verification link's "code" query item.
std::string codeOf(const QUrl& url) { return QUrlQuery(url).queryItemValue("code").toStdString(); }

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. Tests build their own Scene and share no
// members, so each can run alone.
class ModelTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot by its name after each test function and each data row. The test's
    // locals are destroyed by then, so the jobs waited for here are ones that outlived their
    // model.
    void cleanup() {
        // Work a test left running must not land in the next one.
        QThreadPool::globalInstance()->waitForDone();
    }

    void startUpReadsTheSignInAndPlanAndSavesTheSiteURL() {
        Scene scene;
        scene.signInDirectly("http://127.0.0.1:4242/", "tok");
        // Both files must exist before the model is built. The checks follow the constructor
        // without any wait, so the sign-in, the plan and the site URL have to be read during
        // construction.
        scene.home.write(".claude.json",
                         "{\"oauthAccount\":{\"organizationType\":\"claude_max\",\"accountUuid\":\"u-1\"}}");
        Prefs prefs;
        AgentModel model(prefs, scene.seams());
        QVERIFY(model.hasToken());
        QCOMPARE(model.detectedPlan(), std::optional<std::string>("claude_max"));
        QCOMPARE(prefs.serverURL(), QString("http://127.0.0.1:4242/"));
        // Saved, so the next launch has it even without the stored sign-in.
        QCOMPARE(Prefs().serverURL(), QString("http://127.0.0.1:4242/"));
        QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::idle());
        QCOMPARE(model.updateStatus(), AgentModel::UpdateStatus::idle());
        // Construction alone scans nothing and asks no server: these three stay empty until a test
        // calls for them.
        QVERIFY(!model.scan() && !model.remoteProjects() && !model.pendingUpdate());
    }

    // The rules checked here: a restart takes interval and sharing from the installed job, or 300
    // and the setting when there is none, and an explicit sharing value beats both. A start
    // ignores the installed job. Tool path and exclusions come from this app and its settings in
    // each case.
    void startAndRestartFollowTheIntervalAndPlanSharingRules() {
        Scene scene;
        Prefs prefs;
        prefs.setSharePlan(true);
        prefs.setExcluded({"/w/secret"});
        const std::string cli = scene.appDir + "/corvane";
        AgentModel model(prefs, scene.seams());

        // Restart with nothing installed: 300 and the setting.
        model.restartService();
        // The flag must be up before restartService returns. Otherwise the wait on the next line
        // could pass before the restart had begun, and starts() might still be empty when back()
        // is read.
        QVERIFY(model.serviceActionInProgress());
        QTRY_VERIFY(!model.serviceActionInProgress());
        QCOMPARE(scene.service->starts().back(), job(300, true, cli, {"/w/secret"}));

        // Installed 600 with sharing on, setting off: a restart keeps both.
        prefs.setSharePlan(false);
        // The job changes after the model was built, so the move to the app's own tool at start-up
        // plays no part. It is the restart that replaces the old path while 600 and the sharing
        // stay.
        scene.service->install(job(600, true, "/old/corvane"), true);
        model.restartService();
        QTRY_VERIFY(!model.serviceActionInProgress());
        QCOMPARE(scene.service->starts().back(), job(600, true, cli, {"/w/secret"}));

        // An explicit value wins over the installed one.
        model.restartService(false);
        QTRY_VERIFY(!model.serviceActionInProgress());
        QCOMPARE(scene.service->starts().back(), job(600, false, cli, {"/w/secret"}));

        // A fresh start is always 300 with the setting, whatever was installed.
        scene.service->install(job(600, false, cli), true);
        prefs.setSharePlan(true);
        model.startService();
        QTRY_VERIFY(!model.serviceActionInProgress());
        QCOMPARE(scene.service->starts().back(), job(300, true, cli, {"/w/secret"}));
        QCOMPARE(model.serviceError(), std::optional<std::string>());
        // The loaded state can arrive after the action itself has ended, so it is waited for
        // instead of being read once.
        QTRY_VERIFY(model.serviceLoaded());
    }

    // "Open at login" on Linux: off until the first "Start syncing" turns it
    // on (the service starts at login from then on too); the user's "off"
    // then holds across starts and launches; a failure is said; an entry
    // left by another copy of the app opens this one; without a login item
    // (the macOS build) nothing is offered.
    void openAtLoginIsOnAfterTheFirstStartAndThenTheUsersChoice() {
        Scene scene;
        const std::string config = scene.home / "cfg";
        // XDG_CONFIG_HOME points into the temporary home, so the test writes its entry there and
        // leaves the real autostart folder of whoever runs it alone.
        const auto entry =
            std::make_shared<XdgAutostartEntry>(Environment::fixed(scene.home.path(), {{"XDG_CONFIG_HOME", config}}));
        QCOMPARE(entry->file(), config + "/autostart/corvane-agent.desktop");
        // Every block below plays one launch of the app. Prefs and model end with the block while
        // the login item is shared, so the next launch knows just what was saved to the settings
        // and to the entry file.
        auto seams = [&] {
            auto s = scene.seams();
            s.loginItem = entry;
            return s;
        };
        const std::string executable = scene.appDir + "/CorvaneAgent";
        {
            Prefs prefs;
            AgentModel model(prefs, seams());
            QCOMPARE(model.openAtLogin(), std::optional<bool>(false));
            model.restartService();  // not the user's "Start syncing"
            QTRY_VERIFY(!model.serviceActionInProgress());
            QCOMPARE(model.openAtLogin(), std::optional<bool>(false));
            model.startService();
            QTRY_VERIFY(!model.serviceActionInProgress());
            QCOMPARE(model.openAtLogin(), std::optional<bool>(true));
            QCOMPARE(readWholeFile(entry->file()), XdgAutostartEntry::entryFor(executable));
            // This stored flag separates the first start from later ones. Once it is set,
            // startService no longer turns the login item on, as the start after switching it off
            // shows.
            QVERIFY(prefs.openAtLoginDecided());

            model.setOpenAtLogin(false);
            QCOMPARE(model.openAtLogin(), std::optional<bool>(false));
            // Switching off removes the file itself instead of leaving a disabled entry behind.
            QVERIFY(!fs::exists(entry->file()));
            model.startService();
            QTRY_VERIFY(!model.serviceActionInProgress());
            QCOMPARE(model.openAtLogin(), std::optional<bool>(false));
        }
        {
            // The next launch: still off, still the user's choice.
            Prefs prefs;
            QVERIFY(prefs.openAtLoginDecided());
            AgentModel model(prefs, seams());
            model.startService();
            QTRY_VERIFY(!model.serviceActionInProgress());
            QCOMPARE(model.openAtLogin(), std::optional<bool>(false));

            // A file where the autostart folder must go: said, and still off.
            fs::remove_all(config + "/autostart");
            // A plain file under the folder's name makes creating the entry fail for every user,
            // root included, which taking away write permission would not do.
            scene.home.write("cfg/autostart", "not a folder");
            model.setOpenAtLogin(true);
            QCOMPARE(model.openAtLogin(), std::optional<bool>(false));
            QVERIFY(model.loginItemError());
            // The message has to name the path in the way, so that the user can find it. The later
            // successful attempt must clear it again.
            QVERIFY2(model.loginItemError()->find("autostart") != std::string::npos, model.loginItemError()->c_str());
            fs::remove(config + "/autostart");
            model.setOpenAtLogin(true);
            QCOMPARE(model.openAtLogin(), std::optional<bool>(true));
            QCOMPARE(model.loginItemError(), std::optional<std::string>());
        }
        {
            // Another copy's entry opens this copy after its launch.
            scene.home.write("cfg/autostart/corvane-agent.desktop",
                             XdgAutostartEntry::entryFor("/opt/old/CorvaneAgent"));
            Prefs prefs;
            AgentModel model(prefs, seams());
            // There is no wait between the constructor and these reads, so the entry naming the
            // old copy is found and rewritten for this executable during construction.
            QCOMPARE(model.openAtLogin(), std::optional<bool>(true));
            QCOMPARE(readWholeFile(entry->file()), XdgAutostartEntry::entryFor(executable));
            // Turned off from the desktop's own settings: off here too.
            scene.home.write("cfg/autostart/corvane-agent.desktop",
                             XdgAutostartEntry::entryFor(executable) + "Hidden=true\n");
            // The file was edited behind the model's back, so the model learns of it through a
            // refresh. The entry still exists and still names this app; the Hidden line alone
            // makes it count as off.
            model.refreshState();
            QCOMPARE(model.openAtLogin(), std::optional<bool>(false));
        }
        {
            // A second Scene brings an empty settings store. With the first one the decision saved
            // above would still be there, and the last check of this block could not pass.
            Scene other;
            Prefs prefs;
            AgentModel model(prefs, other.seams());
            // An empty optional means that the feature is not offered, which differs from false,
            // meaning offered but off. Starting the service must not change that or record a
            // decision.
            QCOMPARE(model.openAtLogin(), std::optional<bool>());
            model.startService();
            QTRY_VERIFY(!model.serviceActionInProgress());
            QCOMPARE(model.openAtLogin(), std::optional<bool>());
            QVERIFY(!prefs.openAtLoginDecided());
        }
    }

    // The entry starts the app whatever its folder is called: each path is
    // written quoted as the desktop entry format asks, desktop-file-validate
    // accepts the file, and GLib's own launcher (gio launch) starts exactly
    // that executable, told that it starts at login. Paths no entry can name are refused, nothing written.
    void theAutostartEntryStartsTheAppWhateverItsPath() {
#if defined(__APPLE__)
        QSKIP("desktop-file-validate and GLib's launcher are the Linux desktop's tools");
#endif
        TempDir root;
        const std::string marker = root / "started";
        // Each folder name but the first brings one difficulty for the quoting: blanks, a dollar
        // sign, double quotes, a backslash, backticks, a letter outside ASCII, and percent signs
        // that could be taken for field codes.
        const std::string names[] = {"plain",       "with blanks", "dollar $HOME", "quote \"q\"",
                                     "back\\slash", "`tick`",      "caf\u00E9",    "per%cent %u"};
        for (const std::string& name : names) {
            const std::string folder = root / (name + "/CorvaneAgent.app/Contents/MacOS");
            fs::create_directories(folder);
            const std::string executable = folder + "/CorvaneAgent";
            {
                // The script reports its own path and its arguments, parted by a bar and without a
                // line break, so the marker can be compared exactly. The inner block closes the
                // stream first; a file still open for writing can be refused as busy when it is
                // run.
                std::ofstream script(executable);
                script << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" << marker << "'\n";
            }
            fs::permissions(executable, fs::perms::owner_all);
            // A new config folder for each name, so an entry left by one name cannot pass for the
            // entry of the next.
            TempDir config;
            const XdgAutostartEntry entry(Environment::fixed(root.path(), {{"XDG_CONFIG_HOME", config.path()}}));
            entry.enable(executable);
            QVERIFY2(entry.isEnabled(), name.c_str());
            RunOptions options;
            options.environment = {{"HOME", root.path()}};
            // Empty output is required as well as status 0, so a remark that the validator prints
            // while still accepting the file fails the test too.
            const auto validated = runProcess("/usr/bin/desktop-file-validate", {entry.file()}, options);
            QVERIFY2(validated.status == 0 && validated.out.empty(),
                     (name + ": " + validated.out + validated.err + "\n" + readWholeFile(entry.file())).c_str());
            // GLib looks the program up before it expands field codes, so it
            // cannot start a path holding "%" (desktop-file-validate above
            // checks that one).
            if (name.find('%') == std::string::npos) {
                // The marker of the name before is removed, so whatever is read next was written
                // by this launch.
                fs::remove(marker);
                const auto launched = runProcess("/usr/bin/gio", {"launch", entry.file()}, options);
                QVERIFY2(launched.status == 0, (name + ": " + launched.out + launched.err).c_str());
                // The launcher may return before the script has written its marker. Retrying
                // covers a missing or half-written file, and the comparison passes once both path
                // and argument are complete.
                QTRY_VERIFY2(fs::exists(marker) && readWholeFile(marker) == executable + "|" + atLoginArgument,
                             name.c_str());
            }
            entry.disable();
            QVERIFY(!entry.isEnabled());
            QVERIFY(!fs::exists(entry.file()));
        }
        TempDir config;
        const XdgAutostartEntry entry(Environment::fixed(root.path(), {{"XDG_CONFIG_HOME", config.path()}}));
        // One path holds a line break, one a byte that is not valid UTF-8 and one a tab. The
        // refusal has to come before the file is created, so the entry must still be missing after
        // each attempt.
        for (const std::string& bad : {std::string("/opt/line\nbreak/CorvaneAgent"),
                                       std::string("/opt/\xff/CorvaneAgent"), std::string("/opt/tab\t/CorvaneAgent")}) {
            QVERIFY_THROWS_EXCEPTION(Error, entry.enable(bad));
            QVERIFY(!fs::exists(entry.file()));
        }
    }

    void serviceFailuresAreShownAndAMissingToolStopsBeforeTheService() {
        Scene scene;
        Prefs prefs;
        AgentModel model(prefs, scene.seams());
        // The recording service throws this text from start and from stop. It must reach
        // serviceError unchanged, as the user will read it.
        scene.service->failWith("launchctl failed: Bootstrap failed: 5: Input/output error");
        model.startService();
        QTRY_VERIFY(!model.serviceActionInProgress());
        QCOMPARE(model.serviceError(),
                 std::optional<std::string>("launchctl failed: Bootstrap failed: 5: Input/output error"));
        model.stopService();
        QTRY_VERIFY(!model.serviceActionInProgress());
        // The failed stop is counted as well, so 1 shows that the model did ask the service and
        // did not give up beforehand.
        QCOMPARE(scene.service->stops(), 1);
        scene.service->failWith(std::nullopt);
        model.stopService();
        QTRY_VERIFY(!model.serviceActionInProgress());
        // A later action that succeeds clears the message, so an old failure does not stay on
        // show.
        QCOMPARE(model.serviceError(), std::optional<std::string>());

        // The failed start above was recorded, so the count is already 1. The check at the end
        // compares with this value, not with zero.
        const size_t startsBefore = scene.service->starts().size();
        // The order matters: the first pass removes the tool, so the second creates a new file
        // without the execute bit. Writing over the existing executable would have kept its mode.
        for (bool missing : {true, false}) {
            // Missing, then present but not executable.
            if (missing)
                fs::remove(scene.appDir + "/corvane");
            else
                std::ofstream(scene.appDir + "/corvane") << "#!/bin/sh\n";
            model.startService();
            // Checked without a wait: the missing tool is noticed before any background work
            // begins, so the error is there at once and no action is in progress.
            QCOMPARE(model.serviceError(), std::optional<std::string>(AgentModel::cliMissingMessage));
            QVERIFY(!model.serviceActionInProgress());
            model.restartService(true);
            QCOMPARE(model.serviceError(), std::optional<std::string>(AgentModel::cliMissingMessage));
        }
        QCOMPARE(scene.service->starts().size(), startsBefore);
    }

    void isRunningNeedsTheLoadedJobAndALiveProcess() {
        Scene scene;
        Prefs prefs;
        scene.service->install(job(300, false, scene.appDir + "/corvane"), true);
        // A process that is gone: a child that exited and was reaped.
        BackgroundProcess gone("/bin/true", {}, {});
        const int deadPid = gone.pid();
        // Waiting also reaps the child. One that has exited but was not reaped still holds its pid
        // and could pass for a live process.
        gone.wait(10);
        // Writes the state file as a running service would leave it. The two calls differ in the
        // pid (and the start time), so the pid decides the outcome.
        auto writeState = [&](int pid) {
            AgentState state;
            state.pid = pid;
            state.mode = "run";
            state.startedAt = std::chrono::system_clock::now();
            state.url = "http://127.0.0.1:9/";
            state.intervalSeconds = 300;
            AgentStateStore::atDefaultLocation(scene.home.path()).save(state);
        };
        writeState(deadPid);
        AgentModel model(prefs, scene.seams());
        QTRY_VERIFY(model.serviceLoaded());
        QVERIFY(model.agentState().has_value());
        // The job is loaded and a state is on file, so the dead pid is the one thing left that can
        // make this false.
        QVERIFY(!model.isRunning());

        // The test's own pid is sure to be alive while the check runs.
        writeState(::getpid());
        model.refreshState();
        // Read right after the refresh: the state file must be taken in before refreshState
        // returns. Whether the job is loaded may arrive later, which is why the next change of it
        // is waited for.
        QVERIFY(model.isRunning());
        scene.service->install(job(300, false, scene.appDir + "/corvane"), false);
        model.refreshState();
        QTRY_VERIFY(!model.serviceLoaded());
        QVERIFY(!model.isRunning());
    }

    void pollingRefreshesUntilStopped() {
        Scene scene;
        Prefs prefs;
        AgentModel model(prefs, scene.seams());
        model.startPolling();
        QVERIFY(model.isPolling());
        QVERIFY(!model.hasToken());
        scene.signInDirectly("http://127.0.0.1:9/", "tok");
        QTRY_VERIFY_WITH_TIMEOUT(model.hasToken(), 2000);
        model.stopPolling();
        QVERIFY(!model.isPolling());
        // The sign-in is deleted from disk while polling is off, so the model's copy and the file
        // now differ. A token the model still reports can come from its last refresh alone.
        CredentialStore(scene.home.path()).clear();
        // Four poll intervals of 0.1 s. A single refresh in that time would see the deleted
        // sign-in and drop the token.
        QTest::qWait(400);
        QVERIFY2(model.hasToken(), "no refresh after polling stopped");
    }

    void theServiceMovesToThisAppsToolOnlyWhenItNamesAnother_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("toolPresent");
        QTest::addColumn<QString>("installedPath");  // "" none installed; "self" this app's tool
        QTest::addColumn<bool>("restarts");
        // This row meets every condition for a move. Each row after it changes exactly one of
        // them, so a wrong result points to the condition that was missed.
        QTest::newRow("another path: moved, keeping interval and sharing") << true << true << "/old/corvane" << true;
        QTest::newRow("not signed in") << false << true << "/old/corvane" << false;
        QTest::newRow("no tool in the app") << true << false << "/old/corvane" << false;
        QTest::newRow("nothing installed") << true << true << "" << false;
        QTest::newRow("already this app's tool") << true << true << "self" << false;
    }

    void theServiceMovesToThisAppsToolOnlyWhenItNamesAnother() {
        QFETCH(bool, signedIn);
        QFETCH(bool, toolPresent);
        QFETCH(QString, installedPath);
        QFETCH(bool, restarts);
        Scene scene;
        Prefs prefs;
        const std::string cli = scene.appDir + "/corvane";
        if (signedIn) scene.signInDirectly("http://127.0.0.1:9/", "tok");
        if (!toolPresent) fs::remove(cli);
        if (!installedPath.isEmpty())
            scene.service->install(job(900, true, installedPath == "self" ? cli : installedPath.toStdString()),
                                   false);  // not loaded: the restart loads it
        AgentModel model(prefs, scene.seams());
        // A move begins while the model is constructed, so it is either finished after this wait
        // or never began.
        QTRY_VERIFY(!model.serviceActionInProgress());
        if (restarts) {
            QCOMPARE(scene.service->starts().size(), size_t{1});
            QCOMPARE(scene.service->starts()[0], job(900, true, cli));
        } else {
            // An absence cannot be waited for, so a start that comes late gets 100 ms to show up
            // in the recording.
            QTest::qWait(100);
            QVERIFY(scene.service->starts().empty());
        }
    }

    void signOutStopsTheServiceAndForgetsTheSignIn() {
        Scene scene;
        Prefs prefs;
        scene.signInDirectly("http://127.0.0.1:9/", "tok");
        scene.service->install(job(300, false, scene.appDir + "/corvane"), true);
        AgentState state;
        state.pid = ::getpid();
        state.mode = "run";
        state.url = "http://127.0.0.1:9/";
        // The state names the test's own live process, so a dead pid cannot be the reason why it
        // disappears at sign-out.
        AgentStateStore::atDefaultLocation(scene.home.path()).save(state);
        AgentModel model(prefs, scene.seams());
        QVERIFY(model.agentState().has_value());
        model.signOut();
        // Forgotten at once; the stop finishes in the background.
        QVERIFY(!model.hasToken());
        QVERIFY(!model.agentState().has_value());
        // A new CredentialStore reads the disk again, which shows that the file is gone and not
        // just the model's copy.
        QVERIFY(!CredentialStore(scene.home.path()).load());
        QTRY_VERIFY(!model.serviceActionInProgress());
        QCOMPARE(scene.service->stops(), 1);
        QTRY_VERIFY(!model.serviceLoaded());
    }

    void rescanListsLocalProjectsWithoutTheExcludedFolders() {
        Scene scene;
        scene.home.write(".claude/projects/-w-alpha/a.jsonl",
                         transcriptLine("m1", "/w/alpha", 100, 50) + transcriptLine("m2", "/w/alpha", 10, 5));
        // The message was written in a folder below the excluded one, so the exclusion has to
        // cover subfolders and not just the exact path.
        scene.home.write(".claude/projects/-w-secret/s.jsonl", transcriptLine("m3", "/w/secret/x", 7, 7));
        Prefs prefs;
        prefs.setExcluded({"/w/secret"});
        AgentModel model(prefs, scene.seams());
        model.rescan();
        // The scanning flag is up before rescan returns, so waiting for it to drop cannot pass too
        // early.
        QVERIFY(model.isScanning());
        QTRY_VERIFY(!model.isScanning());
        QVERIFY(model.scan().has_value());
        const auto& projects = model.scan()->projects;
        QCOMPARE(projects.size(), size_t{1});
        QCOMPARE(projects[0].localName, std::string("alpha"));
        // Input and output of both messages add up: 100 + 50 + 10 + 5 = 165.
        QCOMPARE(projects[0].totalTokens, int64_t{165});
        // The install's salt: the hashes match what the service uploads.
        const std::string salt = readFile(scene.home / ".claude/.corvane-salt");
        // The salt goes in before the path. A different salt or order would give a hash that
        // matches nothing the service uploads, and local projects could not be paired with the
        // site's.
        QCOMPARE(projects[0].pathHash, crypto::sha256Hex(salt, "/w/alpha"));

        prefs.setExcluded({});
        model.rescan();
        QTRY_VERIFY(!model.isScanning());
        QCOMPARE(model.scan()->projects.size(), size_t{2});
    }

    void changingTheExclusionsRestartsALoadedService() {
        Scene scene;
        Prefs prefs;
        const std::string cli = scene.appDir + "/corvane";
        scene.service->install(job(600, true, cli), true);
        AgentModel model(prefs, scene.seams());
        // Changed exclusions restart a service that the model knows to be loaded. Changing them
        // before this state has arrived could look like the case of an unloaded job, where the
        // list is just saved.
        QTRY_VERIFY(model.serviceLoaded());
        prefs.setExcluded({"/w/client"});
        // The recorded start is awaited before the action flag. A flag that reads false could also
        // mean that the restart has not begun yet.
        QTRY_VERIFY(!scene.service->starts().empty());
        QTRY_VERIFY(!model.serviceActionInProgress());
        QCOMPARE(scene.service->starts().back(), job(600, true, cli, {"/w/client"}));

        // Not loaded: the list is only saved.
        scene.service->install(job(600, true, cli), false);
        model.refreshState();
        QTRY_VERIFY(!model.serviceLoaded());
        prefs.setExcluded({});
        // Gives an unwanted restart time to appear; the count must stay at the single start from
        // the first half.
        QTest::qWait(100);
        QCOMPARE(scene.service->starts().size(), size_t{1});
    }

    // Folders left out by `corvane start --exclude` stay left out when the app
    // moves the job to its own tool, and show in its Privacy list; removing
    // one there is then the user's own choice.
    void exclusionsSetThroughTheCommandLineSurviveTheAppsRestarts() {
        Scene scene;
        // Stands in for launchctl, so a real LaunchdService can install, run and unload jobs
        // without touching the launchd of the machine.
        LaunchdStandin launchd;
        const std::string cli = scene.appDir + "/corvane";
        // With exec the shell turns into sleep, so the pid the job started is the process that
        // keeps running. Without a long-lived program the job would end straight away.
        writeExecutable(cli, "#!/bin/sh\nexec sleep 30\n");
        const std::string terminalTool = scene.apps / "bin/corvane";
        writeExecutable(terminalTool, "#!/bin/sh\nexec sleep 30\n");
        scene.signInDirectly("http://127.0.0.1:9/", "tok");
        const std::string secret = scene.home / "secret";
        {
            std::ostringstream out, err;
            ToolPaths tools;
            tools.serviceManager = ServiceManager::launchd;
            tools.launchctl = launchd.launchctlPath();
            // Runs the start command inside the test process, with the terminal's copy as its
            // program path. The installed job thus names another tool than the app's, which gives
            // the model a reason to move it. The empty sleeper takes the waiting out of the
            // command.
            cli::Context ctx{.args = {"start", "--interval", "600", "--exclude", secret},
                             .progName = "corvane",
                             .environment = Environment::fixed(scene.home.path()),
                             .out = out,
                             .err = err,
                             .sleeper = [](double) {},
                             .programPath = terminalTool,
                             .tools = tools};
            QCOMPARE(cli::dispatch(ctx), 0);
        }
        // The test and the model share this one service object, so currentConfig below shows what
        // the model's restarts really installed.
        const auto service =
            std::make_shared<LaunchdService>(scene.home.path(), launchd.launchctlPath(), realSleeper());
        auto seams = scene.seams();
        seams.service = service;
        Prefs prefs;
        // Set before the model exists, so its first restart has two sources to merge: this list
        // and the folder excluded on the command line. The app's own folder comes first in the
        // result.
        prefs.setExcluded({"/w/chosen-in-the-app"});
        AgentModel model(prefs, seams);
        QTRY_VERIFY_WITH_TIMEOUT(!model.serviceActionInProgress(), 30000);
        QCOMPARE(model.serviceError(), std::optional<std::string>());
        // Moved to the app's tool, the interval and both exclusions kept.
        QCOMPARE(service->currentConfig(),
                 std::optional<ServiceConfig>(job(600, false, cli, {"/w/chosen-in-the-app", secret})));
        // The merged list is saved to the settings too. If it went into the job alone, the next
        // restart from the settings would lose the folder set on the command line.
        QCOMPARE(prefs.excluded(), (QStringList{"/w/chosen-in-the-app", QString::fromStdString(secret)}));

        // Plan sharing from the panel: still both.
        QTRY_VERIFY(model.serviceLoaded());
        model.restartService(true);
        QTRY_VERIFY_WITH_TIMEOUT(!model.serviceActionInProgress(), 30000);
        QCOMPARE(service->currentConfig(),
                 std::optional<ServiceConfig>(job(600, true, cli, {"/w/chosen-in-the-app", secret})));

        // Removed in the Privacy list: the job follows the list.
        prefs.setExcluded({QString::fromStdString(secret)});
        QTRY_VERIFY_WITH_TIMEOUT(
            service->currentConfig() == std::optional<ServiceConfig>(job(600, true, cli, {secret})), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!model.serviceActionInProgress(), 30000);
        // Pool work is finished before the stop, so no job of the model can reach the service
        // afterwards. The stop then unloads the sleeping program.
        QThreadPool::globalInstance()->waitForDone();
        service->stop();
    }

    // --- sign-in -------------------------------------------------------------

    void signInThroughTheSiteStoresTheSignInButStartsNothing() {
        Scene scene;
        SiteProcess site(scene.home / "site.db");  // approves each code at once
        Prefs prefs;
        // The blanks and the tab around the URL must be trimmed: the checks below expect the bare
        // URL both in the stored sign-in and in the setting.
        prefs.setServerURL(" \t" + QString::fromStdString(site.url()) + "  ");
        AgentModel model(prefs, scene.seams());
        // The spy has to exist before signIn is called, because a signal emitted earlier would not
        // be counted.
        QSignalSpy changes(&model, &AgentModel::changed);
        model.signIn();
        QTRY_VERIFY_WITH_TIMEOUT(model.hasToken(), 10000);
        QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::idle());
        QCOMPARE(scene.opened.size(), size_t{1});
        QVERIFY(scene.opened[0].toString().startsWith(QString::fromStdString(site.url() + "cli-auth/approve?code=")));
        const auto stored = CredentialStore(scene.home.path()).load();
        QVERIFY(stored.has_value());
        QCOMPARE(stored->url, site.url());
        // The stored token is tried against the site itself, which shows that it belongs to an
        // account and was not just saved as text.
        QCOMPARE(site.me(stored->token).contains("handle"), true);
        QCOMPARE(prefs.serverURL(), QString::fromStdString(site.url()));
        QVERIFY(changes.count() > 0);
        QVERIFY(scene.service->starts().empty());
    }

    void anUnusableServerURLFailsAtOnce_data() {
        QTest::addColumn<QString>("setting");
        QTest::newRow("empty") << "";
        QTest::newRow("blanks") << "  \t ";
        QTest::newRow("not a URL") << "corvane dot com";
        // Trimming covers blanks and tabs but not line breaks, so this URL keeps its last
        // character and has to be refused.
        QTest::newRow("line break kept") << "http://127.0.0.1:9/\n";
        // It is well formed, but a site has to be reached over http or https, so the scheme alone
        // makes it unusable.
        QTest::newRow("another scheme") << "ftp://127.0.0.1/";
    }

    void anUnusableServerURLFailsAtOnce() {
        QFETCH(QString, setting);
        Scene scene;
        Prefs prefs;
        prefs.setServerURL(setting);
        AgentModel model(prefs, scene.seams());
        model.signIn();
        // Compared without a wait: the URL is checked before any request goes out, so the failure
        // is there when signIn returns.
        QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::failed("Server URL is not valid."));
    }

    void deniedAndExpiredInTheBrowserEndTheSignIn_data() {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("message");
        QTest::newRow("denied") << "deny"
                                << "Denied from the browser -- nothing saved.";
        QTest::newRow("code expired at the site") << "expire"
                                                  << "That link expired before it was approved. Try again.";
    }

    void deniedAndExpiredInTheBrowserEndTheSignIn() {
        QFETCH(QString, outcome);
        QFETCH(QString, message);
        Scene scene;
        // The server's threads read this while the test moves it, hence the atomic. The clock
        // lambda holds a reference, so the value is declared before the server and outlives it.
        // The model runs on the system clock and does not notice the change.
        std::atomic<int64_t> siteSeconds{1'800'000'000};
        site::SiteConfig config;
        config.clock = [&siteSeconds] { return SystemTime(std::chrono::seconds(siteSeconds.load())); };
        site::SiteServer server(config);
        server.start();
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(server.url()));
        AgentModel model(prefs, scene.seams());
        model.signIn();
        // The code exists at the site only after its answer has arrived. Denying it or moving the
        // clock earlier would act on a sign-in that has not begun there.
        QTRY_COMPARE(model.loginStatus().kind, Kind::waitingForBrowser);
        QCOMPARE(model.loginStatus().url, scene.opened.at(0).toString().toStdString());
        if (outcome == "deny") {
            ApprovalBrowser browser(server.url());
            // The link carries the user code, which is what the browser page works with. The
            // secret poll code stays with the agent and does not appear in the link.
            const auto page = browser.submit("deny", {{"code", codeOf(scene.opened[0])}});
            QVERIFY(page && page->status == 200);
        } else {
            // One second more than signInLifetimeSeconds (600), so the site counts the code as
            // expired. The model's own deadline is still about ten minutes off, so the message
            // must come from the poll's answer.
            siteSeconds += 601;
        }
        QTRY_COMPARE(model.loginStatus(), AgentModel::LoginStatus::failed(message.toStdString()));
        QVERIFY(!model.hasToken());
        QVERIFY(!CredentialStore(scene.home.path()).load());
    }

    void theDeadlinePassingWhilePollingGivesTheExpiredMessage() {
        Scene scene;
        // This server answers pending without end and grants one second, so nothing but the
        // model's own deadline can end the sign-in.
        ScriptedServer server;
        server.setDefault(
            "POST", "/api/cli-auth/start",
            ScriptedAnswer::json(
                201, "{\"code\":\"C-1\",\"verificationUrl\":\"http://127.0.0.1:9/v\",\"expiresInSeconds\":1}"));
        server.setDefault("GET", "/api/cli-auth/poll", ScriptedAnswer::json(200, "{\"status\":\"pending\"}"));
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(server.urlString()));
        AgentModel model(prefs, scene.seams());
        model.signIn();
        QTRY_COMPARE_WITH_TIMEOUT(
            model.loginStatus(),
            AgentModel::LoginStatus::failed("That link expired before it was approved. Try again."), 5000);
        // At 0.05 s between polls several fit into the one second. Two or more show that the model
        // did keep asking until the deadline.
        QVERIFY(server.requests("GET", "/api/cli-auth/poll").size() >= 2);
    }

    void theSitesLifetimeIsClampedWhateverItSays_data() {
        QTest::addColumn<qint64>("expiresIn");
        QTest::addColumn<bool>("signsIn");
        QTest::newRow("the largest whole number") << std::numeric_limits<qint64>::max() << true;
        // This fits a 64-bit integer as seconds but not in a clock's finer ticks: as microseconds
        // it would be 1e22, while the limit lies near 9.2e18.
        QTest::newRow("1e16 seconds") << qint64{10'000'000'000'000'000} << true;
        QTest::newRow("negative") << qint64{-5} << false;
        QTest::newRow("the smallest whole number") << std::numeric_limits<qint64>::min() << false;
    }

    void theSitesLifetimeIsClampedWhateverItSays() {
        QFETCH(qint64, expiresIn);
        QFETCH(bool, signsIn);
        Scene scene;
        ScriptedServer server;
        server.setDefault("POST", "/api/cli-auth/start",
                          ScriptedAnswer::json(201, nlohmann::json{{"code", "C-1"},
                                                                   {"verificationUrl", "http://127.0.0.1:9/v"},
                                                                   {"expiresInSeconds", expiresIn}}));
        // One pending answer and then an approval, so a sign-in that works takes exactly two
        // polls. Finishing on the second shows that the deadline still lay ahead after the first.
        server.enqueue("GET", "/api/cli-auth/poll", ScriptedAnswer::json(200, "{\"status\":\"pending\"}"));
        server.enqueue(
            "GET", "/api/cli-auth/poll",
            ScriptedAnswer::json(200, "{\"status\":\"approved\",\"token\":\"tok-1\",\"url\":\"http://127.0.0.1:7/\"}"));
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(server.urlString()));
        AgentModel model(prefs, scene.seams());
        model.signIn();
        if (signsIn) {
            // A deadline that overflowed would lie in the past: expired at once.
            QTRY_VERIFY_WITH_TIMEOUT(model.hasToken(), 10000);
            QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::idle());
            QCOMPARE(server.requests("GET", "/api/cli-auth/poll").size(), size_t{2});
        } else {
            QTRY_COMPARE(model.loginStatus(),
                         AgentModel::LoginStatus::failed("That link expired before it was approved. Try again."));
            // The link is opened all the same, and the sign-in then counts as expired before the
            // first poll. The 200 ms below would hold about four polls.
            QCOMPARE(scene.opened.size(), size_t{1});
            QTest::qWait(200);
            QVERIFY(server.requests("GET", "/api/cli-auth/poll").empty());
            QVERIFY(!model.hasToken());
        }
    }

    void fiveFailedPollsInARowEndTheSignInAndFewerAreForgiven() {
        Scene scene;
        ScriptedServer server;
        server.setDefault(
            "POST", "/api/cli-auth/start",
            ScriptedAnswer::json(
                201, "{\"code\":\"C-1\",\"verificationUrl\":\"http://127.0.0.1:9/v\",\"expiresInSeconds\":600}"));
        const auto failure = ScriptedAnswer::json(503, "{\"error\":\"busy\"}");
        const auto pending = ScriptedAnswer::json(200, "{\"status\":\"pending\"}");
        // Four failures, pending (the count starts again), four failures, approved.
        for (int i = 0; i < 4; ++i) server.enqueue("GET", "/api/cli-auth/poll", failure);
        // This answer resets the count of failures. Without the reset, the failure on the sixth
        // poll would be the fifth in all and would end the sign-in.
        server.enqueue("GET", "/api/cli-auth/poll", pending);
        for (int i = 0; i < 4; ++i) server.enqueue("GET", "/api/cli-auth/poll", failure);
        server.enqueue(
            "GET", "/api/cli-auth/poll",
            ScriptedAnswer::json(200, "{\"status\":\"approved\",\"token\":\"tok-1\",\"url\":\"http://127.0.0.1:7/\"}"));
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(server.urlString()));
        {
            AgentModel model(prefs, scene.seams());
            model.signIn();
            QTRY_VERIFY_WITH_TIMEOUT(model.hasToken(), 10000);
            QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::idle());
            // Four failures, one pending, four failures and the approval: 4 + 1 + 4 + 1 = 10.
            QCOMPARE(server.requests("GET", "/api/cli-auth/poll").size(), size_t{10});
            QCOMPARE(CredentialStore(scene.home.path()).load(),
                     std::optional<StoredCredentials>({"http://127.0.0.1:7/", "tok-1"}));
            // The address comes from the approval's answer, not from the server that was polled,
            // and it replaces the setting as well as the stored sign-in.
            QCOMPARE(prefs.serverURL(), QString("http://127.0.0.1:7/"));
        }

        // Five in a row: the fifth error's description.
        CredentialStore(scene.home.path()).clear();
        ScriptedServer failing;
        failing.setDefault(
            "POST", "/api/cli-auth/start",
            ScriptedAnswer::json(
                201, "{\"code\":\"C-2\",\"verificationUrl\":\"http://127.0.0.1:9/v\",\"expiresInSeconds\":600}"));
        // Six failures are queued although the fifth must end the sign-in. One poll too many would
        // then show up in the request count.
        for (int i = 1; i <= 6; ++i)
            failing.enqueue("GET", "/api/cli-auth/poll", ScriptedAnswer::json(500, "failure " + std::to_string(i)));
        prefs.setServerURL(QString::fromStdString(failing.urlString()));
        AgentModel model(prefs, scene.seams());
        model.signIn();
        QTRY_COMPARE_WITH_TIMEOUT(model.loginStatus().kind, Kind::failed, 10000);
        // The message is that of the last failure, so its number also proves which poll ended the
        // sign-in.
        QCOMPARE(model.loginStatus().message, std::string("Server error 500: failure 5"));
        QTest::qWait(200);
        QCOMPARE(failing.requests("GET", "/api/cli-auth/poll").size(), size_t{5});
    }

    void aFailedStartOrAnUnusableLinkEndsTheSignIn() {
        Scene scene;
        ScriptedServer server;
        // A success status with an answer that lacks the code and the link is still a failed
        // start, reported with the status it came with.
        server.enqueue("POST", "/api/cli-auth/start", ScriptedAnswer::json(200, "{\"ok\":true}"));
        server.enqueue(
            "POST", "/api/cli-auth/start",
            ScriptedAnswer::json(
                201, "{\"code\":\"C\",\"verificationUrl\":\"javascript:alert(1)\",\"expiresInSeconds\":600}"));
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(server.urlString()));
        AgentModel model(prefs, scene.seams());
        model.signIn();
        QTRY_COMPARE(model.loginStatus().kind, Kind::failed);
        // A search at position 0 is a test for a prefix. The text after it is left open, since it
        // describes the answer and may be worded differently.
        QVERIFY2(model.loginStatus().message.rfind("Server error 200: ", 0) == 0, model.loginStatus().message.c_str());
        // The same model tries again after a failure, so a failed sign-in must not block the next.
        // The exact message below cannot be satisfied by the status left from the first attempt.
        model.signIn();
        QTRY_COMPARE(model.loginStatus(), AgentModel::LoginStatus::failed("Server returned an unusable link."));
        QVERIFY2(scene.opened.empty(), "nothing but http and https is opened");
    }

    void aCancelledSignInChangesNothingAfterwards() {
        Scene scene;
        std::atomic<int64_t> siteSeconds{1'800'000'000};
        site::SiteConfig config;
        config.clock = [&siteSeconds] { return SystemTime(std::chrono::seconds(siteSeconds.load())); };
        site::SiteServer server(config);
        server.start();
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(server.url()));
        AgentModel model(prefs, scene.seams());

        model.signIn();
        QTRY_COMPARE(model.loginStatus().kind, Kind::waitingForBrowser);
        model.cancelSignIn();
        // Idle at once, although a poll may still be on its way. Its answer must be dropped when
        // it arrives.
        QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::idle());
        // Approved in the browser after the cancel: nobody collects it.
        ApprovalBrowser browser(server.url());
        const auto approved = browser.submit("approve", {{"code", codeOf(scene.opened[0])}, {"handle", "late"}});
        QVERIFY(approved && approved->status == 200);
        // About eight poll intervals. A sign-in still polling would collect the approval in this
        // time and store a token.
        QTest::qWait(400);
        QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::idle());
        QVERIFY(!model.hasToken());
        QVERIFY(!CredentialStore(scene.home.path()).load());

        // A second sign-in replaces a running first one; only the second counts.
        model.signIn();
        QTRY_COMPARE(scene.opened.size(), size_t{2});
        model.signIn();
        QTRY_COMPARE(scene.opened.size(), size_t{3});
        // Denies the code of the sign-in that was replaced. If its polling were still going on,
        // the status would turn to failed and hide the newer sign-in.
        const auto deny = browser.submit("deny", {{"code", codeOf(scene.opened[1])}});
        QVERIFY(deny && deny->status == 200);
        QTest::qWait(400);
        QCOMPARE(model.loginStatus().kind, Kind::waitingForBrowser);
        // The status shows the newest link, so what the user can open again belongs to the sign-in
        // that still counts.
        QCOMPARE(model.loginStatus().url, scene.opened[2].toString().toStdString());
        const auto ok = browser.submit("approve", {{"code", codeOf(scene.opened[2])}, {"handle", "second"}});
        QVERIFY(ok && ok->status == 200);
        QTRY_VERIFY(model.hasToken());
        QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::idle());
    }

    // --- updates -------------------------------------------------------------

    void backgroundAndManualUpdateChecksAgainstTheSiteDownloads() {
        Scene scene;
        TempDir downloads;
        downloads.write("version.txt", "9.9.9\n");
        SiteProcess site(scene.home / "site.db", 0, {"--downloads", downloads.path()});
        // Needs the site's port, so it follows the start of the site, and it must come before
        // seams() copies it into the model.
        scene.downloadBase = Url::parse(site.url() + "downloads/");
        Prefs prefs;
        AgentModel model(prefs, scene.seams());

        model.checkForUpdatesInBackground();
        QTRY_VERIFY(model.pendingUpdate().has_value());
        QCOMPARE(model.pendingUpdate()->version, std::string("9.9.9"));
        QCOMPARE(model.pendingUpdate()->downloadURL.absoluteString(), site.url() + "downloads/CorvaneAgent.zip");
        // What a background check finds goes into pendingUpdate alone. The status of the update
        // section stays idle, as the user did not ask for a check.
        QCOMPARE(model.updateStatus(), AgentModel::UpdateStatus::idle());

        model.dismissPendingUpdate();
        QVERIFY(!model.pendingUpdate());
        // A new Prefs reads the store again, so the dismissal is shown to be saved and to hold for
        // later launches.
        QCOMPARE(Prefs().dismissedUpdateVersion(), QString("9.9.9"));
        // The dismissed version is not offered again in the background ...
        model.checkForUpdatesInBackground();
        // The order matters: give the check time to run, finish its pool job, then deliver
        // whatever it queued for this thread. Looking earlier could miss an offer that was still
        // on its way.
        QTest::qWait(300);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QVERIFY(!model.pendingUpdate());
        // ... but a newer one is.
        downloads.write("version.txt", "9.9.10");
        model.checkForUpdatesInBackground();
        QTRY_VERIFY(model.pendingUpdate().has_value());
        // Versions must be compared number by number: as text, 9.9.10 would sort before 9.9.9 and
        // not be offered.
        QCOMPARE(model.pendingUpdate()->version, std::string("9.9.10"));

        // A manual check offers even the dismissed version, and moves the
        // banner's offer into the update section.
        downloads.write("version.txt", "9.9.9");
        model.checkForUpdates();
        QCOMPARE(model.updateStatus(), AgentModel::UpdateStatus::checking());
        // The user asked, so the dismissal saved earlier does not hide this version. The offer now
        // stands in the update status, and the pending one is cleared so that it is not shown
        // twice.
        QTRY_COMPARE(model.updateStatus().kind, AgentModel::UpdateStatus::Kind::available);
        QCOMPARE(model.updateStatus().update->version, std::string("9.9.9"));
        QVERIFY(!model.pendingUpdate());

        downloads.write("version.txt", AgentVersion::string);
        model.checkForUpdates();
        QTRY_COMPARE(model.updateStatus(), AgentModel::UpdateStatus::upToDate());

        fs::remove(downloads / "version.txt");
        model.checkForUpdates();
        QTRY_COMPARE(model.updateStatus(),
                     AgentModel::UpdateStatus::failed("The update server returned 404. Try again shortly."));
        // A background failure changes nothing.
        model.checkForUpdatesInBackground();
        QTest::qWait(300);
        QCOMPARE(model.updateStatus().kind, AgentModel::UpdateStatus::Kind::failed);
        QVERIFY(!model.pendingUpdate());
    }

    void theUpdateWatchChecksSoonAndThenOnItsInterval() {
        Scene scene;
        TempDir downloads;
        downloads.write("version.txt", "9.9.9\n");
        SiteProcess site(scene.home / "site.db", 0, {"--downloads", downloads.path()});
        scene.downloadBase = Url::parse(site.url() + "downloads/");
        Prefs prefs;
        auto seams = scene.seams();
        // The first check comes after 0.2 s and the next ones every 0.5 s, so both waits of 3 s
        // leave ample room for a slow machine.
        seams.firstUpdateCheckSeconds = 0.2;
        seams.updateCheckSeconds = 0.5;
        AgentModel model(prefs, seams);
        model.startUpdateWatch();
        QTRY_VERIFY_WITH_TIMEOUT(model.pendingUpdate().has_value(), 3000);
        model.dismissPendingUpdate();
        // The first check is over by now, so the new version can be found by a repeated check
        // alone.
        downloads.write("version.txt", "9.9.10\n");
        QTRY_VERIFY_WITH_TIMEOUT(model.pendingUpdate().has_value(), 3000);
        QCOMPARE(model.pendingUpdate()->version, std::string("9.9.10"));
    }

    void installingTheOfferedUpdateFromTheSite() {
        Scene scene;
        // The key pair is made before seams() is called, since the updater's config copies the
        // public half there.
        scene.publisherKey = generateSigningKey(scene.apps / "publisher.pem");
        TempDir downloads, build;
        const std::string newApp = makeAppFolder(build.path(), "CorvaneAgent.app", "9.9.9");
        signAppFolder(scene.apps / "publisher.pem", newApp);
        downloads.write("version.txt", "9.9.9\n");
        // With an empty prefix the archive holds CorvaneAgent.app at its top level, as the updater
        // finds it in a real download.
        downloads.write("CorvaneAgent.zip", ZipBuilder().tree(build.path(), "").bytes());
        SiteProcess site(scene.home / "site.db", 0, {"--downloads", downloads.path()});
        scene.downloadBase = Url::parse(site.url() + "downloads/");
        Prefs prefs;
        AgentModel model(prefs, scene.seams());

        // Unsigned first: refused, shown, and the app stays.
        const std::string unsignedApp = makeAppFolder(downloads.path() + "/u", "CorvaneAgent.app", "6.6.6");
        // Replaces the signed archive while version.txt goes on offering 9.9.9, so the same offer
        // now leads to an app without a signature. Its version, 6.6.6, would give it away if it
        // were installed.
        downloads.write("CorvaneAgent.zip", ZipBuilder().tree(downloads.path() + "/u", "").bytes());
        model.checkForUpdatesInBackground();
        QTRY_VERIFY(model.pendingUpdate().has_value());
        model.installPendingUpdate();
        QCOMPARE(model.updateStatus(), AgentModel::UpdateStatus::installing());
        QVERIFY(!model.pendingUpdate());
        QTRY_COMPARE_WITH_TIMEOUT(model.updateStatus(),
                                  AgentModel::UpdateStatus::failed("The downloaded update is not signed."), 10000);
        // The refusal must come before the app folder is touched, so the old version is still in
        // place and no quit has been requested.
        QCOMPARE(readWholeFile(scene.appFolder + "/Contents/Resources/version.txt"),
                 std::string(AgentVersion::string) + "\n");
        QCOMPARE(scene.quitRequests, 0);

        // Signed: installed, relaunch scheduled, the app asked to quit.
        downloads.write("CorvaneAgent.zip", ZipBuilder().tree(build.path(), "").bytes());
        model.checkForUpdates();
        QTRY_COMPARE(model.updateStatus().kind, AgentModel::UpdateStatus::Kind::available);
        model.installUpdate();
        QTRY_COMPARE_WITH_TIMEOUT(scene.quitRequests, 1, 10000);
        // The status stays at installing after success, because the app is about to quit and the
        // relaunch script takes over.
        QCOMPARE(model.updateStatus(), AgentModel::UpdateStatus::installing());
        QCOMPARE(readWholeFile(scene.appFolder + "/Contents/Resources/version.txt"), std::string("9.9.9\n"));
        QCOMPARE(scene.relaunchScripts.size(), size_t{1});
        // The script first waits for this process to end, so the new app does not start beside the
        // old one. The blank after the pid keeps 123 from matching 1234.
        QVERIFY(scene.relaunchScripts[0].find("while /bin/kill -0 " + std::to_string(::getpid()) + " ") == 0);

        // installUpdate does nothing unless an update is available.
        model.installUpdate();
        model.installPendingUpdate();
        QCOMPARE(model.updateStatus(), AgentModel::UpdateStatus::installing());
    }

    // --- project names -------------------------------------------------------

    void publishingAFolderNameShowsOnTheSite() {
        Scene scene;
        scene.home.write(".claude/projects/-w-alpha/a.jsonl", transcriptLine("m1", "/w/alpha", 100, 50));
        scene.home.write(".claude/projects/-w-beta/b.jsonl", transcriptLine("m2", "/w/beta", 10, 5));
        SiteProcess site(scene.home / "site.db");
        Prefs prefs;
        prefs.setServerURL(QString::fromStdString(site.url()));
        AgentModel model(prefs, scene.seams());
        model.signIn();
        QTRY_VERIFY_WITH_TIMEOUT(model.hasToken(), 10000);

        // Not listed before anything was uploaded: nothing happens.
        model.loadRemoteProjects();
        QTRY_VERIFY(model.remoteProjects().has_value());
        QVERIFY(model.remoteProjects()->empty());
        // The text has the length of a SHA-256 hash but belongs to no listed project, so there is
        // nothing to rename: no request begins and no error is shown.
        model.publishFolderName(std::string(64, 'a'), "alpha");
        QVERIFY(!model.renamingPathHash() && !model.projectNameError());

        // The real tool uploads with the stored sign-in; the site now knows
        // both projects by hash only.
        const auto sync = runCorvane(scene.home.path(), {"sync"});
        QVERIFY2(sync.status == 0, (sync.out + sync.err).c_str());
        model.rescan();
        QTRY_VERIFY(model.scan().has_value());
        model.loadRemoteProjects();
        // The list already had a value, an empty one, so the test waits for its size and not just
        // for a value to be present.
        QTRY_COMPARE(model.remoteProjects()->size(), size_t{2});
        const auto local = std::find_if(model.scan()->projects.begin(), model.scan()->projects.end(),
                                        [](const ProjectInfo& p) { return p.localName == "alpha"; });
        QVERIFY(local != model.scan()->projects.end());
        // Until a name is published the site shows other names, so finding "alpha" later can only
        // be the effect of publishFolderName.
        for (const auto& remote : *model.remoteProjects()) QVERIFY(remote.displayName != "alpha");

        model.publishFolderName(local->pathHash, local->localName);
        // Set before the call returns, and it names the project being renamed. An empty value
        // later means that the attempt has ended, well or badly.
        QCOMPARE(model.renamingPathHash(), std::optional<std::string>(local->pathHash));
        QTRY_VERIFY(!model.renamingPathHash());
        QCOMPARE(model.projectNameError(), std::optional<std::string>());
        // The salted path hash is the link between the local folder and the site's project; the
        // names on both sides may differ.
        const auto named = std::find_if(model.remoteProjects()->begin(), model.remoteProjects()->end(),
                                        [&](const RemoteProject& p) { return p.pathHash == local->pathHash; });
        QVERIFY(named != model.remoteProjects()->end());
        QCOMPARE(named->displayName, std::string("alpha"));
        // The site itself lists the name.
        httplib::Client client("127.0.0.1", site.port());
        const auto listed = client.Get(
            "/api/projects", {{"authorization", "Bearer " + CredentialStore(scene.home.path()).load()->token}});
        QVERIFY(listed && listed->status == 200);
        QVERIFY2(listed->body.find("\"displayName\":\"alpha\"") != std::string::npos, listed->body.c_str());

        // Signing out forgets the account's list, also one still on its way.
        const std::string token = CredentialStore(scene.home.path()).load()->token;
        // The request is still under way when the sign-out follows. Its answer belongs to an
        // account that was forgotten and must not fill the list again.
        model.loadRemoteProjects();
        model.signOut();
        QVERIFY(!model.remoteProjects());
        QTest::qWait(500);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QVERIFY(!model.remoteProjects());

        // A revoked token: the publish fails with the site's description.
        scene.signInDirectly(site.url(), token);
        AgentModel again(prefs, scene.seams());
        again.loadRemoteProjects();
        QTRY_VERIFY(again.remoteProjects().has_value());
        // The token is revoked after the list has loaded. Without a listed project
        // publishFolderName does nothing, and the refusal by the site would go untested.
        site.revoke(token);
        again.publishFolderName(local->pathHash, local->localName);
        QTRY_VERIFY(!again.renamingPathHash());
        QVERIFY(again.projectNameError().has_value());
        QVERIFY2(!again.projectNameError()->empty(), "a description is shown");
        again.loadRemoteProjects();
        // A reload that fails under a revoked token drops the list, so names of an account that
        // can no longer be reached do not stay on show.
        QTRY_VERIFY(!again.remoteProjects().has_value());
    }

    // The standing as `corvane me` reads it, from the real site: fetched on
    // request, at most once a minute on an opening, again by itself after a
    // push the real tool records, kept with its time through a failure,
    // forgotten at sign-out.
    void theStandingComesFromTheSiteAndOutlivesAFailure() {
        Scene scene;
        // Stamped with the current time, so that the site counts the usage under today. The fixed
        // date of transcriptLine would not do for that.
        const auto line = [](const std::string& id, int input) {
            const std::string at = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
            return "{\"type\":\"assistant\",\"cwd\":\"/w/alpha\",\"version\":\"2.0.14\",\"timestamp\":\"" + at +
                   "\",\"message\":{\"id\":\"" + id +
                   "\",\"model\":\"claude-sonnet-4-5\",\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":" +
                   std::to_string(input) + ",\"output_tokens\":0}}}\n";
        };
        scene.home.write(".claude/projects/-w-alpha/a.jsonl", line("m1", 1200));
        TempDir data;
        SiteProcess site(data / "site.db");
        const std::string token = site.signIn();
        scene.signInDirectly(site.url(), token);
        // The real tool uploads first, so that the site has figures to answer with before the
        // model asks for them.
        const auto first = runCorvane(scene.home.path(), {"sync"});
        QVERIFY2(first.status == 0, (first.out + first.err).c_str());

        Prefs prefs;
        AgentModel model(prefs, scene.seams());
        QVERIFY(!model.standing() && !model.isLoadingStanding());
        const SystemTime asked = std::chrono::system_clock::now();
        model.refreshStanding();
        QVERIFY(model.isLoadingStanding());
        QTRY_VERIFY(model.standing().has_value());
        QVERIFY(!model.isLoadingStanding() && !model.standingError());
        const nlohmann::json me = site.me(token);
        // The model's figures are compared with the site's own answer for the same token, and then
        // with the known 1200, so a mistake made alike on both sides would still be noticed.
        QCOMPARE(model.standing()->handle, me["handle"].get<std::string>());
        QCOMPARE(model.standing()->tokens.today, me["tokens"]["today"].get<double>());
        QCOMPARE(model.standing()->tokens.today, 1200.0);
        QCOMPARE(model.standing()->totalPlayers, me["total_players"].get<int64_t>());
        QVERIFY(model.standingFetchedAt() && *model.standingFetchedAt() >= asked);
        // An opening within the minute asks nothing.
        model.refreshStanding();
        // refreshStanding leaves figures less than a minute old alone. loadStanding, used further
        // down, asks whatever their age.
        QVERIFY(!model.isLoadingStanding());

        // The service pushes (here the real tool once more): the model, not
        // even polling, fetches the new figures.
        // (A second later: the state file keeps whole seconds, and a push in
        // the same second as the last one would look like that one.)
        QTest::qWait(1100);
        // The file is written anew, with m1 under the same id. A message counts once by its id, so
        // the total is 1200 + 800 = 2000 and not 3200.
        scene.home.write(".claude/projects/-w-alpha/a.jsonl", line("m1", 1200) + line("m2", 800));
        const auto second = runCorvane(scene.home.path(), {"sync"});
        QVERIFY2(second.status == 0, (second.out + second.err).c_str());
        QVERIFY(!model.isPolling());
        QTRY_COMPARE_WITH_TIMEOUT(model.standing()->tokens.today, 2000.0, 10000);
        const SystemTime fetched = *model.standingFetchedAt();

        // The site goes away: the figures and their time stay, with why.
        const MeResponse kept = *model.standing();
        site.stop();
        model.loadStanding();
        QTRY_VERIFY(!model.isLoadingStanding());
        QVERIFY(model.standingError().has_value() && !model.standingError()->empty());
        QCOMPARE(*model.standing(), kept);
        // The time of the last good fetch must not move on a failure, or the old figures would
        // pass for new ones.
        QCOMPARE(*model.standingFetchedAt(), fetched);

        model.signOut();
        QVERIFY(!model.standing() && !model.standingFetchedAt() && !model.standingError());
    }

    void aStoredSignInWithAnUnusableURLListsAndPublishesNothing() {
        Scene scene;
        scene.signInDirectly("not a url", "tok");
        Prefs prefs;
        AgentModel model(prefs, scene.seams());
        model.loadRemoteProjects();
        model.publishFolderName(std::string(64, 'a'), "alpha");
        model.loadStanding();
        // Leaves time for a request or a late error to show itself before the test concludes that
        // nothing happened.
        QTest::qWait(200);
        QVERIFY(!model.remoteProjects());
        QVERIFY(!model.renamingPathHash() && !model.projectNameError());
        // The standing asks nothing and says why, instead of loading forever.
        QVERIFY(!model.isLoadingStanding() && !model.standing());
        QCOMPARE(model.standingError(), std::optional<std::string>(AgentModel::unusableSignInMessage));
    }
    // --- the service under the stand-in launchd ------------------------------

    // The real launch agent through the stand-in launchctl, with the real
    // corvane as the app's tool and the real site: the job runs, the model
    // sees it running under the job's own pid, a restart keeps what the
    // installed job runs with, a job whose process is gone is not running,
    // and a stop unloads it.
    void theServiceRunsUnderTheStandInLaunchd() {
        Scene scene;
        TempDir data;
        SiteProcess site(data / "site.db");
        scene.signInDirectly(site.url(), site.signIn());
        // Restarts after an exit wait long enough to see the dead job.
        LaunchdStandin launchd;
        launchd.configure({{"restart_pause", 60}});
        const std::string cli = scene.appDir + "/corvane";
        // The app folder already holds a placeholder under this name, and without
        // overwrite_existing the copy would fail. The real tool is needed because the test reads
        // the state file it writes.
        fs::copy_file(CORVANE_BINARY, cli, fs::copy_options::overwrite_existing);
        const auto service =
            std::make_shared<LaunchdService>(scene.home.path(), launchd.launchctlPath(), realSleeper());
        auto seams = scene.seams();
        seams.service = service;
        Prefs prefs;
        prefs.setSharePlan(true);
        const std::string secret = scene.home / "secret";
        prefs.setExcluded({QString::fromStdString(secret)});
        AgentModel model(prefs, seams);
        QVERIFY(model.hasToken());
        QVERIFY2(!launchd.job(), "a sign-in alone starts nothing");

        model.startService();
        QTRY_VERIFY_WITH_TIMEOUT(!model.serviceActionInProgress(), 30000);
        QCOMPARE(model.serviceError(), std::optional<std::string>());
        QCOMPARE(service->currentConfig(), std::optional<ServiceConfig>(job(300, true, cli, {secret})));
        model.startPolling();
        QTRY_VERIFY_WITH_TIMEOUT(model.isRunning(), 20000);
        // The pid in the state file must be that of the program launchd started. A state left by
        // some other process would not match.
        QCOMPARE(std::optional<int>(model.agentState()->pid), launchd.programPid());
        QCOMPARE(model.agentState()->intervalSeconds, std::optional<double>(300));
        QVERIFY(model.agentState()->sharePlan);
        const int firstPid = model.agentState()->pid;

        // Installed with another interval (as `corvane start --interval 600`
        // leaves it) and the setting now off: a restart keeps both.
        service->start(job(600, true, cli, {secret}));
        // There may be no program at all between the two, and the old one may linger a moment, so
        // the wait asks for a pid that exists and differs from the first.
        QTRY_VERIFY_WITH_TIMEOUT(launchd.programPid() && *launchd.programPid() != firstPid, 20000);
        prefs.setSharePlan(false);
        model.restartService();
        QTRY_VERIFY_WITH_TIMEOUT(!model.serviceActionInProgress(), 30000);
        QCOMPARE(model.serviceError(), std::optional<std::string>());
        QCOMPARE(service->currentConfig(), std::optional<ServiceConfig>(job(600, true, cli, {secret})));
        // All three are checked in one wait, because launchd and the state file change at
        // different times. For a while the state can still show the pid of the program before.
        QTRY_VERIFY_WITH_TIMEOUT(model.isRunning() && model.agentState()->pid == launchd.programPid() &&
                                     model.agentState()->intervalSeconds == std::optional<double>(600),
                                 20000);
        QVERIFY(model.agentState()->sharePlan);
        QVERIFY(model.agentState()->pid != firstPid);

        // Loaded, but its process gone while launchd waits to restart it.
        const int pid = *launchd.programPid();
        ::kill(pid, SIGKILL);
        // Two separate facts: the process is gone, and then launchd has noticed. The second must
        // hold before the model is asked about a loaded job without a program.
        QTRY_VERIFY_WITH_TIMEOUT(!AgentStateStore::isProcessAlive(pid), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!launchd.programPid(), 10000);
        model.refreshState();
        QTest::qWait(500);
        QVERIFY(model.serviceLoaded());
        // SIGKILL leaves the program no chance to tidy up, so the state file still names the dead
        // pid. The model has to test the process and not trust the file.
        QCOMPARE(model.agentState()->pid, pid);
        QVERIFY(!model.isRunning());

        model.stopService();
        QTRY_VERIFY_WITH_TIMEOUT(!model.serviceActionInProgress(), 30000);
        QCOMPARE(model.serviceError(), std::optional<std::string>());
        QTRY_VERIFY(!model.serviceLoaded());
        QVERIFY(!model.isRunning());
        QVERIFY(!launchd.job());
        // The definition stays for the next login.
        QCOMPARE(service->currentConfig(), std::optional<ServiceConfig>(job(600, true, cli, {secret})));
        model.stopPolling();
        QThreadPool::globalInstance()->waitForDone();
    }

    // A job installed by another copy of the tool moves to this app's copy
    // when the model starts, keeping its interval and plan sharing.
    void aServiceInstalledByAnotherCopyMovesToThisAppAtStartUp() {
        Scene scene;
        LaunchdStandin launchd;
        const auto service =
            std::make_shared<LaunchdService>(scene.home.path(), launchd.launchctlPath(), realSleeper());
        const std::string cli = scene.appDir + "/corvane";
        writeExecutable(cli, "#!/bin/sh\nexec sleep 30\n");
        const std::string other = scene.apps / "Old.app/Contents/MacOS/corvane";
        fs::create_directories(fs::path(other).parent_path());
        writeExecutable(other, "#!/bin/sh\nexec sleep 30\n");
        service->start(job(900, true, other));
        QVERIFY(service->isLoaded());
        // The old program's pid is needed for the comparison at the end, so the test waits up to
        // ten seconds for it to come up.
        QVERIFY(eventually([&] { return launchd.programPid().has_value(); }, 10));
        const int oldPid = *launchd.programPid();
        // The move needs a stored sign-in, so this has to be written before the model is
        // constructed.
        scene.signInDirectly("http://127.0.0.1:9/", "tok");
        auto seams = scene.seams();
        seams.service = service;
        Prefs prefs;
        AgentModel model(prefs, seams);
        // The move begins in the constructor, with no call from the test, so the action must
        // already be in progress here.
        QVERIFY(model.serviceActionInProgress());
        QTRY_VERIFY_WITH_TIMEOUT(!model.serviceActionInProgress(), 30000);
        QCOMPARE(model.serviceError(), std::optional<std::string>());
        QCOMPARE(service->currentConfig(), std::optional<ServiceConfig>(job(900, true, cli)));
        QTRY_VERIFY(model.serviceLoaded());
        QTRY_VERIFY_WITH_TIMEOUT(launchd.programPid() && *launchd.programPid() != oldPid, 10000);
        // The config read back comes from the job's definition. This looks at the job launchd has
        // loaded, whose first argument is the program it runs.
        QCOMPARE(launchd.job()->at("program_arguments").at(0).get<std::string>(), cli);
        QThreadPool::globalInstance()->waitForDone();
        service->stop();
    }
};

// Runs the tests under a QCoreApplication, without a window system. Its event loop is what lets
// the QTRY waits receive results from the pool. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ModelTest)
#include "model_test.moc"
