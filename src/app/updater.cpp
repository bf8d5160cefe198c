/*
 * Replaces the installed app folder with a downloaded release and starts the app again. install()
 * checks the request, downloads the archive into a work folder of its own, unpacks it, moves the
 * new app beside the installed one, verifies it there and swaps the two. finish() then launches a
 * shell script that waits for this process to end, and asks the app to quit. The configured method
 * decides whether unpacking and verifying use macOS command-line tools or the zip reader and the
 * signed manifest. A failure before the swap leaves the installed folder as it was.
 */
#include "app/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "app/app_settings.hpp"
#include "app/archive_unpack.hpp"
#include "app/update_manifest.hpp"
#include "core/agent_version.hpp"
#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/protocol/http.hpp"
#include "core/protocol/update_checker.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Whole-exchange limit of the download: generous, an app is tens of MB.
constexpr double downloadTimeoutSeconds = 600;

// Errors are dropped on purpose: this runs inside catch blocks, where a second failure must not
// replace the one being reported.
void removeTree(const std::string& path) noexcept {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Moves `from` to `to` (same parent preferred); across file systems copies
// the tree, keeping every mode as it is, and removes the original.
void moveTree(const std::string& from, const std::string& to) {
    // A rename works only within one file system; EXDEV says the two paths are on different ones,
    // and only then is copying worth trying.
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) throw FileError("move", from, errno);
    Updater::copyTree(from, to);
    removeTree(from);
}

// Copies one entry and, for a folder, everything below it. Links are not followed: lstat() sees
// the link itself, which is neither a folder nor a regular file and so ends in the EINVAL error,
// as do special files.
void copyEntry(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throw FileError("read", from, errno);
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        // The folder starts as 0700 and gets its real mode at the end of the function, after its
        // children are written. A read-only folder, say 0555, could not be filled if it had that
        // mode from the start.
        if (::mkdir(to.c_str(), 0700) != 0) throw FileError("create", to, errno);
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(from, ec)) names.push_back(entry.path().filename().string());
        if (ec) throw FileError("list", from, ec.value());
        for (const std::string& name : names) copyEntry(from + "/" + name, to + "/" + name);
    } else if (S_ISREG(st.st_mode)) {
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) throw FileError("open", from, errno);
        // O_EXCL makes an existing target an error instead of overwriting it, and 0600 keeps the
        // half-written file private until the final chmod.
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) {
            // close() may change errno, so the reason is saved first.
            const int error = errno;
            ::close(in);
            throw FileError("create", to, error);
        }
        std::vector<char> buffer(1 << 16);
        int error = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) error = errno;
                break;
            }
            // write() may take fewer bytes than offered, so the loop goes on from where it
            // stopped: of 65536 bytes with 40000 taken, the next call offers the remaining 25536.
            // An interrupted call is simply repeated.
            for (ssize_t done = 0; done < n && error == 0;) {
                const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0)
                    error = errno;
                else
                    done += w;
            }
            if (error != 0) break;
        }
        ::close(in);
        // Some file systems report a failed write only at close, so its result counts too, unless
        // an earlier error is already known.
        if (::close(out) != 0 && error == 0) error = errno;
        if (error != 0) throw FileError("copy", from, error);
    } else {
        throw FileError("copy", from, EINVAL);
    }
    // Exactly the original's mode: the umask applied at creation is undone.
    if (::chmod(to.c_str(), mode) != 0) throw FileError("change the mode of", to, errno);
}

// The TeamIdentifier line of `codesign -dv` output, or nothing.
std::optional<std::string> teamIdentifier(const std::string& details) {
    const std::string key = "TeamIdentifier=";
    const size_t at = details.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = details.find('\n', at);
    std::string team =
        details.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    // A signature without a team prints "not set". Treating that as nothing keeps two such apps
    // from passing as the same developer in verify().
    if (team.empty() || team == "not set") return std::nullopt;
    return team;
}

// Keeps a tool that could not be started apart from one that ran and failed. The exit code is -1
// for the first, and also for a process that crashed.
struct ProcessOutcome {
    bool started = false;
    int exitCode = -1;
    std::string errorText;  // standard error, or the start failure
};

// Runs the program to its end with no time limit, blocking the calling thread. Only standard error
// is captured; standard output goes to this process's own output. Nothing is thrown for a failed
// tool: the caller judges the outcome.
ProcessOutcome runCapturingError(const std::string& program, const std::vector<std::string>& arguments) {
    QStringList args;
    for (const auto& a : arguments) args << QString::fromStdString(a);
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(QString::fromStdString(program), args);
    if (!process.waitForStarted(-1)) return {false, -1, process.errorString().toStdString()};
    process.waitForFinished(-1);
    // Lossy UTF-8, no trimming: the tool's text is shown as it wrote it.
    const std::string text = QString::fromUtf8(process.readAllStandardError()).toStdString();
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return {true, code, text};
}

// Qt knows the application's path only once an application object exists; without one the path
// comes from the process helper.
std::string runningExecutablePath() {
    if (QCoreApplication::instance() != nullptr) return QCoreApplication::applicationFilePath().toStdString();
    return process::ownExecutablePath();
}

// The text must be longer than the ending, so a folder called just ".app" does not count as an
// app.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "/Applications/Name.app/" becomes "/Applications/Name.app"; with the slash left on, the ".app"
// test in checkBeforeDownload() would fail. A lone "/" is kept.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// The base class is initialised first and copies the message, so moving it into message_
// afterwards is fine. The base gets the general sentence when the message is empty, while message_
// stays empty.
UpdaterError::UpdaterError(Kind kind, std::string message)
    : Error(message.empty() ? "The update failed to install." : message), kind_(kind), message_(std::move(message)) {}

UpdaterError UpdaterError::processFailed(std::string message) {
    return UpdaterError(Kind::processFailed, std::move(message));
}

UpdaterError UpdaterError::noAppFoundInArchive() {
    return UpdaterError(Kind::noAppFoundInArchive, "The downloaded update didn't contain an app.");
}

std::string UpdaterError::description() const {
    if (kind_ == Kind::noAppFoundInArchive) return "The downloaded update didn't contain an app.";
    return message_.empty() ? "The update failed to install." : message_;
}

Updater::Tools Updater::Tools::standard() {
#ifdef __APPLE__
    const char* opener = tools::open;
#else
    const char* opener = "";  // no app opener: the relaunch runs the executable
#endif
    // The values are matched to the fields by position, so this list must keep the order in which
    // Tools declares them.
    return {tools::ditto, tools::xattr, tools::lsregister, tools::codesign,
            tools::sh,    tools::kill,  tools::sleep,      opener};
}

Updater::Config Updater::Config::standard() {
#ifdef __APPLE__
    const Method method = Method::codeSignature;
#else
    const Method method = Method::manifest;
#endif
    // Filled by position as well. The null session makes download() create its own, and the
    // process id is the one the relaunch script waits for.
    return {method,
            Tools::standard(),
            build::updatePublicKey,
            QDir::tempPath().toStdString(),
            nullptr,
            ::getpid(),
            [](const std::string& program, const std::vector<std::string>& arguments) {
                QStringList args;
                for (const auto& a : arguments) args << QString::fromStdString(a);
                return QProcess::startDetached(QString::fromStdString(program), args);
            },
            [] { QCoreApplication::quit(); },
            runningExecutablePath(),
            AgentVersion::string,
            256ULL * 1024 * 1024,
            UnpackLimits{}};
}

Updater::Updater(Config config) : config_(std::move(config)) {}

// finish() is reached only when install() returns; if it throws, the app keeps running and the
// caller gets the error.
void Updater::downloadAndInstall(const Url& url, const std::string& appFolder,
                                 const std::string& offeredVersion) const {
    install(url, appFolder, offeredVersion);
    finish(appFolder);
}

bool Updater::isAllowedDownloadUrl(const Url& url) {
    if (url.scheme() == "https") return true;
    if (url.scheme() != "http") return false;
    const std::string host = url.host();
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// `to` must be a new name that belongs to the caller: on failure whatever stands there is removed,
// so that no partial copy remains.
void Updater::copyTree(const std::string& from, const std::string& to) {
    try {
        copyEntry(from, to);
    } catch (...) {
        removeTree(to);
        throw;
    }
}

void Updater::run(const std::string& program, const std::vector<std::string>& arguments) const {
    const ProcessOutcome outcome = runCapturingError(program, arguments);
    if (!outcome.started) throw UpdaterError::processFailed(program + ": " + outcome.errorText);
    if (outcome.exitCode != 0) throw UpdaterError::processFailed(outcome.errorText);
}

void Updater::unpack(const std::string& archive, const std::string& destination) const {
    if (config_.method == Method::codeSignature) {
        run(config_.tools.ditto, {"-x", "-k", archive, destination});
        return;
    }
    try {
        unpackZip(archive, destination, config_.unpackLimits);
    } catch (const UnpackError& error) {
        // Turned into the updater's own error type, so that callers see the same kind of failure
        // with either method.
        throw UpdaterError::processFailed(error.description());
    }
}

void Updater::verify(const std::string& newApp, const std::string& runningApp,
                     const std::string& offeredVersion) const {
    if (config_.method == Method::manifest) {
        std::string version;
        try {
            version = UpdateManifest::verify(newApp, config_.publisherKey);
        } catch (const SignatureError& error) {
            throw UpdaterError::processFailed(error.description());
        }
        // The signature proves who made the build, not that it is the one offered.
        // checkBeforeDownload() has already required the offered version to be newer than the
        // running one, so equality here also refuses a genuinely signed older build.
        if (version != offeredVersion)
            throw UpdaterError::processFailed("The downloaded update is version " + version + ", not the offered " +
                                              offeredVersion + ".");
        return;
    }
    // Valid for the whole folder, then the same developer team as this app.
    run(config_.tools.codesign, {"--verify", "--deep", "--strict", newApp});
    // codesign writes these details to standard error, which is why errorText is searched. A call
    // that fails has no team line, and a missing team on either side refuses the update.
    const ProcessOutcome mine = runCapturingError(config_.tools.codesign, {"-dv", "--verbose=2", runningApp});
    const ProcessOutcome theirs = runCapturingError(config_.tools.codesign, {"-dv", "--verbose=2", newApp});
    const auto myTeam = teamIdentifier(mine.errorText);
    const auto theirTeam = teamIdentifier(theirs.errorText);
    if (!myTeam || !theirTeam || *myTeam != *theirTeam)
        throw UpdaterError::processFailed("The downloaded update is not signed by the developer of this app.");
}

// Refuses, before anything is downloaded or written, an update that could not be installed anyway.
// `appFolder` must come without trailing slashes, as install() passes it.
void Updater::checkBeforeDownload(const Url& url, const std::string& appFolder,
                                  const std::string& offeredVersion) const {
    if (!isAllowedDownloadUrl(url))
        throw UpdaterError::processFailed("Updates are only downloaded over https, not from " + url.absoluteString() +
                                          ".");
    if (!UpdateChecker::isNewer(offeredVersion, config_.runningVersion))
        throw UpdaterError::processFailed("Version " + offeredVersion + " is not newer than the running " +
                                          config_.runningVersion + ".");
    if (config_.method == Method::manifest) {
        const std::string& key = config_.publisherKey;
        // A public key is 32 bytes, so 64 hex digits; either letter case is accepted.
        const bool usable = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                            });
        if (!usable)
            throw UpdaterError::processFailed(
                "This build of Corvane has no publisher key, so it cannot verify updates.");
    }

    // Only a real app folder that holds this very program is replaced.
    const std::string notAnApp = "Corvane is not running from an app folder (" + appFolder +
                                 "), so it cannot update itself. Install the update the way you installed the app.";
    struct stat st {};
    if (!endsWith(appFolder, ".app") || ::lstat(appFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw UpdaterError::processFailed(notAnApp);
    const std::string executable = files::join(appFolder, executableInApp);
    if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw UpdaterError::processFailed(notAnApp);
    std::error_code ec;
    // Both paths are resolved first, so a start through a symbolic link still compares equal. For
    // "/Applications/Name.app/Contents/MacOS/Name" the path relative to the folder is
    // "Contents/MacOS/Name", which passes; a program elsewhere gives a path starting with "..".
    const fs::path folder = fs::canonical(appFolder, ec);
    const fs::path running =
        config_.runningExecutable.empty() ? fs::path() : fs::canonical(config_.runningExecutable, ec);
    if (ec || running.empty() || !running.lexically_relative(folder).string().starts_with("Contents/"))
        throw UpdaterError::processFailed(notAnApp);

    // Where this user cannot write (an install under /usr), the update comes
    // the way the app came.
    const std::string parent = files::parentPath(appFolder);
    // The swap renames entries in the parent, and removing the old build afterwards deletes
    // entries inside the folder, so both must be writable.
    if (::access(appFolder.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0)
        throw UpdaterError::processFailed("Corvane is installed in " + parent +
                                          ", which this account cannot change. Install the update the way you "
                                          "installed the app (for example with your package manager).");
}

void Updater::download(const Url& url, const std::string& archive) const {
    const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw FileError("create", archive, errno);
    unsigned long long received = 0;
    int writeError = 0;
    bool tooLarge = false;
    HttpResponse response;
    try {
        std::optional<CurlHttpSession> own;
        HttpSession* session = config_.session;
        if (session == nullptr) {
            CurlHttpSession::Options options;
            options.maxBodyBytes = static_cast<size_t>(config_.maxDownloadBytes);
            session = &own.emplace(options);
        }
        HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.timeout = downloadTimeoutSeconds;
        request.bodySink = [&](std::string_view piece) {
            // Subtracting cannot wrap around, because `received` never exceeds the maximum. With a
            // limit of 1000 and 900 received, a piece of 100 bytes still fits and one of 101 stops
            // the transfer. Adding the sizes instead could overflow.
            if (piece.size() > config_.maxDownloadBytes - received) {
                tooLarge = true;
                return false;
            }
            received += piece.size();
            for (size_t done = 0; done < piece.size();) {
                const ssize_t w = ::write(fd, piece.data() + done, piece.size() - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    writeError = errno;
                    return false;
                }
                done += static_cast<size_t>(w);
            }
            return true;
        };
        response = session->send(request);
    } catch (const UrlError& error) {
        ::close(fd);
        // A sink that returns false makes the session fail with its own error, so the real cause
        // noted by the sink is looked at first: a full disk is reported as a write error, not as a
        // network one.
        if (writeError != 0) throw FileError("write", archive, writeError);
        if (tooLarge || error.code() == UrlError::Code::dataLengthExceedsMaximum)
            throw UpdaterError::processFailed("The downloaded update is larger than any release.");
        throw;
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A session that ignores the sink (a test's stand-in) hands the body back.
    if (writeError == 0 && !response.body.empty()) {
        if (response.body.size() > config_.maxDownloadBytes) {
            ::close(fd);
            throw UpdaterError::processFailed("The downloaded update is larger than any release.");
        }
        if (::write(fd, response.body.data(), response.body.size()) != static_cast<ssize_t>(response.body.size()))
            writeError = errno != 0 ? errno : EIO;
    }
    // Forces the data out so that late disk errors show up now, before the archive is unpacked.
    if (::fsync(fd) != 0 && writeError == 0) writeError = errno;
    if (::close(fd) != 0 && writeError == 0) writeError = errno;
    if (response.status != 200) throw UpdaterError::processFailed("Could not download the update (server error).");
    if (writeError != 0) throw FileError("write", archive, writeError);
}

void Updater::install(const Url& url, const std::string& appFolder, const std::string& offeredVersion) const {
    const std::string base = withoutTrailingSlashes(appFolder);
    checkBeforeDownload(url, base, offeredVersion);
    // The random name gives each run its own work folder, and mode 0700 keeps other users out of
    // it.
    const std::string work = files::join(config_.temporaryFolder, crypto::randomUUIDString());
    files::createDirectories(work, 0700);

    std::string staged;
    try {
        const std::string archive = files::join(work, archiveName);
        download(url, archive);
        const std::string extracted = files::join(work, extractedName);
        files::createDirectories(extracted, 0700);
        unpack(archive, extracted);
        removeTree(archive);

        // The first top-level entry named "*.app", in name order, and only
        // when it is a real folder.
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(extracted, ec))
            names.push_back(entry.path().filename().string());
        if (ec) throw FileError("list", extracted, ec.value());
        // Directory order is arbitrary; sorting makes the choice the same each time. Given "B.app"
        // and "A.app", "A.app" is taken.
        std::sort(names.begin(), names.end());
        const auto app =
            std::find_if(names.begin(), names.end(), [](const std::string& n) { return endsWith(n, ".app"); });
        if (app == names.end()) throw UpdaterError::noAppFoundInArchive();
        const std::string newApp = files::join(extracted, *app);
        struct stat st {};
        if (::lstat(newApp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw UpdaterError::noAppFoundInArchive();

        if (config_.method == Method::codeSignature) {
            try {
                run(config_.tools.xattr, {"-cr", newApp});
            } catch (const std::exception&) {
                // The quarantine mark only costs a prompt; go on.
            }
        }

        // Stage beside the installed folder so the swap is one rename on one
        // file system, and verify the staged copy: what is checked is exactly
        // what moves into place.
        staged = files::join(files::parentPath(base),
                             "." + files::lastComponent(base) + ".update-" + crypto::randomUUIDString());
        moveTree(newApp, staged);
        verify(staged, base, offeredVersion);
        files::swapPaths(staged, base);
        if (config_.method == Method::codeSignature) {
            try {
                run(config_.tools.lsregister, {"-f", base});
            } catch (const std::exception&) {
                // Launch Services re-reads the folder on its own sooner or later.
            }
        }
    } catch (...) {
        // Before the swap `staged` is the rejected or unfinished new build, so deleting it costs
        // nothing. It is still empty when the failure came earlier, and then only the work folder
        // goes.
        if (!staged.empty()) removeTree(staged);
        removeTree(work);
        throw;
    }
    // After the swap `staged` holds the previous build.
    removeTree(staged);
    removeTree(work);
}

void Updater::finish(const std::string& appFolder) const {
    // downloadAndInstall() hands over the folder as it received it, so trailing slashes are
    // trimmed here again.
    std::string base = appFolder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string script = relaunchScript(config_.pid, base, config_.tools);
    // The script has to be running before the quit, since nothing is left to start it afterwards;
    // it waits for this process by its id.
    if (config_.launchDetached) config_.launchDetached(config_.tools.sh, {"-c", script});
    if (config_.quit) config_.quit();
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens the string again. The path it's.app becomes
// 'it'\''s.app'.
std::string Updater::shellQuote(const std::string& path) {
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string Updater::relaunchScript(pid_t pid, const std::string& appFolder, const Tools& tools) {
    const std::string app = shellQuote(appFolder);
    const std::string exe = shellQuote(files::join(appFolder, executableInApp));
    // With an opener, the executable is run directly only if the opener fails; without one it is
    // run at once. exec puts the app in the shell's place, so no shell stays behind.
    const std::string start = tools.open.empty() ? "exec " + exe : tools.open + " -n " + app + " || exec " + exe;
    // Signal 0 delivers nothing and only tests whether the process exists, so the loop polls every
    // tenth of a second until the old app is gone. Starting earlier could have both running at
    // once.
    return "while " + tools.kill + " -0 " + std::to_string(pid) + " 2>/dev/null; do " + tools.sleep + " 0.1; done\n" +
           tools.sleep + " 0.5\n" + start;
}

}  // namespace corvane
