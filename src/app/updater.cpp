#include "app/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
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
#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"
#include "core/protocol/http.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Whole-exchange limit of the download: generous, an app is tens of MB.
constexpr double downloadTimeoutSeconds = 600;
constexpr size_t maxArchiveBytes = size_t{1} << 30;

void removeTree(const std::string& path) noexcept {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Swaps the two folders with one rename where the system has one (Linux
// renameat2 RENAME_EXCHANGE, macOS renamex_np RENAME_SWAP). Otherwise moves
// `installed` aside, moves `staged` into its place and leaves the old build at
// `staged`; a failure of the second move puts the old build back.
void swapFolders(const std::string& staged, const std::string& installed) {
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned renameExchange = 1U << 1;  // RENAME_EXCHANGE
    if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), renameExchange) == 0) return;
    if (errno != ENOSYS && errno != EINVAL) throw FileError("replace", installed, errno);
#elif defined(__APPLE__)
    if (::renamex_np(staged.c_str(), installed.c_str(), RENAME_SWAP) == 0) return;
    if (errno != ENOTSUP && errno != EINVAL) throw FileError("replace", installed, errno);
#endif
    const std::string aside = staged + ".old";
    if (::rename(installed.c_str(), aside.c_str()) != 0) throw FileError("replace", installed, errno);
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), installed.c_str());
        throw FileError("replace", installed, error);
    }
    ::rename(aside.c_str(), staged.c_str());
}

// Moves `from` to `to` (same parent preferred); across file systems copies
// the tree, keeping modes and links as they are, and removes the original.
void moveTree(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) throw FileError("move", from, errno);
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        removeTree(to);
        throw FileError("copy", from, ec.value());
    }
    removeTree(from);
}

// The TeamIdentifier line of `codesign -dv` output, or nothing.
std::optional<std::string> teamIdentifier(const std::string& details) {
    const std::string key = "TeamIdentifier=";
    const size_t at = details.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = details.find('\n', at);
    std::string team =
        details.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    if (team.empty() || team == "not set") return std::nullopt;
    return team;
}

struct ProcessOutcome {
    bool started = false;
    int exitCode = -1;
    std::string errorText;  // standard error, or the start failure
};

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

}  // namespace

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
    return {tools::ditto, tools::xattr, tools::lsregister, tools::codesign,
            tools::sh,    tools::kill,  tools::sleep,      tools::open};
}

Updater::Config Updater::Config::standard() {
#ifdef __APPLE__
    const Method method = Method::codeSignature;
#else
    const Method method = Method::manifest;
#endif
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
            [] { QCoreApplication::quit(); }};
}

Updater::Updater(Config config) : config_(std::move(config)) {}

void Updater::downloadAndInstall(const Url& url, const std::string& appFolder) const {
    install(url, appFolder);
    finish(appFolder);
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
        unpackZip(archive, destination);
    } catch (const UnpackError& error) {
        throw UpdaterError::processFailed(error.description());
    }
}

void Updater::verify(const std::string& newApp, const std::string& runningApp) const {
    if (config_.method == Method::manifest) {
        try {
            UpdateManifest::verify(newApp, config_.publisherKey);
        } catch (const SignatureError& error) {
            throw UpdaterError::processFailed(error.description());
        }
        return;
    }
    // Valid for the whole folder, then the same developer team as this app.
    run(config_.tools.codesign, {"--verify", "--deep", "--strict", newApp});
    const ProcessOutcome mine = runCapturingError(config_.tools.codesign, {"-dv", "--verbose=2", runningApp});
    const ProcessOutcome theirs = runCapturingError(config_.tools.codesign, {"-dv", "--verbose=2", newApp});
    const auto myTeam = teamIdentifier(mine.errorText);
    const auto theirTeam = teamIdentifier(theirs.errorText);
    if (!myTeam || !theirTeam || *myTeam != *theirTeam)
        throw UpdaterError::processFailed("The downloaded update is not signed by the developer of this app.");
}

void Updater::install(const Url& url, const std::string& appFolder) const {
    const std::string work = files::join(config_.temporaryFolder, crypto::randomUUIDString());
    files::createDirectories(work, 0700);

    std::string staged;
    try {
        HttpResponse response;
        {
            std::optional<CurlHttpSession> own;
            HttpSession* session = config_.session;
            if (session == nullptr) {
                CurlHttpSession::Options options;
                options.maxBodyBytes = maxArchiveBytes;
                session = &own.emplace(options);
            }
            HttpRequest request;
            request.method = "GET";
            request.url = url;
            request.timeout = downloadTimeoutSeconds;
            response = session->send(request);
        }
        if (response.status != 200) throw UpdaterError::processFailed("Could not download the update (server error).");

        const std::string archive = files::join(work, archiveName);
        files::writeAtomically(archive, response.body, 0600);
        response.body = std::string();
        const std::string extracted = files::join(work, extractedName);
        files::createDirectories(extracted, 0700);
        unpack(archive, extracted);

        // The first top-level entry named "*.app", in name order.
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(extracted, ec))
            names.push_back(entry.path().filename().string());
        if (ec) throw FileError("list", extracted, ec.value());
        std::sort(names.begin(), names.end());
        const auto app = std::find_if(names.begin(), names.end(), [](const std::string& n) {
            return n.size() > 4 && n.compare(n.size() - 4, 4, ".app") == 0;
        });
        if (app == names.end()) throw UpdaterError::noAppFoundInArchive();
        const std::string newApp = files::join(extracted, *app);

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
        std::string base = appFolder;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        staged = files::join(files::parentPath(base),
                             "." + files::lastComponent(base) + ".update-" + crypto::randomUUIDString());
        moveTree(newApp, staged);
        verify(staged, base);
        swapFolders(staged, base);
        if (config_.method == Method::codeSignature) {
            try {
                run(config_.tools.lsregister, {"-f", base});
            } catch (const std::exception&) {
                // Launch Services re-reads the folder on its own sooner or later.
            }
        }
    } catch (...) {
        if (!staged.empty()) removeTree(staged);
        removeTree(work);
        throw;
    }
    // After the swap `staged` holds the previous build.
    removeTree(staged);
    removeTree(work);
}

void Updater::finish(const std::string& appFolder) const {
    std::string base = appFolder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string script = relaunchScript(config_.pid, base, config_.tools);
    if (config_.launchDetached) config_.launchDetached(config_.tools.sh, {"-c", script});
    if (config_.quit) config_.quit();
}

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
    return "while " + tools.kill + " -0 " + std::to_string(pid) + " 2>/dev/null; do " + tools.sleep + " 0.1; done\n" +
           tools.sleep + " 0.5\n" + tools.open + " -n " + app + " || exec " + exe;
}

}  // namespace corvane
