// `login` and `logout`: the stored sign-in.
#include "cli/login_command.hpp"

#include <algorithm>
#include <ostream>

#include "cli/commands.hpp"
#include "core/build_settings.hpp"
#include "core/protocol/login_client.hpp"
#include "core/protocol/text.hpp"
#include "core/state/credential_store.hpp"

namespace corvane::cli {

namespace {

constexpr double kPollSeconds = 2;
constexpr int kFailuresTolerated = 4;  // the fifth failed poll in a row ends the login
// Longer than any code lives, and small enough that the deadline cannot
// overflow the clock whatever the site says.
constexpr int64_t kLongestExpirySeconds = int64_t{100} * 365 * 24 * 3600;

int failed(const Context& ctx, const std::exception& error) {
    ctx.err << ctx.progName << " login failed: " << terminalSafe(describeError(error)) << '\n' << std::flush;
    return kFailure;
}

int expired(const Context& ctx) {
    ctx.out << "\nThat link expired before it was approved. Run `" << ctx.progName << " login` again.\n" << std::flush;
    return kFailure;
}

}  // namespace

int login(const Context& ctx, const BrowserOpener& opener) {
    // The site: --url, else CORVANE_URL, else the built-in one.
    std::optional<std::string> siteText = ctx.flag("url");
    if (!siteText) siteText = ctx.environment.variable("CORVANE_URL");
    const auto site = Url::parse(siteText.value_or(build::defaultSiteURL));
    if (!site) {
        ctx.err << "usage: " << ctx.progName << " login [--url URL]\n" << std::flush;
        return kUsage;
    }
    const LoginClient client(*site, LoginClient::standardTimeout);

    // A code and a link.
    LoginClient::StartResponse started;
    try {
        started = client.start();
    } catch (const std::exception& e) {
        return failed(ctx, e);
    }

    // The link comes from the site: only an http or https link is ever
    // handed to the opener, never a file or another program's scheme.
    const auto link = Url::parse(started.verificationUrl);
    if (!link) {
        ctx.err << "server returned an unusable link\n" << std::flush;
        return kFailure;
    }
    ctx.out << "Opening " << terminalSafe(started.verificationUrl)
            << " in your browser to sign in\u2026\n(if nothing opens, paste that link into one yourself)\n";
    if (started.userCode) ctx.out << "The page should show the code " << terminalSafe(*started.userCode) << ".\n";
    ctx.out << std::flush;
    opener.open(*link);

    // Poll until decided or expired.
    const int64_t expiresIn = std::clamp(started.expiresInSeconds, -kLongestExpirySeconds, kLongestExpirySeconds);
    const SystemTime deadline = ctx.clock() + std::chrono::seconds(expiresIn);
    int failures = 0;
    for (;;) {
        if (!(ctx.clock() < deadline)) return expired(ctx);
        try {
            ctx.sleeper(kPollSeconds);
        } catch (const std::exception&) {
            // An interrupted sleep counts as done.
        }
        LoginClient::PollStatus status;
        try {
            status = client.poll(started.code);
        } catch (const std::exception& e) {
            if (failures == kFailuresTolerated) return failed(ctx, e);
            ++failures;
            continue;
        }
        switch (status.kind) {
            case LoginClient::PollStatus::Kind::pending: failures = 0; continue;
            case LoginClient::PollStatus::Kind::approved:
                try {
                    // The approval names the site the token belongs to; it is
                    // stored as given, even when it differs from --url.
                    CredentialStore(ctx.environment.home).save({status.url, status.token});
                } catch (const std::exception& e) {
                    return failed(ctx, e);
                }
                ctx.out << "\nSigned in. `" << ctx.progName << " me`, `" << ctx.progName << " sync` and `"
                        << ctx.progName << " run` will use this from now on.\n"
                        << std::flush;
                return kSuccess;
            case LoginClient::PollStatus::Kind::denied:
                ctx.out << "\nDenied from the browser -- nothing saved.\n" << std::flush;
                return kFailure;
            case LoginClient::PollStatus::Kind::expired: return expired(ctx);
        }
    }
}

int runLogin(Context& ctx) { return login(ctx, BrowserOpener::system(ctx.environment)); }

int runLogout(Context& ctx) {
    CredentialStore(ctx.environment.home).clear();
    ctx.out << "signed out -- stored credentials removed.\n" << std::flush;
    return kSuccess;
}

}  // namespace corvane::cli
