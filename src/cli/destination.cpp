/*
 * Works out which site and agent token a command talks to, and words the complaint when it cannot.
 * One lookup weighs flags, environment and saved login and ends in one of three ways: a
 * destination, a problem, or neither, which means not signed in. The wrappers around it differ in
 * what they print for the last two; the plain login check skips the lookup and asks the credential
 * store alone.
 */
#include "cli/destination.hpp"

#include <cctype>
#include <ostream>

#include "core/build_settings.hpp"
#include "core/platform/text_width.hpp"
#include "core/protocol/text.hpp"
#include "core/state/credential_store.hpp"

namespace corvane::cli {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// The text as it is shown inside a message: on one line, safe, not too long.
std::string quoted(const std::string& text) { return "\"" + shortenedToWidth(terminalSafe(text), 60) + "\""; }

std::string problemPrefix(const Context& ctx) { return ctx.progName + " " + ctx.command() + ": "; }

}  // namespace

std::optional<std::string> siteAddressProblem(const std::string& source, const std::string& text) {
    if (Url::parse(text)) return std::nullopt;
    if (trimWhitespaceAndNewlines(text).empty())
        return source + " is empty -- give the site's address, such as " + build::defaultSiteURL;
    const size_t separator = text.find("://");
    if (separator == std::string::npos)
        return source + " " + quoted(text) + " is not a web address -- one starts with http:// or https://";
    if (!startsWithNoCase(text, "http://") && !startsWithNoCase(text, "https://"))
        return source + " " + quoted(text) + " is not an http or https address";
    return source + " " + quoted(text) + " is not a usable web address";
}

DestinationLookup lookUpDestination(const Context& ctx) {
    const auto env = [&](const char* name) { return ctx.environment.variable(name); };
    // Presence decides, not content: a --url that does not parse is reported, not replaced by
    // CORVANE_URL.
    const bool urlFlag = ctx.flag("url").has_value();
    const bool tokenFlag = ctx.flag("token").has_value();
    const std::optional<std::string> urlText = urlFlag ? ctx.flag("url") : env("CORVANE_URL");
    const std::optional<std::string> token = tokenFlag ? ctx.flag("token") : env("CORVANE_TOKEN");
    const std::string urlSource = urlFlag ? "--url" : "CORVANE_URL";
    const std::string tokenSource = tokenFlag ? "--token" : "CORVANE_TOKEN";

    if (urlText) {
        if (auto problem = siteAddressProblem(urlSource, *urlText)) return {std::nullopt, std::move(problem)};
        if (!token)
            return {std::nullopt, "the token is missing: with " + urlSource +
                                      ", give --token or set CORVANE_TOKEN too (the saved login is used only "
                                      "without either)"};
        // This second parse cannot come back empty, since siteAddressProblem gives nothing only
        // when the same text parses.
        return {Destination{*Url::parse(*urlText), *token}, std::nullopt};
    }
    if (token)
        return {std::nullopt, "the site is missing: with " + tokenSource +
                                  ", give --url or set CORVANE_URL too (the saved login is used only without either)"};

    if (auto stored = storedDestination(ctx.environment.home)) return {std::move(stored), std::nullopt};
    // Loading again tells a saved login that gave no destination, which is a problem to report,
    // from no login at all, which falls through to the empty result.
    if (const auto saved = CredentialStore(ctx.environment.home).load())
        return {std::nullopt, "the saved login names no usable site (" + quoted(saved->url) + ") -- run `" +
                                  ctx.progName + " login` again"};
    return {};
}

std::optional<Destination> requireDestination(const Context& ctx) { return lookUpDestination(ctx).destination; }

std::optional<Destination> requireDestinationOrExit(const Context& ctx, const std::string& usage) {
    DestinationLookup lookup = lookUpDestination(ctx);
    // A member of a local struct is not moved on return by itself, hence the explicit move.
    if (lookup.destination) return std::move(lookup.destination);
    if (lookup.problem) ctx.err << problemPrefix(ctx) << *lookup.problem << '\n';
    ctx.err << "usage: " << usage << "   (or run `" << ctx.progName << " login`)\n" << std::flush;
    return std::nullopt;
}

// Where requireDestinationOrExit adds its usage line after a problem, this prints one line: the
// problem or the sign-in hint.
std::optional<Destination> requireLoginDestinationOrExit(const Context& ctx) {
    DestinationLookup lookup = lookUpDestination(ctx);
    if (lookup.destination) return std::move(lookup.destination);
    if (lookup.problem)
        ctx.err << problemPrefix(ctx) << *lookup.problem << '\n' << std::flush;
    else
        ctx.err << "not signed in \u2014 run `" << ctx.progName << " login --url <site>`\n" << std::flush;
    return std::nullopt;
}

// A login that loads is enough here. Its URL is not parsed, so true does not promise that
// lookUpDestination finds a destination.
bool requireLoginOrExit(const Context& ctx) {
    if (CredentialStore(ctx.environment.home).load()) return true;
    ctx.err << "no saved login -- run `" << ctx.progName << " login` first.\n" << std::flush;
    return false;
}

}  // namespace corvane::cli
