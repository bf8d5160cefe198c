// Fuzz target: the input is the site's answer to the project list request.
// It ends in a list or a typed error; each listed project encodes and decodes
// back unchanged, and renaming it builds a request for one path segment.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/protocol/remote_project.hpp"
#include "core/protocol/uploader.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HttpResponse response = fuzz::responseFromInput(fuzz::bytes(data, size));
    fuzz::ScriptedSession session(response);
    const Uploader uploader(
        fuzz::siteURL(), "token", 0, 30, [](double) {}, session);
    std::vector<RemoteProject> projects;
    try {
        projects = uploader.projects();
        fuzz::check(response.status == 200, "only a 200 lists projects");
    } catch (const Error& error) {
        fuzz::check(isValidUTF8(error.description()), "the description is valid UTF-8");
        return 0;
    }
    for (const auto& project : projects) {
        fuzz::check(remoteProjectFromJSON(toJSON(project)) == project, "a project encodes and decodes back");
        try {
            uploader.renameProject(project.id, project.displayName);
        } catch (const Error&) {}
        const std::string& path = session.last.url.path();
        fuzz::check(path.rfind("/api/projects/", 0) == 0 && path.find('/', 14) == std::string::npos,
                    "the project id is one path segment");
        if (projects.size() > 8) break;
    }
    return 0;
}
