// The panel and the first-sync window rendered offscreen from a table of
// model states: what a person would read, which buttons exist and whether
// they can be pressed, checked through the widgets themselves. Each state
// is also saved as a PNG under the build folder's screenshots.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QWindow>
#include <QtTest>
#include <fstream>
#include <functional>
#include <memory>

#include "app/app_shell.hpp"
#include "app/menu_view.hpp"
#include "app/relative_time.hpp"
#include "app/sync_status_view.hpp"
#include "app/ui_style.hpp"
#include "core/agent_version.hpp"
#include "core/dashboard/compact_format.hpp"
#include "core/platform/platform_words.hpp"
#include "core/state/credential_store.hpp"
#include "support/scripted_server.hpp"
#include "view_support.hpp"

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// One instant taken at program start serves as the reference for the states below and for the
// faked clocks, so an age such as "2 min. ago" comes out the same however long the run takes. It
// carries fractions of a second, which matters wherever a state goes through the state file.
const SystemTime now = std::chrono::system_clock::now();

// The agent as its state file would describe it after a good cycle: sync and heartbeat both
// succeeded and nothing is queued or lost. Tests break one field at a time from here, so a changed
// default in this function shifts what many cases expect.
AgentState runningState() {
    AgentState s;
    s.pid = 4242;
    s.mode = "run";
    s.startedAt = now - 10min;
    s.url = "http://127.0.0.1:9/";
    s.intervalSeconds = 300;
    // 125 seconds back. Relative times count whole units down, 125 / 60 = 2, so this reads "2 min.
    // ago", and the text holds for another 55 seconds until the age reaches 180.
    s.lastSyncAt = now - 2min - 5s;
    s.lastSyncOk = true;
    s.lastHeartbeatOk = true;
    return s;
}

// Signed in, running, pushed two minutes ago.
PanelState runningPanel() {
    PanelState p;
    p.hasToken = true;
    p.isRunning = true;
    p.serviceLoaded = true;
    p.agentState = runningState();
    // Ages in the table are offsets from this same instant. A case that replaces the whole
    // PanelState has to set it again.
    p.now = now;
    return p;
}

// Rank 12 of 1,234, three million tokens and $12.50 today, five days.
MeResponse standing() {
    MeResponse me;
    me.handle = "ada";
    me.rank = 12;
    me.totalPlayers = 1234;
    me.streakDays = 5;
    // Shown as "3M" next to "$12.50": the standing drops empty decimals from its token figure,
    // unlike the project list, where 150,000 tokens read "150.0K".
    me.tokens.today = 3'000'000;
    me.tokens.allTime = 90'000'000;
    me.spendUsd.today = 12.5;
    return me;
}

// Pads the name with leading zeros to 64 characters to stand in for a path hash: "alpha" becomes
// 59 zeros followed by "alpha". The same name yields the same hash on each call, which is how the
// RemoteProject entries below are matched to their local project. The name must not exceed 64
// characters, because the subtraction is unsigned and would wrap around.
ProjectInfo project(const std::string& name, long long tokens) {
    return {std::string(64 - name.size(), '0') + name, name, 1, tokens};
}

// The panel shows six projects, so golf and hotel are the two that must stay hidden. It also has
// to keep the order given here: alpha with 2,345,678 tokens stands before bravo with
// 1,200,000,000, and panelDetails expects the names in exactly that sequence.
std::vector<ProjectInfo> eightProjects() {
    // In the scanner's order: largest total first.
    return {project("alpha", 2'345'678), project("bravo", 1'200'000'000),
            project("charlie", 150'000), project("delta", 1'500),
            project("echo", 999),        project("foxtrot", 12),
            project("golf", 5),          project("hotel", 1)};
}

// One row of the panelStates table. The loop there takes a fresh runningPanel(), lets the row's
// setup change it, renders it and compares the widgets with the remaining fields. Rows are filled
// by position, so a new field belongs at the end with a default, as progressIndicators has, or
// else each row needs editing.
struct Case {
    // Starts each failure message and names the screenshot, "panel-" plus this, so two rows with
    // one name would overwrite each other's picture.
    const char* name;
    std::function<void(PanelState&)> setup;  // applied to runningPanel()
    bool privacyOpen;
    QStringList shown;                              // texts that must be visible
    QStringList absent;                             // texts that must not be
    std::vector<std::pair<QString, bool>> buttons;  // visible buttons and whether enabled
    // Counts the visible QProgressBar widgets. Zero is a real expectation, that nothing looks
    // busy, which is why "not checked" needs a negative value.
    int progressIndicators = -1;                    // -1: not checked
};

// The second half is one long run without blanks, which plain word wrapping could not break inside
// the 320 pixel panel. The view may insert zero-width spaces as break hints; visibleTexts removes
// them, so the comparison is still with this unchanged string.
const QString failedSignInMessage =
    "Could not reach http://127.0.0.1:9/api/v1/agent/login/start -- connection refused. Check the server URL "
    "https://corvane.example.com/with/a/very/long/path/that/keeps/going/and/going/without/any/blanks";

// The table is built on each call because many expected texts are put together from
// platformWords() and the agent version, so the same rows hold on each platform and after a
// version change.
std::vector<Case> cases() {
    const std::string version = AgentVersion::string;
    return {
        {"signed-out",
         [](PanelState& p) {
             // Signed out is the default-constructed state: everything runningPanel() filled in is
             // dropped, the reference time included, so that is put back on the next line.
             p = PanelState();
             p.now = now;
         },
         false,
         {"Corvane", "Signed out", "Sign in with browser",
          QStringLiteral("Opens your browser to approve %1.").arg(platformWords().thisComputer), "Privacy",
          QString::fromStdString("Version " + version), "Check for updates", "Open site", "Quit"},
         {"Sign out", "Agent", "Start syncing", "Last push"},
         {{"Sign in with browser", true}, {"Open site", true}, {"Quit", true}},
         0},
        {"signed-out-waiting",
         [](PanelState& p) {
             p = PanelState();
             p.now = now;
             // The status carries the approval address, yet the address is listed among the absent
             // texts: the panel only says that it is waiting and offers Cancel.
             p.loginStatus = AgentModel::LoginStatus::waitingForBrowser("http://127.0.0.1:9/approve?code=X");
         },
         false,
         {"Waiting for approval in your browser\u2026", "Cancel"},
         {"Sign in with browser", "http://127.0.0.1:9/approve?code=X", "Sign out"},
         {{"Cancel", true}}},
        {"signed-out-failed-long-message",
         [](PanelState& p) {
             p = PanelState();
             p.now = now;
             p.loginStatus = AgentModel::LoginStatus::failed(failedSignInMessage.toStdString());
         },
         false,
         {failedSignInMessage, "Try again"},
         {"Sign in with browser"},
         {{"Try again", true}}},
        {"running",
         [](PanelState&) {},
         false,
         {"Running", "Agent", "Pushes", "every 300s", "Last push", "2 min. ago", "Restart", "Stop", "Sign out",
          QString::fromStdString(std::string("Runs in the background via ") + platformWords().serviceManager +
                                 " -- it keeps syncing after you close this menu, log out, or restart " +
                                 platformWords().theComputer + ".")},
         {"Start syncing", "Signed out", "never", panel::openAtLoginLabel},
         {{"Restart", true}, {"Stop", true}, {"Sign out", true}},
         0},
        {"open-at-login",
         [](PanelState& p) { p.openAtLogin = true; },
         false,
         {panel::openAtLoginLabel},
         {},
         {{panel::openAtLoginLabel, true}}},
        {"open-at-login-failed",
         [](PanelState& p) {
             p.isRunning = false;
             // An explicit "off" differs from leaving the field alone. The "running" case never
             // sets it and expects no checkbox at all, while here the checkbox has to be present,
             // enabled, and accompanied by the error that kept it from being switched on.
             p.openAtLogin = false;
             p.loginItemError =
                 "Could not write /home/someone/.config/autostart/corvane-agent.desktop: Permission denied";
         },
         false,
         {panel::openAtLoginLabel, "Start syncing",
          "Could not write /home/someone/.config/autostart/corvane-agent.desktop: Permission denied"},
         {},
         {{panel::openAtLoginLabel, true}}},
        // The standing under the header: on its way, its figures, a failure
        // beside the old figures with their age, a failure before any.
        {"standing-loading",
         [](PanelState& p) { p.loadingStanding = true; },
         false,
         {"Fetching your standing\u2026", "Running"},
         {"rank", "today", "streak"}},
        {"standing",
         [](PanelState& p) {
             p.standing = standing();
             p.standingFetchedAt = now - 10s;
         },
         false,
         {"12 of 1,234", "3M \u00B7 $12.50", "5 days", "rank", "today", "streak", "Running", "2 min. ago"},
         {"Fetching your standing\u2026"}},
        {"standing-unranked-one-day",
         [](PanelState& p) {
             p.standing = standing();
             // Without a rank the total number of players goes too: the figure is just "unranked",
             // not "unranked of 1,234".
             p.standing->rank.reset();
             p.standing->streakDays = 1;
             // Together with the 3,000,000 of the plain case this pins the decimals: 3,400,000
             // reads "3.4M", where 3,000,000 reads "3M". The spend of 1234.5 still has its cents
             // and gains a thousands separator.
             p.standing->tokens.today = 3'400'000;
             p.standing->spendUsd.today = 1234.5;
             p.standingFetchedAt = now;
         },
         false,
         {"unranked", "3.4M \u00B7 $1,234.50", "1 day"},
         {"12 of 1,234"}},
        {"standing-wide-figures",
         [](PanelState& p) {
             p.standing = standing();
             // The largest figures the row has to hold side by side. The rank is printed without
             // separators and the total with them, "123456 of 1,234,567"; spend switches to the
             // short form at this size, 1,234,567 giving "$1.23M". The width checks in panelStates
             // then show whether they fit.
             p.standing->rank = 123'456;
             p.standing->totalPlayers = 1'234'567;
             p.standing->tokens.today = 1'250'000'000;
             p.standing->spendUsd.today = 1'234'567;
             p.standing->streakDays = 365;
             p.standingFetchedAt = now;
         },
         false,
         {"123456 of 1,234,567", "1.25B \u00B7 $1.23M", "365 days"},
         {}},
        {"standing-failed-with-old-figures",
         [](PanelState& p) {
             p.standing = standing();
             // 310 seconds old, so the note reads "As of 5m ago." in the compact age format,
             // followed by the error. A failed fetch keeps the previous figures on display instead
             // of clearing them.
             p.standingFetchedAt = now - 5min - 10s;
             p.standingError = "Could not connect to the server.";
             p.loadingStanding = false;
         },
         false,
         {"12 of 1,234", "3M \u00B7 $12.50", "5 days", "As of 5m ago. Could not connect to the server."},
         {"Fetching your standing\u2026"}},
        {"standing-failed",
         [](PanelState& p) { p.standingError = "Agent token is invalid or was revoked."; },
         false,
         {"Your standing could not be fetched. Agent token is invalid or was revoked."},
         {"Fetching your standing\u2026", "rank"}},
        {"running-action-in-progress",
         [](PanelState& p) { p.serviceActionInProgress = true; },
         false,
         {"Restart", "Stop"},
         {"Starting\u2026"},
         {{"Restart", true}, {"Stop", true}},
         1},
        {"loaded-but-dead",
         [](PanelState& p) {
             // Not running while serviceLoaded is still true, inherited from runningPanel(): the
             // service manager holds the job but no process answers, which is what turns the plain
             // "Stopped" into "Stopped (crashed?)".
             p.isRunning = false;
             // The interval accepts fractions, but the "Pushes" row belongs to a running agent and
             // is expected to be gone here whatever the value.
             p.agentState->intervalSeconds = 600.7;
         },
         false,
         {"Stopped", "Stopped (crashed?)", "Start syncing"},
         {"Pushes", "Running", "Restart", "Stop"},
         {{"Start syncing", true}}},
        {"just-started",
         [](PanelState& p) {
             p.isRunning = false;
             p.justStarted = true;
         },
         false,
         {"Starting\u2026"},
         {"Stopped (crashed?)", "Running"}},
        {"stopped-never-pushed",
         [](PanelState& p) {
             p.isRunning = false;
             p.serviceLoaded = false;
             // With no state at all there is no last push to date, so its row reads "never". The
             // job is not loaded either, so no crash is suspected.
             p.agentState.reset();
         },
         false,
         {"Stopped", "never", "Start syncing"},
         {"Stopped (crashed?)", "Pushes"},
         {{"Start syncing", true}}},
        {"starting",
         [](PanelState& p) {
             p.isRunning = false;
             p.serviceLoaded = false;
             p.serviceActionInProgress = true;
         },
         false,
         {"Starting\u2026"},
         {"Start syncing"},
         {{"Starting\u2026", false}},
         1},
        {"one-dropped-submission-and-failed-heartbeat",
         [](PanelState& p) {
             // One lost submission takes the singular noun and the next case's three take the
             // plural. A count of zero, in "no-dropped-submissions", produces no such line.
             p.agentState->lastPruneLoss = 1;
             // The sync itself succeeded here; a failed heartbeat alone is enough to mark the last
             // push as FAILED.
             p.agentState->lastHeartbeatOk = false;
         },
         false,
         {"1 queued submission were dropped from the retry queue -- that data was never uploaded.",
          "2 min. ago \u00B7 FAILED"},
         {"2 min. ago"}},
        {"three-dropped-failed-sync-and-service-error",
         [](PanelState& p) {
             p.agentState->lastPruneLoss = 3;
             p.agentState->lastSyncOk = false;
             p.serviceError =
                 "launchctl failed: Bootstrap failed: 5: Input/output error -- the job "
                 "/Users/someone/Applications/CorvaneAgent.app/Contents/MacOS/corvane could not load";
         },
         false,
         {"3 queued submissions were dropped from the retry queue -- that data was never uploaded.",
          "2 min. ago \u00B7 FAILED",
          "launchctl failed: Bootstrap failed: 5: Input/output error -- the job "
          "/Users/someone/Applications/CorvaneAgent.app/Contents/MacOS/corvane could not load"},
         {}},
        {"failed-upload-with-queue",
         [](PanelState& p) {
             p.agentState->lastSyncOk = false;
             // This reason already ends in a full stop, and the sentence about the queue follows
             // it directly. In the next case "Server error 418: teapot" has none, and the panel is
             // expected to add one.
             p.agentState->lastFailure = "Could not connect to the server.";
             p.agentState->queuedSubmissions = 3;
         },
         false,
         {"2 min. ago \u00B7 FAILED",
          "Upload failed: Could not connect to the server. 3 submissions are queued for the next push."},
         {}},
        {"failed-heartbeat-nothing-queued",
         [](PanelState& p) {
             // lastSyncOk stays true, so the reason is put down to the heartbeat, "Heartbeat
             // failed: ...", and with an empty queue the sentence about queued submissions is left
             // out.
             p.agentState->lastHeartbeatOk = false;
             p.agentState->lastFailure = "Server error 418: teapot";
             p.agentState->queuedSubmissions = 0;
         },
         false,
         {"2 min. ago \u00B7 FAILED", "Heartbeat failed: Server error 418: teapot."},
         {"Upload failed", "queued for the next push"}},
        {"no-dropped-submissions",
         [](PanelState& p) { p.agentState->lastPruneLoss = 0; },
         false,
         {"2 min. ago"},
         {"0 queued submissions were dropped from the retry queue -- that data was never uploaded."}},
        {"pending-update",
         [](PanelState& p) {
             // parse() returns something that must hold a value before it is dereferenced, so the
             // literal has to be a valid URL. A pending update is the offer at hand without the
             // user having asked, hence the "Not now" button beside it.
             p.pendingUpdate = AgentModel::UpdateInfo{"0.1.28", *Url::parse("http://127.0.0.1:9/d/CorvaneAgent.zip")};
         },
         false,
         {"Update available: v0.1.28", "Update & Restart", "Not now"},
         {},
         {{"Update & Restart", true}, {"Not now", true}}},
        {"privacy-no-plan",
         [](PanelState&) {},
         true,
         {"Share my plan label",
          "Only the plan name, read from your own Claude config. Never your credentials, code, prompts, file paths "
          "or project names.",
          "Excluded folders",
          QStringLiteral(
              "Anything under these paths is never read. Set this before your first sync if work code lives on %1.")
              .arg(platformWords().thisComputer),
          "Exclude a folder\u2026", "No plan found in your Claude config yet, so there is nothing to share."},
         {QStringLiteral("Projects found (names stay on %1)").arg(platformWords().thisComputer),
          "Reading local transcripts\u2026", QString::fromStdString(panel::noTranscriptsText())},
         {{"Share my plan label", false}, {"Exclude a folder\u2026", true}}},
        {"privacy-no-transcripts",
         [](PanelState& p) {
             // A finished scan with an empty project list. It differs from "privacy-no-plan",
             // where hasScan is left at its default and neither the list heading nor the "no
             // transcripts" text may appear.
             p.hasScan = true;
             // The label shows the plan without its "claude_" prefix, "(pro)" here. A detected
             // plan is also what enables the checkbox: it is disabled in the case without one.
             p.detectedPlan = "claude_pro";
         },
         true,
         {QString::fromStdString(panel::noTranscriptsText())},
         {QStringLiteral("Projects found (names stay on %1)").arg(platformWords().thisComputer),
          "No plan found in your Claude config yet, so there is nothing to share."},
         {{"Share my plan label (pro)", true}}},
        {"signed-out-with-a-list-from-before",
         [](PanelState& p) {
             p.hasToken = false;
             p.isRunning = false;
             p.hasScan = true;
             p.projects = eightProjects();
             // Signed in, bravo under the site's name "Project 2" would get a "Publish name"
             // button. Publishing needs an account, so after signing out the project stays listed
             // but the button must go.
             p.remoteProjects = std::vector<RemoteProject>{{"2", "Project 2", eightProjects()[1].pathHash}};
         },
         true,
         {"Sign in with browser", "bravo"},
         {"Publish name"}},
        {"damaged-settings",
         [](PanelState& p) {
             p.settingsNotice =
                 "The settings file could not be read, so the defaults are in use. The old file is kept as "
                 "/home/someone/.config/Corvane/CorvaneAgent.json.damaged.";
         },
         false,
         {"The settings file could not be read, so the defaults are in use. The old file is kept as "
          "/home/someone/.config/Corvane/CorvaneAgent.json.damaged."},
         {}},
        {"privacy-plan-and-long-exclusions",
         [](PanelState& p) {
             p.detectedPlan = "claude_max";
             p.sharePlan = true;
             // Only the short path is expected word for word. The long one is shortened at its
             // front to fit, which panelDetails checks separately.
             p.excluded = {"/Users/someone/work/clients/acme-corporation/monorepo/services/billing/secret-stuff",
                           "/tmp/x"};
         },
         true,
         {"Share my plan label (max)", "/tmp/x"},
         {},
         {{"Share my plan label (max)", true}}},
        {"privacy-scanning",
         [](PanelState& p) {
             // Scanning with no earlier result shows the reading text and one progress indicator
             // in place of the project heading.
             p.isScanning = true;
             p.hasScan = false;
         },
         true,
         {"Reading local transcripts\u2026"},
         {QStringLiteral("Projects found (names stay on %1)").arg(platformWords().thisComputer)},
         {},
         1},
        {"privacy-eight-projects",
         [](PanelState& p) {
             p.hasScan = true;
             p.projects = eightProjects();
             const auto ps = eightProjects();
             // Sites and local projects meet through the path hash, not the name. Delta, echo and
             // foxtrot have no entry, so they show their counts and offer nothing to publish.
             p.remoteProjects =
                 std::vector<RemoteProject>{{"1", "alpha", ps[0].pathHash},       // published under its own name
                                            {"2", "Project 2", ps[1].pathHash},   // another name
                                            {"3", "Project 3", ps[2].pathHash},   // being published
                                            {"4", "Project 4", ps[7].pathHash}};  // not among the six shown
             // Charlie's button is replaced by a progress indicator while its name is being
             // published, and that is the single indicator this case expects. Bravo keeps its
             // button, so "Publish name" is still found and enabled.
             p.renamingPathHash = ps[2].pathHash;
             p.projectNameError = "The site refused the name (HTTP 422).";
         },
         true,
         {QStringLiteral("Projects found (names stay on %1)").arg(platformWords().thisComputer),
          "The website shows these as \"Project 1\", \"Project 2\" and so on. Publish a name only if you want it "
          "public.",
          "The site refused the name (HTTP 422).", "alpha", "2.3M", "bravo", "1.20B", "charlie", "150.0K", "delta",
          "1.5K", "echo", "999", "foxtrot", "12", "Publish name"},
         {"golf", "hotel", "Reading local transcripts\u2026"},
         {{"Publish name", true}},
         1},
        {"update-checking",
         [](PanelState& p) { p.updateStatus = AgentModel::UpdateStatus::checking(); },
         false,
         {"Checking for updates\u2026"},
         {"Check for updates"},
         {},
         1},
        {"update-up-to-date",
         [](PanelState& p) { p.updateStatus = AgentModel::UpdateStatus::upToDate(); },
         false,
         {QString::fromStdString("You're up to date (" + version + ")."), "Check again"},
         {"Check for updates"},
         {{"Check again", true}}},
        {"update-available",
         [](PanelState& p) {
             // The answer to a check the user asked for, as opposed to a pendingUpdate: the same
             // texts appear, but there is no "Not now" to dismiss it with.
             p.updateStatus =
                 AgentModel::UpdateStatus::available({"0.1.28", *Url::parse("http://127.0.0.1:9/d/CorvaneAgent.zip")});
         },
         false,
         {"Update available: v0.1.28", "Update & Restart"},
         {"Check for updates", "Not now"},
         {{"Update & Restart", true}}},
        {"update-installing",
         [](PanelState& p) { p.updateStatus = AgentModel::UpdateStatus::installing(); },
         false,
         {"Downloading and installing\u2026"},
         {"Update & Restart", "Check for updates"},
         {},
         1},
        {"update-check-failed",
         [](PanelState& p) {
             // Carries a full sentence with a long address in it. The panel shows the message as
             // it is, wrapped, and offers "Try again" instead of "Check for updates".
             p.updateStatus = AgentModel::UpdateStatus::failed(
                 "Could not check for updates: the server answered 503 Service Unavailable for "
                 "https://corvane.example.com/downloads/version.txt");
         },
         false,
         {"Could not check for updates: the server answered 503 Service Unavailable for "
          "https://corvane.example.com/downloads/version.txt",
          "Try again"},
         {"Check for updates"},
         {{"Try again", true}}},
        // The README's picture: a usual day, privacy open.
        {"overview",
         [](PanelState& p) {
             p.standing = standing();
             p.standingFetchedAt = now;
             p.detectedPlan = "claude_max";
             p.sharePlan = true;
             p.excluded = {"/Users/someone/work/client-code"};
             p.hasScan = true;
             p.projects = eightProjects();
             p.remoteProjects = std::vector<RemoteProject>{{"1", "alpha", eightProjects()[0].pathHash},
                                                           {"2", "Project 2", eightProjects()[1].pathHash},
                                                           {"3", "Project 3", eightProjects()[2].pathHash}};
         },
         true,
         {"Running", "12 of 1,234", "Share my plan label (max)", "/Users/someone/work/client-code", "alpha",
          "Publish name"},
         {"Update available: v0.1.28"},
         {{"Share my plan label (max)", true}, {"Stop", true}}},
        {"everything",
         [](PanelState& p) {
             // Warnings, errors, an update and the open privacy section are stacked in one panel.
             // Its height is what puts the height limit and the "footer on the popup" checks of
             // panelStates to work.
             p.pendingUpdate = AgentModel::UpdateInfo{"0.1.28", *Url::parse("http://127.0.0.1:9/d/CorvaneAgent.zip")};
             p.agentState->lastPruneLoss = 3;
             p.serviceError = "launchctl failed: Bootstrap failed: 5: Input/output error";
             p.serviceActionInProgress = true;
             p.detectedPlan = "claude_pro";
             p.excluded = {"/Users/someone/work/clients/acme-corporation/monorepo/services/billing"};
             p.hasScan = true;
             p.projects = eightProjects();
             p.remoteProjects = std::vector<RemoteProject>{{"1", "alpha", eightProjects()[0].pathHash},
                                                           {"2", "Project 2", eightProjects()[1].pathHash}};
             p.projectNameError = "The site refused the name (HTTP 422).";
             p.updateStatus = AgentModel::UpdateStatus::failed("Could not download the update (server error).");
         },
         true,
         {"Update available: v0.1.28", "Share my plan label (pro)", "foxtrot", "Sign out", "Quit"},
         {"golf"},
         {}},
    };
}

}  // namespace

// QtTest finds the private slots through the meta-object and runs them as separate tests in the
// order of declaration. Those that need a model build their own ViewScene, so settings, home
// folder and recorded calls do not carry over from one to the next.
class ViewsTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest pairs this with the test by name, the slot's name plus "_data", and runs the test
    // once per row. The column names and types must match the QFETCH lines there.
    void relativeTimesAndCounts_data() {
        QTest::addColumn<int>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("now") << 0 << "now";
        QTest::newRow("seconds") << 42 << "42 sec. ago";
        QTest::newRow("one minute") << 60 << "1 min. ago";
        // One second short of three minutes still reads as two: units are cut off, not rounded.
        // Likewise 3 h 59 min gives "3 hr. ago" and 15 days give "2 wk. ago".
        QTest::newRow("minutes counted down") << 179 << "2 min. ago";
        QTest::newRow("one hour") << 3600 << "1 hr. ago";
        QTest::newRow("hours") << 3 * 3600 + 59 * 60 << "3 hr. ago";
        QTest::newRow("one day") << 86400 << "1 day ago";
        QTest::newRow("days") << 6 * 86400 << "6 days ago";
        QTest::newRow("weeks") << 15 * 86400 << "2 wk. ago";
        QTest::newRow("months") << 65 * 86400 << "2 mo. ago";
        QTest::newRow("years") << 800 * 86400 << "2 yr. ago";
        // A time ahead of the clock switches to "in ..." and is also cut towards zero, 125 seconds
        // giving 2 minutes.
        QTest::newRow("future: a clock ahead") << -125 << "in 2 min.";
    }

    void relativeTimesAndCounts() {
        QFETCH(int, secondsAgo);
        QFETCH(QString, text);
        // Both times are passed in, so the result depends on the difference alone and not on when
        // the row runs.
        QCOMPARE(QString::fromStdString(relativeTimeText(now - std::chrono::seconds(secondsAgo), now)), text);
    }

    void compactCountsAndElapsedTimes() {
        // The unit follows from the raw count and rounding comes afterwards: 999,999,999 is still
        // below a billion, so it is divided by a million and 999.999999 rounds to "1000.0M".
        // Billions have two decimals, thousands and millions one. Negative counts are printed in
        // full.
        const std::pair<long long, const char*> counts[] = {{0, "0"},
                                                            {999, "999"},
                                                            {1'000, "1.0K"},
                                                            {1'500, "1.5K"},
                                                            {2'345'678, "2.3M"},
                                                            {999'999'999, "1000.0M"},
                                                            {1'200'000'000, "1.20B"},
                                                            {-5'000, "-5000"}};
        for (const auto& [n, text] : counts) QCOMPARE(QString::fromStdString(compactTokens(n)), QString(text));
        // Minutes are the largest unit and do not roll over into hours: 3725 = 62 * 60 + 5 gives
        // "62m 5s". From one minute on the seconds are written even when zero, and a negative time
        // keeps its sign.
        const std::pair<long long, const char*> elapsed[] = {
            {0, "0s"}, {42, "42s"}, {59, "59s"}, {60, "1m 0s"}, {125, "2m 5s"}, {3725, "62m 5s"}, {-5, "-5s"}};
        for (const auto& [seconds, text] : elapsed)
            QCOMPARE(QString::fromStdString(elapsedText(seconds)), QString(text));
    }

    // The moment a relative time next changes is foretold exactly: the
    // text holds until a millisecond before it and differs from it on.
    void relativeTimesChangeWhenForetold() {
        using std::chrono::milliseconds;
        const SystemTime at = now;
        // Milliseconds into the past, negative ones into the future. The values sit around places
        // where the text or its unit turns over: 999 and 1,000 either side of a second, 3,599,999
        // and 3,600,000 either side of an hour, 27 and 29 days around a month. 179,500 reads "2
        // min. ago" and has 500 ms left until three minutes.
        const long long offsets[] = {0,
                                     400,
                                     999,
                                     1'000,
                                     42'700,
                                     59'000,
                                     60'000,
                                     179'500,
                                     3'599'999,
                                     3'600'000,
                                     86'399'000,
                                     6 * 86'400'000LL + 5,
                                     27 * 86'400'000LL,
                                     29 * 86'400'000LL + 999,
                                     364 * 86'400'000LL,
                                     800 * 86'400'000LL,
                                     -1,
                                     -500,
                                     -1'000,
                                     -125'300,
                                     -3'600'000,
                                     -40 * 86'400'000LL};
        for (const long long offset : offsets) {
            const SystemTime then = at - milliseconds(offset);
            const QString label = QString::number(offset) + " ms";
            const milliseconds wait = untilRelativeTimeChanges(then, at);
            const std::string text = relativeTimeText(then, at);
            // A wait of zero would make a timer fire again and again without the text having
            // moved.
            QVERIFY2(wait.count() >= 1, qPrintable(label));
            // The two checks fence the foretold moment in. A wait that is too long fails here,
            // because the text has already changed a millisecond before it; one that is too short
            // fails on the next line, because the text is still the same.
            QVERIFY2(relativeTimeText(then, at + wait - milliseconds(1)) == text, qPrintable(label));
            QVERIFY2(relativeTimeText(then, at + wait) != text, qPrintable(label + ": still " + text.c_str()));
            // The compact ages have turning points of their own, so they get a separate forecast,
            // tested against the same offsets.
            const milliseconds ageWait = untilAgeChanges(then, at);
            const std::string age = CompactFormat::age(then, at);
            QVERIFY2(CompactFormat::age(then, at + ageWait - milliseconds(1)) == age, qPrintable("age " + label));
            QVERIFY2(CompactFormat::age(then, at + ageWait) != age,
                     qPrintable("age " + label + ": still " + age.c_str()));
        }
        // Two minutes and five seconds ago: nothing to redraw for 55 seconds.
        QCOMPARE(untilRelativeTimeChanges(at - 125s, at), milliseconds(55'000));
        // At 2 h 5 min the compact age moves next at three full hours: 180 - 125 = 55 minutes.
        QCOMPARE(untilAgeChanges(at - 2h - 5min, at), milliseconds(55 * 60'000));
    }

    // The open panel redraws only what the clock changes, when it changes:
    // a tick sets the last push's text in place, and one where nothing
    // changed leaves every widget as it was.
    void theClockChangesOnlyItsTextsWhenTheyChange() {
        // Whole seconds: the state file keeps no fractions.
        const SystemTime t0 = std::chrono::floor<std::chrono::seconds>(now);
        ViewScene scene;
        // The stored token makes this model count as signed in, and the state file saved below
        // supplies the last push whose text the clock moves.
        CredentialStore(scene.home.path()).save({"http://127.0.0.1:9/", "tok"});
        AgentState state = runningState();
        state.lastSyncAt = t0 - 5s;
        AgentStateStore::atDefaultLocation(scene.home.path()).save(state);
        Prefs prefs;
        AgentModel model(prefs, scene.modelSeams());
        // The view's clock captures this variable by reference, so the test moves time by
        // assigning to it. It is declared before the view and therefore outlives it.
        SystemTime clock = t0;
        MenuView::Seams seams = scene.viewSeams();
        seams.clock = [&clock] { return clock; };
        MenuView view(model, seams);
        QVERIFY(!view.nextClockRedraw());  // not shown: no clock at all
        view.show();
        settle();
        // A QPointer turns null when its widget is deleted. That makes a rebuild noticeable even
        // if a new widget lands at the old address, where a plain pointer would compare equal.
        const QPointer<QWidget> top = view.findChild<QWidget*>("panelTop");
        const QPointer<QLabel> lastPush = view.findChild<QLabel*>("value:Last push");
        QVERIFY(top && lastPush);
        QCOMPARE(lastPush->text(), QString("5 sec. ago"));
        // The push lies exactly five whole seconds back, so "6 sec. ago" is due in exactly 1000
        // ms. A fraction in either time would make this number vary.
        QCOMPARE(view.nextClockRedraw(), std::optional(std::chrono::milliseconds(1000)));

        clock += 1s;
        view.refresh();  // what the clock's tick does
        settle();
        QVERIFY2(top && view.findChild<QWidget*>("panelTop") == top, "a tick rebuilt the panel");
        QVERIFY(lastPush && view.findChild<QLabel*>("value:Last push") == lastPush);
        QCOMPARE(lastPush->text(), QString("6 sec. ago"));

        // Past the first minute the text moves once a minute: so does the clock.
        clock = t0 + 2min;
        view.refresh();
        settle();
        // The clock is now two minutes past t0 and the push was five seconds before it: 125
        // seconds, and 180 - 125 leaves the 55 seconds expected on the next line.
        QCOMPARE(lastPush->text(), QString("2 min. ago"));
        QCOMPARE(view.nextClockRedraw(), std::optional(std::chrono::milliseconds(55'000)));
        view.refresh();  // nothing changed at all
        settle();
        QVERIFY(top && view.findChild<QWidget*>("panelTop") == top);

        // Old figures after a failed fetch: their age moves the clock too.
        PanelState stale = PanelState::read(model, clock);
        // A snapshot of the model at the faked time, with a stale standing put on top. It goes
        // straight to render(), since the model itself has no standing to offer.
        stale.standing = standing();
        stale.standingFetchedAt = clock - 5min - 10s;
        stale.standingError = "Could not connect to the server.";
        view.render(stale);
        // Two texts now depend on the clock. The push changes in 55 seconds, the age of the
        // figures, 5 min 10 s, in 50; the earlier one sets the next redraw.
        QCOMPARE(view.nextClockRedraw(), std::optional(std::chrono::milliseconds(50'000)));
        QCOMPARE(panel::trayToolTip(stale.standing), std::string("Corvane \u00B7 3M tokens today"));
        QCOMPARE(panel::trayToolTip(std::nullopt), std::string("Corvane"));

        // A change of what the panel shows rebuilds it.
        prefs.setSharePlan(!prefs.sharePlan());
        settle();
        // After the rebuild the old pointer is null, so this also demands that a new panelTop
        // exists: finding none would compare equal and fail.
        QVERIFY(view.findChild<QWidget*>("panelTop") != top);
        view.hide();
        QVERIFY(!view.nextClockRedraw());
    }

    // Every case of the panel, from a table: texts, buttons, enabled states,
    // progress indicators; a PNG of each.
    // Each in the real popup, shown: the popup is as tall as the panel,
    // never empty, never taller than the screen, and its footer is on it.
    void panelStates() {
        // The order of declaration matters in the tests built this way: the model uses the
        // settings and the scene's seams, the view uses the model, and locals are destroyed in
        // reverse, so each goes before what it depends on.
        ViewScene scene;
        Prefs prefs;
        AgentModel model(prefs, scene.modelSeams());
        QElapsedTimer sinceHidden;
        PanelPopup popup(sinceHidden);
        // Allocated with new and not deleted here: hostPanel puts the view into the popup's widget
        // tree, and Qt deletes children together with their parent.
        auto* viewInPopup = new MenuView(model, scene.viewSeams());
        hostPanel(&popup, viewInPopup);
        MenuView& view = *viewInPopup;
        popup.show();
        // The native window has to exist and be on screen before its geometry can be compared with
        // the widget's in the loop below.
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        settle();
        // All cases share one popup, so each also checks that it resizes correctly from the one
        // before. A failing QVERIFY2 returns from the slot at once and the later cases do not run,
        // which is why the messages begin with the case's name.
        for (const Case& c : cases()) {
            PanelState state = runningPanel();
            c.setup(state);
            // Set before render(), because it decides whether the privacy section is part of what
            // gets built. It is set for each case, otherwise an open section would stay open for
            // the next.
            view.setShowProjects(c.privacyOpen);
            // Measured before the event loop runs: the shown panel would
            // redraw from the model (signed out, idle) at its next turn.
            view.render(state);
            const QString name = c.name;
            const QString size = QString(" %1x%2").arg(popup.width()).arg(popup.height());
            QVERIFY2(popup.isVisible(), qPrintable(name + ": the popup closed"));
            QVERIFY2(popup.height() >= 120, qPrintable(name + ": popup" + size));
            QCOMPARE(popup.size(), view.size());
            // The native window must follow as well: a widget can report its new size while the
            // window on screen still has the old one.
            QCOMPARE(popup.windowHandle()->geometry().size(), popup.size());
            QVERIFY2(popup.height() <= view.heightLimit(), qPrintable(name + ": taller than the screen" + size));
            for (const QString& edge : {QString("Quit"), QString("Open site")}) {
                QWidget* b = findButton(&popup, edge);
                // Being in the widget tree is not enough. The button's rectangle is mapped into
                // popup coordinates and must lie entirely inside, so a footer pushed past the
                // lower edge is caught.
                QVERIFY2(b && popup.rect().contains(QRect(b->mapTo(&popup, QPoint(0, 0)), b->size())),
                         qPrintable(name + ": \"" + edge + "\" off the popup" + size));
            }
            const QStringList texts = visibleTexts(&view);
            for (const QString& text : c.shown)
                QVERIFY2(texts.contains(text), qPrintable(name + ": missing \"" + text + "\" in " + texts.join(" | ")));
            for (const QString& text : c.absent)
                QVERIFY2(!texts.contains(text), qPrintable(name + ": unexpected \"" + text + "\""));
            for (const auto& [text, enabled] : c.buttons) {
                // findButton returns only visible buttons, so a hidden one fails as missing and
                // does not get as far as the enabled check.
                QWidget* button = findButton(&view, text);
                QVERIFY2(button, qPrintable(name + ": no button \"" + text + "\""));
                QVERIFY2(button->isEnabled() == enabled, qPrintable(name + ": \"" + text + "\" enabled state"));
            }
            if (c.progressIndicators >= 0) {
                int count = 0;
                for (auto* bar : view.findChildren<QProgressBar*>()) count += bar->isVisibleTo(&view) ? 1 : 0;
                QVERIFY2(count == c.progressIndicators,
                         qPrintable(name + ": progress indicators " + QString::number(count)));
            }
            // Nothing may be wider than the panel, and the panel stays 320 wide.
            QCOMPARE(view.width(), MenuView::panelWidth);
            for (QWidget* w : view.findChildren<QWidget*>()) {
                if (!w->isVisibleTo(&view)) continue;
                const QRect r(w->mapTo(&view, QPoint(0, 0)), w->size());
                // QRect::right() is the last pixel column inside the rectangle, left + width - 1.
                // A widget that fills a 320 pixel panel ends at 319, hence the strict comparison.
                QVERIFY2(r.right() < MenuView::panelWidth,
                         qPrintable(name + ": " + w->metaObject()->className() + " " + w->objectName() + " [" +
                                    (qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text() : QString()) +
                                    "] view " + QString::number(view.width()) + "x" + QString::number(view.height()) +
                                    " ends at x=" + QString::number(r.right())));
            }
            // Wrapped texts get the height they need, others their width:
            // nothing clipped.
            for (QLabel* l : view.findChildren<QLabel*>()) {
                if (!l->isVisibleTo(&view)) continue;
                // A wrapping label can be narrow as long as it is tall enough for its text at that
                // width; a single-line label is cut off as soon as it is narrower than its size
                // hint. Each kind needs its own test.
                if (l->wordWrap())
                    QVERIFY2(l->height() >= l->heightForWidth(l->width()),
                             qPrintable(name + ": clipped \"" + l->text() + "\""));
                else
                    QVERIFY2(l->width() >= l->sizeHint().width(),
                             qPrintable(name + ": cut \"" + l->text() + "\" " + QString::number(l->width()) + " < " +
                                        QString::number(l->sizeHint().width())));
            }
            saveScreenshot(&view, "panel-" + name);
        }
    }

    // Taller than the screen: capped, the header and footer stay, the middle
    // scrolls to its last row; Privacy starts folded at each opening.
    void tallPanelScrollsInTheMiddle() {
        ViewScene scene;
        Prefs prefs;
        AgentModel model(prefs, scene.modelSeams());
        QElapsedTimer sinceHidden;
        PanelPopup popup(sinceHidden);
        auto* view = new MenuView(model, scene.viewSeams());
        hostPanel(&popup, view);
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        settle();
        PanelState state = runningPanel();
        state.hasScan = true;
        state.projects = eightProjects();
        // Twelve extra rows, together with the project list, make the middle part far taller than
        // the 420 pixels set below.
        for (int i = 0; i < 12; ++i) state.excluded << QString("/Users/someone/work/client-%1").arg(i);
        view->setShowProjects(true);
        // A limit far above the content takes the real screen out of the measurement, so the
        // natural height is the same on small displays.
        view->setMaximumPanelHeight(2000);
        view->render(state);
        const int natural = popup.height();
        // The panel has to be well above 420 without scrolling, otherwise capping it there would
        // prove nothing.
        QVERIFY2(natural > 500 && !view->scrolls(), qPrintable(QString::number(natural)));

        // The cap must act at once: the popup's height is compared right after this call, with no
        // event loop turn in between.
        view->setMaximumPanelHeight(420);
        QCOMPARE(popup.height(), 420);
        QVERIFY(view->scrolls());
        QVERIFY(findButton(&popup, "Quit"));
        const QRect quit(findButton(&popup, "Quit")->mapTo(&popup, QPoint(0, 0)), findButton(&popup, "Quit")->size());
        QVERIFY2(popup.rect().contains(quit), "Quit stays on the capped panel");
        auto* scroll = popup.findChild<QScrollArea*>("panelScroll");
        QVERIFY(scroll && scroll->verticalScrollBar()->maximum() > 0);
        // Nothing in the middle is wider than its viewport beside the bar.
        for (QWidget* w : scroll->widget()->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(scroll->widget())) continue;
            const QRect r(w->mapTo(scroll->widget(), QPoint(0, 0)), w->size());
            QVERIFY2(r.right() < scroll->viewport()->width(), qPrintable(w->objectName()));
        }
        // Looks the labels up afresh at each call and keeps the final match, which is the lowest
        // row, foxtrot, the sixth of the eight projects.
        auto lastProject = [&] {
            QLabel* last = nullptr;
            for (QLabel* l : popup.findChildren<QLabel*>("projectName")) last = l;
            return last;
        };
        QVERIFY(lastProject());
        // The whole label must lie inside the viewport; a row that is half scrolled out does not
        // count as shown.
        auto inViewport = [&](QWidget* w) {
            const QRect r(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
            return scroll->viewport()->rect().contains(r);
        };
        // The last row has to start out of sight, or finding it after the scroll would say nothing
        // about scrolling.
        QVERIFY(!inViewport(lastProject()));
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QVERIFY2(inViewport(lastProject()), "scrolled to the end, the last project shows");
        saveScreenshot(&popup, "panel-capped-scrolling");

        // The next opening: Privacy folded, and the panel fits again.
        popup.hide();
        // Opening again makes the view redraw from the model, which is signed out and has no
        // projects, in place of the state rendered by hand above.
        popup.show();
        QCoreApplication::processEvents();
        QVERIFY(!view->showProjects());
        QVERIFY(!visibleTexts(view).contains("Excluded folders"));
        // The 420 pixel limit still applies, so this means that the folded content now fits below
        // it and not that the limit was lifted.
        QVERIFY(!view->scrolls());
        QVERIFY(popup.height() < 420);
    }

    // The site's project list: asked for at the first opening, again at an
    // opening a minute later, and after each push that went through.
    void theProjectListFollowsThePushes() {
        ViewScene scene;
        ScriptedServer site;
        // Each request for the list gets the same empty answer, so only the number of requests can
        // differ.
        site.setDefault("GET", "/api/projects", ScriptedAnswer::json(200, "{\"projects\":[]}"));
        // The server address is stored along with the token. Pointing it at the scripted server is
        // what brings the model's requests to where asked() counts them.
        CredentialStore(scene.home.path()).save({site.baseURL("/").absoluteString(), "tok"});
        Prefs prefs;
        AgentModel model(prefs, scene.modelSeams());
        MenuView view(model, scene.viewSeams());
        auto asked = [&] { return site.requests("GET", "/api/projects").size(); };
        view.show();
        QTRY_COMPARE(asked(), size_t{1});
        // Waits until the answer has reached the model, not merely until the request was sent;
        // hiding the panel earlier would leave the first fetch unfinished.
        QTRY_VERIFY(model.remoteProjects().has_value());
        view.hide();
        view.show();  // within the minute: the list there is
        // That something does not happen cannot be waited for, so the event loop runs for 300 ms
        // to give an unwanted second request time to arrive.
        settle(300);
        QCOMPARE(asked(), size_t{1});

        AgentState state;
        state.pid = 4242;
        state.mode = "run";
        state.startedAt = std::chrono::system_clock::now();
        state.lastSyncAt = std::chrono::system_clock::now();
        state.lastSyncOk = true;
        // The test plays the background agent by writing its state file. The shown panel's polling
        // notices the new push, and the longer timeout below leaves room for it to come round.
        AgentStateStore::atDefaultLocation(scene.home.path()).save(state);
        QTRY_COMPARE_WITH_TIMEOUT(asked(), size_t{2}, 5000);
        // A failed push asks nothing.
        state.lastSyncAt = *state.lastSyncAt + 1min;
        // The push time moved on by a minute, so this differs from the previous state by its time
        // as well as by the failure. Only a push that succeeded may trigger a fetch.
        state.lastSyncOk = false;
        AgentStateStore::atDefaultLocation(scene.home.path()).save(state);
        // Makes sure the model has read the failed push first. Without this the count could still
        // be two simply because nothing had been noticed yet.
        QTRY_VERIFY(model.agentState() && model.agentState()->lastSyncOk == false);
        settle(300);
        QCOMPARE(asked(), size_t{2});
        view.hide();
    }

    // The chooser opens at home, its message on show, folders only.
    void theFolderChooserOpensAtHomeWithItsMessage() {
        // The dialog has no parent to delete it, so the test owns it.
        std::unique_ptr<QDialog> dialog(panel::folderChooser());
        dialog->show();
        auto* chooser = dialog->findChild<QFileDialog*>();
        QVERIFY(chooser);
        QCOMPARE(chooser->directory().absolutePath(), QDir::homePath());
        QCOMPARE(chooser->fileMode(), QFileDialog::Directory);
        auto* message = dialog->findChild<QLabel*>("chooserMessage");
        QVERIFY(message && message->isVisible());
        // visibleTexts lists from top to bottom, so being first means the message stands above the
        // file dialog's own labels.
        QCOMPARE(visibleTexts(dialog.get()).first(), QString(panel::folderChooserMessage));
        saveScreenshot(dialog.get(), "folder-chooser");
    }

    // A damaged settings file is said in the panel until it closes once.
    void theDamagedSettingsNoticeShowsOnce() {
        ViewScene scene;
        // An ofstream does not create missing folders, so without this the damaged file would
        // silently not be written and the defaults would load without a notice.
        QDir().mkpath(QFileInfo(QString::fromStdString(scene.settings.storeFile())).path());
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // Prefs below reads the file.
        std::ofstream(scene.settings.storeFile()) << "{ not json";
        Prefs prefs;
        AgentModel model(prefs, scene.modelSeams());
        MenuView view(model, scene.viewSeams());
        view.show();
        settle();
        QVERIFY(view.findChild<QLabel*>("settingsNotice"));
        // Closing is what uses the notice up. The same model and settings are kept for the second
        // opening, so its absence there comes from the first closing and not from a fresh start.
        view.hide();
        settle();
        view.show();
        settle();
        QVERIFY(!view.findChild<QLabel*>("settingsNotice"));
        view.hide();
    }

    // Under a dark palette the hairlines and the checkbox stay visible: the
    // colours come from the palette, not from a light theme.
    void aDarkPaletteKeepsEverythingVisible() {
        // The palette belongs to the whole application, so the previous one is kept and put back
        // at the end for the tests that follow.
        const QPalette before = QApplication::palette();
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
        dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xea));
        dark.setColor(QPalette::Base, QColor(0x1f, 0x1f, 0x22));
        dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x36));
        dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xea));
        dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
        dark.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xea));
        dark.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x5a));
        dark.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd6));
        // Applied before the popup is created, so the widgets pick up their colours from it while
        // they are built. The inner block ends their life before the palette is switched back.
        QApplication::setPalette(dark);
        {
            ViewScene scene;
            Prefs prefs;
            AgentModel model(prefs, scene.modelSeams());
            QElapsedTimer sinceHidden;
            PanelPopup popup(sinceHidden);
            auto* view = new MenuView(model, scene.viewSeams());
            hostPanel(&popup, view);
            popup.show();
            QVERIFY(QTest::qWaitForWindowExposed(&popup));
            settle();
            PanelState state = runningPanel();
            // A detected plan enables the share checkbox, so its edge is measured in the normal
            // state and not greyed out.
            state.detectedPlan = "claude_max";
            state.hasScan = true;
            state.projects = eightProjects();
            state.remoteProjects = std::vector<RemoteProject>{{"1", "alpha", eightProjects()[0].pathHash},
                                                              {"2", "Project 2", eightProjects()[1].pathHash}};
            view->setShowProjects(true);
            // With the limit lifted nothing is scrolled out of view, and each divider has its
            // pixels in the grabbed picture.
            view->setMaximumPanelHeight(2000);
            view->render(state);
            saveScreenshot(&popup, "panel-dark");
            const QImage shot = popup.grab().toImage();
            // A pixel near the corner, clear of text, stands for the window. The Window colour set
            // above has a grey value of 43, well under 80, whereas a light theme would be far
            // above it.
            const int background = qGray(shot.pixel(2, 2));
            QVERIFY2(background < 80, "the panel takes the dark window colour");
            // Every divider stands out from the window behind it.
            for (QFrame* line : popup.findChildren<QFrame*>()) {
                // QLabel derives from QFrame, so the search returns labels too; the frame shape
                // picks out the horizontal lines.
                if (line->frameShape() != QFrame::HLine || !line->isVisibleTo(&popup)) continue;
                const QPoint at = line->mapTo(&popup, QPoint(line->width() / 2, 0));
                // The difference is signed: on a dark window the line must be lighter. With a
                // background of 43 it needs a grey of at least 68.
                QVERIFY2(
                    qGray(shot.pixel(at)) - background >= 25,
                    qPrintable(
                        QString("divider at y=%1: %2 on %3").arg(at.y()).arg(qGray(shot.pixel(at))).arg(background)));
            }
            // The unchecked box has an edge that can be seen.
            auto* share = popup.findChild<QCheckBox*>("sharePlan");
            // It has to be unchecked, because a ticked box could be filled with the highlight
            // colour and would pass even with an invisible edge.
            QVERIFY(share && !share->isChecked());
            // A square at the left end of the checkbox, as wide as the widget is high, covers the
            // indicator. The brightest pixel in it is taken as the edge, which avoids depending on
            // where exactly the style draws it.
            const QRect box(share->mapTo(&popup, QPoint(0, 0)), QSize(share->height(), share->height()));
            int brightest = 0;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    brightest = std::max(brightest, qGray(shot.pixel(x, y)));
            QVERIFY2(brightest - background >= 40,
                     qPrintable(QString("checkbox edge %1 on %2").arg(brightest).arg(background)));
        }
        QApplication::setPalette(before);
    }

    void panelDetails() {
        ViewScene scene;
        Prefs prefs;
        AgentModel model(prefs, scene.modelSeams());
        MenuView view(model, scene.viewSeams());
        settle();

        // The status colour: green only while running.
        PanelState state = runningPanel();
        view.render(state);
        auto* status = view.findChild<QLabel*>("statusDot");
        QCOMPARE(status->palette().color(QPalette::WindowText), ui::green);
        state.isRunning = false;
        view.render(state);
        // render() may replace the widgets, so the label is looked up again; the pointer from
        // before could refer to a deleted one.
        status = view.findChild<QLabel*>("statusDot");
        QCOMPARE(status->text(), QString("Stopped"));
        QCOMPARE(status->palette().color(QPalette::WindowText), ui::secondary);

        // Warning colours: orange for lost submissions, red for errors.
        state = runningPanel();
        // Two warnings of different weight in one state: lost submissions are orange, a service
        // error is red. The colours are read from each label's palette.
        state.agentState->lastPruneLoss = 2;
        state.serviceError = "boom";
        view.render(state);
        QCOMPARE(view.findChild<QLabel*>("pruneLoss")->palette().color(QPalette::WindowText), ui::orange);
        QCOMPARE(view.findChild<QLabel*>("serviceError")->palette().color(QPalette::WindowText), ui::red);

        // A long excluded path keeps its end visible.
        state.excluded = {"/Users/someone/work/clients/acme-corporation/monorepo/services/billing/secret-stuff"};
        view.setShowProjects(true);
        view.render(state);
        const QString shownPath = view.findChild<QLabel*>("excludedPath")->text();
        // The path is cut at the front and starts with an ellipsis, U+2026. The end tells similar
        // folders apart, so that part has to survive.
        QVERIFY2(shownPath.endsWith("billing/secret-stuff") && shownPath.startsWith(QChar(0x2026)),
                 qPrintable(shownPath));

        // Eight projects: the six largest, in the scan's order; the published
        // one has the checkmark, another name gets "Publish name", one the
        // site does not list gets nothing.
        state.hasScan = true;
        state.projects = eightProjects();
        const auto ps = eightProjects();
        state.remoteProjects =
            std::vector<RemoteProject>{{"1", "alpha", ps[0].pathHash}, {"2", "Bravo!", ps[1].pathHash}};
        view.render(state);
        QStringList names;
        for (QLabel* l : view.findChildren<QLabel*>("projectName")) names << l->text();
        QCOMPARE(names, QStringList({"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"}));
        QCOMPARE(view.findChildren<QLabel*>("published").size(), 1);
        int publishButtons = 0;
        // The comparison yields 0 or 1, so the sum is the number of such buttons. Only bravo earns
        // one: alpha already has its own name on the site, and the other four shown have no entry
        // there.
        for (auto* b : view.findChildren<QPushButton*>()) publishButtons += b->text() == "Publish name";
        QCOMPARE(publishButtons, 1);
        saveScreenshot(&view, "panel-published-checkmark");
    }

    // The actions reach the model and the settings.
    void panelActions() {
        ViewScene scene;
        Prefs prefs;
        prefs.setServerURL("http://127.0.0.1:4242/");
        AgentModel model(prefs, scene.modelSeams());
        MenuView view(model, scene.viewSeams());
        view.setShowProjects(true);
        settle();

        // Exclude a folder: added once, and a rescan every time.
        scene.folderAnswers = {"/w/secret", "/w/secret"};
        // Asks the scene's folder chooser seam, which hands out the prepared answers in turn, so
        // no dialog opens.
        view.pickExclusion();
        QCOMPARE(prefs.excluded(), QStringList({"/w/secret"}));
        // Checked before the event loop runs again: the scan starts within the call and finishes
        // in the background. The settle() that follows lets it end, so the next check sees a new
        // scan and not this one.
        QVERIFY(model.isScanning());
        settle();
        view.pickExclusion();
        QCOMPARE(prefs.excluded(), QStringList({"/w/secret"}));
        QVERIFY2(model.isScanning(), "an already listed folder still rescans");
        settle();
        view.pickExclusion();  // cancelled
        QVERIFY(!model.isScanning());
        QCOMPARE(prefs.excluded(), QStringList({"/w/secret"}));

        // Removing one removes every equal entry, saved, and rescans.
        prefs.setExcluded({"/a", "/w/secret", "/a"});
        // Redraws from the changed settings, giving one remove button per entry; the duplicate
        // "/a" has its own, hence three.
        view.refresh();
        QCOMPARE(view.findChildren<QToolButton*>("removeExclusion").size(), 3);
        // The first button belongs to the first "/a". Removal goes by value and not by position,
        // so the third entry disappears with it and only "/w/secret" is left.
        view.findChildren<QToolButton*>("removeExclusion").front()->click();
        QCOMPARE(prefs.excluded(), QStringList({"/w/secret"}));
        // A newly made Prefs has to read the stored settings, which shows that the change was
        // saved and not just held by the object in use.
        QCOMPARE(Prefs().excluded(), QStringList({"/w/secret"}));
        QVERIFY(model.isScanning());
        settle();

        // Open site opens the setting's URL; an unusable one opens nothing.
        qobject_cast<QPushButton*>(findButton(&view, "Open site"))->click();
        QCOMPARE(scene.opened, std::vector<QUrl>{QUrl("http://127.0.0.1:4242/")});
        prefs.setServerURL("not a url");
        qobject_cast<QPushButton*>(findButton(&view, "Open site"))->click();
        // Still the one address from before: the second click added none.
        QCOMPARE(scene.opened.size(), size_t{1});

        // Quit asks the application to terminate.
        qobject_cast<QPushButton*>(findButton(&view, "Quit"))->click();
        QCOMPARE(scene.quitRequests, 1);

        // Sign in starts the browser sign-in (the URL does not parse here).
        qobject_cast<QPushButton*>(findButton(&view, "Sign in with browser"))->click();
        // The setting is still "not a url", so the sign-in fails within the click, before any
        // browser or network is involved, and the status can be compared straight away.
        QCOMPARE(model.loginStatus(), AgentModel::LoginStatus::failed("Server URL is not valid."));
        settle();
        QVERIFY(visibleTexts(&view).contains("Server URL is not valid."));
        QVERIFY(findButton(&view, "Try again"));
    }

    // Shown: polling and the start-up scan; hidden: polling stops.
    void showingThePanelPollsAndScans() {
        ViewScene scene;
        // One finished assistant reply in the layout the scan reads. Its 1200 input and 300 output
        // tokens add up to 1500, which the panel shows as "1.5K" beside the project name alpha.
        scene.home.write(".claude/projects/-w-alpha/a.jsonl",
                         "{\"type\":\"assistant\",\"cwd\":\"/w/alpha\",\"version\":\"2.0.14\",\"timestamp\":"
                         "\"2026-12-01T10:00:00Z\",\"message\":{\"id\":\"m1\",\"model\":\"claude-sonnet-4-5\","
                         "\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":1200,\"output_tokens\":300}}}\n");
        Prefs prefs;
        AgentModel model(prefs, scene.modelSeams());
        MenuView view(model, scene.viewSeams());
        view.setShowProjects(true);
        QVERIFY(!model.isPolling());
        view.show();
        QVERIFY(model.isPolling());
        // The scan runs in the background, and the panel is redrawn some time after its result
        // arrives, so the result and the text are waited for separately.
        QTRY_VERIFY(model.scan().has_value());
        QTRY_VERIFY(visibleTexts(&view).contains("alpha"));
        QVERIFY(visibleTexts(&view).contains("1.5K"));
        view.hide();
        // Polling must stop with the call that hides the panel, not at some later tick, so nothing
        // is waited for here.
        QVERIFY(!model.isPolling());
    }

    // Goes from the text functions, called directly with chosen times, to a window without an
    // account and then to one with a running job. The order matters: the signed-out part relies on
    // no token having been saved in the scene's home yet.
    void firstSyncWindow() {
        ViewScene scene;
        Prefs prefs;
        AgentModel model(prefs, scene.modelSeams());
        const SystemTime opened = now;

        // The texts, from a table of states and clocks.
        AgentState state = runningState();
        state.startedAt = now - 125s;
        QCOMPARE(SyncStatusView::runningForText(state, opened, now), std::string("Running for 2m 5s"));
        // Without a reported state the time counts from the moment the window opened, so 59
        // seconds on the clock read "59s" and one more turns into "1m 0s".
        QCOMPARE(SyncStatusView::runningForText(std::nullopt, opened, now + 59s), std::string("Running for 59s"));
        QCOMPARE(SyncStatusView::runningForText(std::nullopt, opened, now + 60s), std::string("Running for 1m 0s"));
        // A start time ahead of the clock is shown as it is, "-5s", and not raised to zero.
        state.startedAt = now + 5s;
        QCOMPARE(SyncStatusView::runningForText(state, opened, now), std::string("Running for -5s"));
        state.lastSyncOk = false;  // never marked failed here
        QCOMPARE(SyncStatusView::lastPushText(state, now), std::string("Last push: 2 min. ago"));
        QCOMPARE(SyncStatusView::lastPushText(std::nullopt, now), std::string("Waiting for the first push\u2026"));

        // Not signed in: the sign-in, no "Syncing…".
        SystemTime clock = now;
        {
            SyncStatusView signedOut(model, [&clock] { return clock; });
            const QStringList texts = visibleTexts(&signedOut);
            QVERIFY2(texts.contains("Not signed in") && texts.contains("Sign in with browser") &&
                         !texts.contains("Syncing\u2026"),
                     qPrintable(texts.join(" | ")));
        }

        // Signed in, a job that reported: counts from its start, second by second.
        CredentialStore(scene.home.path()).save({"http://127.0.0.1:9/", "tok"});
        AgentState started = runningState();
        started.startedAt = now;
        started.lastSyncAt.reset();
        AgentStateStore::atDefaultLocation(scene.home.path()).save(started);
        // A second model, made once the token and the state file are in place. No panel is open to
        // start its polling, so refreshState() on the next line reads the file explicitly.
        AgentModel signedIn(prefs, scene.modelSeams());
        signedIn.refreshState();
        SyncStatusView view(signedIn, [&clock] { return clock; });
        // The window has a fixed size, unlike the panel, so its texts have to fit by wrapping; the
        // label checks at the end cover that.
        QCOMPARE(view.size(), QSize(360, 320));
        QStringList texts = visibleTexts(&view);
        QVERIFY2(texts.contains("Syncing\u2026") && texts.contains("Running for 0s") &&
                     texts.contains("Waiting for the first push\u2026") && texts.contains("Done"),
                 qPrintable(texts.join(" | ")));
        QVERIFY(view.findChild<QProgressBar*>()->isVisibleTo(&view));
        QCOMPARE(view.findChild<QProgressBar*>()->width(), 220);
        QVERIFY(texts.contains(
            QStringLiteral("Corvane keeps running quietly in your %1 -- this window is just for the first sync.")
                .arg(platformWords().iconPlace)));
        // The faked clock jumps by 61 seconds, but the window reads it only at its own timer's
        // tick. The 1300 ms of real waiting let that tick happen, and the text then follows the
        // faked time: 1m 1s.
        clock = now + 61s;
        QTest::qWait(1300);  // one tick of the window's clock
        QVERIFY2(visibleTexts(&view).contains("Running for 1m 1s"), qPrintable(visibleTexts(&view).join(" | ")));
        // The labels get their final sizes when the window is shown, and the loop below skips
        // whatever is not visible, so showing comes first.
        view.show();
        for (QLabel* l : view.findChildren<QLabel*>()) {
            if (!l->isVisible() || !l->wordWrap()) continue;
            QVERIFY2(l->height() >= l->heightForWidth(l->width()), qPrintable("clipped: " + l->text()));
            QVERIFY2(l->width() <= 300, qPrintable("wider than 300: " + l->text()));
        }
        saveScreenshot(&view, "sync-waiting");
    }
};

// Supplies main() with the application object that widgets require and runs the slots above. The
// generated moc source is included after it because a class with Q_OBJECT declared in a .cpp file
// has its meta-object code compiled as part of that same file.
QTEST_MAIN(ViewsTest)
#include "views_test.moc"
