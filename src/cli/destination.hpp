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

// The "OrExit" forms write their message to ctx.err and give nothing; the
// caller then ends with status 2.

// "usage: {usage}   (or run `{prog} login`)"
std::optional<Destination> requireDestinationOrExit(const Context& ctx, const std::string& usage);
// "not signed in — run `{prog} login --url <site>`"
std::optional<Destination> requireLoginDestinationOrExit(const Context& ctx);
// Stored credentials only, flags and environment ignored:
// "no saved login -- run `{prog} login` first."
bool requireLoginOrExit(const Context& ctx);

}  // namespace corvane::cli
