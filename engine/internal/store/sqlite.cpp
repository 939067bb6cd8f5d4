/*
 * Turns sqlite3 calls into base::Error results that carry SQLite's own text. Conn owns the handle
 * and its prepared statements; Prepare lends one out as a Stmt, which resets it on destruction but
 * leaves finalizing to Close. Two live Stmts for the same SQL would share one cursor, and none may
 * be used after Close.
 */
#include "store/sqlite.h"

#include "store/store.h"

namespace store {

constexpr base::ErrorId ErrDatabase{"database"};
constexpr base::ErrorId ErrLogBusy{"log in use"};

namespace {
// A failure of the database under its own text, with the database's identity.
base::Error dbErr(const char* message) { return base::Error::Wrapped(message, ErrDatabase); }

base::Error closedErr() { return dbErr("sql: database is closed"); }
}  // namespace

Stmt::~Stmt() {
  if (!s_) return;
  // Ends any read still open on the statement and drops pointers bound through Unowned, whose text
  // may be gone by the next use.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(dbErr(sqlite3_errmsg(sqlite3_db_handle(s_))));
}

base::Error Stmt::Exec() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

// The view points into SQLite's memory and lasts until the next Step or reset. A NULL column gives
// an empty view. The text is fetched before its size because fetching may convert the value.
std::string_view Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}

base::Error Conn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // The store's own locks serialise each connection, so SQLite's per-call mutex is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = dbErr(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // SQLite can hand back a handle even when opening fails, so it is closed here, after its
    // message was read.
    sqlite3_close_v2(db);
    return err;
  }
  db_ = db;
  return {};
}

base::Error Conn::Close() {
  if (!db_) return {};
  // Statements go first: with any left, sqlite3_close_v2 would only defer the real close.
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  base::Error err;
  if (rc != SQLITE_OK) err = dbErr(sqlite3_errmsg(db_));
  db_ = nullptr;
  return err;
}

base::Error Conn::Exec(const char* sql) {
  if (!db_) return closedErr();
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  base::Error err = dbErr(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

base::Result<Conn::LogState> Conn::Checkpoint(Checkpointing how) {
  if (!db_) return base::Fail(closedErr());
  int frames = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, static_cast<int>(how), &frames, &copied);
  // Kept apart from other failures so that the caller can tell a retry from a real error.
  if (rc == SQLITE_BUSY) return base::Fail(ErrLogBusy);
  if (rc != SQLITE_OK) return base::Fail(Err());
  return LogState{frames, copied};
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!db_) return base::Fail(closedErr());
  if (auto it = cache_.find(sql); it != cache_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return base::Fail(Err());
  cache_.emplace(std::string(sql), s);
  return Stmt(s);
}

base::Error Conn::Err() const {
  if (!db_) return closedErr();
  return dbErr(sqlite3_errmsg(db_));
}

}  // namespace store
