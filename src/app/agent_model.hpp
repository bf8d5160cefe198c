// The one object behind the menu-bar app: what the menu, the first-sync
// window and the icon show, and every action the user can trigger there.
//
// Threading: every field is read and written on the main thread, and every
// assignment emits changed(). Blocking work (service calls, the transcript
// scan, site requests, the updater's install) runs on the global thread pool
// and its result is applied on the main thread; work whose model is gone by
// then is dropped. Timers are QTimers on the main loop, owned by the model.
// Nothing is serialised: a second action may start while the first runs, and
// each applies its own result; only signIn() cancels its predecessor.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/login_item.hpp"
#include "app/prefs.hpp"
#include "app/updater.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/environment.hpp"
#include "core/platform/platform_words.hpp"
#include "core/protocol/me_response.hpp"
#include "core/protocol/remote_project.hpp"
#include "core/protocol/update_checker.hpp"
#include "core/service/background_service.hpp"
#include "core/state/agent_state.hpp"
#include "core/state/browser_sign_in.hpp"
#include "core/usage/records.hpp"

class QFileSystemWatcher;

namespace corvane {

class AgentModel : public QObject {
    Q_OBJECT

public:
    using UpdateInfo = UpdateChecker::UpdateInfo;

    struct LoginStatus {
        enum class Kind { idle, waitingForBrowser, failed };
        Kind kind = Kind::idle;
        std::string url;      // waitingForBrowser: the verification link
        std::string message;  // failed

        static LoginStatus idle() { return {}; }
        static LoginStatus waitingForBrowser(std::string url) { return {Kind::waitingForBrowser, std::move(url), {}}; }
        static LoginStatus failed(std::string message) { return {Kind::failed, {}, std::move(message)}; }
        bool operator==(const LoginStatus&) const = default;
    };

    struct UpdateStatus {
        enum class Kind { idle, checking, upToDate, available, installing, failed };
        Kind kind = Kind::idle;
        std::optional<UpdateInfo> update;  // available
        std::string message;               // failed

        static UpdateStatus idle() { return {}; }
        static UpdateStatus checking() { return {Kind::checking, {}, {}}; }
        static UpdateStatus upToDate() { return {Kind::upToDate, {}, {}}; }
        static UpdateStatus available(UpdateInfo info) { return {Kind::available, std::move(info), {}}; }
        static UpdateStatus installing() { return {Kind::installing, {}, {}}; }
        static UpdateStatus failed(std::string message) { return {Kind::failed, {}, std::move(message)}; }
        bool operator==(const UpdateStatus&) const = default;
    };

    // Everything the model touches in the world, passed in by the shell.
    // The service is called from the thread pool, so it must be safe to use
    // from any thread (the shipped services are immutable values).
    struct Seams {
        Environment environment;        // home folder and CLAUDE_CONFIG_DIR for scans
        std::string applicationDir;     // folder of the app's executable; holds "corvane"
        std::string applicationFolder;  // the app folder the updater replaces
        std::shared_ptr<const BackgroundService> service;
        // "Open at login"; nullptr where the platform offers none (macOS).
        std::shared_ptr<const LoginItem> loginItem;
        std::function<void(const QUrl&)> openUrl;  // the default browser
        Url downloadBaseURL;                       // holds version.txt and CorvaneAgent.zip
        Updater updater;
        Clock clock;
        double loginPollSeconds = 2;  // wait between sign-in polls
        double pollSeconds = 3;       // refresh interval of startPolling()
        double firstUpdateCheckSeconds = 10;
        double updateCheckSeconds = 6 * 60 * 60;

        // The running app's own world: the real home and environment, this
        // platform's service manager with the system tools, the folder of
        // QCoreApplication::applicationDirPath() (the app folder two levels
        // above it), the build's download base URL, the default updater and
        // the system clock, this platform's login item. Needs a
        // QCoreApplication.
        static Seams standard(std::function<void(const QUrl&)> openUrl);
    };

    static inline const std::string cliMissingMessage =
        std::string("Corvane CLI not found inside the ") + platformWords().appFolder + " -- reinstall the app.";

    // Reads the sign-in and the plan label, saves the stored sign-in's URL as
    // prefs.serverURL, refreshes, and moves the service to this app's copy
    // of the tool when it names another (ensureServiceMatchesBundle).
    AgentModel(Prefs& prefs, Seams seams, QObject* parent = nullptr);
    ~AgentModel() override;

    // --- published fields (read on the main thread) ---
    bool hasToken() const { return hasToken_; }
    const std::optional<AgentState>& agentState() const { return agentState_; }
    bool serviceLoaded() const { return serviceLoaded_; }
    const std::optional<ScanResult>& scan() const { return scan_; }
    bool isScanning() const { return isScanning_; }
    const std::optional<std::string>& detectedPlan() const { return detectedPlan_; }
    const LoginStatus& loginStatus() const { return loginStatus_; }
    const std::optional<std::string>& serviceError() const { return serviceError_; }
    bool serviceActionInProgress() const { return serviceActionInProgress_; }
    const UpdateStatus& updateStatus() const { return updateStatus_; }
    const std::optional<std::vector<RemoteProject>>& remoteProjects() const { return remoteProjects_; }
    const std::optional<std::string>& renamingPathHash() const { return renamingPathHash_; }
    const std::optional<std::string>& projectNameError() const { return projectNameError_; }
    const std::optional<UpdateInfo>& pendingUpdate() const { return pendingUpdate_; }
    // Whether the app opens at login; absent where that is not offered.
    const std::optional<bool>& openAtLogin() const { return openAtLogin_; }
    // Why the last change of openAtLogin failed.
    const std::optional<std::string>& loginItemError() const { return loginItemError_; }

    // --- derived values ---
    // Loaded, a state file, and its process alive.
    bool isRunning() const;
    // "<applicationDir>/corvane" when it is an executable file.
    std::optional<std::string> cliExecutablePath() const;
    // The install's salt, or two fresh UUIDs (not saved) when it fails.
    std::string salt() const;

    Prefs& prefs() const { return prefs_; }

    // --- actions (main thread) ---
    void refreshState();
    void ensureServiceMatchesBundle();
    void startPolling();
    // Stops the refresh timer (the panel closed).
    void stopPolling();
    void startUpdateWatch();
    void checkForUpdatesInBackground();
    void checkForUpdates();
    void dismissPendingUpdate();
    void installPendingUpdate();
    void installUpdate();
    void startService();
    void stopService();
    void restartService(std::optional<bool> sharePlan = std::nullopt);
    void signIn();
    // Cancels a running sign-in and sets loginStatus to idle (the menu's
    // Cancel). A cancelled sign-in changes nothing afterwards.
    void cancelSignIn();
    void signOut();
    void rescan();
    void loadRemoteProjects();
    void publishFolderName(const std::string& pathHash, const std::string& localName);
    // Turns "Open at login" on or off for this app's executable; the user's
    // choice, kept from then on (prefs.openAtLoginDecided).
    void setOpenAtLogin(bool on);

    bool isPolling() const { return pollTimer_ != nullptr; }

    // --- the user's standing on the site ---
    // The figures of the standing endpoint (what `corvane me` shows), kept
    // through failed fetches; absent before the first one came in and once
    // signed out.
    const std::optional<MeResponse>& standing() const { return standing_; }
    // When those figures were fetched.
    const std::optional<SystemTime>& standingFetchedAt() const { return standingFetchedAt_; }
    // Why the last fetch failed; absent once one went through.
    const std::optional<std::string>& standingError() const { return standingError_; }
    bool isLoadingStanding() const { return isLoadingStanding_; }
    // Fetches the standing on the thread pool, unless a fetch is under way.
    void loadStanding();
    // The same, unless one was asked for less than a minute ago (an opening
    // of the panel). After each push that went through the model fetches
    // by itself: it watches the agent state's folder, which costs nothing
    // while nothing is written.
    void refreshStanding();
    static constexpr int standingRefreshMilliseconds = 60'000;
    static constexpr const char* unusableSignInMessage = "The stored sign-in names no usable site address.";

signals:
    // Any published field was assigned.
    void changed();

private:
    struct LoginTask;
    template <class T>
    struct Outcome;

    // Runs `work` on the thread pool and `apply(Outcome<T>)` on the main
    // thread when it ends, unless the model is gone by then.
    template <class T, class Work, class Apply>
    void background(Work work, Apply apply);

    template <class T>
    void assign(T& field, T value);

    // Merges `request` with the installed job (mergedServiceConfig) and
    // starts the result in the background.
    // `firstStart`: the user's "Start syncing", after which "Open at login"
    // is turned on unless it was decided before.
    void runServiceStart(ServiceRequest request, bool firstStart = false);
    // <applicationDir>/CorvaneAgent, the executable that opens at login.
    std::string appExecutablePath() const;
    void readOpenAtLogin();
    // Adds the installed job's exclusions that prefs lacks to prefs.
    void adoptInstalledExclusions();
    void finishServiceAction(const std::optional<std::string>& error);
    void loginWaitThenPoll(const std::shared_ptr<LoginTask>& task);
    void loginPolled(const std::shared_ptr<LoginTask>& task);
    void loginEnded(const BrowserSignIn& flow);

    Prefs& prefs_;
    Seams seams_;

    bool hasToken_ = false;
    std::optional<AgentState> agentState_;
    bool serviceLoaded_ = false;
    std::optional<ScanResult> scan_;
    bool isScanning_ = false;
    std::optional<std::string> detectedPlan_;
    LoginStatus loginStatus_;
    std::optional<std::string> serviceError_;
    bool serviceActionInProgress_ = false;
    UpdateStatus updateStatus_;
    std::optional<std::vector<RemoteProject>> remoteProjects_;
    std::optional<std::string> renamingPathHash_;
    std::optional<std::string> projectNameError_;
    std::optional<UpdateInfo> pendingUpdate_;
    std::optional<bool> openAtLogin_;
    std::optional<std::string> loginItemError_;

    // The standing: a push seen in the agent state fetches it again.
    void watchPushes();
    void noticePush(const std::optional<AgentState>& state);
    void forgetStanding();
    std::optional<MeResponse> standing_;
    std::optional<SystemTime> standingFetchedAt_;
    std::optional<std::string> standingError_;
    bool isLoadingStanding_ = false;
    bool standingAfterPush_ = false;  // a push came while a fetch was on its way
    QElapsedTimer standingAsked_;
    std::optional<SystemTime> lastSeenPush_;
    QFileSystemWatcher* pushWatcher_ = nullptr;

    bool adoptingExclusions_ = false;
    QTimer* pollTimer_ = nullptr;
    QTimer* updateTimer_ = nullptr;
    std::shared_ptr<LoginTask> loginTask_;
};

}  // namespace corvane
