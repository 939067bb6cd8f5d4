#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_fixture.h"

namespace store {
namespace {

using testfix::FakeClock;
using testfix::MustOpen;
using testfix::Raw;
using testfix::TempDir;

TEST(StoreSettings, ValuesAreOpaqueAndPersist) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Setting("never"), "");
    ASSERT_FALSE(st->SetSetting("empty", ""));
    EXPECT_EQ(st->Setting("empty"), "");
    ASSERT_FALSE(st->SetSetting("routing:u1", "  {\"a\":1} "));
    ASSERT_FALSE(st->SetSetting("routing:u1", "第二 '值'"));
  }
  Raw raw(path);
  EXPECT_EQ(raw.Column("SELECT value FROM settings WHERE key='routing:u1'"), (std::vector<std::string>{"第二 '值'"}));
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Setting("routing:u1"), "第二 '值'");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM settings WHERE key='empty'"), "1");
}

TEST(StoreUsers, SaveStampsOnceAndKeepsFirstCreation) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    FakeClock clock;
    clock.Attach(*st);
    EXPECT_FALSE(st->User("u1"));

    User u;
    u.ID = "u1";
    u.Name = "小明";
    u.KeyEnc = "sealed-key";
    ASSERT_FALSE(st->SaveUser(u));
    EXPECT_EQ(u.CreatedAt, clock.t);  // stamped in the caller's record
    EXPECT_EQ(st->User("u1"), u);

    // A later save with another creation time: memory takes it, the database keeps the first.
    User again = u;
    again.CreatedAt = clock.t + 999;
    again.LastLogin = clock.t + 5000;
    again.KeyPrefix = "sk-ab";
    ASSERT_FALSE(st->SaveUser(again));
    EXPECT_EQ(st->User("u1")->CreatedAt, clock.t + 999);

    Raw raw(path);
    raw.Refuse("users");
    User other;
    other.ID = "u2";
    EXPECT_TRUE(st->SaveUser(other));
    EXPECT_FALSE(st->User("u2"));
    raw.Allow("users");
  }
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  auto u = st->User("u1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->CreatedAt, 4'000'000'000'000);
  EXPECT_EQ(u->LastLogin, 4'000'000'005'000);
  EXPECT_EQ(u->KeyEnc, "sealed-key");
  EXPECT_EQ(u->KeyPrefix, "sk-ab");
}

TEST(StoreSessions, ExpiryPurgeAndWebToken) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  Raw raw(path);
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    FakeClock clock;
    clock.Attach(*st);
    int64_t now = clock.t;

    ASSERT_FALSE(st->PutSession("h_old", Session{"u1", now + 10, "", 0}));
    ASSERT_FALSE(st->PutSession("h_edge", Session{"u1", now + 20, "", 0}));
    ASSERT_FALSE(st->PutSession("h_live", Session{"u2", now + 100'000, "", 0}));
    EXPECT_TRUE(st->Session("h_old"));

    // Valid only strictly before its expiry.
    clock.t = now + 20;
    EXPECT_FALSE(st->Session("h_edge"));
    EXPECT_FALSE(st->Session("h_old"));
    EXPECT_TRUE(st->Session("h_live"));
    EXPECT_FALSE(st->Session("h_unknown"));

    // An expired session still in memory can take a web token; an unknown one cannot.
    EXPECT_FALSE(st->SetSessionWebToken("h_old", "sealed-web", now + 5));
    EXPECT_TRUE(base::Is(st->SetSessionWebToken("h_unknown", "x", 1), ErrNotFound));
    ASSERT_FALSE(st->SetSessionWebToken("h_live", "sealed-web", now + 50'000));
    auto live = st->Session("h_live");
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, (Session{"u2", now + 100'000, "sealed-web", now + 50'000}));

    // The next insert purges everything expired now or earlier, in the database too.
    ASSERT_FALSE(st->PutSession("h_new", Session{"u3", now + 200'000, "", 0}));
    EXPECT_EQ(raw.Column("SELECT token_hash FROM sessions ORDER BY token_hash"),
              (std::vector<std::string>{"h_live", "h_new"}));
    EXPECT_TRUE(base::Is(st->SetSessionWebToken("h_old", "x", 1), ErrNotFound));

    // A token hash that exists already is refused and the stored entry kept.
    EXPECT_TRUE(st->PutSession("h_live", Session{"intruder", now + 300'000, "", 0}));
    EXPECT_EQ(st->Session("h_live")->UserID, "u2");

    EXPECT_FALSE(st->DeleteSession("h_unknown"));
    ASSERT_FALSE(st->DeleteSession("h_new"));
    EXPECT_FALSE(st->Session("h_new"));

    // Sessions that expired while the program was down are dropped at the next open.
    ASSERT_FALSE(st->PutSession("h_short", Session{"u4", now + 150'000, "", 0}));
  }
  ASSERT_EQ(raw.Exec("UPDATE sessions SET expires_at=1 WHERE token_hash='h_short'"), "");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(raw.Column("SELECT token_hash FROM sessions"), (std::vector<std::string>{"h_live"}));
  FakeClock clock;
  clock.Attach(*st);
  auto live = st->Session("h_live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->WebToken, "sealed-web");
}

}  // namespace
}  // namespace store
