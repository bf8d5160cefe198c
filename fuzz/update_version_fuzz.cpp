// Fuzz target: the input is the answer to the update checker's request for
// version.txt. The check never throws; an offered update is newer than the
// running version; version comparison is a strict order.
#include <cstddef>
#include <cstdint>

#include "core/protocol/update_checker.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Url downloads = *Url::parse("https://site.test/downloads/");
    const std::string_view input = fuzz::bytes(data, size);
    const HttpResponse response = fuzz::responseFromInput(input);
    fuzz::ScriptedSession session(response);
    const UpdateChecker checker(15, session, downloads);
    for (const std::string_view running : {"0.1.27", "1.0.0"}) {
        const auto result = checker.checkForUpdate(running);
        switch (result.kind) {
            case UpdateChecker::CheckResult::Kind::available:
                fuzz::check(result.update && UpdateChecker::isNewer(result.update->version, running),
                            "an offered update is newer");
                fuzz::check(isValidUTF8(result.update->version), "the offered version is valid UTF-8");
                break;
            case UpdateChecker::CheckResult::Kind::failed:
                fuzz::check(!result.message.empty() && isValidUTF8(result.message), "a failure has a message");
                break;
            case UpdateChecker::CheckResult::Kind::upToDate: break;
        }
    }

    // The body's first two lines as two versions.
    const std::string_view body = response.body;
    const size_t cut = body.find('\n');
    const std::string_view a = body.substr(0, cut);
    const std::string_view b = cut == std::string_view::npos ? std::string_view() : body.substr(cut + 1);
    fuzz::check(!UpdateChecker::isNewer(a, a), "no version is newer than itself");
    fuzz::check(!(UpdateChecker::isNewer(a, b) && UpdateChecker::isNewer(b, a)), "newer is one way only");
    return 0;
}
