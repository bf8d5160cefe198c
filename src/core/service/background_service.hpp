// The per-user background service as its callers (start, stop, restart,
// update, the menu-bar app) see it. LaunchdService is the macOS manager; another
// one (a systemd user unit) can implement the same interface and be chosen in
// backgroundServiceFor() without any caller changing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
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

// A failed call to the service manager. description(): "launchctl failed: "
// and the message.
class ServiceError : public Error {
public:
    enum class Kind { launchctl };

    static ServiceError launchctl(std::string message) { return ServiceError(Kind::launchctl, std::move(message)); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::string description() const override { return "launchctl failed: " + message_; }

private:
    ServiceError(Kind kind, std::string message)
        : Error("launchctl failed: " + message), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

class BackgroundService {
public:
    virtual ~BackgroundService() = default;

    // Installs the job `executablePath run --interval N [--share-plan]
    // [--exclude A,B]` and (re)loads it, replacing a job that is running.
    // Returns the path of the job's log file. Throws ServiceError when the
    // manager refuses, the file-system error when the definition cannot be
    // written, and Error for an interval that jobArguments() cannot write.
    virtual std::string start(const std::string& executablePath, double interval, bool sharePlan,
                              const std::vector<std::string>& excluded) const = 0;

    // Unloads the job and waits for its process to end; succeeds when nothing
    // was loaded. The definition stays installed. Throws ServiceError.
    virtual void stop() const = 0;

    // Whether the manager has the job loaded. Never throws.
    virtual bool isLoaded() const = 0;

    // The installed definition's settings, loaded or not; nothing when there
    // is no readable definition. Never throws.
    virtual std::optional<ServiceConfig> currentConfig() const = 0;
};

// The service manager of this platform for the user whose home folder is
// `home`. `sleeper` paces retries and polls.
std::unique_ptr<BackgroundService> backgroundServiceFor(const std::string& home, const ToolPaths& tools,
                                                        Sleeper sleeper);

// The program arguments of the job: executablePath, "run", "--interval", the
// whole seconds (truncated toward zero), then "--share-plan" when sharePlan,
// then "--exclude" and the folders joined by commas when there are any.
// Throws Error when the interval is not usable (isUsableInterval).
std::vector<std::string> jobArguments(const std::string& executablePath, double interval, bool sharePlan,
                                      const std::vector<std::string>& excluded);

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
