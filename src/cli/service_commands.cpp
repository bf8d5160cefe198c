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
    return backgroundServiceFor(ctx.environment, ctx.tools, ctx.sleeper);
}

// "{prog} {command} failed: {description}", and for a manager that could not
// be asked at all what to do instead.
int serviceFailed(const Context& ctx, const std::exception& error) {
    std::string description = describeError(error);
    if (const auto* service = dynamic_cast<const ServiceError*>(&error);
        service != nullptr && service->kind() == ServiceError::Kind::unavailable)
        description +=
            " -- without a service manager, run `" + ctx.progName + " run` from your session's own startup instead";
    return commandFailed(ctx, description);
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
    // "build/corvane"); the service manager runs the job from elsewhere, so
    // anchor it here.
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
    // start keeps nothing of an installed job: what is not given takes its default.
    const ServiceConfig config{.interval = intervalFlag(ctx).value_or(AgentDefaults::syncIntervalSeconds),
                               .sharePlan = ctx.hasFlag("share-plan"),
                               .executablePath = *ownPath,
                               .excluded = ctx.excluded()};

    try {
        const std::string logs = serviceFor(ctx)->start(config);
        ctx.out << "started -- syncing every " << wholeSeconds(config.interval)
                << "s in the background. You can close this terminal; it survives reboot and restarts if it "
                   "crashes.\n"
                << "logs: " << logs << '\n'
                << std::flush;
        return kSuccess;
    } catch (const std::exception& e) {
        return serviceFailed(ctx, e);
    }
}

int runStop(Context& ctx) {
    try {
        serviceFor(ctx)->stop();
        ctx.out << "stopped; it will not start at login\n" << std::flush;
        return kSuccess;
    } catch (const ServiceError& e) {
        if (e.kind() != ServiceError::Kind::unavailable) {
            return serviceFailed(ctx, e);
        }
        ctx.err << ctx.progName << " stop: the service manager could not be asked (" << printableDescription(e)
                << "), so nothing was stopped\n"
                << std::flush;
        return kFailure;
    } catch (const std::exception& e) {
        return serviceFailed(ctx, e);
    }
}

int runRestart(Context& ctx) {
    if (!requireLoginOrExit(ctx)) return kUsage;
    const auto ownPath = ownPathOrFail(ctx);
    if (!ownPath) return kFailure;

    // What the flags ask; the rest is kept from the installed job.
    ServiceRequest request{.executablePath = *ownPath};
    request.interval = intervalFlag(ctx);
    if (ctx.hasFlag("share-plan"))
        request.sharePlan = true;
    else if (ctx.hasFlag("no-share-plan"))
        request.sharePlan = false;
    // `--exclude ""` is given and empty: it clears the installed exclusions.
    if (ctx.flag("exclude")) request.excluded = ctx.excluded();

    try {
        const auto service = serviceFor(ctx);
        const ServiceConfig config = mergedServiceConfig(service->currentConfig(), request);
        const std::string logs = service->start(config);
        ctx.out << "restarted -- syncing every " << wholeSeconds(config.interval) << "s in the background.\n"
                << "logs: " << logs << '\n'
                << std::flush;
        return kSuccess;
    } catch (const std::exception& e) {
        return serviceFailed(ctx, e);
    }
}

}  // namespace corvane::cli
