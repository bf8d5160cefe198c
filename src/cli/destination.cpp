/*
 * Settles which site and token a command uses and prints a hint when there are none.
 * requireDestinationOrExit and requireLoginDestinationOrExit both rest on requireDestination and
 * differ in wording, while requireLoginOrExit asks the credential store alone.
 */
#include "cli/destination.hpp"

#include <ostream>

#include "core/state/credential_store.hpp"

namespace corvane::cli {

std::optional<Destination> requireDestination(const Context& ctx) {
    const auto env = [&](const char* name) { return ctx.environment.variable(name); };
    // The flag wins over the variable for each value separately, so --url together with
    // CORVANE_TOKEN makes a complete pair.
    const std::optional<std::string> urlText = ctx.flag("url") ? ctx.flag("url") : env("CORVANE_URL");
    const std::optional<std::string> token = ctx.flag("token") ? ctx.flag("token") : env("CORVANE_TOKEN");

    if (urlText) {
        const auto url = Url::parse(*urlText);
        if (!url || !token) return std::nullopt;
        return Destination{*url, *token};
    }
    // A token without a URL ends here: with only CORVANE_TOKEN set the result is nothing, even
    // when a sign-in is stored.
    if (token) return std::nullopt;

    return storedDestination(ctx.environment.home);
}

std::optional<Destination> requireDestinationOrExit(const Context& ctx, const std::string& usage) {
    auto destination = requireDestination(ctx);
    if (!destination) ctx.err << "usage: " << usage << "   (or run `" << ctx.progName << " login`)\n" << std::flush;
    return destination;
}

std::optional<Destination> requireLoginDestinationOrExit(const Context& ctx) {
    auto destination = requireDestination(ctx);
    if (!destination) ctx.err << "not signed in \u2014 run `" << ctx.progName << " login --url <site>`\n" << std::flush;
    return destination;
}

bool requireLoginOrExit(const Context& ctx) {
    if (CredentialStore(ctx.environment.home).load()) return true;
    ctx.err << "no saved login -- run `" << ctx.progName << " login` first.\n" << std::flush;
    return false;
}

}  // namespace corvane::cli
