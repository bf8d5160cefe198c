// Fuzz target: the input is the content of the credentials file. Loading
// never throws; loaded credentials are written back and load again
// unchanged, and the destination taken from them is either complete or
// nothing.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "cli/destination.hpp"
#include "core/platform/files.hpp"
#include "core/state/credential_store.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string home = files::join(fuzz::scratchFolder(), "home");
    static const CredentialStore store(home);
    static const bool made = (files::createDirectories(files::join(home, ".claude")), true);
    (void)made;
    fuzz::writeFile(store.file(), fuzz::bytes(data, size));

    const auto credentials = store.load();
    std::ostringstream out, err;
    const cli::Context context{{"me"}, "corvane", Environment::fixed(home), out, err};
    const auto destination = cli::requireDestination(context);
    if (!credentials) {
        fuzz::check(!destination.has_value(), "no stored sign-in, no destination");
        return 0;
    }
    if (destination) {
        fuzz::check(destination->token == credentials->token, "the destination carries the stored token");
        fuzz::check(Url::parse(destination->url.absoluteString()) == destination->url, "the stored URL is stable");
    }

    store.save(*credentials);
    fuzz::check(store.load() == credentials, "credentials are written and load back unchanged");
    return 0;
}
