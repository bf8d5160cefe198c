// The background service as a systemd user unit (Linux): the unit file
// "corvane.service" in $XDG_CONFIG_HOME/systemd/user (default
// ~/.config/systemd/user), its output in the user's journal, and the
// `systemctl --user` calls (daemon-reload, enable, restart, disable --now,
// is-active) that load, unload and inspect it. An immutable value; nothing is
// cached between calls. Tests build it with a stand-in systemctl.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/service/background_service.hpp"

namespace corvane {

class SystemdUserService final : public BackgroundService {
public:
    static constexpr const char* unitName = "corvane.service";

    // The system systemctl. systemctl itself waits for each job to finish,
    // so nothing here sleeps.
    explicit SystemdUserService(const Environment& environment);
    SystemdUserService(const Environment& environment, std::string systemctlPath);

    const std::string& unitPath() const { return unitPath_; }

    // Asks the user manager first (ServiceError unavailable, and nothing
    // written, when there is none or systemctl cannot be started); then
    // writes the unit atomically, daemon-reload, enable (it starts at every
    // login) and restart (a running job is replaced, a stopped one started).
    // A refusal is ServiceError refused with systemctl's trimmed output.
    // Returns logLocation().
    std::string start(const ServiceConfig& config) const override;
    // Asks the user manager first (unavailable as in start); nothing more
    // when no unit is installed; otherwise `disable --now`, which stops the
    // job (systemd allows it TimeoutStopSec before SIGKILL) and keeps it
    // from starting at the next login. The unit file stays.
    void stop() const override;
    // `systemctl --user is-active` answers active, activating (this includes
    // the pause before a restart), reloading or deactivating.
    bool isLoaded() const override;
    // The unit file's ExecStart= read back; nothing when there is no unit,
    // no ExecStart= or it does not parse.
    std::optional<ServiceConfig> currentConfig() const override;
    // "journalctl --user -u corvane".
    std::string logLocation() const override;

private:
    struct CallResult {
        int status;
        std::string output;  // standard output and error together, as UTF-8
    };
    // systemctl --user with `arguments`; status -1 when it cannot be started.
    CallResult systemctl(const std::vector<std::string>& arguments) const;
    // Throws ServiceError unavailable unless the user manager answers.
    void requireUserManager() const;

    std::string unitPath_;
    std::string systemctlPath_;
};

// The unit file the service installs for `config` (whose interval must be
// usable: Error otherwise).
std::string systemdUnitText(const ServiceConfig& config);

// One command-line word quoted as systemd's unit syntax reads it: in double
// quotes, with "\\" and "\"" escaped, control and non-ASCII bytes as \xNN,
// "%" doubled (specifiers) and "$" doubled (variable expansion).
std::string systemdQuoted(const std::string& word);

// The words of an ExecStart= value as systemd reads them: "%%" is "%", items
// in double or single quotes with C-style escapes, "$$" is "$". Nothing when
// the value does not parse (an unterminated quote, a bad escape). Prefixes
// of the executable ("-", "@", ...) are dropped from the first word.
std::optional<std::vector<std::string>> systemdCommandWords(const std::string& value);

}  // namespace corvane
