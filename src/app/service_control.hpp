// The background service as the app's model sees it: load, unload and inspect
// the per-user job that runs the command-line tool. The model calls these
// from background threads, so an implementation must be safe to use from
// any thread (an immutable value). Tests give the model another one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ServiceConfig {
    double interval = 300;
    bool sharePlan = false;
    std::string executablePath;
    std::vector<std::string> excluded;

    bool operator==(const ServiceConfig&) const = default;
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // Whether the job is loaded. Never throws.
    virtual bool isLoaded() const = 0;
    // The installed job's settings, read from its definition; nothing when
    // none is installed or it cannot be read. Never throws.
    virtual std::optional<ServiceConfig> currentConfig() const = 0;
    // Installs the job with these settings and loads it (a loaded job is
    // replaced). Returns the log file's path. Throws Error.
    virtual std::string start(const std::string& executablePath, double interval, bool sharePlan,
                              const std::vector<std::string>& excluded) const = 0;
    // Unloads the job; succeeds when it is not loaded. Throws Error.
    virtual void stop() const = 0;
};

}  // namespace corvane
