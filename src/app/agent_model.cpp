#include "app/agent_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileSystemWatcher>
#include <QFutureWatcher>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <utility>

#include "core/agent_version.hpp"
#include "core/platform/crypto.hpp"
#include "core/platform/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/text_pieces.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/login_client.hpp"
#include "core/protocol/uploader.hpp"
#include "core/state/browser_sign_in.hpp"
#include "core/state/credential_store.hpp"
#include "core/state/destination.hpp"
#include "core/usage/install_identity.hpp"
#include "core/usage/plan_reader.hpp"
#include "core/usage/transcript_scanner.hpp"

namespace corvane {

namespace {

constexpr double checkTimeoutSeconds = UpdateChecker::standardTimeout;
constexpr double loginTimeoutSeconds = LoginClient::standardTimeout;

// Truncates towards zero. The longest default interval, 6 * 60 * 60 = 21600 seconds, gives
// 21600000, well inside an int; a 32-bit int overflows at a little under 25 days.
int milliseconds(double seconds) { return static_cast<int>(seconds * 1000); }

std::vector<std::string> toStrings(const QStringList& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(list.size()));
    for (const QString& item : list) out.push_back(item.toStdString());
    return out;
}

}  // namespace

// What background() hands to its apply step. Presence of value is the success flag: for
// Outcome<bool> the callers test whether value is set, not the bool inside it, except for
// isLoaded(), where the bool is the answer.
template <class T>
struct AgentModel::Outcome {
    std::optional<T> value;
    std::string error;  // the description, when value is absent
};

// One browser sign-in. Owned by the model's loginTask_ and by the callbacks
// still pending for it. `flow` is only touched on the main thread: the site
// calls run on the pool with copies, and their answers are handed to it here;
// once cancelled, every later step is a no-op.
struct AgentModel::LoginTask {
    // Kept with the attempt, so its polls go to the site that issued the code even if the server
    // URL preference is edited meanwhile.
    Url base;
    BrowserSignIn flow;

    bool cancelled() const { return flow.state() == BrowserSignIn::State::cancelled; }
};

// T has to be named by the caller, since it appears only in the outcome. The work must return
// something convertible to T, so actions without a result return true. A std::exception thrown by
// the work becomes the error text, which is how a failing start, stop, rename or install reaches
// the interface.
template <class T, class Work, class Apply>
void AgentModel::background(Work work, Apply apply) {
    // Parented to the model: when the model goes, the watcher goes with it and
    // the result is dropped. The work itself holds only copies.
    auto* watcher = new QFutureWatcher<Outcome<T>>(this);
    // Connected before setFuture(), because work that ends quickly could otherwise finish before
    // anyone listens. The watcher lives on the main thread, so the apply step runs there too.
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, apply = std::move(apply)]() mutable {
        // Not a plain delete: this runs inside the watcher's own signal, and result() is still
        // read on the next line.
        watcher->deleteLater();
        apply(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([work = std::move(work)]() mutable -> Outcome<T> {
        try {
            return {work(), {}};
        } catch (const std::exception& error) {
            return {std::nullopt, describeError(error)};
        }
    }));
}

// T is deduced from both arguments, so they must have exactly the same type; that is why callers
// wrap a string or an empty value in std::optional. The signal goes out even when the value is
// unchanged, and directly connected listeners run before assign() returns, so they can see the
// state between two consecutive assignments.
template <class T>
void AgentModel::assign(T& field, T value) {
    field = std::move(value);
    emit changed();
}

AgentModel::Seams AgentModel::Seams::standard(std::function<void(const QUrl&)> openUrl) {
    Seams seams;
    seams.environment = Environment::current();
    seams.service = backgroundServiceFor(seams.environment, ToolPaths::system(), realSleeper());
    // "Contents/MacOS" inside the app on macOS; the app folder is two above.
    const QString executableDir = QCoreApplication::applicationDirPath();
    seams.applicationDir = executableDir.toStdString();
    seams.applicationFolder = QDir::cleanPath(executableDir + "/../..").toStdString();
    seams.openUrl = std::move(openUrl);
    seams.downloadBaseURL = UpdateChecker::downloadBaseURL();
    seams.updater = Updater();
    seams.clock = systemClock();
    seams.loginItem = loginItemFor(seams.environment);
    return seams;
}

AgentModel::AgentModel(Prefs& prefs, Seams seams, QObject* parent)
    : QObject(parent), prefs_(prefs), seams_(std::move(seams)) {
    const std::string& home = seams_.environment.home;
    const auto credentials = CredentialStore(home).load();
    hasToken_ = credentials.has_value();
    detectedPlan_ = PlanReader::read(home).plan;
    if (credentials) prefs_.setServerURL(QString::fromStdString(credentials->url));

    // Folders the installed job leaves out (put there by `corvane start
    // --exclude`, say) join the Privacy list, so that nothing the app does
    // reads them again.
    adoptInstalledExclusions();

    // The folders the panel promises are never read must not be read by the
    // service either: it carries them, so a change reloads a loaded job with
    // exactly the list the panel shows.
    connect(&prefs_, &Prefs::excludedChanged, this, [this] {
        if (!serviceLoaded_ || adoptingExclusions_) return;
        if (const auto path = cliExecutablePath())
            runServiceStart(ServiceRequest{.executablePath = *path, .excluded = toStrings(prefs_.excluded())});
        else
            assign(serviceError_, std::optional<std::string>(cliMissingMessage));
    });

    // An entry left by another copy of the app (moved, reinstalled) opens
    // this one from now on, as the service moves to this copy's tool.
    if (seams_.loginItem && seams_.loginItem->isEnabled()) {
        try {
            seams_.loginItem->enable(appExecutablePath());
        } catch (const std::exception& error) {
            loginItemError_ = describeError(error);
        }
    }

    refreshState();
    ensureServiceMatchesBundle();
}

AgentModel::~AgentModel() = default;

bool AgentModel::isRunning() const {
    return serviceLoaded_ && agentState_ && AgentStateStore::isWriterAlive(agentState_->pid, agentState_->startedAt);
}

std::optional<std::string> AgentModel::cliExecutablePath() const {
    const std::string path = files::join(seams_.applicationDir, "corvane");
    // stat() follows symbolic links, so a link to a regular file counts. A directory named
    // "corvane" would pass the X_OK test alone, hence the S_ISREG check.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return std::nullopt;
    return path;
}

std::string AgentModel::salt() const {
    try {
        return InstallIdentity(seams_.environment.home).loadSalt();
    } catch (const std::exception&) {
        // Not saved: such a scan's project hashes match nothing uploaded.
        const auto uuid = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); };
        // Two UUIDs of 36 characters each, 72 in all. They are drawn anew on each call, so two
        // scans that both fall back here do not share hashes either.
        return uuid() + uuid();
    }
}

std::string AgentModel::appExecutablePath() const { return files::join(seams_.applicationDir, "CorvaneAgent"); }

void AgentModel::readOpenAtLogin() {
    if (seams_.loginItem) assign(openAtLogin_, std::optional<bool>(seams_.loginItem->isEnabled()));
}

void AgentModel::setOpenAtLogin(bool on) {
    if (!seams_.loginItem) return;
    prefs_.setOpenAtLoginDecided(true);
    try {
        if (on)
            seams_.loginItem->enable(appExecutablePath());
        else
            seams_.loginItem->disable();
        assign(loginItemError_, std::optional<std::string>());
    } catch (const std::exception& error) {
        assign(loginItemError_, std::optional<std::string>(describeError(error)));
    }
    readOpenAtLogin();
}

void AgentModel::refreshState() {
    const std::string& home = seams_.environment.home;
    readOpenAtLogin();
    assign(agentState_, AgentStateStore::atDefaultLocation(seams_.environment).load());
    assign(hasToken_, CredentialStore(home).load().has_value());
    noticePush(agentState_);
    watchPushes();
    background<bool>([service = seams_.service] { return service->isLoaded(); },
                     [this](const Outcome<bool>& loaded) { assign(serviceLoaded_, loaded.value.value_or(false)); });
}

void AgentModel::ensureServiceMatchesBundle() {
    if (!hasToken_) return;
    const auto path = cliExecutablePath();
    if (!path) return;
    const auto installed = seams_.service->currentConfig();
    if (!installed || installed->executablePath == *path) return;
    // Only a running job moves: one the user stopped stays stopped until
    // they start it again, whichever copy of the tool it names.
    // A start or stop the user asked for meanwhile has the last word.
    background<bool>([service = seams_.service] { return service->isLoaded(); },
                     [this, actions = serviceActions_](const Outcome<bool>& loaded) {
                         if (loaded.value.value_or(false) && actions == serviceActions_) restartService();
                     });
}

void AgentModel::startPolling() {
    stopPolling();
    // Refreshes at once, since the timer fires for the first time only after a full interval, 3
    // seconds by default.
    refreshState();
    pollTimer_ = new QTimer(this);
    connect(pollTimer_, &QTimer::timeout, this, &AgentModel::refreshState);
    pollTimer_->start(milliseconds(seams_.pollSeconds));
}

void AgentModel::stopPolling() {
    // Deleting a null pointer does nothing, so this may be called when no polling runs. The null
    // left behind is what isPolling() tests.
    delete pollTimer_;
    pollTimer_ = nullptr;
}

// --- the background service -------------------------------------------------

void AgentModel::startService() {
    const auto path = cliExecutablePath();
    if (!path) {
        assign(serviceError_, std::optional<std::string>(cliMissingMessage));
        return;
    }
    // A fresh start: every setting as the app holds it, nothing kept.
    runServiceStart(ServiceRequest{.executablePath = *path,
                                   .interval = AgentDefaults::syncIntervalSeconds,
                                   .sharePlan = prefs_.sharePlan(),
                                   .excluded = toStrings(prefs_.excluded())},
                    /*firstStart=*/true);
}

// sharePlan has three states: true or false sets the choice, while empty leaves it to the merge,
// which also receives the preference separately as sharePlanWhenNew.
void AgentModel::restartService(std::optional<bool> sharePlan) {
    const auto path = cliExecutablePath();
    if (!path) {
        assign(serviceError_, std::optional<std::string>(cliMissingMessage));
        return;
    }
    // Keeps what the installed job runs with unless told; exclusions the app
    // did not set are adopted into its list first, so they are shown and kept.
    adoptInstalledExclusions();
    runServiceStart(ServiceRequest{.executablePath = *path,
                                   .sharePlan = sharePlan,
                                   .excluded = toStrings(prefs_.excluded()),
                                   .sharePlanWhenNew = prefs_.sharePlan()});
}

void AgentModel::adoptInstalledExclusions() {
    const auto installed = seams_.service->currentConfig();
    if (!installed) return;
    QStringList list = prefs_.excluded();
    bool added = false;
    for (const auto& folder : installed->excluded) {
        const QString entry = QString::fromStdString(folder);
        // The comparison is exact and case-sensitive, so "/a" and "/a/" are two entries. It looks
        // at the growing list, so a folder named twice by the job is added once: preferences [/a]
        // and a job with [/a, /b, /b] give [/a, /b].
        if (list.contains(entry)) continue;
        list.push_back(entry);
        added = true;
    }
    // Only when something is new: an unchanged list must not look like an edit.
    if (!added) return;
    adoptingExclusions_ = true;  // the caller restarts with the new list itself
    prefs_.setExcluded(list);
    adoptingExclusions_ = false;
}

void AgentModel::runServiceStart(ServiceRequest request, bool firstStart) {
    ++serviceActions_;
    assign(serviceActionInProgress_, true);
    const ServiceConfig config = mergedServiceConfig(seams_.service->currentConfig(), request);
    background<bool>(
        [service = seams_.service, config] {
            service->start(config);
            return true;
        },
        [this, firstStart](const Outcome<bool>& done) {
            // The service starts at login from now on; so does the app, as
            // long as nobody said otherwise.
            if (done.value && firstStart && !prefs_.openAtLoginDecided()) setOpenAtLogin(true);
            finishServiceAction(done.value ? std::nullopt : std::optional<std::string>(done.error));
        });
}

void AgentModel::stopService() {
    ++serviceActions_;
    assign(serviceActionInProgress_, true);
    background<bool>(
        [service = seams_.service] {
            service->stop();
            return true;
        },
        [this](const Outcome<bool>& done) {
            finishServiceAction(done.value ? std::nullopt : std::optional<std::string>(done.error));
        });
}

// An empty error also clears the message of an earlier failed action. The progress flag drops
// last, after the token and agent state have been read again.
void AgentModel::finishServiceAction(const std::optional<std::string>& error) {
    assign(serviceError_, error);
    refreshState();
    assign(serviceActionInProgress_, false);
}

void AgentModel::signOut() {
    stopService();
    CredentialStore(seams_.environment.home).clear();
    assign(hasToken_, false);
    assign(agentState_, std::optional<AgentState>());
    // The site's list belongs to the account that was signed in.
    assign(remoteProjects_, std::optional<std::vector<RemoteProject>>());
    assign(projectNameError_, std::optional<std::string>());
    forgetStanding();
}

void AgentModel::rescan() {
    assign(isScanning_, true);
    TranscriptScanner::Config config(std::nullopt, toStrings(prefs_.excluded()), seams_.environment);
    // The scanner is built here, with the exclusions and salt of this moment, and moved into the
    // work, so the pool thread never reads the preferences.
    background<ScanResult>([scanner = TranscriptScanner(std::move(config), salt())] { return scanner.scan(); },
                           [this](Outcome<ScanResult> result) {
                               // A failed scan leaves value empty, so it clears the previous
                               // result and its error text is not shown. The result is set before
                               // the scanning flag drops, so a listener does not see this scan as
                               // ended while its result is still missing.
                               assign(scan_, std::move(result.value));
                               assign(isScanning_, false);
                           });
}

// --- browser sign-in ----------------------------------------------------------

void AgentModel::signIn() {
    // Blanks and tabs off both ends; line breaks stay (and then fail to parse).
    const auto base = Url::parse(std::string(text::trim(prefs_.serverURL().toStdString(), text::blanksAndTabs)));
    if (!base) {
        assign(loginStatus_, LoginStatus::failed("Server URL is not valid."));
        return;
    }
    // Pending callbacks of the previous attempt hold their own reference to it. Cancelling makes
    // them stop at their cancelled() checks; merely replacing loginTask_ would leave them running.
    if (loginTask_) loginTask_->flow.cancel();
    auto task = std::make_shared<LoginTask>(
        LoginTask{*base, BrowserSignIn(CredentialStore(seams_.environment.home), seams_.clock)});
    loginTask_ = task;
    background<LoginClient::StartResponse>([base = *base] { return LoginClient(base, loginTimeoutSeconds).start(); },
                                           [this, task](const Outcome<LoginClient::StartResponse>& started) {
                                               if (task->cancelled()) return;
                                               if (started.value)
                                                   task->flow.started(*started.value);
                                               else
                                                   task->flow.startFailed(started.error);
                                               // The browser opens only if the flow accepted the
                                               // answer and now waits for approval. In other states
                                               // the call below finds out through keepWaiting()
                                               // whether to report the end.
                                               if (task->flow.state() == BrowserSignIn::State::waiting) {
                                                   const std::string& link = task->flow.answer().verificationUrl;
                                                   assign(loginStatus_, LoginStatus::waitingForBrowser(link));
                                                   if (seams_.openUrl)
                                                       seams_.openUrl(QUrl(QString::fromStdString(link)));
                                               }
                                               loginWaitThenPoll(task);
                                           });
}

// One round of the loop: wait, poll, feed the answer to the flow, come back here. The next wait, 2
// seconds by default, starts only once the previous poll has been answered, so polls of one
// sign-in do not overlap. The flow decides through keepWaiting() whether a failed poll ends the
// attempt.
void AgentModel::loginWaitThenPoll(const std::shared_ptr<LoginTask>& task) {
    if (!task->flow.keepWaiting()) {
        loginEnded(task->flow);
        return;
    }
    QTimer::singleShot(milliseconds(seams_.loginPollSeconds), this, [this, task] { loginPolled(task); });
}

void AgentModel::loginPolled(const std::shared_ptr<LoginTask>& task) {
    // A cancelled sign-in polls no more: its answer could only store a
    // sign-in nobody waits for or overwrite the status of the next one.
    if (task->cancelled()) return;
    background<LoginClient::PollStatus>(
        [base = task->base, code = task->flow.answer().code] {
            return LoginClient(base, loginTimeoutSeconds).poll(code);
        },
        [this, task](const Outcome<LoginClient::PollStatus>& polled) {
            // Checked a second time because the user may cancel while the request is on its way.
            if (task->cancelled()) return;
            if (polled.value)
                task->flow.polled(*polled.value);
            else
                task->flow.pollFailed(polled.error);
            loginWaitThenPoll(task);
        });
}

void AgentModel::loginEnded(const BrowserSignIn& flow) {
    using State = BrowserSignIn::State;
    switch (flow.state()) {
        case State::signedIn:
            prefs_.setServerURL(QString::fromStdString(flow.credentials().url));
            assign(hasToken_, true);
            assign(loginStatus_, LoginStatus::idle());
            forgetStanding();  // the account now signed in may be another
            loadStanding();
            return;
        case State::denied:
            assign(loginStatus_, LoginStatus::failed("Denied from the browser -- nothing saved."));
            return;
        case State::expired:
            assign(loginStatus_, LoginStatus::failed("That link expired before it was approved. Try again."));
            return;
        case State::unusableLink:
            assign(loginStatus_, LoginStatus::failed("Server returned an unusable link."));
            return;
        case State::failed: assign(loginStatus_, LoginStatus::failed(flow.error())); return;
        case State::starting:
        case State::waiting:
        case State::cancelled: return;  // nothing to show: still running, or the menu reset it
    }
}

void AgentModel::cancelSignIn() {
    if (loginTask_) loginTask_->flow.cancel();
    loginTask_.reset();
    assign(loginStatus_, LoginStatus::idle());
}

// --- updates --------------------------------------------------------------------

void AgentModel::startUpdateWatch() {
    delete updateTimer_;
    // The first check comes 10 seconds after the call by default; the repeating timer also counts
    // from the call, so the next ones come at 6 hours, 12 hours and so on.
    QTimer::singleShot(milliseconds(seams_.firstUpdateCheckSeconds), this, &AgentModel::checkForUpdatesInBackground);
    updateTimer_ = new QTimer(this);
    connect(updateTimer_, &QTimer::timeout, this, &AgentModel::checkForUpdatesInBackground);
    updateTimer_->start(milliseconds(seams_.updateCheckSeconds));
}

namespace {

// The update check, refused where updates could not come from.
UpdateChecker::CheckResult checkForUpdate(const Url& base) {
    // Refused before any request is made, and returned as a failed result instead of thrown, so a
    // manual check shows the reason as its status.
    if (!Updater::isAllowedDownloadUrl(base))
        return UpdateChecker::CheckResult::failed("Updates are only downloaded over https, not from " +
                                                  base.absoluteString() + ".");
    return UpdateChecker(checkTimeoutSeconds, HttpSession::shared(), base).checkForUpdate(AgentVersion::string);
}

}  // namespace

void AgentModel::checkForUpdatesInBackground() {
    background<UpdateChecker::CheckResult>(
        [base = seams_.downloadBaseURL] { return checkForUpdate(base); },
        [this](const Outcome<UpdateChecker::CheckResult>& result) {
            // A check nobody asked for stays quiet: a failure or an up-to-date answer changes no
            // field, and a pending update found earlier remains on offer.
            if (!result.value || result.value->kind != UpdateChecker::CheckResult::Kind::available) return;
            const UpdateInfo& info = *result.value->update;
            // Only the exact version that was dismissed is suppressed; a later release has another
            // version text and is offered again.
            if (info.version == prefs_.dismissedUpdateVersion().toStdString()) return;
            assign(pendingUpdate_, std::optional<UpdateInfo>(info));
        });
}

void AgentModel::checkForUpdates() {
    assign(updateStatus_, UpdateStatus::checking());
    background<UpdateChecker::CheckResult>(
        [base = seams_.downloadBaseURL] { return checkForUpdate(base); },
        [this](const Outcome<UpdateChecker::CheckResult>& result) {
            using Kind = UpdateChecker::CheckResult::Kind;
            if (!result.value) {  // the checker never throws; kept for safety
                assign(updateStatus_, UpdateStatus::failed(result.error));
                return;
            }
            switch (result.value->kind) {
                case Kind::available:
                    assign(updateStatus_, UpdateStatus::available(*result.value->update));
                    // The update now shows in updateStatus_, so the separate offer is withdrawn.
                    // Unlike the background check, this one ignores a dismissed version, since the
                    // user asked.
                    assign(pendingUpdate_, std::optional<UpdateInfo>());
                    return;
                case Kind::failed: assign(updateStatus_, UpdateStatus::failed(result.value->message)); return;
                case Kind::upToDate: assign(updateStatus_, UpdateStatus::upToDate()); return;
            }
        });
}

void AgentModel::dismissPendingUpdate() {
    // The version has to be saved before the next line clears the update it is read from. With
    // nothing pending, the stored dismissal is left alone.
    if (pendingUpdate_) prefs_.setDismissedUpdateVersion(QString::fromStdString(pendingUpdate_->version));
    assign(pendingUpdate_, std::optional<UpdateInfo>());
}

void AgentModel::installPendingUpdate() {
    if (!pendingUpdate_) return;
    // installUpdate() takes its update from updateStatus_, so the pending one is copied there
    // before it is cleared.
    assign(updateStatus_, UpdateStatus::available(*pendingUpdate_));
    assign(pendingUpdate_, std::optional<UpdateInfo>());
    installUpdate();
}

void AgentModel::installUpdate() {
    // Also stops a second click: once the status is "installing", this test fails and no second
    // install starts.
    if (updateStatus_.kind != UpdateStatus::Kind::available || !updateStatus_.update) return;
    // Copied out first, because assigning the installing status below replaces updateStatus_ with
    // one that carries no update.
    const Url url = updateStatus_.update->downloadURL;
    const std::string version = updateStatus_.update->version;
    assign(updateStatus_, UpdateStatus::installing());
    background<bool>(
        [updater = seams_.updater, url, version, folder = seams_.applicationFolder] {
            updater.install(url, folder, version);
            return true;
        },
        [this](const Outcome<bool>& done) {
            if (!done.value) {
                assign(updateStatus_, UpdateStatus::failed(done.error));
                return;
            }
            // The status stays "installing" while the app quits.
            seams_.updater.finish(seams_.applicationFolder);
        });
}

// --- project names --------------------------------------------------------------

void AgentModel::loadRemoteProjects() {
    const auto destination = storedDestination(seams_.environment.home);
    if (!destination) return;
    background<std::vector<RemoteProject>>(
        [destination = *destination] {
            return Uploader(destination.url, destination.token, Uploader::standardBatchSize, Uploader::standardTimeout)
                .projects();
        },
        [this, asked = *destination](Outcome<std::vector<RemoteProject>> list) {
            // Only for the account still signed in: none once it has gone.
            const auto current = storedDestination(seams_.environment.home);
            // The user may have signed out or switched accounts while the request ran. Both token
            // and URL must match the ones asked with; otherwise the answer is dropped and the list
            // becomes absent, as it also does when the fetch failed.
            const bool same = hasToken_ && current && current->token == asked.token &&
                              current->url.absoluteString() == asked.url.absoluteString();
            assign(remoteProjects_, same ? std::move(list.value) : std::optional<std::vector<RemoteProject>>());
        });
}

void AgentModel::publishFolderName(const std::string& pathHash, const std::string& localName) {
    const auto destination = storedDestination(seams_.environment.home);
    if (!destination || !remoteProjects_) return;
    // The site renames by its own project id, while the app knows folders by path hash, so the
    // loaded list serves as the lookup. A folder the site does not list is skipped without an
    // error.
    const auto entry = std::find_if(remoteProjects_->begin(), remoteProjects_->end(),
                                    [&](const RemoteProject& p) { return p.pathHash == pathHash; });
    if (entry == remoteProjects_->end()) return;

    assign(renamingPathHash_, std::optional<std::string>(pathHash));
    assign(projectNameError_, std::optional<std::string>());
    // Renamed, then the list fetched again, before the name counts as done.
    struct Renamed {
        // Absent means the rename went through but the list could not be fetched afterwards.
        std::optional<std::vector<RemoteProject>> projects;
    };
    // The id is copied into the work, since the entry points into remoteProjects_, which another
    // action may replace meanwhile.
    background<Renamed>(
        [destination = *destination, id = entry->id, localName] {
            const Uploader uploader(destination.url, destination.token, Uploader::standardBatchSize,
                                    Uploader::standardTimeout);
            uploader.renameProject(id, localName);
            Renamed renamed;
            // Caught separately so that a failed fetch is not reported as a failed rename, which
            // has already succeeded by then. An exception from renameProject() above does leave
            // the closure and ends as projectNameError_.
            try {
                renamed.projects = uploader.projects();
            } catch (const std::exception&) {
                // As loadRemoteProjects: a failed fetch leaves the list absent.
            }
            return renamed;
        },
        [this](Outcome<Renamed> done) {
            // A failed rename keeps the list as it was and sets only the error.
            if (done.value)
                assign(remoteProjects_, std::move(done.value->projects));
            else
                assign(projectNameError_, std::optional<std::string>(done.error));
            assign(renamingPathHash_, std::optional<std::string>());
        });
}

// --- standing ---------------------------------------------------------------------

void AgentModel::loadStanding() {
    if (isLoadingStanding_) return;
    const auto destination = storedDestination(seams_.environment.home);
    if (!destination) {
        // Signed in, but nowhere to ask: say so rather than wait forever.
        if (hasToken_) assign(standingError_, std::optional<std::string>(unusableSignInMessage));
        return;
    }
    standingAsked_.start();
    assign(isLoadingStanding_, true);
    background<MeResponse>(
        [destination = *destination] {
            return Uploader(destination.url, destination.token, Uploader::standardBatchSize, Uploader::standardTimeout)
                .me();
        },
        [this, asked = *destination](Outcome<MeResponse> answer) {
            assign(isLoadingStanding_, false);
            // A push while this was on its way: its figures come next.
            if (std::exchange(standingAfterPush_, false)) QTimer::singleShot(0, this, &AgentModel::loadStanding);
            // Only for the account still signed in.
            const auto current = storedDestination(seams_.environment.home);
            if (!hasToken_ || !current || current->token != asked.token ||
                current->url.absoluteString() != asked.url.absoluteString())
                return;
            if (answer.value) {
                assign(standing_, std::move(answer.value));
                assign(standingFetchedAt_, std::optional<SystemTime>(seams_.clock()));
                assign(standingError_, std::optional<std::string>());
            } else {
                // The last figures stay, with their age: never a blank.
                assign(standingError_, std::optional<std::string>(answer.error));
            }
        });
}

void AgentModel::refreshStanding() {
    if (standingAsked_.isValid() && standingAsked_.elapsed() < standingRefreshMilliseconds) return;
    loadStanding();
}

void AgentModel::forgetStanding() {
    assign(standing_, std::optional<MeResponse>());
    assign(standingFetchedAt_, std::optional<SystemTime>());
    assign(standingError_, std::optional<std::string>());
    standingAsked_.invalidate();
    standingAfterPush_ = false;
}

void AgentModel::noticePush(const std::optional<AgentState>& state) {
    if (!state || !state->lastSyncAt || state->lastSyncAt == lastSeenPush_) return;
    lastSeenPush_ = state->lastSyncAt;
    // The push already recorded at launch (before the watch) is no news.
    if (!pushWatcher_ || !hasToken_ || state->lastSyncOk != true) return;
    if (isLoadingStanding_)
        standingAfterPush_ = true;
    else
        loadStanding();
}

void AgentModel::watchPushes() {
    // The service replaces the state file by renaming a new one into its
    // folder: the folder's change is the signal. The folder may appear
    // only with the first run; each refresh tries again until it is there.
    if (!pushWatcher_) {
        pushWatcher_ = new QFileSystemWatcher(this);
        connect(pushWatcher_, &QFileSystemWatcher::directoryChanged, this,
                [this] { noticePush(AgentStateStore::atDefaultLocation(seams_.environment).load()); });
    }
    const QString folder = QString::fromStdString(AgentStateStore::defaultDirectory(seams_.environment));
    if (pushWatcher_->directories().isEmpty() && QDir(folder).exists()) pushWatcher_->addPath(folder);
}

}  // namespace corvane
