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
    const char* theComputer;     // "the Mac"
    const char* iconPlace;       // "menu bar"
    const char* serviceManager;  // "launchd"
    const char* appFolder;       // "app bundle": the folder that holds the app and its corvane
};

constexpr PlatformWords platformWords() {
#if defined(__APPLE__)
    return {"this Mac", "the Mac", "menu bar", "launchd", "app bundle"};
#else
    return {"this computer", "the computer", "tray", "systemd", "app folder"};
#endif
}

}  // namespace corvane
