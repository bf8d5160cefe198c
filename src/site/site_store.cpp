/*
 * Keeps players' accounts, sign-ins and token usage in one SQLite database and ranks players by
 * that usage. Public methods take mutex_ themselves, while the helpers ending in Locked and the
 * two rank queries rely on their caller holding it. An ingest runs in one transaction: samples
 * holds a row per message, and usage_days and account_totals are sums moved by the same amounts,
 * from which standing reads. A browser sign-in goes from startSignIn through approve or deny,
 * which take the user code, to poll, which trades an approved poll code for an agent token once.
 * Secrets are stored as digests.
 */
#include "site/site_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "core/platform/crypto.hpp"
#include "core/protocol/ingest_format.hpp"
#include "site/standing.hpp"

namespace corvane::site {

namespace {

// Run at each opening. IF NOT EXISTS leaves a table that is already there untouched, so a column
// added here does not reach an existing database without a step of its own in the constructor.
// COLLATE NOCASE on handle makes both its uniqueness and the lookups by handle ignore ASCII case.
// The (account_id, message_id) key of samples is what lets a message sent again be recognised.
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
    // 32 bytes become 64 lower-case hex digits after the prefix.
    const auto bytes = crypto::secureRandomBytes(32);
    return prefix + crypto::lowerHex(bytes.data(), bytes.size());
}

// Lookups compare digests for equality, so the same secret must give the same digest for as long
// as its row lives. readCode calls sha256Hex directly and has to stay in step with this.
std::string hashOf(const std::string& secret) { return crypto::sha256Hex(secret); }

// Shown while a project has no display name. It is built from the first eight characters of the
// path hash when read and is not stored; nothing makes it unique within an account.
std::string defaultProjectName(const std::string& pathHash) { return "project-" + pathHash.substr(0, 8); }

// The token counts of a sample, in the order of its table (input, output,
// cache creation, cache read, 1h, 5m): the order of the count columns in the
// statements below.
constexpr size_t countKinds = [] {
    // Counts the int64_t members of Sample at compile time. An int64_t member that is not a token
    // count would be taken for one here and in countsOf.
    size_t n = 0;
    forEachField<Sample>([&](const auto& field) {
        if (std::is_same_v<typename std::decay_t<decltype(field)>::MemberType, int64_t>) ++n;
    });
    return n;
}();
// Stops the build when Sample gains or loses an int64_t member, because the fixed parameter
// numbers such as ?13 and ?10 in IngestBatch assume six counts. It checks the number of columns,
// not their order.
static_assert(countKinds == 6, "the samples and usage_days statements name six count columns");

// The six counts of one report or, as a signed difference, the change between two reports.
struct Counts {
    int64_t v[countKinds] = {};
    // Adds the first four kinds and leaves out the 1h and 5m counts, which are stored beside them.
    // Counts of 100, 20, 300, 4000, 200 and 100 total 4420.
    int64_t total() const { return v[0] + v[1] + v[2] + v[3]; }
    // Compares all six counts, so a report that differs just in its 1h and 5m split is still a
    // different report even though its total is the same.
    bool operator==(const Counts&) const = default;
};

// Fills v in the order forEachField visits the int64_t members, which must be the order of
// countColumns, or counts would land under the wrong column names.
Counts countsOf(const Sample& s) {
    Counts counts;
    size_t at = 0;
    forEachField<Sample>([&](const auto& field) {
        // This has to be if constexpr: the lambda is instantiated for the members of other types
        // too, and assigning one of those to an int64_t need not compile.
        if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::MemberType, int64_t>)
            counts.v[at++] = s.*field.member;
    });
    return counts;
}

// The columns of the counts in samples and usage_days, in the order of Counts.
constexpr std::array<std::string_view, countKinds> countColumns = {
    "input_tokens",      "output_tokens",       "cache_creation_tokens",
    "cache_read_tokens", "ephemeral_1h_tokens", "ephemeral_5m_tokens",
};

// The count columns as a list for a statement, each written as `term` with
// "#" standing for the column and "?" for parameter first + k: countTerms("#")
// lists the columns, countTerms("# = ?", 3) sets them from ?3 on.
std::string countTerms(std::string_view term, int first = 0) {
    // Replaces every "#" in the term, so "# = # + excluded.#" yields "input_tokens = input_tokens
    // + excluded.input_tokens" and so on. With "# = ?" and first 3 the list runs from
    // "input_tokens = ?3" to "ephemeral_5m_tokens = ?8".
    std::string list;
    for (size_t k = 0; k < countKinds; ++k) {
        if (k > 0) list += ", ";
        for (const char c : term) {
            if (c == '#')
                list += countColumns[k];
            else if (c == '?')
                list += "?" + std::to_string(first + static_cast<int>(k));
            else
                list += c;
        }
    }
    return list;
}

// One ingest inside its transaction: the statements it runs, prepared once,
// and what the batch has looked up so far.
class IngestBatch {
public:
    // What samples already holds for a message. replace needs the day, model and project of the
    // first report as well as its counts, to correct the same usage row.
    struct StoredSample {
        int64_t project = 0;
        int64_t day = 0;
        std::string model;
        Counts counts;
    };

    // Parameter numbers are shared between these statements and the bind calls below. In
    // insertSample_ the counts take ?7 to ?12, in updateSample_ ?3 to ?8 and in addUsage_ ?4 to
    // ?9; the fixed numbers continue after them. Changing the number of counts means moving the
    // later ones in both places.
    IngestBatch(SqliteDatabase& db, int64_t accountId, int64_t at)
        : db_(db),
          accountId_(accountId),
          at_(at),
          findProject_(db.prepare("SELECT id FROM projects WHERE account_id = ?1 AND path_hash = ?2")),
          insertProject_(db.prepare(
              "INSERT INTO projects (public_id, account_id, path_hash, created_at) VALUES (?1, ?2, ?3, ?4)")),
          findSample_(prepared("SELECT project_id, day, model, " + countTerms("#") +
                               " FROM samples WHERE account_id = ?1 AND message_id = ?2")),
          insertSample_(prepared("INSERT INTO samples (account_id, message_id, project_id, day, model, is_sidechain, " +
                                 countTerms("#") + ", cli_version, effort, received_at, updated_at) " +
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, " + countTerms("?", 7) + ", ?13, ?14, ?15, ?15)")),
          updateSample_(prepared("UPDATE samples SET " + countTerms("# = ?", 3) +
                                 ", updated_at = ?9 WHERE account_id = ?1 AND message_id = ?2")),
          addUsage_(prepared("INSERT INTO usage_days (account_id, day, model, " + countTerms("#") +
                             ", total_tokens, messages) VALUES (?1, ?2, ?3, " + countTerms("?", 4) +
                             ", ?10, ?11) ON CONFLICT (account_id, day, model) DO UPDATE SET " +
                             countTerms("# = # + excluded.#") +
                             ", total_tokens = total_tokens + excluded.total_tokens, "
                             "messages = messages + excluded.messages")),
          addTotal_(db.prepare(
              "INSERT INTO account_totals (account_id, tokens) VALUES (?1, ?2) ON CONFLICT (account_id) DO UPDATE SET "
              "tokens = tokens + excluded.tokens")),
          knownModel_(db.prepare("SELECT 1 FROM account_models WHERE account_id = ?1 AND model = ?2")),
          addModel_(db.prepare("INSERT INTO account_models (account_id, model) VALUES (?1, ?2)")) {
        // Counted once per batch; storedModel then raises models_ with each name it adds, so the
        // limit needs no further count. This holds because ingest keeps the lock and the
        // transaction for the whole batch.
        auto modelCount = db.prepare("SELECT COUNT(*) FROM account_models WHERE account_id = ?1");
        modelCount.bind(1, accountId);
        modelCount.step();
        models_ = modelCount.columnInt(0);
    }

    // Sees rows written earlier in the same transaction, so a message that appears twice in one
    // payload is new the first time and a duplicate or a replacement the second.
    std::optional<StoredSample> stored(const std::string& messageId) {
        findSample_.bind(1, accountId_).bind(2, messageId);
        if (!findSample_.step()) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // both paths reset it for the next message.
            findSample_.reset();
            return std::nullopt;
        }
        StoredSample sample{findSample_.columnInt(0), findSample_.columnInt(1), findSample_.columnText(2), {}};
        // The counts follow project_id, day and model, hence the offset of 3. The columns must be
        // read before the reset below.
        for (size_t k = 0; k < countKinds; ++k) sample.counts.v[k] = findSample_.columnInt(3 + static_cast<int>(k));
        findSample_.reset();
        return sample;
    }

    // Stores a new message and adds it to its day; returns its project.
    int64_t insert(const Sample& s, int64_t day, const Counts& counts) {
        // The reference points into modelNames_. Elements of a std::map do not move when others
        // are added, so it stays valid until the end of the method.
        const std::string& model = storedModel(s.model);
        // Resolved before the sample row, which refers to the project by its id.
        const int64_t project = projectFor(s.pathHash);
        insertSample_.bind(1, accountId_).bind(2, s.messageId).bind(3, project).bind(4, day).bind(5, model);
        insertSample_.bind(6, int64_t{s.isSidechain ? 1 : 0});
        for (size_t k = 0; k < countKinds; ++k) insertSample_.bind(7 + static_cast<int>(k), counts.v[k]);
        // ?15 fills both received_at and updated_at, so a message that was not replaced has the
        // two equal.
        insertSample_.bind(13, s.cliVersion).bind(14, s.effort).bind(15, at_).run();
        addToDay(day, model, counts, 1);
        return project;
    }

    // The same message with other counts: it was still being written when it
    // was first read. The latest report replaces the stored one whole (a
    // field-wise maximum could mix two reports into counts no message ever
    // had); the message keeps its first day, model and project, whose totals
    // move by the signed difference.
    void replace(const std::string& messageId, const StoredSample& stored, const Counts& counts) {
        // A stored output count of 50 followed by a report of 80 gives +30; a report of 40 gives
        // -10 and lowers the day and the total.
        Counts delta;
        for (size_t k = 0; k < countKinds; ++k) delta.v[k] = counts.v[k] - stored.counts.v[k];
        updateSample_.bind(1, accountId_).bind(2, messageId);
        for (size_t k = 0; k < countKinds; ++k) updateSample_.bind(3 + static_cast<int>(k), counts.v[k]);
        // received_at is left alone and keeps the time of the first report.
        updateSample_.bind(9, at_).run();
        // Zero messages: this one was counted on its day when it was inserted.
        addToDay(stored.day, stored.model, delta, 0);
    }

private:
    // Built from the constant column table only, never from input.
    Statement prepared(const std::string& sql) { return db_.prepare(sql.c_str()); }

    // Moves usage_days and account_totals by the same total. Both have to change together, or
    // allTimeRank, which reads the running totals, would disagree with the ranks that rankAmong
    // sums from the days.
    void addToDay(int64_t day, const std::string& model, const Counts& delta, int64_t messages) {
        addUsage_.bind(1, accountId_).bind(2, day).bind(3, model);
        for (size_t k = 0; k < countKinds; ++k) addUsage_.bind(4 + static_cast<int>(k), delta.v[k]);
        addUsage_.bind(10, delta.total()).bind(11, messages).run();
        addTotal_.bind(1, accountId_).bind(2, delta.total()).run();
    }

    // Model names are free text: an account names at most
    // maxModelsPerAccount of them, and its usage of any further one is kept
    // under otherModel.
    const std::string& storedModel(const std::string& model) {
        // A name is looked up in the database once per batch. The answer is remembered under the
        // name as sent, also when it was turned into otherModel.
        if (auto it = modelNames_.find(model); it != modelNames_.end()) return it->second;
        knownModel_.bind(1, accountId_).bind(2, model);
        const bool known = knownModel_.step();
        knownModel_.reset();
        std::string name = model;
        if (!known) {
            // Names already recorded for the account keep working after the limit is reached; the
            // limit applies to new names alone.
            if (models_ < SiteStore::maxModelsPerAccount) {
                addModel_.bind(1, accountId_).bind(2, model).run();
                ++models_;
            } else {
                // The refused name is not recorded in account_models, so it takes up no place
                // there, and a later batch looks it up again and reaches the same result while the
                // account is full.
                name = SiteStore::otherModel;
            }
        }
        // Returns a reference to the map's own copy and not to the local name, which ends with
        // this call.
        return modelNames_.emplace(model, std::move(name)).first->second;
    }

    // Finds the account's project for a path hash or creates it on first sight, without a display
    // name. The hash is unique per account, so two accounts with the same hash have separate
    // projects.
    int64_t projectFor(const std::string& pathHash) {
        if (auto it = projectIds_.find(pathHash); it != projectIds_.end()) return it->second;
        findProject_.bind(1, accountId_).bind(2, pathHash);
        int64_t id = 0;
        if (findProject_.step()) {
            id = findProject_.columnInt(0);
            findProject_.reset();
        } else {
            // Reset here too, so that the next unseen path can bind the lookup again.
            findProject_.reset();
            // The public id is 16 random hex digits after "prj_". It is what projects hands out
            // and renameProject takes, so the row id stays internal.
            const auto bytes = crypto::secureRandomBytes(8);
            insertProject_.bind(1, "prj_" + crypto::lowerHex(bytes.data(), bytes.size()))
                .bind(2, accountId_)
                .bind(3, pathHash)
                .bind(4, at_)
                .run();
            // Must be read before another insert on this connection, which would replace the
            // value. projects.id is an INTEGER PRIMARY KEY and therefore the row id itself.
            id = db_.lastInsertRowId();
        }
        projectIds_.emplace(pathHash, id);
        return id;
    }

    // Declared ahead of the statements on purpose: members are initialised in declaration order,
    // and prepared() already uses db_ while the statements are being built.
    SqliteDatabase& db_;
    int64_t accountId_;
    int64_t at_;
    Statement findProject_, insertProject_, findSample_, insertSample_, updateSample_, addUsage_, addTotal_,
        knownModel_, addModel_;
    int64_t models_ = 0;
    std::map<std::string, std::string> modelNames_;  // as sent -> as stored, for this batch
    std::map<std::string, int64_t> projectIds_;      // by path hash, for this batch
};

// New messages an account may add in one day (UTC, by arrival).
class DailyIntake {
public:
    // Splits the arrival time into a UTC day and the seconds left in it. For at = 200000 the day
    // is 2, 27200 seconds of it have passed and 59200 are left. At midnight exactly the full 86400
    // are left.
    DailyIntake(SqliteDatabase& db, int64_t accountId, int64_t at)
        : db_(db), accountId_(accountId), day_(at / 86400), secondsLeft_(86400 - at % 86400) {
        auto intake = db.prepare("SELECT samples FROM account_intake WHERE account_id = ?1 AND day = ?2");
        intake.bind(1, accountId).bind(2, day_);
        // No row for today means that nothing has been counted yet.
        added_ = intake.step() ? intake.columnInt(0) : 0;
    }

    // Counts one more new message; throws IntakeExhausted past `limit`.
    void add(int64_t limit) {
        // The count is raised before the comparison, so with a limit of 1000 the 1000th message
        // passes and the 1001st throws. The exception carries the seconds until the next UTC day,
        // when the count starts again from zero.
        if (++added_ > limit) throw IntakeExhausted(secondsLeft_);
    }

    // Keeps today's count and forgets earlier days'.
    void save() {
        // added_ started from the stored count, so the conflict branch overwrites the row. Adding
        // to it would count the earlier messages of the day twice.
        db_.prepare(
               "INSERT INTO account_intake (account_id, day, samples) VALUES (?1, ?2, ?3) ON CONFLICT (account_id, "
               "day) DO UPDATE SET samples = excluded.samples")
            .bind(1, accountId_)
            .bind(2, day_)
            .bind(3, added_)
            .run();
        db_.prepare("DELETE FROM account_intake WHERE account_id = ?1 AND day < ?2")
            .bind(1, accountId_)
            .bind(2, day_)
            .run();
    }

private:
    SqliteDatabase& db_;
    int64_t accountId_;
    int64_t day_;
    int64_t secondsLeft_;
    int64_t added_ = 0;
};

}  // namespace

// Length is in bytes, which equals characters here because the accepted ones are all ASCII. The
// ranges are written out so that the result does not depend on the locale.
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
        // Preparing is enough to find out, since SQLite resolves column names then. A new database
        // has no such table and takes the same path, where DROP TABLE IF EXISTS does nothing.
        db_.prepare("SELECT user_code_hash FROM sign_in_codes LIMIT 0");
    } catch (const DatabaseError&) {
        db_.execute("DROP TABLE IF EXISTS sign_in_codes");
    }
    // Comes after the drop, so that sign_in_codes is created again with its present columns, and
    // before the statements below, which need the tables to exist.
    db_.execute(schema);
    // A database from before the running totals gets them from its usage.
    db_.execute(
        "INSERT OR IGNORE INTO account_totals (account_id, tokens) "
        "SELECT account_id, SUM(total_tokens) FROM usage_days GROUP BY account_id");
    // Codes are worth nothing a day after they expired.
    db_.prepare("DELETE FROM sign_in_codes WHERE expires_at < ?1").bind(1, now() - 86400).run();
    // The same boundary as in sessionAccount: a session exactly sessionLifetimeSeconds old is over
    // in both places, so no session that would still be accepted is deleted.
    db_.prepare("DELETE FROM browser_sessions WHERE created_at <= ?1").bind(1, now() - sessionLifetimeSeconds).run();
}

// Unix time in whole seconds, the unit of the _at columns. It is taken from the clock passed to
// the constructor, so expiry and daily limits follow that clock.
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

// The plain token exists in the return value alone; the table gets its digest, so it cannot be
// shown again later. Both callers have a transaction open, which ties the token to the change that
// goes with it.
std::string SiteStore::issueTokenLocked(int64_t accountId) {
    std::string token = newSecret("cvn_");
    db_.prepare("INSERT INTO agent_tokens (token_hash, account_id, created_at) VALUES (?1, ?2, ?3)")
        .bind(1, hashOf(token))
        .bind(2, accountId)
        .bind(3, now())
        .run();
    return token;
}

// Callers look the handle up first under the same lock. A handle that is already taken would
// otherwise fail on the UNIQUE constraint.
Account SiteStore::createAccountLocked(const std::string& handle) {
    db_.prepare("INSERT INTO accounts (handle, created_at) VALUES (?1, ?2)").bind(1, handle).bind(2, now()).run();
    return Account{db_.lastInsertRowId(), handle};
}

// The comparison ignores ASCII case, and the result carries the stored spelling: asking for
// "ALICE" can return "alice".
std::optional<Account> SiteStore::accountByHandle(const std::string& handle) {
    std::lock_guard lock(mutex_);
    auto q = db_.prepare("SELECT id, handle FROM accounts WHERE handle = ?1");
    q.bind(1, handle);
    if (!q.step()) return std::nullopt;
    return Account{q.columnInt(0), q.columnText(1)};
}

std::pair<Account, std::string> SiteStore::createToken(const std::string& handle) {
    if (!isValidHandle(handle))
        throw Error("invalid handle \"" + handle + "\": use 1 to 32 letters, digits, \"-\", \"_\" or \".\"");
    std::lock_guard lock(mutex_);
    // A new account and its first token are committed together, so a failure in between does not
    // leave an account without one.
    Transaction tx(db_);
    auto q = db_.prepare("SELECT id, handle FROM accounts WHERE handle = ?1");
    q.bind(1, handle);
    // An existing account gets a further token; those issued earlier stay valid until they are
    // revoked.
    Account account = q.step() ? Account{q.columnInt(0), q.columnText(1)} : createAccountLocked(handle);
    std::string token = issueTokenLocked(account.id);
    tx.commit();
    return {account, token};
}

// Returns how many tokens this call revoked: 0 for an unknown handle or one without live tokens.
// Tokens revoked before keep their first revoked_at.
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

// Returns 1 or 0, as a digest is the primary key: 0 means the token is unknown or was revoked
// already.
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
        if (i == 4) code.push_back('-');
        // The mask keeps five bits, a number from 0 to 31. As 256 is a multiple of 32, each letter
        // is equally likely. A byte of 71 gives 71 & 31 = 7, the letter "H". An alphabet of
        // another length would need another method.
        code.push_back(alphabet[bytes[i] & 31]);
    }
    return code;
}

// Three random bytes give six hex digits, about 16.7 million possible names, so a clash is rare
// but has to be handled.
Account SiteStore::createGeneratedAccount() {
    std::lock_guard lock(mutex_);
    for (int attempt = 0;; ++attempt) {
        const auto bytes = crypto::secureRandomBytes(3);
        const std::string handle = "player-" + crypto::lowerHex(bytes.data(), bytes.size());
        auto q = db_.prepare("SELECT 1 FROM accounts WHERE handle = ?1");
        q.bind(1, handle);
        if (!q.step()) return createAccountLocked(handle);
        // Ends the loop after 102 taken names in a row, so a crowded name space leads to an error
        // and not to an endless search under the lock.
        if (attempt > 100) throw Error("cannot find a free generated handle");
    }
}

// Given an account in approveFor, the code starts out approved for it, and the next poll receives
// a token without a decision in the browser. Otherwise it waits for approve or deny.
SignInStart SiteStore::startSignIn(std::optional<int64_t> approveFor) {
    std::lock_guard lock(mutex_);
    // The poll code is a secret of the agent's (it never appears in a URL);
    // the user code is what the browser sees.
    const std::string code = newSecret("cvp_");
    std::string userCode = newUserCode();
    // A user code has 40 random bits, so a clash is unlikely, and it is replaced before the
    // insert. Rows of expired codes count as taken until they are deleted. The UNIQUE constraint
    // still decides at the insert.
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
    if (approveFor)
        insert.bind(5, std::string_view("approved")).bind(6, *approveFor);
    else
        insert.bind(5, std::string_view("pending")).bindNull(6);
    insert.run();
    // The one place where both codes leave in plain form; the row holds their digests.
    return SignInStart{code, userCode, signInLifetimeSeconds};
}

namespace {

// The defaults describe a code that was not found. codeHash lets approve and deny update the row
// by its primary key although they were given the user code.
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
    // NULL until someone approves the code.
    if (!q.columnIsNull(2)) row.accountId = q.columnInt(2);
    // Expiry is worked out on reading and not written to the row. With expires_at 5000 a code is
    // still open at 4999 and expired at 5000.
    const bool expired = now >= q.columnInt(1);
    // Denied and claimed are tested before expiry, so a code that reached its end keeps reporting
    // that outcome after its time. The CHECK on the column leaves approved and pending for the
    // last branch.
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

// Decides a pending code for the session's account or, without one, for a new account named
// newHandle. decidedFor is set on success alone, after the commit; the early returns leave before
// anything has been written.
DecisionResult SiteStore::approve(const std::string& userCode, std::optional<int64_t> sessionAccount,
                                  const std::string& newHandle, std::optional<Account>& decidedFor) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    const CodeRow row = readCode(db_, userCode, true, now());
    switch (row.state) {
        case CodeState::unknown: return DecisionResult::unknownCode;
        case CodeState::expired: return DecisionResult::expired;
        case CodeState::pending: break;
        default: return DecisionResult::alreadyDecided;
    }
    // A session account that no longer has a row is treated like no session, so the handle is then
    // required.
    std::optional<Account> account = sessionAccount ? accountLocked(*sessionAccount) : std::nullopt;
    if (!account) {
        if (!isValidHandle(newHandle)) return DecisionResult::invalidHandle;
        auto taken = db_.prepare("SELECT 1 FROM accounts WHERE handle = ?1");
        taken.bind(1, newHandle);
        // An existing handle is refused, not joined: naming an account here does not sign anyone
        // in to it. The check ignores ASCII case, like the constraint behind it.
        if (taken.step()) return DecisionResult::handleTaken;
        account = createAccountLocked(newHandle);
    }
    db_.prepare(
           "UPDATE sign_in_codes SET state = 'approved', account_id = ?1 WHERE code_hash = ?2 AND state = 'pending'")
        .bind(1, account->id)
        .bind(2, row.codeHash)
        .run();
    // Commits the new account and the approval together, so a failed update leaves no account
    // behind that holds the handle.
    tx.commit();
    decidedFor = account;
    return DecisionResult::done;
}

// Needs no account. A code that was approved, denied or claimed before is reported as already
// decided and stays as it is.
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

// Takes the poll code, unlike the other sign-in methods, which take the user code. The agent calls
// it until the state is no longer pending.
PollOutcome SiteStore::poll(const std::string& code) {
    std::lock_guard lock(mutex_);
    const CodeRow row = readCode(db_, code, false, now());
    // The other states are passed on without a token. That includes claimed, so a second poll
    // after a successful one learns that the token has been handed out.
    if (row.state != CodeState::approved || !row.accountId) return PollOutcome{row.state, std::nullopt};
    // The claim and the token stand or fall together. If storing the token failed, the code would
    // stay approved and a later poll could still collect it.
    Transaction tx(db_);
    db_.prepare("UPDATE sign_in_codes SET state = 'claimed' WHERE code_hash = ?1 AND state = 'approved'")
        .bind(1, hashOf(code))
        .run();
    std::string token = issueTokenLocked(*row.accountId);
    tx.commit();
    // Reports approved although the row now says claimed: this is the single answer that carries
    // the token.
    return PollOutcome{CodeState::approved, std::move(token)};
}

// Returns the plain value for the cookie, 64 hex digits without a prefix, and stores its digest.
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
    // The lifetime runs from creation; using a session does not extend it.
    q.bind(1, hashOf(cookieValue)).bind(2, now() - sessionLifetimeSeconds);
    if (!q.step()) return std::nullopt;
    return Account{q.columnInt(0), q.columnText(1)};
}

// --- usage ---------------------------------------------------------------------

int64_t SiteStore::todayLocked(int64_t accountId) {
    auto q = db_.prepare("SELECT timezone FROM accounts WHERE id = ?1");
    q.bind(1, accountId);
    // An account without a row falls back to UTC. Otherwise this is the zone of its latest ingest,
    // or the column's default before the first one.
    const std::string zone = q.step() ? q.columnText(0) : "UTC";
    return zones_.localDay(zone, clock_());
}

// Inserts the install or refreshes it. first_seen_at is set by the insert alone, and a call
// without an agent version keeps the one already known.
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

// days runs parallel to payload.samples: days[i] is the day of sample i, and a shorter vector
// makes at() throw. Every sample ends up as inserted, duplicate or contested, so these three add
// up to received. An exception leaves before the commit, so the payload is taken whole or not at
// all.
IngestResponse SiteStore::ingest(int64_t accountId, const IngestPayload& payload, const std::vector<int64_t>& days) {
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    const int64_t at = now();

    // The latest payload says where the player is and what they share.
    db_.prepare("UPDATE accounts SET timezone = ?1, claude_plan = ?2 WHERE id = ?3")
        .bind(1, payload.timezone)
        .bind(2, payload.claudePlan)
        .bind(3, accountId)
        .run();
    recordInstallLocked(accountId, hashOf(payload.installKey), payload.platform, payload.agentVersion, at);
    // Uses the zone from the payload, which was just stored, so the first payload after a move
    // already counts in the new zone.
    const int64_t today = zones_.localDay(payload.timezone, clock_());

    IngestBatch batch(db_, accountId, at);
    DailyIntake intake(db_, accountId, at);
    IngestResponse counts;
    std::set<int64_t> touched;
    for (size_t i = 0; i < payload.samples.size(); ++i) {
        const Sample& s = payload.samples[i];
        ++counts.received;
        const int64_t day = days.at(i);
        const Counts sent = countsOf(s);
        const auto stored = batch.stored(s.messageId);
        if (!stored) {
            // Checked before the insert. Duplicates and replacements do not use up the daily
            // allowance, so sending old messages again costs nothing.
            intake.add(maxNewSamplesPerDay_);
            touched.insert(batch.insert(s, day, sent));
            ++counts.inserted;
            // Live means that the sample's day is today in the player's zone; older messages sent
            // later are inserted without it.
            if (day == today) ++counts.observedLive;
        } else if (stored->counts == sent) {
            ++counts.duplicates;
        } else {
            batch.replace(s.messageId, *stored, sent);
            ++counts.contested;
            // The stored project, not the one in the sample: a replaced message stays where it was
            // first filed, and that project's usage is what changed.
            touched.insert(stored->project);
        }
    }
    counts.projectsTouched = static_cast<int64_t>(touched.size());
    // Written inside the same transaction as the samples, so the allowance used and the rows added
    // cannot drift apart.
    intake.save();
    tx.commit();
    return counts;
}

// Records one heartbeat per install and local day. Returns true for the first of the day and false
// for repeats, which still refresh the install's last_seen_at.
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
    // An insert that was ignored changes no rows. This must follow the insert directly, since
    // another write would replace the count.
    const bool recorded = db_.changes() == 1;
    tx.commit();
    return recorded;
}

// Both days are included. Window totals of 500, 300, 300 and 100 give the ranks 1, 2, 2 and 4.
// TOTAL sums in floating point, so it cannot raise the integer overflow error that SUM can.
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

// Ranks by the same rule as rankAmong. An account without a row counts as zero and stands behind
// everyone with tokens.
int64_t SiteStore::allTimeRank(int64_t accountId) {
    // From the running totals, by their index: no pass over the usage rows.
    auto q = db_.prepare(
        "SELECT 1 + COUNT(*) FROM account_totals WHERE tokens > "
        "COALESCE((SELECT tokens FROM account_totals WHERE account_id = ?1), 0)");
    q.bind(1, accountId);
    q.step();
    return q.columnInt(0);
}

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
    // One row per day and model over the account's whole history. The columns are read by
    // position, so the list in the SELECT and the order of TokenCounts have to change together.
    while (q.step()) {
        DayModelUsage row;
        row.day = q.columnInt(0);
        row.model = q.columnText(1);
        row.counts = TokenCounts{q.columnDouble(2), q.columnDouble(3), q.columnDouble(4),
                                 q.columnDouble(5), q.columnDouble(6), q.columnDouble(7)};
        in.usage.push_back(std::move(row));
    }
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
    // The rank up to yesterday minus the rank now, so a climb is positive: from 5th to 3rd gives
    // 2.
    in.rankDelta = rankAmong(beginning, today - 1, accountId) - in.rank;
    // Seven days including today, compared below with the seven before them. With today = 100 the
    // windows are 94 to 100 and 87 to 93.
    in.weekRank = rankAmong(today - 6, today, accountId);
    // weekRank is dereferenced here, so it has to be set first.
    in.weekRankDelta = rankAmong(today - 13, today - 7, accountId) - *in.weekRank;
    return standingOf(in);
}

// --- projects and preferences ------------------------------------------------------

std::vector<RemoteProject> SiteStore::projects(int64_t accountId) {
    std::lock_guard lock(mutex_);
    // Ordering by id lists projects as they were created, so renaming one does not move it.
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

// The account is part of the condition, so the id of another account's project gives the same
// empty result as an unknown id.
std::optional<RemoteProject> SiteStore::renameProject(int64_t accountId, const std::string& projectId,
                                                      const std::string& displayName) {
    std::lock_guard lock(mutex_);
    auto update = db_.prepare("UPDATE projects SET display_name = ?1 WHERE account_id = ?2 AND public_id = ?3");
    // An empty name clears the stored one. NULL is what makes projects fall back to the default
    // name.
    if (displayName.empty())
        update.bindNull(1);
    else
        update.bind(1, displayName);
    update.bind(2, accountId).bind(3, projectId).run();
    // SQLite counts a matched row as changed even when the value is the same, so setting the
    // current name again does not look like a missing project.
    if (db_.changes() == 0) return std::nullopt;
    auto q = db_.prepare("SELECT path_hash FROM projects WHERE account_id = ?1 AND public_id = ?2");
    q.bind(1, accountId).bind(2, projectId);
    q.step();
    const std::string pathHash = q.columnText(0);
    return RemoteProject{projectId, displayName.empty() ? defaultProjectName(pathHash) : displayName, pathHash};
}

// An unknown account matches no row, and the call then does nothing without reporting it.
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
    // The column is read only once step has found a row; a missing account counts as not showing
    // names.
    return q.step() && q.columnInt(0) != 0;
}

}  // namespace corvane::site
