// start, stop and restart: install, remove and replace the background service
// from a terminal. They gather settings, call the service manager, print one
// or two lines and return.
#include "cli/service_commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <ostream>

#include "cli/destination.hpp"
#include "cli/interval.hpp"
#include "core/agent_version.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/protocol/text.hpp"
#include "core/service/background_service.hpp"

namespace corvane::cli {

namespace {

long long wholeSeconds(double seconds) { return static_cast<long long>(std::trunc(seconds)); }

std::unique_ptr<BackgroundService> serviceFor(const Context& ctx) {
    return backgroundServiceFor(ctx.environment.home, ctx.tools, ctx.sleeper);
}

std::optional<std::string> currentFolder() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    return buffer;
}

// The own path, or the message and status 1 already written.
std::optional<std::string> ownPathOrFail(const Context& ctx) {
    auto path = resolveOwnExecutablePath(ctx);
    if (!path) ctx.err << "could not resolve this binary's own path\n" << std::flush;
    return path;
}

}  // namespace

std::optional<std::string> resolveOwnExecutablePath(const Context& ctx) {
    const std::string& invoked = ctx.programPath;
    if (!invoked.empty() && invoked.front() == '/') return invoked;

    const auto outcome = process::runCapturing(ctx.tools.which, {invoked}, process::Capture::standardOutput);
    if (!outcome) return std::nullopt;
    std::string path(trimWhitespaceAndNewlines(decodeUTF8Lossy(outcome->output)));
    if (path.empty()) return std::nullopt;
    if (path.front() == '/') return path;

    // `which` echoes a relative path that contains a slash ("./corvane",
    // "build/corvane"); launchd runs the job from "/", so anchor it here.
    std::string_view rest = path;
    while (rest.substr(0, 2) == "./") {
        rest.remove_prefix(2);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    }
    const auto folder = currentFolder();
    if (!folder) return std::nullopt;
    return files::join(*folder, std::string(rest));
}

int runStart(Context& ctx) {
    if (!requireLoginOrExit(ctx)) return kUsage;
    const auto ownPath = ownPathOrFail(ctx);
    if (!ownPath) return kFailure;
    const IntervalFlag interval = intervalFlag(ctx, AgentDefaults::syncIntervalSeconds);
    if (interval.refusal) {
        ctx.err << *interval.refusal << '\n' << std::flush;
        return kUsage;
    }
    const bool sharePlan = ctx.hasArgument("--share-plan");

    try {
        const std::string logPath = serviceFor(ctx)->start(*ownPath, interval.seconds, sharePlan, ctx.excluded());
        ctx.out << "started -- syncing every " << wholeSeconds(interval.seconds)
                << "s in the background. You can close this terminal; it survives reboot and restarts if it "
                   "crashes.\n"
                << "logs: " << logPath << '\n'
                << std::flush;
        return kSuccess;
    } catch (const std::exception& e) {
        return commandFailed(ctx, e);
    }
}

int runStop(Context& ctx) {
    try {
        serviceFor(ctx)->stop();
        ctx.out << "stopped.\n" << std::flush;
        return kSuccess;
    } catch (const std::exception& e) {
        return commandFailed(ctx, e);
    }
}

int runRestart(Context& ctx) {
    if (!requireLoginOrExit(ctx)) return kUsage;
    const auto ownPath = ownPathOrFail(ctx);
    if (!ownPath) return kFailure;

    const auto service = serviceFor(ctx);
    const auto installed = service->currentConfig();

    // Each setting: the flag when given, else the installed job's, else the default.
    const IntervalFlag interval =
        intervalFlag(ctx, installed ? installed->interval : AgentDefaults::syncIntervalSeconds);
    if (interval.refusal) {
        ctx.err << *interval.refusal << '\n' << std::flush;
        return kUsage;
    }
    bool sharePlan = installed && installed->sharePlan;
    if (ctx.hasArgument("--share-plan"))
        sharePlan = true;
    else if (ctx.hasArgument("--no-share-plan"))
        sharePlan = false;
    // `--exclude ""` is given and empty: it clears the installed exclusions.
    const std::vector<std::string> excluded =
        ctx.flag("exclude") ? ctx.excluded() : (installed ? installed->excluded : std::vector<std::string>{});

    try {
        const std::string logPath = service->start(*ownPath, interval.seconds, sharePlan, excluded);
        ctx.out << "restarted -- syncing every " << wholeSeconds(interval.seconds) << "s in the background.\n"
                << "logs: " << logPath << '\n'
                << std::flush;
        return kSuccess;
    } catch (const std::exception& e) {
        return commandFailed(ctx, e);
    }
}

}  // namespace corvane::cli
