// The only file of the benchmark that sees SQLCipher's header: it takes the addresses of
// the engine the app library links and exports.
#include <sqlite3.h>

#include "SqliteApi.h"

namespace vorli::bench {

const SqliteApi& SqliteApi::cipher() {
    static const SqliteApi api = [] {
        SqliteApi a;
        a.name = "SQLCipher";
        a.open_v2 = &sqlite3_open_v2;
        a.close_v2 = &sqlite3_close_v2;
        a.exec = &sqlite3_exec;
        a.free = &sqlite3_free;
        a.errmsg = &sqlite3_errmsg;
        a.busy_timeout = &sqlite3_busy_timeout;
        a.prepare_v2 = &sqlite3_prepare_v2;
        a.finalize = &sqlite3_finalize;
        a.reset = &sqlite3_reset;
        a.step = &sqlite3_step;
        a.bind_text64 = &sqlite3_bind_text64;
        a.bind_int64 = &sqlite3_bind_int64;
        a.bind_int = &sqlite3_bind_int;
        a.bind_double = &sqlite3_bind_double;
        a.column_text = &sqlite3_column_text;
        a.column_bytes = &sqlite3_column_bytes;
        a.column_int64 = &sqlite3_column_int64;
        a.column_double = &sqlite3_column_double;
        a.changes64 = &sqlite3_changes64;
        a.libversion = &sqlite3_libversion;
        a.key = &sqlite3_key;
        return a;
    }();
    return api;
}

}  // namespace vorli::bench
