// `login` and `logout`: the stored sign-in.
#include "cli/login_command.hpp"

#include <ostream>

#include "cli/commands.hpp"
#include "cli/destination.hpp"
#include "core/build_settings.hpp"
#include "core/platform/error.hpp"
#include "core/protocol/login_client.hpp"
#include "core/protocol/text.hpp"
#include "core/state/browser_sign_in.hpp"
#include "core/state/credential_store.hpp"

namespace corvane::cli {

namespace {

// The link as the site sent it, and the browser asked to open it.
void showLink(const Context& ctx, const BrowserOpener& opener, const BrowserSignIn& signIn) {
    // The site chose this text, so it passes through terminalSafe before it reaches the terminal;
    // the opener gets the parsed link instead.
    ctx.out << "Opening " << terminalSafe(signIn.answer().verificationUrl)
            << " in your browser to sign in\u2026\n(if nothing opens, paste that link into one yourself)\n";
    if (const auto& userCode = signIn.answer().userCode)
        ctx.out << "The page should show the code " << terminalSafe(*userCode) << ".\n";
    // Flushed before the opener starts, so the link can already be read if no browser appears.
    ctx.out << std::flush;
    // link() is dereferenced without a check, so showLink may be called only while signIn holds a
    // usable link. login calls it only from the callback it gives to run().
    opener.open(*signIn.link());
}

}  // namespace

int login(const Context& ctx, const BrowserOpener& opener) {
    // The site: --url, else CORVANE_URL, else the built-in one.
    std::optional<std::string> siteText = ctx.flag("url");
    const char* source = "--url";
    if (!siteText) {
        siteText = ctx.environment.variable("CORVANE_URL");
        source = "CORVANE_URL";
    }
    const std::string text = siteText.value_or(build::defaultSiteURL);
    const auto site = Url::parse(text);
    if (!site) {
        if (const auto problem = siteAddressProblem(source, text))
            ctx.err << ctx.progName << " login: " << *problem << '\n';
        ctx.err << "usage: " << ctx.progName << " login [--url URL]\n" << std::flush;
        return kUsage;
    }

    // An approval that cannot be stored is lost with the site's token: find
    // out before the user is sent to the browser.
    const CredentialStore store(ctx.environment.home);
    try {
        store.checkWritable();
    } catch (const std::exception& e) {
        return commandFailed(ctx, describeError(e) + " -- the sign-in could not be stored, so it was not started");
    }

    BrowserSignIn signIn(store, ctx.clock);
    signIn.run(LoginClient(*site, LoginClient::standardTimeout), ctx.sleeper,
               [&](const BrowserSignIn& waiting) { showLink(ctx, opener, waiting); });

    using State = BrowserSignIn::State;
    switch (signIn.state()) {
        case State::signedIn:
            ctx.out << "\nSigned in. `" << ctx.progName << " me`, `" << ctx.progName << " sync` and `" << ctx.progName
                    << " run` will use this from now on.\n"
                    << std::flush;
            return kSuccess;
        case State::denied: ctx.out << "\nDenied from the browser -- nothing saved.\n" << std::flush; return kFailure;
        case State::expired:
            ctx.out << "\nThat link expired before it was approved. Run `" << ctx.progName << " login` again.\n"
                    << std::flush;
            return kFailure;
        case State::unusableLink: ctx.err << "server returned an unusable link\n" << std::flush; return kFailure;
        case State::failed: return commandFailed(ctx, signIn.error());
        case State::starting:
        case State::waiting:
        case State::cancelled: break;  // run() ends in none of these without a cancel
    }
    return kFailure;
}

int runLogin(Context& ctx) { return login(ctx, BrowserOpener::system(ctx.environment)); }

int runLogout(Context& ctx) {
    const CredentialStore store(ctx.environment.home);
    try {
        if (store.remove() == CredentialStore::Removal::nothingStored) {
            ctx.out << "already signed out -- no stored credentials.\n" << std::flush;
            return kSuccess;
        }
    } catch (const std::exception& e) {
        // Whatever is there stays, and is read as before.
        return commandFailed(ctx, describeError(e) + " -- nothing was removed");
    }
    ctx.out << "signed out -- stored credentials removed.\n" << std::flush;
    return kSuccess;
}

}  // namespace corvane::cli
