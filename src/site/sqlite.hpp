// A thin RAII layer over the SQLite C API: one connection, prepared
// statements with bound parameters, transactions that roll back unless
// committed. Values from outside only ever reach SQL through bind().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::site {

// A database call failed; what() carries SQLite's message.
class DatabaseError : public Error {
public:
    using Error::Error;
};

class Statement;

class SqliteDatabase {
public:
    // Opens (creating) the file at `path`, or a private in-memory database for
    // ":memory:". A file database is switched to WAL journaling; every
    // connection waits up to five seconds for a lock held by another process
    // (the admin subcommands) instead of failing at once. Throws DatabaseError.
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs constant SQL text (schema, pragmas, BEGIN/COMMIT). Never pass text
    // built from input here. Throws DatabaseError.
    void execute(const char* sql);
    Statement prepare(const char* sql);

    int64_t lastInsertRowId() const;
    int changes() const;
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    // Parameters are numbered from 1. Each returns *this for chaining.
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, double value);
    Statement& bindNull(int index);
    Statement& bind(int index, const std::optional<std::string>& value);

    // Advances to the next row; false when done. Throws DatabaseError.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    // Clears bindings and rewinds, so the statement can be run again.
    void reset();

    int64_t columnInt(int index) const;
    double columnDouble(int index) const;
    std::string columnText(int index) const;
    bool columnIsNull(int index) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit()
// ran, so an exception halfway through stores nothing.
class Transaction {
public:
    explicit Transaction(SqliteDatabase& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    SqliteDatabase& db_;
    bool done_ = false;
};

}  // namespace corvane::site
