/*
 * Keeps the state of the leaderboard site in one SQLite database: accounts, hashed secrets,
 * sign-in codes, browser sessions and token usage. A sign-in runs from startSignIn through approve
 * or deny to poll, which trades an approved code for an agent token. Usage enters through ingest,
 * which stores each message and folds its counts into daily rows and a running total in the same
 * transaction; standing reads those sums back and turns them into ranks. Entry points such as
 * ingest, poll and standing take mutex_ first, while the helpers named Locked and the two rank
 * queries run under a lock their caller holds. Time comes from the injected clock, in whole
 * seconds.
 */
#include "site/site_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/platform/crypto.hpp"
#include "core/protocol/ingest_format.hpp"
#include "site/standing.hpp"

namespace corvane::site {

namespace {

// Runs on each open, so the statements must stay repeatable. IF NOT EXISTS leaves an existing
// table as it is: a column added here does not reach an older database without a step of its own,
// like the one in the constructor for sign_in_codes. NOCASE on handle makes "Ann" and "ann" the
// same account, both for UNIQUE and for lookups by handle. usage_days and account_totals are sums
// derived from samples, so a change to one must reach the others.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  handle TEXT NOT NULL UNIQUE COLLATE NOCASE,
  created_at INTEGER NOT NULL,
  timezone TEXT NOT NULL DEFAULT 'UTC',
  claude_plan TEXT,
  show_project_names INTEGER NOT NULL DEFAULT 0,
  visibility TEXT NOT NULL DEFAULT 'public'
);
CREATE TABLE IF NOT EXISTS agent_tokens (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS agent_tokens_by_account ON agent_tokens(account_id);
CREATE TABLE IF NOT EXISTS browser_sessions (
  session_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sign_in_codes (
  code_hash TEXT PRIMARY KEY,
  user_code_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'approved', 'denied', 'claimed')),
  account_id INTEGER REFERENCES accounts(id)
);
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY,
  public_id TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  path_hash TEXT NOT NULL,
  display_name TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (account_id, path_hash)
);
CREATE TABLE IF NOT EXISTS samples (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  message_id TEXT NOT NULL,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  day INTEGER NOT NULL,
  model TEXT NOT NULL,
  is_sidechain INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cache_creation_tokens INTEGER NOT NULL,
  cache_read_tokens INTEGER NOT NULL,
  ephemeral_1h_tokens INTEGER NOT NULL,
  ephemeral_5m_tokens INTEGER NOT NULL,
  cli_version TEXT,
  effort TEXT,
  received_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, message_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS usage_days (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  day INTEGER NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cache_creation_tokens INTEGER NOT NULL,
  cache_read_tokens INTEGER NOT NULL,
  ephemeral_1h_tokens INTEGER NOT NULL,
  ephemeral_5m_tokens INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL,
  messages INTEGER NOT NULL,
  PRIMARY KEY (account_id, day, model)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS usage_days_by_day ON usage_days(day, account_id);
CREATE TABLE IF NOT EXISTS account_models (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  model TEXT NOT NULL,
  PRIMARY KEY (account_id, model)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS account_intake (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  day INTEGER NOT NULL,
  samples INTEGER NOT NULL,
  PRIMARY KEY (account_id, day)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS account_totals (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
  tokens INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS account_totals_by_tokens ON account_totals(tokens);
CREATE TABLE IF NOT EXISTS installs (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  install_hash TEXT NOT NULL,
  platform TEXT NOT NULL,
  agent_version TEXT,
  first_seen_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, install_hash)
);
CREATE TABLE IF NOT EXISTS heartbeats (
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  install_hash TEXT NOT NULL,
  day INTEGER NOT NULL,
  recorded_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, install_hash, day)
);
)sql";

// Agent tokens: 256 random bits, prefixed so a leaked one is recognisable.
std::string newSecret(const char* prefix) {
    // Poll codes and browser sessions are made here too. The 32 bytes become 64 hex digits, so a
    // token with the four-character "cvn_" prefix is 68 characters long.
    const auto bytes = crypto::secureRandomBytes(32);
    return prefix + crypto::lowerHex(bytes.data(), bytes.size());
}

// The same input gives the same digest, which is what lets a secret be found by equality on its
// hash column. Stored tokens, sessions and codes would stop matching if this changed; readCode
// calls sha256Hex directly and has to agree with it.
std::string hashOf(const std::string& secret) { return crypto::sha256Hex(secret); }

// Worked out on reading and not stored: a project whose display_name is NULL shows this name. A
// path hash starting "9f86d08188" gives "project-9f86d081".
std::string defaultProjectName(const std::string& pathHash) { return "project-" + pathHash.substr(0, 8); }

// The token counts of a sample, in the order of its table (input, output,
// cache creation, cache read, 1h, 5m): the order of the count columns in the
// statements below.
constexpr size_t countKinds = [] {
    // Counted at compile time from the field table: members of type int64_t are taken for token
    // counts and the rest are passed over. A new int64_t member of Sample that is not a count
    // would therefore be counted as well.
    size_t n = 0;
    forEachField<Sample>([&](const auto& field) {
        if (std::is_same_v<typename std::decay_t<decltype(field)>::MemberType, int64_t>) ++n;
    });
    return n;
}();
// The statements number their placeholders by hand around six counts: in usage_days they fill ?4
// to ?9 and the total follows at ?10. This catches a change in how many there are, not a change in
// their order.
static_assert(countKinds == 6, "the samples and usage_days statements name six count columns");

// A count is known by its position alone, so the same index must mean the same kind in the field
// table, the SELECT lists and the binds.
struct Counts {
    int64_t v[countKinds] = {};
    // The 1h and 5m counts are stored but left out of the total: {100, 20, 30, 50, 10, 20} gives
    // 200.
    int64_t total() const { return v[0] + v[1] + v[2] + v[3]; }
    bool operator==(const Counts&) const = default;
};

// Uses the same type test as countKinds, so the index cannot run past the array. It has to be if
// constexpr here, because the assignment would not compile for the text members.
Counts countsOf(const Sample& s) {
    Counts counts;
    size_t at = 0;
    forEachField<Sample>([&](const auto& field) {
        if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::MemberType, int64_t>)
            counts.v[at++] = s.*field.member;
    });
    return counts;
}

}  // namespace

// The ranges are spelled out so that the result does not depend on the locale. Length is counted
// in bytes, and a byte outside ASCII fails the test.
bool isValidHandle(const std::string& handle) {
    if (handle.empty() || handle.size() > 32) return false;
    return std::all_of(handle.begin(), handle.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

SiteStore::SiteStore(const std::string& databasePath, Clock clock) : clock_(std::move(clock)), db_(databasePath) {
    // Sign-in codes of an older database lack their user code; they live
    // minutes, so the table is simply made again.
    try {
        // Preparing is enough, as SQLite resolves column names at that point. A brand-new database
        // has no such table and takes the catch branch too, where IF EXISTS makes the drop do
        // nothing.
        db_.prepare("SELECT user_code_hash FROM sign_in_codes LIMIT 0");
    } catch (const DatabaseError&) {
        db_.execute("DROP TABLE IF EXISTS sign_in_codes");
    }
    // Has to come after the drop, to make the table again with its present columns, and before the
    // fill below, which writes to account_totals. That fill ignores accounts that already have a
    // total, so reopening does not count usage twice.
    db_.execute(schema);
    // A database from before the running totals gets them from its usage.
    db_.execute(
        "INSERT OR IGNORE INTO account_totals (account_id, tokens) "
        "SELECT account_id, SUM(total_tokens) FROM usage_days GROUP BY account_id");
    // Codes are worth nothing a day after they expired.
    db_.prepare("DELETE FROM sign_in_codes WHERE expires_at < ?1").bind(1, now() - 86400).run();
    // The exact complement of the test in sessionAccount, which accepts created_at greater than
    // this bound: what goes is what would be refused anyway.
    db_.prepare("DELETE FROM browser_sessions WHERE created_at <= ?1").bind(1, now() - sessionLifetimeSeconds).run();
}

// Timestamps in the tables are in these whole seconds; dividing one by 86400 gives the UTC day.
int64_t SiteStore::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

// --- tokens and accounts -----------------------------------------------------

std::optional<Account> SiteStore::accountLocked(int64_t accountId) {
    auto q = db_.prepare("SELECT id, handle FROM accounts WHERE id = ?1");
    q.bind(1, accountId);
    if (!q.step()) return std::nullopt;
    return Account{q.columnInt(0), q.columnText(1)};
}

// An unknown token and a revoked one give the same empty result.
std::optional<Account> SiteStore::authenticate(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto q = db_.prepare(
        "SELECT a.id, a.handle FROM agent_tokens t JOIN accounts a ON a.id = t.account_id "
        "WHERE t.token_hash = ?1 AND t.revoked_at IS NULL");
    q.bind(1, hashOf(token));
    if (!q.step()) return std::nullopt;
    return Account{q.columnInt(0), q.columnText(1)};
}

// The returned string is the one copy of the plain token, since the row keeps its hash; a lost
// token can be replaced but not looked up. createToken and poll call this inside their
// transaction, so the token is committed together with the step that earned it.
std::string SiteStore::issueTokenLocked(int64_t accountId) {
    std::string token = newSecret("cvn_");
    db_.prepare("INSERT INTO agent_tokens (token_hash, account_id, created_at) VALUES (?1, ?2, ?3)")
        .bind(1, hashOf(token))
        .bind(2, accountId)
        .bind(3, now())
        .run();
    return token;
}

// Callers check that the handle is free first; a taken one would break the UNIQUE constraint and
// fail the insert. The row id is read directly after the insert, under the caller's lock, so no
// other insert through this store can come between.
Account SiteStore::createAccountLocked(const std::string& handle) {
    db_.prepare("INSERT INTO accounts (handle, created_at) VALUES (?1, ?2)").bind(1, handle).bind(2, now()).run();
    return Account{db_.lastInsertRowId(), handle};
}

std::optional<Account> SiteStore::accountByHandle(const std::string& handle) {
    std::lock_guard lock(mutex_);
    // The column's NOCASE collation applies here, so the returned handle has the spelling it was
    // created with, which may differ in case from the argument.
    auto q = db_.prepare("SELECT id, handle FROM accounts WHERE handle = ?1");
    q.bind(1, handle);
    if (!q.step()) return std::nullopt;
    return Account{q.columnInt(0), q.columnText(1)};
}

// Adds a token to an existing account or creates the account first. Tokens issued earlier stay
// valid, so several machines can each hold their own.
std::pair<Account, std::string> SiteStore::createToken(const std::string& handle) {
    if (!isValidHandle(handle))
        throw Error("invalid handle \"" + handle + "\": use 1 to 32 letters, digits, \"-\", \"_\" or \".\"");
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    auto q = db_.prepare("SELECT id, handle FROM accounts WHERE handle = ?1");
    q.bind(1, handle);
    Account account = q.step() ? Account{q.columnInt(0), q.columnText(1)} : createAccountLocked(handle);
    std::string token = issueTokenLocked(account.id);
    tx.commit();
    return {account, token};
}

// Marks rows instead of deleting them. Tokens revoked before keep their first revoked_at and are
// not counted again; an unknown handle makes the subquery NULL, which matches nothing and returns
// 0.
int64_t SiteStore::revokeTokensOf(const std::string& handle) {
    std::lock_guard lock(mutex_);
    db_.prepare(
           "UPDATE agent_tokens SET revoked_at = ?1 WHERE revoked_at IS NULL AND account_id = "
           "(SELECT id FROM accounts WHERE handle = ?2)")
        .bind(1, now())
        .bind(2, handle)
        .run();
    return db_.changes();
}

// Returns 1 when this call revoked the token, and 0 when it is unknown or was revoked before;
// token_hash is the primary key, so there cannot be more.
int64_t SiteStore::revokeToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    db_.prepare("UPDATE agent_tokens SET revoked_at = ?1 WHERE revoked_at IS NULL AND token_hash = ?2")
        .bind(1, now())
        .bind(2, hashOf(token))
        .run();
    return db_.changes();
}

// --- browser sign-in -----------------------------------------------------------

std::string SiteStore::newUserCode() {
    // Eight characters of a 32-letter alphabet without look-alikes, as
    // "ABCD-EFGH": short enough to compare at a glance. It only names the
    // code on the approval page; polling takes the separate poll code.
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const auto bytes = crypto::secureRandomBytes(8);
    std::string code;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The hyphen is part of the code that gets hashed. A user code typed without it, or in
        // lower case, has to be brought to this form before it reaches the store, since the
        // lookups hash what they are given.
        if (i == 4) code.push_back('-');
        // The low five bits pick one of 32 letters, and as 256 is a multiple of 32 each letter is
        // equally likely. Byte 74 gives 74 & 31 = 10, the letter L.
        code.push_back(alphabet[bytes[i] & 31]);
    }
    return code;
}

// Three random bytes give 16,777,216 possible handles, each 13 characters long and so within the
// limit of isValidHandle. The search and the insert share one lock, so a handle found free is
// still free when it is taken.
Account SiteStore::createGeneratedAccount() {
    std::lock_guard lock(mutex_);
    for (int attempt = 0;; ++attempt) {
        const auto bytes = crypto::secureRandomBytes(3);
        const std::string handle = "player-" + crypto::lowerHex(bytes.data(), bytes.size());
        auto q = db_.prepare("SELECT 1 FROM accounts WHERE handle = ?1");
        q.bind(1, handle);
        if (!q.step()) return createAccountLocked(handle);
        // Tested after a failed try, so it gives up once 102 generated handles in a row were
        // taken, instead of looping forever under the lock.
        if (attempt > 100) throw Error("cannot find a free generated handle");
    }
}

// With approveFor the code starts out approved for that account, and the first poll in time gets a
// token without a browser step. Both codes leave here in plain form; the row keeps their hashes.
SignInStart SiteStore::startSignIn(std::optional<int64_t> approveFor) {
    std::lock_guard lock(mutex_);
    // The poll code is a secret of the agent's (it never appears in a URL);
    // the user code is what the browser sees.
    const std::string code = newSecret("cvp_");
    std::string userCode = newUserCode();
    // Rows of any state count as taken, including expired ones not yet cleared. The replacement
    // drawn in the eighth round goes unchecked, and there the UNIQUE constraint makes the insert
    // fail, so two sign-ins cannot share a user code.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto taken = db_.prepare("SELECT 1 FROM sign_in_codes WHERE user_code_hash = ?1");
        taken.bind(1, hashOf(userCode));
        if (!taken.step()) break;
        userCode = newUserCode();
    }
    auto insert = db_.prepare(
        "INSERT INTO sign_in_codes (code_hash, user_code_hash, created_at, expires_at, state, account_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, hashOf(code)).bind(2, hashOf(userCode)).bind(3, now()).bind(4, now() + signInLifetimeSeconds);
    // State and account are set together: an approved row carries the account that poll will issue
    // the token for, and a pending one has none until approve fills it in.
    if (approveFor)
        insert.bind(5, std::string_view("approved")).bind(6, *approveFor);
    else
        insert.bind(5, std::string_view("pending")).bindNull(6);
    insert.run();
    return SignInStart{code, userCode, signInLifetimeSeconds};
}

namespace {

// The default state, unknown, is what a lookup without a match returns. codeHash lets approve
// update by primary key a row that was found by its user code.
struct CodeRow {
    CodeState state = CodeState::unknown;
    std::optional<int64_t> accountId;
    std::string codeHash;
};

// The row of a code, found by its poll code or by its user code.
CodeRow readCode(SqliteDatabase& db, const std::string& code, bool byUserCode, int64_t now) {
    auto q = db.prepare(byUserCode ? "SELECT state, expires_at, account_id, code_hash FROM sign_in_codes "
                                     "WHERE user_code_hash = ?1"
                                   : "SELECT state, expires_at, account_id, code_hash FROM sign_in_codes "
                                     "WHERE code_hash = ?1");
    q.bind(1, crypto::sha256Hex(code));
    if (!q.step()) return {};
    const std::string state = q.columnText(0);
    CodeRow row;
    row.codeHash = q.columnText(3);
    if (!q.columnIsNull(2)) row.accountId = q.columnInt(2);
    // The table has no expired state: expiry is worked out at each read. A code with expires_at
    // 1600 is still good at 1599 and expired at 1600.
    const bool expired = now >= q.columnInt(1);
    // Denied and claimed are tested before expiry because they are final: a late poll still learns
    // that the sign-in was refused or already used, not merely that time ran out.
    if (state == "denied")
        row.state = CodeState::denied;
    else if (state == "claimed")
        row.state = CodeState::claimed;
    // An approval that was not picked up in time lapses with the code.
    else if (expired)
        row.state = CodeState::expired;
    else
        row.state = state == "approved" ? CodeState::approved : CodeState::pending;
    return row;
}

}  // namespace

CodeState SiteStore::codeState(const std::string& userCode) {
    std::lock_guard lock(mutex_);
    return readCode(db_, userCode, true, now()).state;
}

// A live session decides the account, and newHandle is then ignored. Without a session, or when
// its account no longer exists, a new account is created under newHandle. decidedFor is written
// only when the result is done.
DecisionResult SiteStore::approve(const std::string& userCode, std::optional<int64_t> sessionAccount,
                                  const std::string& newHandle, std::optional<Account>& decidedFor) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    const CodeRow row = readCode(db_, userCode, true, now());
    switch (row.state) {
        case CodeState::unknown: return DecisionResult::unknownCode;
        case CodeState::expired: return DecisionResult::expired;
        case CodeState::pending: break;
        // Approved, denied and claimed codes end up here, so a decision cannot be changed by
        // sending the form again.
        default: return DecisionResult::alreadyDecided;
    }
    std::optional<Account> account = sessionAccount ? accountLocked(*sessionAccount) : std::nullopt;
    if (!account) {
        if (!isValidHandle(newHandle)) return DecisionResult::invalidHandle;
        // An existing handle is refused, not joined: typing a name does not show that the account
        // is one's own, whereas a session does.
        auto taken = db_.prepare("SELECT 1 FROM accounts WHERE handle = ?1");
        taken.bind(1, newHandle);
        if (taken.step()) return DecisionResult::handleTaken;
        account = createAccountLocked(newHandle);
    }
    db_.prepare(
           "UPDATE sign_in_codes SET state = 'approved', account_id = ?1 WHERE code_hash = ?2 AND state = 'pending'")
        .bind(1, account->id)
        .bind(2, row.codeHash)
        .run();
    tx.commit();
    // Set after the commit, so the caller gets to see an account only once the approval is stored.
    decidedFor = account;
    return DecisionResult::done;
}

// Needs no account and writes a single row, hence no transaction. An expired code is reported as
// such and keeps its stored state.
DecisionResult SiteStore::deny(const std::string& userCode) {
    std::lock_guard lock(mutex_);
    const CodeRow row = readCode(db_, userCode, true, now());
    switch (row.state) {
        case CodeState::unknown: return DecisionResult::unknownCode;
        case CodeState::expired: return DecisionResult::expired;
        case CodeState::pending: break;
        default: return DecisionResult::alreadyDecided;
    }
    db_.prepare("UPDATE sign_in_codes SET state = 'denied' WHERE code_hash = ?1 AND state = 'pending'")
        .bind(1, row.codeHash)
        .run();
    return DecisionResult::done;
}

PollOutcome SiteStore::poll(const std::string& code) {
    std::lock_guard lock(mutex_);
    const CodeRow row = readCode(db_, code, false, now());
    // Pending, denied, expired, claimed and unknown codes are passed on as they are, without a
    // token and without a write.
    if (row.state != CodeState::approved || !row.accountId) return PollOutcome{row.state, std::nullopt};
    Transaction tx(db_);
    // Claiming the code and issuing the token are committed together, so one approval yields one
    // token.
    db_.prepare("UPDATE sign_in_codes SET state = 'claimed' WHERE code_hash = ?1 AND state = 'approved'")
        .bind(1, hashOf(code))
        .run();
    std::string token = issueTokenLocked(*row.accountId);
    tx.commit();
    // Reports approved although the row now says claimed: this is the one answer that carries the
    // token. A client that loses it gets claimed on its next poll and has to start a new sign-in.
    return PollOutcome{CodeState::approved, std::move(token)};
}

// Returns the value meant for the browser's cookie; the row holds its hash, from which
// sessionAccount finds the account again.
std::string SiteStore::createSession(int64_t accountId) {
    std::lock_guard lock(mutex_);
    std::string value = newSecret("");
    db_.prepare("INSERT INTO browser_sessions (session_hash, account_id, created_at) VALUES (?1, ?2, ?3)")
        .bind(1, hashOf(value))
        .bind(2, accountId)
        .bind(3, now())
        .run();
    return value;
}

std::optional<Account> SiteStore::sessionAccount(const std::string& cookieValue) {
    if (cookieValue.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto q = db_.prepare(
        "SELECT a.id, a.handle FROM browser_sessions s JOIN accounts a ON a.id = s.account_id WHERE s.session_hash = "
        "?1 AND s.created_at > ?2");
    // The lifetime runs from the creation of the session. A visit does not extend it, as nothing
    // here updates created_at.
    q.bind(1, hashOf(cookieValue)).bind(2, now() - sessionLifetimeSeconds);
    if (!q.step()) return std::nullopt;
    return Account{q.columnInt(0), q.columnText(1)};
}

// --- usage ---------------------------------------------------------------------

int64_t SiteStore::todayLocked(int64_t accountId) {
    // The zone is the one ingest last stored, or the schema's UTC default before the first
    // payload. An account id without a row falls back to UTC as well.
    auto q = db_.prepare("SELECT timezone FROM accounts WHERE id = ?1");
    q.bind(1, accountId);
    const std::string zone = q.step() ? q.columnText(0) : "UTC";
    return zones_.localDay(zone, clock_());
}

// Inserts the install or refreshes it. ?5 fills both timestamps of a new row, while a known
// install keeps first_seen_at and moves only last_seen_at. A report without an agent version keeps
// the one already known.
void SiteStore::recordInstallLocked(int64_t accountId, const std::string& installHash, const std::string& platform,
                                    const std::optional<std::string>& agentVersion, int64_t at) {
    db_.prepare(
           "INSERT INTO installs (account_id, install_hash, platform, agent_version, first_seen_at, last_seen_at) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT (account_id, install_hash) DO UPDATE SET "
           "platform = excluded.platform, agent_version = COALESCE(excluded.agent_version, agent_version), "
           "last_seen_at = excluded.last_seen_at")
        .bind(1, accountId)
        .bind(2, installHash)
        .bind(3, platform)
        .bind(4, agentVersion)
        .bind(5, at)
        .run();
}

// Needs one entry in days for each sample, in the same order. A message id new to the account is
// inserted and added to the sums, one with equal counts is a duplicate, and one with other counts
// replaces the stored counts and moves the sums by the difference. Sending a batch again is
// therefore harmless to the totals. Everything is one transaction, so samples and sums are
// committed together or not at all.
IngestResponse SiteStore::ingest(int64_t accountId, const IngestPayload& payload, const std::vector<int64_t>& days) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    // Read once, so that the rows of a batch carry the same time and count towards the same
    // arrival day.
    const int64_t at = now();

    // The latest payload says where the player is and what they share.
    db_.prepare("UPDATE accounts SET timezone = ?1, claude_plan = ?2 WHERE id = ?3")
        .bind(1, payload.timezone)
        .bind(2, payload.claudePlan)
        .bind(3, accountId)
        .run();
    recordInstallLocked(accountId, hashOf(payload.installKey), payload.platform, payload.agentVersion, at);
    const int64_t today = zones_.localDay(payload.timezone, clock_());

    // These statements are prepared once and bound anew for each sample. A SELECT is reset by hand
    // as soon as its columns are read, because SQLite refuses new binds on a statement that has
    // been stepped and not reset.
    auto findProject = db_.prepare("SELECT id FROM projects WHERE account_id = ?1 AND path_hash = ?2");
    auto insertProject =
        db_.prepare("INSERT INTO projects (public_id, account_id, path_hash, created_at) VALUES (?1, ?2, ?3, ?4)");
    auto findSample = db_.prepare(
        "SELECT project_id, day, model, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, "
        "ephemeral_1h_tokens, ephemeral_5m_tokens FROM samples WHERE account_id = ?1 AND message_id = ?2");
    auto insertSample = db_.prepare(
        "INSERT INTO samples (account_id, message_id, project_id, day, model, is_sidechain, input_tokens, "
        "output_tokens, cache_creation_tokens, cache_read_tokens, ephemeral_1h_tokens, ephemeral_5m_tokens, "
        "cli_version, effort, received_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?15)");
    // Touches the counts and updated_at alone; day, model, project and received_at keep what the
    // first report gave.
    auto updateSample = db_.prepare(
        "UPDATE samples SET input_tokens = ?3, output_tokens = ?4, cache_creation_tokens = ?5, "
        "cache_read_tokens = ?6, ephemeral_1h_tokens = ?7, ephemeral_5m_tokens = ?8, updated_at = ?9 "
        "WHERE account_id = ?1 AND message_id = ?2");
    auto addUsage = db_.prepare(
        "INSERT INTO usage_days (account_id, day, model, input_tokens, output_tokens, cache_creation_tokens, "
        "cache_read_tokens, ephemeral_1h_tokens, ephemeral_5m_tokens, total_tokens, messages) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (account_id, day, model) DO UPDATE SET "
        "input_tokens = input_tokens + excluded.input_tokens, output_tokens = output_tokens + excluded.output_tokens, "
        "cache_creation_tokens = cache_creation_tokens + excluded.cache_creation_tokens, "
        "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
        "ephemeral_1h_tokens = ephemeral_1h_tokens + excluded.ephemeral_1h_tokens, "
        "ephemeral_5m_tokens = ephemeral_5m_tokens + excluded.ephemeral_5m_tokens, "
        "total_tokens = total_tokens + excluded.total_tokens, messages = messages + excluded.messages");

    auto addTotal = db_.prepare(
        "INSERT INTO account_totals (account_id, tokens) VALUES (?1, ?2) ON CONFLICT (account_id) DO UPDATE SET "
        "tokens = tokens + excluded.tokens");
    // The single way for ingest to change the sums. It feeds usage_days and account_totals the
    // same total, which keeps an account's running total equal to the sum of its days; allTimeRank
    // relies on that. A delta may be negative.
    auto addToDay = [&](int64_t day, const std::string& model, const Counts& delta, int64_t messages) {
        addUsage.bind(1, accountId).bind(2, day).bind(3, model);
        for (size_t k = 0; k < countKinds; ++k) addUsage.bind(4 + static_cast<int>(k), delta.v[k]);
        addUsage.bind(10, delta.total()).bind(11, messages).run();
        addTotal.bind(1, accountId).bind(2, delta.total()).run();
    };

    // Model names are free text: an account names at most maxModelsPerAccount
    // of them, and its usage of any further one is kept under otherModel.
    auto knownModel = db_.prepare("SELECT 1 FROM account_models WHERE account_id = ?1 AND model = ?2");
    auto addModel = db_.prepare("INSERT INTO account_models (account_id, model) VALUES (?1, ?2)");
    auto modelCount = db_.prepare("SELECT COUNT(*) FROM account_models WHERE account_id = ?1");
    modelCount.bind(1, accountId);
    modelCount.step();
    // Counted once per batch and then kept up in memory as names are added, which holds because
    // the lock is kept throughout.
    int64_t models = modelCount.columnInt(0);
    modelCount.reset();
    std::map<std::string, std::string> modelNames;  // as sent -> as stored, for this batch
    // Names already known keep their own rows even when the limit is reached; only further ones
    // are folded into otherModel. The returned reference stays valid while more names are added,
    // since inserting into a std::map does not move its elements.
    auto storedModel = [&](const std::string& model) -> const std::string& {
        if (auto it = modelNames.find(model); it != modelNames.end()) return it->second;
        knownModel.bind(1, accountId).bind(2, model);
        const bool known = knownModel.step();
        knownModel.reset();
        std::string name = model;
        if (!known) {
            if (models < maxModelsPerAccount) {
                addModel.bind(1, accountId).bind(2, model).run();
                ++models;
            } else {
                name = otherModel;
            }
        }
        return modelNames.emplace(model, std::move(name)).first->second;
    };

    // New messages an account may add in one day (UTC, by arrival).
    const int64_t arrivalDay = at / 86400;
    auto intake = db_.prepare("SELECT samples FROM account_intake WHERE account_id = ?1 AND day = ?2");
    intake.bind(1, accountId).bind(2, arrivalDay);
    int64_t addedToday = intake.step() ? intake.columnInt(0) : 0;
    intake.reset();

    std::map<std::string, int64_t> projectIds;  // by path hash, for this batch
    // Finds the project or creates it on first sight. The public id is random, so it gives away
    // neither the row number nor the path hash.
    auto projectFor = [&](const std::string& pathHash) {
        if (auto it = projectIds.find(pathHash); it != projectIds.end()) return it->second;
        findProject.bind(1, accountId).bind(2, pathHash);
        int64_t id = 0;
        if (findProject.step()) {
            id = findProject.columnInt(0);
            findProject.reset();
        } else {
            findProject.reset();
            const auto bytes = crypto::secureRandomBytes(8);
            insertProject.bind(1, "prj_" + crypto::lowerHex(bytes.data(), bytes.size()))
                .bind(2, accountId)
                .bind(3, pathHash)
                .bind(4, at)
                .run();
            // Must be read before another insert runs, as that would replace the last row id.
            id = db_.lastInsertRowId();
        }
        projectIds.emplace(pathHash, id);
        return id;
    };

    IngestResponse counts;
    // Projects with a new or corrected message; duplicates add nothing here.
    std::set<int64_t> touched;
    for (size_t i = 0; i < payload.samples.size(); ++i) {
        const Sample& s = payload.samples[i];
        ++counts.received;
        const int64_t day = days.at(i);
        const Counts sent = countsOf(s);
        findSample.bind(1, accountId).bind(2, s.messageId);
        // A message is identified by account and message id together. A message that occurs twice
        // in one batch is found here the second time, because the first insert is visible within
        // the same transaction.
        if (!findSample.step()) {
            findSample.reset();
            // Only new messages use up the allowance. With a limit of 3 and 2 already added, one
            // more passes and the next throws, before the commit, so nothing of the batch is
            // committed. The argument is the time left in the UTC day: with 80,000 seconds gone,
            // 6,400.
            if (++addedToday > maxNewSamplesPerDay_) throw IntakeExhausted(86400 - at % 86400);
            const std::string& model = storedModel(s.model);
            const int64_t project = projectFor(s.pathHash);
            insertSample.bind(1, accountId).bind(2, s.messageId).bind(3, project).bind(4, day).bind(5, model);
            insertSample.bind(6, int64_t{s.isSidechain ? 1 : 0});
            // The counts fill ?7 to ?12, which is why the CLI version follows at ?13.
            for (size_t k = 0; k < countKinds; ++k) insertSample.bind(7 + static_cast<int>(k), sent.v[k]);
            insertSample.bind(13, s.cliVersion).bind(14, s.effort).bind(15, at).run();
            addToDay(day, model, sent, 1);
            ++counts.inserted;
            if (day == today) ++counts.observedLive;
            touched.insert(project);
            continue;
        }
        const int64_t project = findSample.columnInt(0);
        const int64_t storedDay = findSample.columnInt(1);
        // Copied before the reset, after which the column can no longer be read. This may be
        // otherModel, and the correction must go to the row the message was first added to, so the
        // name sent now is not consulted.
        const std::string modelOfStored = findSample.columnText(2);
        Counts stored;
        for (size_t k = 0; k < countKinds; ++k) stored.v[k] = findSample.columnInt(3 + static_cast<int>(k));
        findSample.reset();
        if (stored == sent) {
            ++counts.duplicates;
            continue;
        }
        // The same message with other counts: it was still being written
        // when it was first read. The latest report replaces the stored one
        // whole (a field-wise maximum could mix two reports into counts no
        // message ever had); the message keeps its first day, model and
        // project, whose totals move by the signed difference.
        ++counts.contested;
        Counts delta;
        // Stored output 20 and sent output 50 give +30, and the day and the running total grow by
        // 30. A lower report, such as 5, gives -15 and shrinks them.
        for (size_t k = 0; k < countKinds; ++k) delta.v[k] = sent.v[k] - stored.v[k];
        updateSample.bind(1, accountId).bind(2, s.messageId);
        for (size_t k = 0; k < countKinds; ++k) updateSample.bind(3 + static_cast<int>(k), sent.v[k]);
        updateSample.bind(9, at).run();
        // Zero messages, because this one was counted when it was first inserted.
        addToDay(storedDay, modelOfStored, delta, 0);
        touched.insert(project);
    }
    counts.projectsTouched = static_cast<int64_t>(touched.size());
    // addedToday started from the stored number, so it replaces the old value instead of being
    // added to it: 40 before and 5 new messages are written as 45.
    db_.prepare(
           "INSERT INTO account_intake (account_id, day, samples) VALUES (?1, ?2, ?3) ON CONFLICT (account_id, day) "
           "DO UPDATE SET samples = excluded.samples")
        .bind(1, accountId)
        .bind(2, arrivalDay)
        .bind(3, addedToday)
        .run();
    // Earlier days no longer affect the limit, so their rows are dropped here and do not pile up.
    db_.prepare("DELETE FROM account_intake WHERE account_id = ?1 AND day < ?2")
        .bind(1, accountId)
        .bind(2, arrivalDay)
        .run();
    tx.commit();
    return counts;
}

// Records at most one heartbeat per install and local day and returns true for the first. Later
// ones return false but still refresh the install's last_seen_at.
bool SiteStore::recordHeartbeat(int64_t accountId, const std::string& installKey, const std::string& platform,
                                const std::optional<std::string>& agentVersion) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    const int64_t at = now();
    const std::string installHash = hashOf(installKey);
    recordInstallLocked(accountId, installHash, platform, agentVersion, at);
    db_.prepare("INSERT OR IGNORE INTO heartbeats (account_id, install_hash, day, recorded_at) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, accountId)
        .bind(2, installHash)
        .bind(3, todayLocked(accountId))
        .bind(4, at)
        .run();
    // An insert ignored as a repeat changes no row. This has to follow that insert directly, since
    // another write would overwrite the number.
    const bool recorded = db_.changes() == 1;
    tx.commit();
    return recorded;
}

// Both days are included. Totals of 500, 300, 300 and 100 rank 1, 2, 2 and 4; a player with no
// usage in the window counts as 0 and here ranks 5.
int64_t SiteStore::rankAmong(int64_t firstDay, int64_t lastDay, int64_t accountId) {
    // Ties share a rank: one more than the number of players strictly ahead.
    // Players without tokens in the window are behind everyone with some.
    auto q = db_.prepare(
        "WITH totals AS (SELECT account_id, TOTAL(total_tokens) AS tokens FROM usage_days "
        "WHERE day BETWEEN ?1 AND ?2 GROUP BY account_id) "
        "SELECT 1 + COUNT(*) FROM totals WHERE tokens > COALESCE((SELECT tokens FROM totals WHERE account_id = ?3), "
        "0)");
    q.bind(1, firstDay).bind(2, lastDay).bind(3, accountId);
    q.step();
    return q.columnInt(0);
}

// Ranks like rankAmong but without day bounds. An account that has sent no usage has no row and
// counts as 0.
int64_t SiteStore::allTimeRank(int64_t accountId) {
    // From the running totals, by their index: no pass over the usage rows.
    auto q = db_.prepare(
        "SELECT 1 + COUNT(*) FROM account_totals WHERE tokens > "
        "COALESCE((SELECT tokens FROM account_totals WHERE account_id = ?1), 0)");
    q.bind(1, accountId);
    q.step();
    return q.columnInt(0);
}

// Gathers the player's usage and ranks under one lock, so no ingest through this store can fall
// between the queries and make them disagree. Throws if the account does not exist.
MeResponse SiteStore::standing(int64_t accountId) {
    std::lock_guard lock(mutex_);
    const auto account = accountLocked(accountId);
    if (!account) throw Error("no such account");
    StandingInput in;
    in.handle = account->handle;
    in.today = todayLocked(accountId);

    auto q = db_.prepare(
        "SELECT day, model, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, "
        "ephemeral_1h_tokens, ephemeral_5m_tokens FROM usage_days WHERE account_id = ?1");
    q.bind(1, accountId);
    while (q.step()) {
        DayModelUsage row;
        row.day = q.columnInt(0);
        row.model = q.columnText(1);
        // Filled by position, so the SELECT above must keep its six count columns in the order of
        // TokenCounts.
        row.counts = TokenCounts{q.columnDouble(2), q.columnDouble(3), q.columnDouble(4),
                                 q.columnDouble(5), q.columnDouble(6), q.columnDouble(7)};
        in.usage.push_back(std::move(row));
    }
    // Counts accounts without usage too, unlike the rank queries, which look only at those with
    // rows.
    auto players = db_.prepare("SELECT COUNT(*) FROM accounts");
    players.step();
    in.totalPlayers = players.columnInt(0);
    auto visibility = db_.prepare("SELECT visibility FROM accounts WHERE id = ?1");
    visibility.bind(1, accountId);
    in.visibility = visibility.step() ? visibility.columnText(0) : "public";

    // Every window is read in this player's calendar; other players' days
    // are their own local days, which is close enough for a leaderboard.
    constexpr int64_t beginning = std::numeric_limits<int64_t>::min();
    const int64_t today = in.today;
    in.rank = allTimeRank(accountId);
    // Positive means the player climbed: rank 5 by the end of yesterday and rank 3 now give 2.
    in.rankDelta = rankAmong(beginning, today - 1, accountId) - in.rank;
    // Both windows span seven days and do not overlap: with today as day 100, this one covers 94
    // to 100 and the one before it 87 to 93.
    in.weekRank = rankAmong(today - 6, today, accountId);
    in.weekRankDelta = rankAmong(today - 13, today - 7, accountId) - *in.weekRank;
    return standingOf(in);
}

// --- projects and preferences ------------------------------------------------------

std::vector<RemoteProject> SiteStore::projects(int64_t accountId) {
    std::lock_guard lock(mutex_);
    // Ordering by id gives the order in which projects were first seen, so a rename does not move
    // an entry.
    auto q = db_.prepare("SELECT public_id, display_name, path_hash FROM projects WHERE account_id = ?1 ORDER BY id");
    q.bind(1, accountId);
    std::vector<RemoteProject> list;
    while (q.step()) {
        const std::string pathHash = q.columnText(2);
        list.push_back(RemoteProject{q.columnText(0),
                                     q.columnIsNull(1) ? defaultProjectName(pathHash) : q.columnText(1), pathHash});
    }
    return list;
}

// An empty name clears the stored one and brings back the default. A project of another account is
// treated like an unknown id, because the update asks for both the account and the public id.
std::optional<RemoteProject> SiteStore::renameProject(int64_t accountId, const std::string& projectId,
                                                      const std::string& displayName) {
    std::lock_guard lock(mutex_);
    auto update = db_.prepare("UPDATE projects SET display_name = ?1 WHERE account_id = ?2 AND public_id = ?3");
    if (displayName.empty())
        update.bindNull(1);
    else
        update.bind(1, displayName);
    update.bind(2, accountId).bind(3, projectId).run();
    // SQLite counts matched rows even when the value stays the same, so renaming a project to its
    // present name does not look like a missing project.
    if (db_.changes() == 0) return std::nullopt;
    auto q = db_.prepare("SELECT path_hash FROM projects WHERE account_id = ?1 AND public_id = ?2");
    q.bind(1, accountId).bind(2, projectId);
    // Sure to find a row, as the update just matched it and the lock is still held.
    q.step();
    const std::string pathHash = q.columnText(0);
    return RemoteProject{projectId, displayName.empty() ? defaultProjectName(pathHash) : displayName, pathHash};
}

// An unknown account id matches no row and is passed over silently.
void SiteStore::setShowProjectNames(int64_t accountId, bool show) {
    std::lock_guard lock(mutex_);
    db_.prepare("UPDATE accounts SET show_project_names = ?1 WHERE id = ?2")
        .bind(1, int64_t{show ? 1 : 0})
        .bind(2, accountId)
        .run();
}

bool SiteStore::showProjectNames(int64_t accountId) {
    std::lock_guard lock(mutex_);
    auto q = db_.prepare("SELECT show_project_names FROM accounts WHERE id = ?1");
    q.bind(1, accountId);
    // An account that does not exist counts as not showing its project names.
    return q.step() && q.columnInt(0) != 0;
}

}  // namespace corvane::site
