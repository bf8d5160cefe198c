// Replaces the running app folder with a newer, verified build and starts it.
// install() does the blocking part (download, unpack, verify, swap) and is
// meant for a background thread; finish() schedules the relaunch and asks the
// app to quit, on the main thread. Tests replace the tools, the folders, the
// publisher key, the session, the detached launcher and the quit request.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "app/archive_unpack.hpp"
#include "core/platform/error.hpp"
#include "core/protocol/url.hpp"

namespace corvane {

class HttpSession;

class UpdaterError : public Error {
public:
    enum class Kind { processFailed, noAppFoundInArchive };

    // description(): `message` when not empty, else "The update failed to install.".
    static UpdaterError processFailed(std::string message);
    static UpdaterError noAppFoundInArchive();

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string description() const override;

private:
    UpdaterError(Kind kind, std::string message);
    Kind kind_;
    std::string message_;
};

class Updater {
public:
    // Absolute tool paths. standard() holds the build's fixed paths; `open`
    // (the app opener) only on macOS, empty elsewhere.
    struct Tools {
        std::string ditto, xattr, lsregister, codesign;
        std::string sh, kill, sleep, open;
        static Tools standard();
    };

    // How the new build is unpacked and checked: macOS uses the archive tool
    // and code signing (same team as the running app); every other platform
    // unpacks in-process and checks the signed manifest (UpdateManifest).
    enum class Method { codeSignature, manifest };

    struct Config {
        Method method;
        Tools tools;
        std::string publisherKey;     // hex Ed25519 key, for Method::manifest
        std::string temporaryFolder;  // parent of the work folder
        HttpSession* session;         // nullptr: a download session of the updater's own
        pid_t pid;                    // the process the relaunch waits for
        // Starts a program without waiting for it; false when it could not start.
        std::function<bool(const std::string& program, const std::vector<std::string>& arguments)> launchDetached;
        // Asks the application to terminate.
        std::function<void()> quit;
        // The running executable: the folder replaced must hold it.
        std::string runningExecutable;
        // The version running now: only a newer one installs.
        std::string runningVersion;
        // The archive's largest size, and what it may unpack to.
        unsigned long long maxDownloadBytes = 256ULL * 1024 * 1024;
        UnpackLimits unpackLimits;

        // This platform's method, the fixed tools, the build's publisher key,
        // the user's temporary folder, this process, QProcess::startDetached,
        // QCoreApplication::quit, this executable and this build's version.
        static Config standard();
    };

    explicit Updater(Config config);
    Updater() : Updater(Config::standard()) {}

    // install(url, appFolder, offeredVersion), then finish(appFolder).
    // Blocks; throws what install throws, and then nothing has been scheduled.
    void downloadAndInstall(const Url& url, const std::string& appFolder, const std::string& offeredVersion) const;

    // Checks first, before anything is downloaded: `url` is https (http only
    // to this machine), `offeredVersion` is newer than the running one, the
    // publisher key is usable (Method::manifest), `appFolder` is a real app
    // folder ("*.app" with Contents/MacOS/CorvaneAgent) that holds the
    // running executable, and it and its parent are writable. Then streams
    // the archive to a fresh work folder (at most maxDownloadBytes), unpacks
    // it within the limits, takes its first top-level "*.app" entry when it
    // is a real folder, verifies it (the signed version must be the offered
    // one), moves it beside `appFolder` and swaps the two with one rename,
    // then removes the old build and the work folder. Throws UpdaterError
    // (a refused check, download status other than 200, unpack failure, no
    // app, verification failure), UrlError (transport) or FileError;
    // `appFolder` is untouched on every failure and the work folder is
    // removed.
    void install(const Url& url, const std::string& appFolder, const std::string& offeredVersion) const;

    // Whether updates may come from `url`: https, or http to this machine
    // (127.0.0.0/8, ::1, localhost) for tests and demonstrations.
    static bool isAllowedDownloadUrl(const Url& url);

    // Copies the tree at `from` (files and folders only) to the new path
    // `to`, giving each copy exactly its original's mode whatever the umask;
    // throws FileError and then leaves nothing at `to`.
    static void copyTree(const std::string& from, const std::string& to);

    // Starts the relaunch script (a start failure is ignored), then quit().
    void finish(const std::string& appFolder) const;

    // The three-line relaunch script: wait for `pid` to end, pause, then
    // open the app folder as a new instance (where tools.open is set) or
    // else run its executable.
    static std::string relaunchScript(pid_t pid, const std::string& appFolder, const Tools& tools);
    // `path` between single quotes, each ' inside written as '\''.
    static std::string shellQuote(const std::string& path);

    static constexpr const char* archiveName = "CorvaneAgent.zip";
    static constexpr const char* extractedName = "extracted";
    static constexpr const char* executableInApp = "Contents/MacOS/CorvaneAgent";

    const Config& config() const { return config_; }

private:
    // Runs `program` with `arguments`, standard error captured; throws
    // processFailed(its standard error) on a non-zero exit.
    void run(const std::string& program, const std::vector<std::string>& arguments) const;
    void unpack(const std::string& archive, const std::string& destination) const;
    void verify(const std::string& newApp, const std::string& runningApp, const std::string& offeredVersion) const;
    void checkBeforeDownload(const Url& url, const std::string& appFolder, const std::string& offeredVersion) const;
    void download(const Url& url, const std::string& archive) const;

    Config config_;
};

// The fixed tool paths of the build, in one place.
namespace tools {
inline constexpr const char* ditto = "/usr/bin/ditto";
inline constexpr const char* xattr = "/usr/bin/xattr";
inline constexpr const char* lsregister =
    "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/LaunchServices.framework/Versions/A/"
    "Support/lsregister";
inline constexpr const char* codesign = "/usr/bin/codesign";
inline constexpr const char* sh = "/bin/sh";
inline constexpr const char* kill = "/bin/kill";
inline constexpr const char* sleep = "/bin/sleep";
inline constexpr const char* open = "/usr/bin/open";
}  // namespace tools

}  // namespace corvane
