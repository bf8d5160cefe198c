// One browser sign-in, from the site's code and link to the stored
// credentials: the rules the command line's `login` and the app's sign-in
// share (the poll cadence, the five-failures rule, the code's lifetime,
// cancelling, storing the approval).
//
// A small state machine. A caller on one thread runs it to its end with run();
// a caller that must not block (the app's event loop) makes the two site calls
// itself, wherever it likes, and hands each answer or failure to the matching
// step on the thread that owns the value:
//
//   started(answer) | startFailed(description)      once
//   while (keepWaiting()) {
//       wait pollSeconds;
//       polled(status) | pollFailed(description)
//   }
//   state() tells how it ended.
//
// Every step after the end (or after cancel()) changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/platform/clock.hpp"
#include "core/protocol/login_client.hpp"
#include "core/protocol/url.hpp"
#include "core/state/credential_store.hpp"

namespace corvane {

class BrowserSignIn {
public:
    // The wait before each poll.
    static constexpr double pollSeconds = 2;
    // Failed polls in a row that are forgiven: the fifth ends the sign-in.
    static constexpr int failuresTolerated = 4;
    // The longest lifetime taken from the site: longer than any code lives,
    // and short enough that the deadline cannot overflow the clock whatever
    // the site says. A lifetime below its negative is raised to it.
    static constexpr int64_t longestLifetimeSeconds = int64_t{100} * 365 * 24 * 3600;

    enum class State {
        starting,      // no start answer yet
        waiting,       // the link is out; polling until approved, denied or expired
        signedIn,      // approved and stored: credentials()
        denied,        // refused in the browser
        expired,       // by the site's answer or by the deadline
        unusableLink,  // the start answer's link is not an http or https URL
        failed,        // start failed, five polls in a row failed, or storing failed: error()
        cancelled,     // cancel() before an ending
    };

    // Stores an approval in `store`; reads the time from `clock`.
    BrowserSignIn(CredentialStore store, Clock clock);

    // --- steps -------------------------------------------------------------

    // The start answer: waiting, with the deadline now + the clamped
    // lifetime, when its link parses as an http or https URL; else
    // unusableLink.
    void started(const LoginClient::StartResponse& answer);
    // The start call failed: failed with `description`.
    void startFailed(std::string description);

    // Before each wait: true while waiting and the clock is before the
    // deadline. When the deadline has passed, ends expired and gives false;
    // false after any ending too.
    bool keepWaiting();

    // One poll's answer. pending: the failure count starts again. approved:
    // the approval's URL and token (not the site signed in to) are stored,
    // then signedIn, or failed with the store's error; an approval whose URL
    // does not parse as an http or https URL stores nothing and fails.
    // denied, expired: so.
    void polled(const LoginClient::PollStatus& status);
    // One poll failed: counted, and the fifth in a row ends failed with this
    // description.
    void pollFailed(std::string description);

    // Ends the sign-in as cancelled unless it has already ended; a later
    // answer stores nothing.
    void cancel();

    // --- the blocking driver -----------------------------------------------

    // Runs the whole sign-in on this thread with `client`: start; when
    // waiting, `linkReady(*this)` (show and open the link); then, while
    // keepWaiting(), a wait of pollSeconds on `sleeper` (an interrupted wait
    // counts as done) and one poll. `linkReady` or `sleeper` may call cancel().
    void run(const LoginClient& client, const Sleeper& sleeper,
             const std::function<void(const BrowserSignIn&)>& linkReady);

    // The start call with its failure handed to startFailed.
    void startWith(const LoginClient& client);
    // One poll call with its failure handed to pollFailed. Nothing unless
    // waiting.
    void pollOnce(const LoginClient& client);

    // --- what it holds -----------------------------------------------------

    State state() const { return state_; }
    bool ended() const { return state_ != State::starting && state_ != State::waiting; }
    // The start answer as the site sent it (empty before started()).
    const LoginClient::StartResponse& answer() const { return answer_; }
    // The parsed link, from waiting on.
    const std::optional<Url>& link() const { return link_; }
    SystemTime deadline() const { return deadline_; }
    int failuresInARow() const { return failuresInARow_; }
    // failed: the description of the error that ended it.
    const std::string& error() const { return error_; }
    // signedIn: what was stored.
    const StoredCredentials& credentials() const { return credentials_; }

private:
    void end(State state);

    CredentialStore store_;
    Clock clock_;
    State state_ = State::starting;
    LoginClient::StartResponse answer_;
    std::optional<Url> link_;
    SystemTime deadline_{};
    int failuresInARow_ = 0;
    std::string error_;
    StoredCredentials credentials_;
};

}  // namespace corvane
