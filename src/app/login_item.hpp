// Whether the app itself opens when the user logs in ("Open at login").
// The background service starts at login on its own (launchd, systemd);
// this is about the tray icon. On Linux it is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/corvane-agent.desktop (default
// ~/.config/autostart), that starts the app's own executable. The macOS
// build offers none: there the app opens at login only where the user put
// it among their own login items.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/platform/environment.hpp"

namespace corvane {

// The argument the entry starts the app with: it was started at login.
inline constexpr const char* atLoginArgument = "--at-login";

class LoginItem {
public:
    virtual ~LoginItem() = default;
    // Whether the app opens at login now.
    virtual bool isEnabled() const = 0;
    // From now on `executable` opens at login; rewrites an entry that names
    // another executable. Throws Error (FileError) when it cannot.
    virtual void enable(const std::string& executable) const = 0;
    // Nothing opens at login any more. Throws FileError when it cannot.
    virtual void disable() const = 0;
};

class XdgAutostartEntry : public LoginItem {
public:
    explicit XdgAutostartEntry(const Environment& environment);

    static constexpr const char* fileName = "corvane-agent.desktop";
    const std::string& file() const { return file_; }

    // Enabled: the file exists and does not say Hidden=true (how a desktop's
    // own settings turn an entry off).
    bool isEnabled() const override;
    void enable(const std::string& executable) const override;
    void disable() const override;

    // The whole entry for `executable`, started with atLoginArgument.
    static std::string entryFor(const std::string& executable);
    // `path` as one Exec= argument: in double quotes with `"`, `` ` ``, `$`
    // and `\` escaped, then every backslash doubled (the value's own
    // escaping) and "%" doubled (field codes). Throws Error for a path that
    // no entry can name: control characters or bytes that are not UTF-8.
    static std::string execArgument(const std::string& path);

private:
    std::string file_;
};

// This platform's login item: the XDG autostart entry outside macOS; none
// (nullptr) on macOS, whose app does not offer "Open at login".
std::shared_ptr<const LoginItem> loginItemFor(const Environment& environment);

}  // namespace corvane
