// Fuzz target: the input is the site's answer to the calls whose answers
// carry no record: the project-name preference, a rename, and the heartbeat.
// Each ends in success or a typed error; only a 200 sets the preference.
#include <cstddef>
#include <cstdint>

#include "core/protocol/agent_prefs_client.hpp"
#include "core/protocol/uploader.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HttpResponse response = fuzz::responseFromInput(fuzz::bytes(data, size));
    fuzz::ScriptedSession session(response);
    const AgentPrefsClient prefs(fuzz::siteURL(), "token", 15, session);
    try {
        prefs.setShowProjectNames(true);
        fuzz::check(response.status == 200, "only a 200 sets the preference");
    } catch (const Error& error) {
        fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
    }
    const Uploader uploader(
        fuzz::siteURL(), "token", 0, 30, [](double) {}, session);
    try {
        uploader.renameProject("p_01", "side project");
        fuzz::check(response.status == 200, "only a 200 renames");
    } catch (const Error& error) {
        fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
    }
    try {
        uploader.heartbeat("6f1c0a52-8d4e-4f7b-9a31-2c5e7d9b0f14", "darwin", "0.1.27", 2);
        fuzz::check(response.status >= 200 && response.status <= 299, "only a 2xx records a heartbeat");
    } catch (const Error& error) {
        fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
    }
    return 0;
}
