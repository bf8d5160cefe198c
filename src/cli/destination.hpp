// Where a command sends its requests: the site's base URL and the agent token,
// from the flags, then the environment, then the stored sign-in.
#pragma once

#include <optional>
#include <string>

#include "cli/context.hpp"
#include "core/state/destination.hpp"

namespace corvane::cli {

// --url / CORVANE_URL and --token / CORVANE_TOKEN (each chosen separately);
// when neither names a URL nor a token, the stored sign-in. Both values always
// come from one source: a URL on the command line never borrows the stored
// token. Nothing when the source is incomplete or its URL does not parse.
std::optional<Destination> requireDestination(const Context& ctx);

// The same resolution, with the reason when it finds nothing although
// something was given: a URL that does not parse, a URL without a token or
// a token without a URL, a stored sign-in whose URL does not parse. No
// problem when nothing was given and nothing is stored (not signed in).
struct DestinationLookup {
    std::optional<Destination> destination;
    std::optional<std::string> problem;
};
DestinationLookup lookUpDestination(const Context& ctx);

// Why `text`, given through `source` ("--url", "CORVANE_URL"), is not a site
// address: empty, no scheme, not http or https, or otherwise unusable.
// Nothing when it parses.
std::optional<std::string> siteAddressProblem(const std::string& source, const std::string& text);

// The "OrExit" forms write their message to ctx.err and give nothing; the
// caller then ends with status 2. Where the lookup has a problem, it comes
// first, as "{prog} {command}: {problem}".

// "usage: {usage}   (or run `{prog} login`)", after the problem if any
std::optional<Destination> requireDestinationOrExit(const Context& ctx, const std::string& usage);
// The problem, or else "not signed in — run `{prog} login --url <site>`"
std::optional<Destination> requireLoginDestinationOrExit(const Context& ctx);
// Stored credentials only, flags and environment ignored:
// "no saved login -- run `{prog} login` first."
bool requireLoginOrExit(const Context& ctx);

}  // namespace corvane::cli
