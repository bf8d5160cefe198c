// The command line of corvane-site: serving, and the admin subcommands that
// create and revoke agent tokens directly in the database file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "site/site_server.hpp"

namespace corvane::site {

constexpr int defaultSitePort = 8787;
constexpr const char* defaultDatabaseFile = "corvane-site.db";

std::string siteUsage();

// The server options of `args` (without the program name). Throws
// UsageError for unknown flags, missing or malformed values.
class UsageError : public Error {
public:
    using Error::Error;
};
SiteConfig parseServeOptions(const std::vector<std::string>& args);

// `token create --db PATH --handle NAME` prints a new token on `out`;
// `token revoke --db PATH (--handle NAME | --token TOKEN | --token -)`
// revokes every live token of the handle, or the one token (read from
// `in` for "-"). Returns the exit status: 0, 1 when it failed or revoked
// nothing, 2 for usage problems.
int runTokenCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// The whole program: --help, the token subcommands, or serving until SIGINT
// or SIGTERM (then the server stops, the database closes and the status is 0).
int siteMain(int argc, char** argv);

}  // namespace corvane::site
