// The per-user background service as its callers (start, stop, restart,
// update, status, the menu-bar app) see it. LaunchdService is the macOS
// manager, SystemdUserService the Linux one; backgroundServiceFor() picks the
// one ToolPaths names, so no caller tests the platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/platform/environment.hpp"
#include "core/platform/error.hpp"
#include "core/platform/tool_paths.hpp"

namespace corvane {

// What the installed job runs with, read back from its definition.
struct ServiceConfig {
    double interval = 0;  // seconds
    bool sharePlan = false;
    std::string executablePath;
    std::vector<std::string> excluded;  // folders the job leaves out of every scan

    bool operator==(const ServiceConfig&) const = default;
};

// A failed call to the service manager. `tool` names the manager's program
// ("launchctl", "systemctl"); description(): "<tool> failed: " and the message.
// `unavailable` means the manager could not be asked at all (its program
// would not start, or there is no manager for this user); `refused` means it
// answered and said no.
class ServiceError : public Error {
public:
    enum class Kind { refused, unavailable };

    static ServiceError refused(std::string tool, std::string message) {
        return ServiceError(Kind::refused, std::move(tool), std::move(message));
    }
    static ServiceError unavailable(std::string tool, std::string message) {
        return ServiceError(Kind::unavailable, std::move(tool), std::move(message));
    }

    Kind kind() const { return kind_; }
    const std::string& tool() const { return tool_; }
    const std::string& message() const { return message_; }
    std::string description() const override { return tool_ + " failed: " + message_; }

private:
    ServiceError(Kind kind, std::string tool, std::string message)
        : Error(tool + " failed: " + message), kind_(kind), tool_(std::move(tool)), message_(std::move(message)) {}
    Kind kind_;
    std::string tool_;
    std::string message_;
};

class BackgroundService {
public:
    virtual ~BackgroundService() = default;

    // Installs the job `config.executablePath run --interval N [--share-plan]
    // [--exclude A,B]`, enables it for every login and (re)loads it,
    // replacing a job that is running. Returns where the job's output can be
    // read (a log file's path, or the command that shows it). Throws
    // ServiceError when the manager refuses or cannot be asked, the
    // file-system error when the definition cannot be written, and Error for
    // an interval that jobArguments() cannot write.
    virtual std::string start(const ServiceConfig& config) const = 0;

    // Unloads the job, waits for its process to end and disables it, so that
    // it stays stopped at the next login; succeeds when nothing was loaded.
    // The definition stays installed. Throws ServiceError (kind unavailable
    // when the manager could not be asked at all).
    virtual void stop() const = 0;

    // Whether the manager has the job loaded. Never throws; false when the
    // manager cannot be asked.
    virtual bool isLoaded() const = 0;

    // The installed definition's settings, loaded or not; nothing when there
    // is no readable definition. Never throws.
    virtual std::optional<ServiceConfig> currentConfig() const = 0;

    // Where a person reads the job's output: a log file's path, or the
    // command that prints it.
    virtual std::string logLocation() const = 0;
};

// What a caller asks of a (re)started job. Each setting given replaces the
// installed one; a setting left open keeps the installed job's value, and
// without an installed job takes the default (interval 300, plan sharing
// `sharePlanWhenNew`, no exclusions).
struct ServiceRequest {
    std::string executablePath;  // always the caller's own tool, never the installed one
    std::optional<double> interval = std::nullopt;
    std::optional<bool> sharePlan = std::nullopt;
    std::optional<std::vector<std::string>> excluded = std::nullopt;
    bool sharePlanWhenNew = false;
};

// The one rule of what a restart keeps: `request` over `installed` over the
// defaults. Used by `restart`, `update` and every restart the app makes.
ServiceConfig mergedServiceConfig(const std::optional<ServiceConfig>& installed, const ServiceRequest& request);

// The service manager `tools.serviceManager` names, for the user whose
// environment is `environment` (home folder, XDG_CONFIG_HOME). `sleeper`
// paces retries and polls.
std::unique_ptr<BackgroundService> backgroundServiceFor(const Environment& environment, const ToolPaths& tools,
                                                        Sleeper sleeper);

// The program arguments of the job: config.executablePath, "run", "--interval", the
// whole seconds (truncated toward zero), then "--share-plan" when sharePlan,
// then "--exclude" and the folders joined by commas when there are any.
// Throws Error when the interval is not usable (isUsableInterval).
std::vector<std::string> jobArguments(const ServiceConfig& config);

// Reads settings back from job arguments: element 0 is the executable; the
// element after the first "--interval" is the interval (300 when missing,
// last, not a number or not usable); "--share-plan" anywhere turns plan
// sharing on; the element after the first "--exclude" is split on commas,
// empty pieces dropped. Nothing when `arguments` is empty.
std::optional<ServiceConfig> configFromJobArguments(const std::vector<std::string>& arguments);

// Finite, and its whole part fits a signed 64-bit integer.
bool isUsableInterval(double seconds);

// The whole text as a C-locale decimal number (exponent allowed; no leading
// blanks, no trailing characters, no hexadecimal), the rule of the --interval
// flag. "inf" and "nan" read as numbers; isUsableInterval refuses them.
std::optional<double> parseIntervalText(const std::string& text);

}  // namespace corvane
