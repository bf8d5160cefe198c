// The words for this platform in text a user reads: what the computer is
// called, where the app's icon sits, which manager runs the background job
// and what the app's own folder is called. Chosen once, here, for the
// platform this was built for, so no text elsewhere names the Mac or launchd
// on a computer that has neither.
#pragma once

#include <string>

namespace corvane {

struct PlatformWords {
    const char* thisComputer;    // "this Mac"
    const char* iconPlace;       // "menu bar"
    const char* serviceManager;  // "launchd"
    const char* appFolder;       // "app bundle": the folder that holds the app and its corvane
    // How long the background job lasts: a launch agent outlives a logout,
    // a systemd user unit ends with the session (unless lingering is on) and
    // starts again at the next login.
    const char* serviceLasts;  // "it keeps syncing after you close this menu, log out, or restart the Mac"
};

constexpr PlatformWords platformWords() {
#if defined(__APPLE__)
    return {"this Mac", "menu bar", "launchd", "app bundle",
            "it keeps syncing after you close this menu, log out, or restart the Mac"};
#else
    return {"this computer", "tray", "systemd", "app folder",
            "it keeps syncing after you close this menu and starts again when you log in"};
#endif
}

}  // namespace corvane
