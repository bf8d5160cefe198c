// Everything the site keeps, in one SQLite database: accounts, agent tokens
// (as SHA-256 hashes only), browser sessions, sign-in codes, projects,
// samples with per-day usage totals, installs and heartbeats.
//
// One connection guarded by one mutex: every public call is atomic with
// respect to the others, and every call that writes several rows does so in
// one transaction, so a failure stores nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clock.hpp"
#include "core/protocol/ingest_payload.hpp"
#include "core/protocol/ingest_response.hpp"
#include "core/protocol/me_response.hpp"
#include "core/protocol/remote_project.hpp"
#include "site/local_day.hpp"
#include "site/sqlite.hpp"

namespace corvane::site {

struct Account {
    int64_t id = 0;
    std::string handle;
};

// A browser sign-in code as the approval page and the poll see it.
enum class CodeState { unknown, pending, approved, denied, claimed, expired };

struct PollOutcome {
    CodeState state = CodeState::unknown;
    std::optional<std::string> token;  // only on the one poll that claims an approved code
};

struct SignInStart {
    std::string code;      // the agent's poll code: a secret, never in a URL
    std::string userCode;  // "ABCD-EFGH": in the link, on the page and in the terminal
    int64_t expiresInSeconds = 0;
};

// Why an approval or a denial did not happen.
enum class DecisionResult { done, unknownCode, expired, alreadyDecided, invalidHandle, handleTaken };

// An ingest would add more new messages than an account may add in a day;
// nothing of it was stored. retryAfterSeconds: until the next day (UTC).
class IntakeExhausted : public Error {
public:
    explicit IntakeExhausted(int64_t retryAfterSeconds)
        : Error("this account has added as many messages today as a day allows"),
          retryAfterSeconds_(retryAfterSeconds) {}
    int64_t retryAfterSeconds() const { return retryAfterSeconds_; }

private:
    int64_t retryAfterSeconds_;
};

// Handles: 1 to 32 letters, digits, "-", "_" or "."; unique without regard to case.
bool isValidHandle(const std::string& handle);

class SiteStore {
public:
    static constexpr int64_t signInLifetimeSeconds = 600;
    // Distinct model names one account keeps; usage of further ones is kept
    // under otherModel, so free-text names cannot multiply the usage rows.
    static constexpr int64_t maxModelsPerAccount = 64;
    static constexpr const char* otherModel = "other";
    // New messages one account may add per day (UTC, by arrival): far above
    // any person's use, far below what a script can send.
    static constexpr int64_t defaultMaxNewSamplesPerDay = 200'000;
    void limitNewSamplesPerDay(int64_t count) { maxNewSamplesPerDay_ = count; }
    // A browser session ends this long after the approval that began it.
    static constexpr int64_t sessionLifetimeSeconds = 30 * 86400;

    // Opens or creates the database and its tables. Throws DatabaseError.
    SiteStore(const std::string& databasePath, Clock clock);

    // --- tokens and accounts ---
    // The live account of an agent token; nothing for unknown or revoked tokens.
    std::optional<Account> authenticate(const std::string& token);
    // The account with this handle, created when missing; then a fresh token.
    // Throws Error for an invalid handle.
    std::pair<Account, std::string> createToken(const std::string& handle);
    // Revokes every live token of the account with this handle; returns how many.
    int64_t revokeTokensOf(const std::string& handle);
    // Revokes one token; returns 1 when it was live, else 0.
    int64_t revokeToken(const std::string& token);
    std::optional<Account> accountByHandle(const std::string& handle);

    // --- browser sign-in ---
    // A new code valid for signInLifetimeSeconds. With `approveFor`, the code
    // is approved at once for that account.
    SignInStart startSignIn(std::optional<int64_t> approveFor = std::nullopt);
    // A new account with a generated handle "player-xxxxxx".
    Account createGeneratedAccount();
    // The browser names a code by its user code, the agent by its poll code.
    // The state of a code for the approval page; claimed codes read as claimed.
    CodeState codeState(const std::string& userCode);
    // Approves a pending code for the session's account, or for a new account
    // with `newHandle` when there is no session; `decidedFor` receives the
    // account on success.
    DecisionResult approve(const std::string& userCode, std::optional<int64_t> sessionAccount,
                           const std::string& newHandle, std::optional<Account>& decidedFor);
    DecisionResult deny(const std::string& userCode);
    // The poll: approved codes are claimed by handing out a new token exactly
    // once; later polls of that code read as claimed.
    PollOutcome poll(const std::string& code);

    // Browser sessions: a random cookie value, stored hashed; a session older
    // than sessionLifetimeSeconds is no longer one.
    std::string createSession(int64_t accountId);
    std::optional<Account> sessionAccount(const std::string& cookieValue);

    // --- usage ---
    // Stores one validated batch in one transaction and answers its counts.
    // Throws IntakeExhausted (storing nothing) past the day's new messages.
    // `days` holds each sample's day as days since 1970-01-01, as the
    // validation read it.
    IngestResponse ingest(int64_t accountId, const IngestPayload& payload, const std::vector<int64_t>& days);
    // True when this install's first heartbeat of the account's current day.
    bool recordHeartbeat(int64_t accountId, const std::string& installKey, const std::string& platform,
                         const std::optional<std::string>& agentVersion);
    // The standing answer of the account (see standingOf).
    MeResponse standing(int64_t accountId);

    // --- projects and preferences ---
    std::vector<RemoteProject> projects(int64_t accountId);
    // Nothing when the account has no project with this id. An empty name
    // restores the default name.
    std::optional<RemoteProject> renameProject(int64_t accountId, const std::string& projectId,
                                               const std::string& displayName);
    void setShowProjectNames(int64_t accountId, bool show);
    bool showProjectNames(int64_t accountId);

private:
    int64_t now() const;
    // The account's current day (days since 1970-01-01) in the time zone of
    // its latest ingest (UTC before the first one).
    int64_t todayLocked(int64_t accountId);
    std::optional<Account> accountLocked(int64_t accountId);
    Account createAccountLocked(const std::string& handle);
    std::string issueTokenLocked(int64_t accountId);
    std::string newUserCode();
    // Adds the install or updates its platform, version and last sighting; a
    // missing version keeps the one known.
    void recordInstallLocked(int64_t accountId, const std::string& installHash, const std::string& platform,
                             const std::optional<std::string>& agentVersion, int64_t at);
    int64_t rankAmong(int64_t firstDay, int64_t lastDay, int64_t accountId);
    int64_t allTimeRank(int64_t accountId);

    Clock clock_;
    int64_t maxNewSamplesPerDay_ = defaultMaxNewSamplesPerDay;
    ZoneDirectory zones_;
    std::mutex mutex_;
    SqliteDatabase db_;
};

}  // namespace corvane::site
