/*
 * Lets the benchmark drive an SQLite engine through a table of function pointers instead of linked
 * calls. plain() loads the system library once and fills the table; a Connection opens a database
 * through a table, and each Statement reaches the same table through its Connection. Both keep
 * references, so the table must outlive the Connection, and the Connection its Statements.
 * Failures to load, open, prepare or execute surface as std::runtime_error, while step() hands
 * back the raw result code.
 */
#include "SqliteApi.h"

#include <dlfcn.h>

#include <memory>
#include <stdexcept>

namespace vorli::bench {

namespace {

struct LibraryCloser {
    void operator()(void* handle) const noexcept { dlclose(handle); }
};

// Function is deduced from the table member passed in. Nothing compares that type with the
// library, so the member's declaration must match the C signature exactly.
template <class Function>
void resolve(void* library, const char* symbol, Function& target) {
    void* address = dlsym(library, symbol);
    if (address == nullptr) throw std::runtime_error(std::string("libsqlite3.so.0 lacks ") + symbol);
    target = reinterpret_cast<Function>(address);
}

}  // namespace

const SqliteApi& SqliteApi::plain() {
    // A link-map namespace of its own: there the library is loaded afresh and binds only to
    // itself and the C library loaded with it. In the process's own namespace it could not be
    // kept apart from the app's SQLCipher: WebKitGTK has already loaded libsqlite3.so.0 there,
    // as a dependency whose calls of the public functions bind to the app library's exported
    // copy, so a second dlopen would only hand back that instance (RTLD_DEEPBIND then changes
    // nothing).
    static const std::unique_ptr<void, LibraryCloser> library(dlmopen(LM_ID_NEWLM, "libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL));
    // Filled on the first call only. If a symbol is missing, the exception leaves api
    // uninitialised, and the next call tries again with the library already loaded.
    static const SqliteApi api = [] {
        if (!library) throw std::runtime_error(std::string("cannot load libsqlite3.so.0: ") + dlerror());
        void* handle = library.get();
        SqliteApi a;
        a.name = "plain SQLite";
        resolve(handle, "sqlite3_open_v2", a.open_v2);
        resolve(handle, "sqlite3_close_v2", a.close_v2);
        resolve(handle, "sqlite3_exec", a.exec);
        resolve(handle, "sqlite3_free", a.free);
        resolve(handle, "sqlite3_errmsg", a.errmsg);
        resolve(handle, "sqlite3_busy_timeout", a.busy_timeout);
        resolve(handle, "sqlite3_prepare_v2", a.prepare_v2);
        resolve(handle, "sqlite3_finalize", a.finalize);
        resolve(handle, "sqlite3_reset", a.reset);
        resolve(handle, "sqlite3_step", a.step);
        resolve(handle, "sqlite3_bind_text64", a.bind_text64);
        resolve(handle, "sqlite3_bind_int64", a.bind_int64);
        resolve(handle, "sqlite3_bind_int", a.bind_int);
        resolve(handle, "sqlite3_bind_double", a.bind_double);
        resolve(handle, "sqlite3_column_text", a.column_text);
        resolve(handle, "sqlite3_column_bytes", a.column_bytes);
        resolve(handle, "sqlite3_column_int64", a.column_int64);
        resolve(handle, "sqlite3_column_double", a.column_double);
        resolve(handle, "sqlite3_changes64", a.changes64);
        resolve(handle, "sqlite3_libversion", a.libversion);
        return a;
    }();
    return api;
}

Connection::Connection(const SqliteApi& api, const std::string& path) : api_(api) {
    sqlite3* handle = nullptr;
    if (api_.open_v2(path.c_str(), &handle, SqliteApi::kOpenFlags, nullptr) != SqliteApi::kOk || handle == nullptr) {
        // SQLite usually hands out a handle even when opening fails. It must be closed here,
        // because the destructor doesn't run after a constructor throws.
        if (handle != nullptr) api_.close_v2(handle);
        throw std::runtime_error("cannot open " + path);
    }
    db_ = handle;
}

Connection::~Connection() {
    if (db_ != nullptr) api_.close_v2(db_);
}

void Connection::execute(const std::string& sql) const {
    char* error = nullptr;
    const int result = api_.exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (result == SqliteApi::kOk) return;
    // Copied before the engine's buffer is freed, which must go through the same engine's free.
    // Without a buffer, result 5 gives "sqlite 5".
    std::string message = error != nullptr ? error : "sqlite " + std::to_string(result);
    api_.free(error);
    throw std::runtime_error(std::string(api_.name) + ": " + message);
}

std::string Connection::scalar(const std::string& sql) const {
    Statement statement(*this, sql.c_str());
    // An SQL NULL in the first column also gives "", as does any step result other than kRow.
    return statement.step() == SqliteApi::kRow ? statement.text(0) : std::string();
}

Statement::Statement(const Connection& connection, const char* sql) : connection_(connection) {
    const SqliteApi& api = connection_.api();
    // Empty or comment-only SQL returns kOk with a null statement, so the second test makes that
    // throw too. Only the first statement in the text is compiled.
    if (api.prepare_v2(connection_.get(), sql, -1, &statement_, nullptr) != SqliteApi::kOk || statement_ == nullptr) {
        api.finalize(statement_);
        throw std::runtime_error(std::string(api.name) + ": " + api.errmsg(connection_.get()));
    }
}

Statement::~Statement() { connection_.api().finalize(statement_); }

void Statement::bind(int index, const std::string& text) const {
    // transient() makes the engine copy the bytes, so the caller's string may be changed or
    // destroyed before the step.
    connection_.api().bind_text64(statement_, index, text.data(), text.size(), SqliteApi::transient(), SqliteApi::kUtf8);
}

// A plain int argument is ambiguous between this overload and the double one; cast it to
// std::int64_t.
void Statement::bind(int index, std::int64_t number) const { connection_.api().bind_int64(statement_, index, number); }

void Statement::bind(int index, double number) const { connection_.api().bind_double(statement_, index, number); }

int Statement::step() const { return connection_.api().step(statement_); }

void Statement::done() const {
    if (step() != SqliteApi::kDone) {
        throw std::runtime_error(std::string(connection_.api().name) + ": " + connection_.api().errmsg(connection_.get()));
    }
}

// Needed between a step and the next bind, which SQLite otherwise refuses. Bound values survive
// the reset.
void Statement::reset() const { connection_.api().reset(statement_); }

std::string Statement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(connection_.api().column_text(statement_, column));
    if (bytes == nullptr) return {};
    // The length is asked for after column_text, so it counts the bytes of the UTF-8 form. The
    // copy is needed because the engine's pointer lapses at the next step, reset or finalize.
    return std::string(bytes, static_cast<std::size_t>(connection_.api().column_bytes(statement_, column)));
}

std::int64_t Statement::int64(int column) const { return connection_.api().column_int64(statement_, column); }

double Statement::real(int column) const { return connection_.api().column_double(statement_, column); }

}  // namespace vorli::bench
