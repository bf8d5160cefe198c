// `login`: the browser sign-in, driven with a given browser opener, so that
// tests can record what would have been opened. runLogin uses the system's.
#pragma once

#include "cli/browser_opener.hpp"
#include "cli/context.hpp"

namespace corvane::cli {

// Asks the site (--url, CORVANE_URL or the built-in site) for a code and a
// link, opens the link, polls every 2 seconds on ctx.sleeper until approved,
// denied or expired (by the site or by ctx.clock), and stores the approval's
// URL and token. Returns the exit status: 0 signed in, 1 failed, denied or
// expired, 2 for a site URL that does not parse.
int login(const Context& ctx, const BrowserOpener& opener);

}  // namespace corvane::cli
