#pragma once
// A thin layer over the sqlite3 C API for the store: a connection, a cache of prepared
// statements keyed by their text, and statements that reset themselves when done.
// Not thread-safe: each connection is used by one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

// A checkpoint that could not restart the log: a reader or a writer still uses it.
extern const base::ErrorId ErrLogBusy;

// Text bound without a copy: the caller keeps it alive until the statement has run.
struct Unowned {
  std::string_view text;
};

// A borrowed cached statement; bindings and cursor are reset when it goes out of scope.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binds parameters in order, starting at 1.
  template <class... A>
  Stmt& Bind(const A&... args) {
    int i = 1;
    (bindOne(i++, args), ...);
    return *this;
  }

  // Runs to the next row: true with a row, false when done, or the database's error.
  base::Result<bool> Step();
  // Runs a statement that returns no rows.
  base::Error Exec();

  std::string_view Text(int col) const;
  std::string String(int col) const { return std::string(Text(col)); }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Double(int col) const { return sqlite3_column_double(s_, col); }

 private:
  void bindOne(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bindOne(int i, Unowned v) {
    sqlite3_bind_text(s_, i, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC);
  }
  void bindOne(int i, const std::string& v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, const char* v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bindOne(int i, int v) { sqlite3_bind_int64(s_, i, v); }
  void bindOne(int i, bool v) { sqlite3_bind_int64(s_, i, v ? 1 : 0); }
  void bindOne(int i, double v) { sqlite3_bind_double(s_, i, v); }

  sqlite3_stmt* s_;
};

class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { (void)Close(); }

  // Opens (creating) the file; the error carries the database's text.
  base::Error Open(const std::string& path);
  base::Error Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Runs one or more statements without parameters.
  base::Error Exec(const char* sql);
  // Commits no longer copy the log into the database file; Checkpoint does, when asked.
  void DisableAutoCheckpoint() { sqlite3_wal_autocheckpoint(db_, 0); }
  // How far a checkpoint got: the frames in the log and those copied into the database file.
  struct LogState {
    int64_t frames = 0;
    int64_t copied = 0;
  };
  enum class Checkpointing {
    Passive = SQLITE_CHECKPOINT_PASSIVE,    // what it can, without waiting for anyone
    Restart = SQLITE_CHECKPOINT_RESTART,    // all of it, and the next commit writes the log from its start
    Truncate = SQLITE_CHECKPOINT_TRUNCATE,  // as Restart, and the log file is emptied
  };
  // Copies the log into the database file. Restart and Truncate need no reader or writer in
  // the way: without a busy handler they give ErrLogBusy at once, having copied what they could.
  base::Result<LogState> Checkpoint(Checkpointing how = Checkpointing::Passive);
  // A cached prepared statement for sql.
  base::Result<Stmt> Prepare(std::string_view sql);
  int64_t LastInsertID() const { return sqlite3_last_insert_rowid(db_); }
  // The connection's current error as a value.
  base::Error Err() const;

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

}  // namespace store
