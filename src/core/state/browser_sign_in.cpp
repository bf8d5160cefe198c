/*
 * Carries a browser sign-in from the start call through polling to one final state, storing the
 * credentials on approval. Each step first checks state_ and returns if the sign-in is not at that
 * point, which is what makes late answers harmless. startWith() and pollOnce() make the site calls
 * and turn exceptions into the matching failure step, and run() chains them with the waits.
 */
#include "core/state/browser_sign_in.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/platform/error.hpp"
#include "core/platform/text_width.hpp"

namespace corvane {

BrowserSignIn::BrowserSignIn(CredentialStore store, Clock clock) : store_(std::move(store)), clock_(std::move(clock)) {}

// Sets nothing but the state: callers check first that the sign-in is still open, and fill in
// error_ or credentials_ before calling.
void BrowserSignIn::end(State state) { state_ = state; }

void BrowserSignIn::started(const LoginClient::StartResponse& answer) {
    if (state_ != State::starting) return;
    answer_ = answer;
    // Url accepts http and https only: a file or another program's scheme
    // is never handed to a browser.
    link_ = Url::parse(answer.verificationUrl);
    if (!link_) return end(State::unusableLink);
    // A zero or negative lifetime puts the deadline at or before now, so the first keepWaiting()
    // ends as expired without a single poll.
    const int64_t lifetime = std::clamp(answer.expiresInSeconds, -longestLifetimeSeconds, longestLifetimeSeconds);
    deadline_ = clock_() + std::chrono::seconds(lifetime);
    state_ = State::waiting;
}

void BrowserSignIn::startFailed(std::string description) {
    if (state_ != State::starting) return;
    error_ = std::move(description);
    end(State::failed);
}

bool BrowserSignIn::keepWaiting() {
    if (state_ != State::waiting) return false;
    // The deadline itself already counts as expired. This is the one place the clock is compared
    // with it, so an approval from a poll begun in time is still accepted if it arrives late.
    if (clock_() < deadline_) return true;
    end(State::expired);
    return false;
}

void BrowserSignIn::polled(const LoginClient::PollStatus& status) {
    if (state_ != State::waiting) return;
    using Kind = LoginClient::PollStatus::Kind;
    switch (status.kind) {
        case Kind::pending: failuresInARow_ = 0; return;
        case Kind::approved:
            // Stored, an address that does not parse would read back as no
            // sign-in at all, the token lost with it.
            if (!Url::parse(status.url)) {
                error_ = "the site approved the sign-in but named no usable site address (\"" +
                         shortenedToWidth(status.url, 80) + "\") -- nothing saved";
                return end(State::failed);
            }
            try {
                // The approval names the site the token belongs to; it is
                // stored as given, even when it differs from the one asked.
                credentials_ = {status.url, status.token};
                // credentials_ is filled before this call and keeps its value if the save throws,
                // so it is to be read only in signedIn.
                store_.save(credentials_);
            } catch (const std::exception& e) {
                error_ = describeError(e);
                return end(State::failed);
            }
            return end(State::signedIn);
        case Kind::denied: return end(State::denied);
        case Kind::expired: return end(State::expired);
    }
}

void BrowserSignIn::pollFailed(std::string description) {
    if (state_ != State::waiting) return;
    // The first four failures raise the count from 0 to 4 and their descriptions are discarded;
    // the fifth finds 4 and ends the sign-in with its own. A pending answer in between resets the
    // count.
    if (failuresInARow_ < failuresTolerated) {
        ++failuresInARow_;
        return;
    }
    error_ = std::move(description);
    end(State::failed);
}

void BrowserSignIn::cancel() {
    if (!ended()) end(State::cancelled);
}

void BrowserSignIn::startWith(const LoginClient& client) {
    // Checked before the call, not just in started(), so that a sign-in already under way or
    // cancelled does not ask the site for another code.
    if (state_ != State::starting) return;
    LoginClient::StartResponse answer;
    try {
        answer = client.start();
    } catch (const std::exception& e) {
        return startFailed(describeError(e));
    }
    started(answer);
}

void BrowserSignIn::pollOnce(const LoginClient& client) {
    if (state_ != State::waiting) return;
    LoginClient::PollStatus status;
    try {
        status = client.poll(answer_.code);
    } catch (const std::exception& e) {
        return pollFailed(describeError(e));
    }
    polled(status);
}

void BrowserSignIn::run(const LoginClient& client, const Sleeper& sleeper,
                        const std::function<void(const BrowserSignIn&)>& linkReady) {
    startWith(client);
    if (state_ != State::waiting) return;
    linkReady(*this);
    // A cancel in linkReady ends the loop here before any wait; one made during the wait makes
    // pollOnce() return without contacting the site, and the next check ends the loop.
    while (keepWaiting()) {
        try {
            sleeper(pollSeconds);
        } catch (const std::exception&) {
            // An interrupted wait counts as done.
        }
        pollOnce(client);
    }
}

}  // namespace corvane
