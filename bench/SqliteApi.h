#pragma once

#include <cstdint>
#include <string>

// The engine's own opaque handle types; declaring them does not pull in any sqlite3.h.
struct sqlite3;
struct sqlite3_stmt;

namespace vorli::bench {

// The part of the SQLite C interface the benchmark uses, as function pointers, so that the
// same code can drive the app's SQLCipher and a separately loaded plain SQLite.
struct SqliteApi {
    static constexpr int kOk = 0;
    static constexpr int kRow = 100;
    static constexpr int kDone = 101;
    // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, as the store opens.
    static constexpr int kOpenFlags = 0x00000002 | 0x00000004 | 0x00010000;
    static constexpr unsigned char kUtf8 = 1;

    const char* name = "";
    int (*open_v2)(const char*, sqlite3**, int, const char*) = nullptr;
    int (*close_v2)(sqlite3*) = nullptr;
    int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
    void (*free)(void*) = nullptr;
    const char* (*errmsg)(sqlite3*) = nullptr;
    int (*busy_timeout)(sqlite3*, int) = nullptr;
    int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
    int (*finalize)(sqlite3_stmt*) = nullptr;
    int (*reset)(sqlite3_stmt*) = nullptr;
    int (*step)(sqlite3_stmt*) = nullptr;
    int (*bind_text64)(sqlite3_stmt*, int, const char*, unsigned long long, void (*)(void*), unsigned char) = nullptr;
    int (*bind_int64)(sqlite3_stmt*, int, long long) = nullptr;
    int (*bind_int)(sqlite3_stmt*, int, int) = nullptr;
    int (*bind_double)(sqlite3_stmt*, int, double) = nullptr;
    const unsigned char* (*column_text)(sqlite3_stmt*, int) = nullptr;
    int (*column_bytes)(sqlite3_stmt*, int) = nullptr;
    long long (*column_int64)(sqlite3_stmt*, int) = nullptr;
    double (*column_double)(sqlite3_stmt*, int) = nullptr;
    long long (*changes64)(sqlite3*) = nullptr;
    const char* (*libversion)() = nullptr;
    // SQLCipher only; absent for plain SQLite.
    int (*key)(sqlite3*, const void*, int) = nullptr;

    // The SQLCipher copy linked into the app library.
    static const SqliteApi& cipher();
    // Debian's libsqlite3.so.0, loaded apart from the app's engine. Throws if it cannot
    // be loaded or lacks a symbol.
    static const SqliteApi& plain();

    // sqlite3_bind_text64's SQLITE_TRANSIENT.
    static void (*transient())(void*) { return reinterpret_cast<void (*)(void*)>(-1); }
};

// An open connection of either engine, closed when it goes out of scope.
class Connection {
public:
    Connection(const SqliteApi& api, const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const SqliteApi& api() const noexcept { return api_; }
    sqlite3* get() const noexcept { return db_; }

    // Runs one or more statements; throws std::runtime_error with the engine's message.
    void execute(const std::string& sql) const;
    // The first column of the first row as text ("" without a row).
    std::string scalar(const std::string& sql) const;

private:
    const SqliteApi& api_;
    sqlite3* db_ = nullptr;
};

// A prepared statement of either engine, finalized when it goes out of scope.
class Statement {
public:
    Statement(const Connection& connection, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const noexcept { return statement_; }
    void bind(int index, const std::string& text) const;
    void bind(int index, std::int64_t number) const;
    void bind(int index, double number) const;
    int step() const;
    // Steps once and throws unless the statement completed.
    void done() const;
    void reset() const;
    std::string text(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;

private:
    const Connection& connection_;
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace vorli::bench
