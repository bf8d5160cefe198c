// The background service as a per-user launchd agent (macOS): the property
// list in ~/Library/LaunchAgents, the log in ~/Library/Logs/Corvane, and the
// launchctl calls (print, bootout, bootstrap, enable, disable) in the
// "gui/<uid>" domain.
// An immutable value; nothing is cached between calls. Tests build it with a
// stand-in launchctl and a recording sleeper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/service/background_service.hpp"

namespace corvane {

class LaunchdService final : public BackgroundService {
public:
    static constexpr const char* label = "com.corvane.cli";

    // The current user's id, the system launchctl and real sleeps.
    explicit LaunchdService(const std::string& home);
    LaunchdService(const std::string& home, std::string launchctlPath, Sleeper sleeper);
    LaunchdService(const std::string& home, std::string launchctlPath, Sleeper sleeper, uint32_t uid);

    const std::string& plistPath() const { return plistPath_; }
    const std::string& logPath() const { return logPath_; }
    uint32_t uid() const { return uid_; }
    const std::string& launchAgentsDir() const { return launchAgentsDir_; }

    // unloadLegacy, write the property list (its failure ends here, before any
    // launchctl call about the job), `launchctl enable` the job (unavailable
    // when launchctl cannot be started), tear down a loaded job (ServiceError
    // "the previous instance did not stop within 10s -- ..." when it stays),
    // then up to five bootstraps 200..1000 ms apart; after the fifth failure
    // ServiceError with that attempt's trimmed output. Returns logPath.
    std::string start(const ServiceConfig& config) const override;
    // unloadLegacy; `launchctl disable` the job (ServiceError unavailable when
    // launchctl cannot be started); nothing more when the job is not loaded;
    // otherwise the teardown wait, ServiceError "did not stop within 10s --
    // ..." when it stays.
    void stop() const override;
    // `launchctl print gui/<uid>/com.corvane.cli` exits with 0.
    bool isLoaded() const override;
    // Reads the property list (XML or binary) at plistPath.
    std::optional<ServiceConfig> currentConfig() const override;
    std::string logLocation() const override { return logPath_; }

private:
    struct CallResult {
        int status;
        std::string output;  // standard output and error together, as UTF-8
    };

    void writePlist(const ServiceConfig& config) const;
    // Status -1 and "could not launch launchctl" when it cannot be started.
    CallResult launchctl(const std::vector<std::string>& arguments) const;
    void unloadLegacy() const;
    bool waitForTeardown() const;
    std::string jobTarget() const;
    std::string domainTarget() const;

    std::string plistPath_;
    std::string logPath_;
    uint32_t uid_;
    std::string launchAgentsDir_;
    std::string launchctlPath_;
    Sleeper sleeper_;
};

}  // namespace corvane
