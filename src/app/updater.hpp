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
    // Absolute tool paths. standard() holds the build's fixed paths.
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

        // This platform's method, the fixed tools, the build's publisher key,
        // the user's temporary folder, this process, QProcess::startDetached
        // and QCoreApplication::quit.
        static Config standard();
    };

    explicit Updater(Config config);
    Updater() : Updater(Config::standard()) {}

    // install(url, appFolder), then finish(appFolder). Blocks; throws what
    // install throws, and then nothing has been scheduled.
    void downloadAndInstall(const Url& url, const std::string& appFolder) const;

    // Downloads the archive at `url`, unpacks it in a fresh work folder, takes
    // its first top-level "*.app" folder, verifies it, moves it beside
    // `appFolder` and swaps the two with one rename, then removes the old
    // build and the work folder. Throws UpdaterError (download status other
    // than 200, unpack failure, no app, verification failure), UrlError
    // (transport) or FileError; `appFolder` is untouched on every failure and
    // the work folder is removed once the download started.
    void install(const Url& url, const std::string& appFolder) const;

    // Starts the relaunch script (a start failure is ignored), then quit().
    void finish(const std::string& appFolder) const;

    // The three-line relaunch script: wait for `pid` to end, pause, open the
    // app folder as a new instance or else run its executable.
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
    void verify(const std::string& newApp, const std::string& runningApp) const;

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
