// update: upgrade the tool through Homebrew and, when the background service
// was running, restart it on the new executable with its settings.
#include <ostream>

#include "cli/service_commands.hpp"
#include "core/agent_version.hpp"
#include "core/build_settings.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/protocol/text.hpp"
#include "core/service/background_service.hpp"

namespace corvane::cli {

namespace {

// Runs Homebrew on the terminal (its output and prompts reach the user
// directly). -1 after writing the message when it cannot be started.
int runBrew(const Context& ctx, const std::string& brew, const std::vector<std::string>& arguments) {
    ctx.out << std::flush;  // our lines first, then Homebrew's on the same terminal
    int startError = 0;
    const auto status = process::runInheriting(brew, arguments, &startError);
    if (status) return *status;
    commandFailed(ctx, FileError("start", brew, startError));
    return -1;
}

// What `brew list --versions corvane` prints, trimmed; nothing when empty or
// when Homebrew cannot be started. Compared as a whole, never parsed.
std::optional<std::string> installedVersion(const std::string& brew) {
    const auto outcome =
        process::runCapturing(brew, {"list", "--versions", "corvane"}, process::Capture::standardOutput);
    if (!outcome) return std::nullopt;
    std::string text(trimWhitespaceAndNewlines(decodeUTF8Lossy(outcome->output)));
    if (text.empty()) return std::nullopt;
    return text;
}

// This copy is the app's own (beside CorvaneAgent inside the app's folder,
// which the app's updater replaces whole). A link to the app beside it, as
// in a package's or an install's bin folder, does not make it the app's.
bool insideTheApp(const std::string& ownPath) {
    const std::string folder = files::parentPath(ownPath);
    return folder.ends_with("/Contents/MacOS") && process::isExecutableFile(files::join(folder, "CorvaneAgent"));
}

// Where Homebrew is not the channel: how to update the way this copy was
// installed, with the command to run. Status 1: nothing was updated. The
// package comes first: it holds the app's copy too, and the app cannot
// replace what the package manager owns.
int explainHowToUpdate(const Context& ctx) {
    const auto ownPath = resolveOwnExecutablePath(ctx);
    const std::string& prog = ctx.progName;
    if (ownPath) {
        const auto listed = files::readAll(files::join(ctx.tools.packageFileLists, "corvane.list"));
        if (listed && ("\n" + *listed).find("\n" + *ownPath + "\n") != std::string::npos) {
            ctx.err << prog << " was installed from the Debian package: install the newer package with\n"
                    << "  sudo apt install ./corvane_<version>_<arch>.deb\n"
                    << "then run `" << prog << " restart` if the background service runs.\n"
                    << std::flush;
            return kFailure;
        }
    }
    if (ownPath && insideTheApp(*ownPath)) {
        ctx.err << prog << " came with CorvaneAgent: update the app from its panel (Check for updates); the new "
                << "app brings its own " << prog << " and the service moves to it.\n"
                << std::flush;
        return kFailure;
    }
    ctx.err << prog << " was built from source: in the source folder run\n"
            << "  git pull && cmake --build build && cmake --install build\n"
            << "then run `" << prog << " restart` if the background service runs.\n"
            << std::flush;
    return kFailure;
}

}  // namespace

int runUpdate(Context& ctx) {
    if (ctx.tools.homebrew.empty()) return explainHowToUpdate(ctx);

    // Homebrew.
    std::optional<std::string> brew;
    for (const auto& candidate : ctx.tools.homebrew) {
        if (process::isExecutableFile(candidate)) {
            brew = candidate;
            break;
        }
    }
    if (!brew) {
        ctx.err << "Homebrew not found -- update " << ctx.progName << " however you originally installed it.\n"
                << std::flush;
        return kFailure;
    }

    // The service's situation, before anything changes.
    const auto service = backgroundServiceFor(ctx.environment, ctx.tools, ctx.sleeper);
    const bool wasLoaded = service->isLoaded();
    const auto prior = service->currentConfig();

    // Upgrade.
    const auto before = installedVersion(*brew);
    if (!before) {
        ctx.err << ctx.progName << " was not installed via Homebrew.\n"
                << "Install with: brew install " << build::brewTapFormula << '\n'
                << std::flush;
        return kFailure;
    }
    ctx.out << "checking for a newer " << ctx.progName << "\u2026\n" << std::flush;
    runBrew(ctx, *brew, {"update"});
    if (runBrew(ctx, *brew, {"upgrade", build::brewTapFormula}) != 0) {
        const int status = runBrew(ctx, *brew, {"upgrade", "corvane"});
        if (status != 0) return status & 0xff;  // a failed start (-1) ends the process with 255
    }

    // Compare and restart.
    const auto after = installedVersion(*brew);
    if (after && *after == *before) {
        ctx.out << "already up to date (" << *before << ").\n" << std::flush;
        return kSuccess;
    }
    if (!wasLoaded) {
        ctx.out << "updated.\n" << std::flush;
        return kSuccess;
    }
    const auto ownPath = resolveOwnExecutablePath(ctx);
    if (!ownPath) {
        ctx.out << "updated. Could not restart the background service automatically -- run `" << ctx.progName
                << " restart`.\n"
                << std::flush;
        return kSuccess;
    }
    try {
        // Everything as installed; only the executable is this one.
        service->start(mergedServiceConfig(prior, ServiceRequest{.executablePath = *ownPath}));
        ctx.out << "updated and restarted the background service on the new version.\n" << std::flush;
    } catch (const std::exception& e) {
        ctx.out << "updated, but restarting the background service failed: " << printableDescription(e) << " -- run `"
                << ctx.progName << " restart`.\n"
                << std::flush;
    }
    return kSuccess;
}

}  // namespace corvane::cli
