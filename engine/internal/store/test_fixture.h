#pragma once
// Test helpers for the store: a temp folder (testkit's) for a real database file, a second raw
// connection to reach behind the store (make writes fail, look at rows), and a recorder
// for change callbacks.

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/temp_dir.h"

namespace store::testfix {

using testkit::TempDir;

// A raw connection of its own to the same file. Writes through it reach the store's
// connection at its next statement (WAL keeps both readable).
class Raw {
 public:
  explicit Raw(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close_v2(db_); }
  // Runs sql; returns the error text or "".
  std::string Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    std::string out = rc == SQLITE_OK ? "" : (msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return out;
  }
  // The first column of every row, as text.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out.emplace_back(t ? t : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const std::string& sql) {
    auto col = Column(sql);
    return col.empty() ? "<none>" : col.front();
  }
  // Makes every insert, update or delete on table fail with "refused".
  void Refuse(const std::string& table) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      ASSERT_EQ(Exec(std::string("CREATE TRIGGER refuse_") + op + "_" + table + " BEFORE " + op + " ON " + table +
                     " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                "");
    }
  }
  void Allow(const std::string& table) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      ASSERT_EQ(Exec(std::string("DROP TRIGGER refuse_") + op + "_" + table), "");
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto st = Store::Open(path);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  return st ? std::move(*st) : nullptr;
}

// Records every change callback.
struct Recorder {
  struct Change {
    std::string kind, projectID;
    Record rec;
  };
  std::mutex mu;
  std::vector<Change> got;
  void Attach(Store& st) {
    st.OnChange([this](std::string_view kind, std::string_view pid, Record rec) {
      std::lock_guard l(mu);
      got.push_back({std::string(kind), std::string(pid), std::move(rec)});
    });
  }
  size_t Count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// A clock the test moves by hand.
struct FakeClock {
  int64_t t = 4'000'000'000'000;  // far ahead of the real clock, so a reopen keeps sessions
  void Attach(Store& st) {
    st.SetClockForTesting([this] { return t; });
  }
};

}  // namespace store::testfix
