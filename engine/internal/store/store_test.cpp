/*
 * Drives the store through its public calls against real SQLite files in temporary folders and
 * checks results in three places: memory, through the store's own reads; the file, through a
 * second connection; and the events given to the change callback. Small builders make records with
 * just the fields a test depends on. Refused writes come from triggers added over the second
 * connection, so failures take the database's real error path. Many tests open the file again,
 * because a running store answers record reads from memory and only a fresh load shows what was
 * kept. The later tests race threads against each other and steer the background checkpoint task
 * through the store's test seams.
 */
#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/num.h"
#include "store/test_fixture.h"
#include "testing/eventually.h"

namespace store {
namespace {

using testfix::FakeClock;
using testfix::MustOpen;
using testfix::Raw;
using testfix::Recorder;
using testfix::TempDir;

// Reads the stored document over the second connection, past the store's memory, so a test sees
// the JSON as it was written. Both arguments are pasted into the SQL as they are, so they must
// hold no single quote. Text that is not JSON makes the parse throw.
nlohmann::json docJSON(Raw& raw, const std::string& kind, const std::string& id) {
  return nlohmann::json::parse(raw.One("SELECT data FROM docs WHERE kind='" + kind + "' AND id='" + id + "'"));
}

// With createdAt left at 0 the store stamps the creation time at the put; a test that checks the
// list order passes its own times, which the store keeps.
Project project(std::string id, int64_t createdAt = 0) {
  Project p;
  p.ID = std::move(id);
  p.Title = "逆袭之路";
  p.Status = "draft";
  p.CreatedAt = createdAt;
  return p;
}

// Status stays unset, so a test that compares states sees an empty word until it writes one. num
// and idx are taken as given: ProjectShots sorts by num and then idx, Shots by idx alone.
Shot shot(std::string id, std::string pid, std::string eid, int64_t num, int64_t idx) {
  Shot s;
  s.ID = std::move(id);
  s.ProjectID = std::move(pid);
  s.EpisodeID = std::move(eid);
  s.Num = num;
  s.Idx = idx;
  return s;
}

Hit hit(std::string id, int64_t heat = 0, int64_t createdAt = 0) {
  Hit h;
  h.ID = std::move(id);
  h.Heat = heat;
  h.CreatedAt = createdAt;
  return h;
}

Scene scene(std::string id, std::string pid, std::string key = "", int64_t createdAt = 0) {
  Scene s;
  s.ID = std::move(id);
  s.ProjectID = std::move(pid);
  s.Key = std::move(key);
  s.CreatedAt = createdAt;
  return s;
}

Character character(std::string id, std::string pid, int64_t tag = 0) {
  Character c;
  c.ID = std::move(id);
  c.ProjectID = std::move(pid);
  c.Tag = tag;
  return c;
}

Episode episode(std::string id, std::string pid, int64_t num = 0) {
  Episode e;
  e.ID = std::move(id);
  e.ProjectID = std::move(pid);
  e.Num = num;
  return e;
}

// TS is filled in here because AppendEvent stores the line's time as given and does not stamp it.
LogEvent logLine(std::string pid, std::string msg = "开始") {
  LogEvent e;
  e.ProjectID = std::move(pid);
  e.TS = 1;
  e.Level = "info";
  e.Topic = "system";
  e.Message = std::move(msg);
  return e;
}

// TS stays 0, so AddCharge stamps the row with the current time. The caller needs a named
// variable, since AddCharge takes the row by reference and sets its TS and Seq.
Charge charge(std::string pid, double cost) {
  Charge c;
  c.ProjectID = std::move(pid);
  c.Kind = "llm";
  c.Model = "m";
  c.CostCNY = cost;
  return c;
}

TEST(StoreOpen, ReopenFindsEverything) {
  TempDir dir;
  std::string path = dir.File("nested/deeper/kestrun.db");  // folders are made on open
  Project p = project("prj_1");
  p.HitIDs = {"f-1"};
  p.Bible = Bible{"标题", "一句话", "都市", "爽", "现代", "写实", "复仇", {"逆袭"}};
  Character c;
  c.ID = "chr_1";
  c.ProjectID = "prj_1";
  c.Key = "c1";
  c.Sheet = Media{"projects/prj_1/characters/c1.png", "", "m", 0.2, 5};
  Scene sc;
  sc.ID = "scn_1";
  sc.ProjectID = "prj_1";
  Episode e;
  e.ID = "ep_1";
  e.ProjectID = "prj_1";
  e.Num = 1;
  e.Script = Script{"l", "h", "c", {ScriptScene{"s1", "内景", {Beat{"dialogue", "c1", "你好", "怒"}}}}};
  Shot s = shot("sh_1", "prj_1", "ep_1", 1, 1);
  s.Characters = {"c1"};
  Hit h;
  h.ID = "hit_1";
  h.Heat = 70;

  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    // The local records are replaced by the stored copies, which carry the stamps the store set.
    // Compared with the unstamped originals, the records read after the reopen would differ in
    // CreatedAt and UpdatedAt.
    p = st->PutProject(p).value;
    c = st->PutCharacter(c).value;
    sc = st->PutScene(sc).value;
    e = st->PutEpisode(e).value;
    s = st->PutShot(s).value;
    h = st->PutHit(h).value;
    ASSERT_FALSE(st->SetSetting("routing", R"({"llm":{}})"));
    // Closing explicitly reports an error that the destructor could not return. The store is gone
    // at the end of this block, so the reads below can only be answered from what the next Open
    // loads.
    ASSERT_FALSE(st->Close());
  }
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Project("prj_1"), p);
  EXPECT_EQ(st->Character("chr_1"), c);
  EXPECT_EQ(st->Scene("scn_1"), sc);
  EXPECT_EQ(st->Episode("ep_1"), e);
  EXPECT_EQ(st->Shot("sh_1"), s);
  EXPECT_EQ(st->Hit("hit_1"), h);
  EXPECT_EQ(st->Setting("routing"), R"({"llm":{}})");

  // The docs row carries the kind word, the project identifier (empty for a hit) and the JSON.
  Raw raw(path);
  // There is one row of each kind, so ordering by kind alone gives a fixed sequence. The hit's
  // entry ends in a bare slash because its project_id column is empty.
  EXPECT_EQ(raw.Column("SELECT kind||'/'||id||'/'||project_id FROM docs ORDER BY kind"),
            (std::vector<std::string>{"character/chr_1/prj_1", "episode/ep_1/prj_1", "hit/hit_1/",
                                      "project/prj_1/prj_1", "scene/scn_1/prj_1", "shot/sh_1/prj_1"}));
}

TEST(StoreOpen, OldSchemaFileMigratesAndReopens) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  {
    // The layout written before the owner and web-token columns existed.
    Raw raw(path);
    // charges lacks the owner column and sessions lacks web_token and web_exp. One row is put in
    // each table, so the test also shows that the migration keeps data and does not merely produce
    // the right columns.
    ASSERT_EQ(raw.Exec("CREATE TABLE charges(seq INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL, "
                       "episode_id TEXT NOT NULL DEFAULT '', shot_id TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL, "
                       "task TEXT NOT NULL DEFAULT '', model TEXT NOT NULL, units REAL NOT NULL DEFAULT 0, "
                       "unit TEXT NOT NULL DEFAULT '', detail TEXT NOT NULL DEFAULT '', "
                       "cost REAL NOT NULL DEFAULT 0, live INTEGER NOT NULL DEFAULT 0, ts INTEGER NOT NULL);"
                       "CREATE TABLE sessions(token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
                       "expires_at INTEGER NOT NULL);"
                       "INSERT INTO charges(project_id,kind,model,cost,ts) VALUES('prj_old','llm','m1',1.5,10);"
                       "INSERT INTO sessions VALUES('h1','u1',9999999999999);"),
              "");
  }
  // The first round migrates the old layout; the second opens a file that already has the new
  // columns and index. A migration that added them again without looking would fail there, as
  // SQLite refuses a duplicate column name.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    Raw raw(path);
    EXPECT_EQ(raw.One("SELECT group_concat(name) FROM pragma_table_info('charges') WHERE name='owner'"), "owner");
    EXPECT_EQ(raw.One("SELECT group_concat(name) FROM pragma_table_info('sessions') WHERE name LIKE 'web_%'"),
              "web_token,web_exp");
    EXPECT_EQ(raw.One("SELECT name FROM sqlite_master WHERE type='index' AND name='charges_owner'"), "charges_owner");
    // Empty project and owner filters match every row. The old row was written without an owner,
    // so this also checks that adding the column does not hide rows from before it.
    auto rows = st->Charges("", "", 10);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].CostCNY, 1.5);
    auto sess = st->Session("h1");
    // Session returns only a session that expires after now, which is why the old row was given an
    // expiry far in the future. The web token it never had reads as an empty string.
    ASSERT_TRUE(sess);
    EXPECT_EQ(sess->UserID, "u1");
    EXPECT_EQ(sess->WebToken, "");
  }
}

TEST(StoreOpen, FailuresNameTheirStep) {
  TempDir dir;
  std::string junk = dir.File("junk.db");
  {
    std::ofstream f(junk, std::ios::binary);
    f << std::string(8192, 'x');
  }
  auto st = Store::Open(junk);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "init sqlite (PRAGMA): file is not a database");

  // A file where the folder should be: the folder creation's own error comes back.
  std::ofstream(dir.File("afile")) << "x";
  // The parent of this path is a regular file, so the folder cannot be made and no database is
  // opened. The operating system words this error, so only the file's name is looked for in it.
  st = Store::Open(dir.File("afile/kestrun.db"));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("afile"), std::string::npos) << st.error().Message();
}

TEST(StoreOpen, UndecodableAndForeignRowsAreSkipped) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  // Opens and drops a store just to create the schema, so that the raw inserts below find the docs
  // table.
  MustOpen(path).reset();
  {
    Raw raw(path);
    // Four different rows: text that is not JSON, valid JSON with a string where idx needs a
    // number, a kind the store does not know, and a good project with a field the store does not
    // know. Only the first three may be skipped; an unknown field must not cost the record.
    ASSERT_EQ(raw.Exec("INSERT INTO docs VALUES('project','prj_bad','prj_bad','{not json',1);"
                       "INSERT INTO docs VALUES('shot','sh_bad','p','{\"idx\":\"three\"}',1);"
                       "INSERT INTO docs VALUES('gadget','g1','','{}',1);"
                       "INSERT INTO docs VALUES('project','prj_ok','prj_ok','{\"id\":\"prj_ok\",\"future\":[1]}',1);"),
              "");
  }
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Project("prj_bad"));
  EXPECT_FALSE(st->Shot("sh_bad"));
  // Open succeeded in spite of the bad rows, and the good project that came after them is the only
  // one listed: a bad row is passed over and does not end the load.
  ASSERT_EQ(st->Projects().size(), 1u);
  EXPECT_EQ(st->Projects()[0].ID, "prj_ok");
}

// Large files are decoded in slices on several threads; every row must land exactly once.
TEST(StoreOpen, LargeFileLoadsEveryDocument) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  MustOpen(path).reset();
  constexpr int kShots = 9'000;  // enough for several decoding slices
  {
    Raw raw(path);
    // One explicit transaction holds all the inserts. Without it each of the 9,000 statements
    // would commit by itself, which is far slower.
    std::string sql = "BEGIN;";
    for (int i = 0; i < kShots; ++i) {
      std::string id = "sh_" + std::to_string(i);
      std::string ep = "ep_" + std::to_string(i % 7);
      sql += "INSERT INTO docs VALUES('shot','" + id + "','prj_1','{\"id\":\"" + id + "\",\"project_id\":\"prj_1\",\"episode_id\":\"" + ep +
             "\",\"idx\":" + std::to_string(i) + "}',1);";
    }
    // A broken document follows the good shots, so a slice that meets a decoding failure must
    // still deliver its other rows.
    sql += "INSERT INTO docs VALUES('shot','sh_broken','prj_1','{',1);";
    sql += "INSERT INTO docs VALUES('hit','f-1','','{\"id\":\"f-1\",\"heat\":9}',1);COMMIT;";
    ASSERT_EQ(raw.Exec(sql), "");
  }
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  auto all = st->ProjectShots("prj_1");
  ASSERT_EQ(all.size(), static_cast<size_t>(kShots));
  // The documents carry no num, so ProjectShots orders them by idx alone, and position i must hold
  // idx i. A row that was lost, doubled or put in the wrong slot shifts a position and fails here.
  for (int i = 0; i < kShots; ++i) ASSERT_EQ(all[i].Idx, i);
  // Shots with i % 7 == 3 are 3, 10, 17 and so on. The count rounds up in integer arithmetic:
  // (9000 - 3 + 6) / 7 = 9003 / 7 = 1286.
  EXPECT_EQ(st->Shots("ep_3").size(), static_cast<size_t>((kShots - 3 + 6) / 7));
  EXPECT_EQ(st->Hit("f-1")->Heat, 9);
}

TEST(StoreWrite, StampsAndCopies) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  FakeClock clock;
  // The fake clock must be in place before the first write, since the stamps are compared with it
  // exactly.
  clock.Attach(*st);

  auto put = st->PutProject(project("prj_1"));
  ASSERT_FALSE(put.err);
  EXPECT_EQ(put.value.CreatedAt, clock.t);
  EXPECT_EQ(put.value.UpdatedAt, clock.t);

  // Moving the clock between the two writes tells the stamps apart: CreatedAt must keep the first
  // time and UpdatedAt must take the second.
  clock.t += 1000;
  auto up = st->UpdateProject("prj_1", [](Project& p) {
    p.Title = "新标题";
    p.UpdatedAt = 1;  // overwritten by the stamp
    p.HitIDs.push_back("f-1");
  });
  ASSERT_FALSE(up.err);
  EXPECT_EQ(up.value.CreatedAt, put.value.CreatedAt);
  EXPECT_EQ(up.value.UpdatedAt, clock.t);
  EXPECT_EQ(up.value.Title, "新标题");

  // The caller's copy is its own.
  up.value.HitIDs.push_back("f-2");
  // The store's record has one entry, added by the update. Two would mean that the returned copy
  // shares its list with the record in memory.
  EXPECT_EQ(st->Project("prj_1")->HitIDs.size(), 1u);

  // A hit keeps a preset creation time and has no update stamp at all.
  Hit h;
  h.ID = "f-1";
  h.CreatedAt = 42;
  // Only a CreatedAt of 0 is stamped, so the preset 42 survives even though the clock shows
  // another time.
  EXPECT_EQ(st->PutHit(h).value.CreatedAt, 42);
  Raw raw(dir.File("kestrun.db"));
  auto j = docJSON(raw, "hit", "f-1");
  EXPECT_EQ(j["created_at"], 42);
  EXPECT_FALSE(j.contains("updated_at"));
}

TEST(StoreWrite, UpdateKeepsTheIdentifierItIsFiledUnder) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->PutEpisode(episode("ep_1", "prj_1", 1)).err);
    auto up = st->UpdateEpisode("ep_1", [](Episode& e) {
      // The update function gets the whole record and can write any field, the identifier
      // included. The store must put the old identifier back, or the map key, the row's id and the
      // JSON would disagree about which record this is.
      e.ID = "ep_other";
      e.Title = "改";
    });
    ASSERT_FALSE(up.err);
    EXPECT_EQ(up.value.ID, "ep_1");
    EXPECT_FALSE(st->Episode("ep_other"));
    EXPECT_EQ(st->Episode("ep_1")->Title, "改");
  }
  // A second load reads the row and its JSON afresh, so an identifier that was restored in memory
  // but not in the stored document would show up here.
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Episode("ep_1")->Title, "改");
  EXPECT_FALSE(st->Episode("ep_other"));
}

TEST(StoreWrite, UnknownIdentifierCallsNothing) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  Recorder rec;
  rec.Attach(*st);
  bool called = false;
  auto up = st->UpdateEpisode("ep_missing", [&](Episode&) { called = true; });
  EXPECT_TRUE(base::Is(up.err, ErrNotFound));
  EXPECT_EQ(up.err.Message(), "not found");
  // There is no record to hand back for an unknown identifier, so the value beside the error is a
  // default one. Callers have to look at err before they use value.
  EXPECT_EQ(up.value, Episode{});
  EXPECT_FALSE(called);
  EXPECT_EQ(rec.Count(), 0u);
}

TEST(StoreWrite, CallbackRunsAfterTheLockWithItsOwnCopy) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  std::vector<std::string> seen;
  // Reading the store from the callback would deadlock if the lock were still held.
  st->OnChange([&](std::string_view kind, std::string_view pid, Record rec) {
    // sh_1 is read on every event, whatever the event is about. That is why the hit's entry in the
    // expected list ends in the shot's state, "hit||hit|done".
    auto now = st->Shot("sh_1");
    std::string held = std::holds_alternative<Shot>(rec) ? "shot" : std::holds_alternative<Hit>(rec) ? "hit" : "?";
    seen.push_back(std::string(kind) + "|" + std::string(pid) + "|" + held + "|" +
                   (now ? now->Status : "-"));
    // The record is the callback's own copy. Changing it must not reach the store, which the last
    // expectation of the test checks.
    if (auto* s = std::get_if<Shot>(&rec)) s->Status = "tampered";
  });
  ASSERT_FALSE(st->PutShot(shot("sh_1", "prj_1", "ep_1", 1, 1)).err);
  ASSERT_FALSE(st->UpdateShot("sh_1", [](Shot& s) { s.Status = "done"; }).err);
  ASSERT_FALSE(st->PutHit(hit("hit_1")).err);
  // The first entry ends in an empty state because the builder sets none. The second already shows
  // "done", so the write was in memory before its event was delivered. The hit's project is empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"shot|prj_1|shot|", "shot|prj_1|shot|done", "hit||hit|done"}));
  EXPECT_EQ(st->Shot("sh_1")->Status, "done");
}

// Writes are refused for real: a trigger added through a second connection raises on the
// docs table, and the store's connection sees it at its next statement.
TEST(StoreWrite, FailedWriteLeavesMemoryAndSubscribersUntouched) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->PutShot(shot("sh_1", "prj_1", "ep_1", 1, 1)).err);
  Shot before = *st->Shot("sh_1");
  Recorder rec;
  // The recorder is attached after the first put, so its count starts at zero and any event in the
  // loop below belongs to a write that failed.
  rec.Attach(*st);
  Raw raw(path);
  raw.Refuse("docs");

  struct Case {
    const char* name;
    std::function<base::Outcome<Shot>()> write;
    const char* wantStatus;  // of the copy handed back
  };
  // A put of a new record, a put over an existing one and an update each get their own case,
  // because each leaves something different to undo: a record that must not appear, or an old
  // value that must stay.
  std::vector<Case> cases = {
      {"put new", [&] { return st->PutShot(shot("sh_2", "prj_1", "ep_1", 1, 2)); }, ""},
      {"put over existing",
       [&] {
         Shot s = before;
         s.Status = "running";
         return st->PutShot(s);
       },
       "running"},
      {"update", [&] { return st->UpdateShot("sh_1", [](Shot& s) { s.Status = "failed"; }); }, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.write();
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err.Message().find("refused"), std::string::npos) << out.err.Message();
    // On failure the caller gets the copy that was to be written, so its state is the new one
    // ("running", "failed") while the read on the next line still gives the old record.
    EXPECT_EQ(out.value.Status, c.wantStatus);
    EXPECT_EQ(st->Shot("sh_1"), before);
    EXPECT_FALSE(st->Shot("sh_2"));
    EXPECT_EQ(rec.Count(), 0u);
  }
  // Settings and hits fail the same way and keep memory.
  raw.Refuse("settings");
  // A refused setting must stay absent: the read below returns the empty string that stands for a
  // missing key, not the value that failed.
  EXPECT_TRUE(st->SetSetting("lanes", "{}"));
  EXPECT_EQ(st->Setting("lanes"), "");
  EXPECT_TRUE(st->PutHit(hit("hit_1")).err);
  EXPECT_FALSE(st->Hit("hit_1"));

  raw.Allow("docs");
  ASSERT_FALSE(st->UpdateShot("sh_1", [](Shot& s) { s.Status = "failed"; }).err);
  // The three refused writes, the setting and the hit left no event behind, so the one counted
  // here belongs to the update that has just succeeded.
  EXPECT_EQ(rec.Count(), 1u);
}

// Inline handlers read the store on the I/O threads, so a write held part-way (here inside
// its update function, under the writers' lock, before its commit) must not hold up a
// reader, and the reader sees the state before it; a commit that fails leaves that state.
TEST(StoreWrite, ReadersDoNotWaitForAHeldWrite) {
  // The same interleaving runs twice. A reader must see the old state while the write is held in
  // both cases; afterwards one run keeps the new state and the other falls back to the old one.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused commit" : "commit");
    TempDir dir;
    std::string path = dir.File("kestrun.db");
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->PutProject(project("prj_1")).err);
    ASSERT_FALSE(st->PutShot(shot("sh_1", "prj_1", "ep_1", 1, 1)).err);
    ASSERT_FALSE(st->SetSetting("lanes", "{}"));
    const Shot before = *st->Shot("sh_1");
    // The encoding is copied out of the shared string, and reading it here also makes the store
    // keep it, so the reader below can be served from the kept bytes.
    const std::string snapBefore = *st->SnapshotJSON("prj_1").value();
    Raw raw(path);
    if (refused) raw.Refuse("docs");

    // Two signals fix the interleaving: entered tells this thread that the writer is inside its
    // update function, and gate keeps the writer there until the reader has finished.
    std::promise<void> entered, gate;
    std::shared_future<void> open = gate.get_future().share();
    std::thread writer([&, open] {
      auto out = st->UpdateShot("sh_1", [&](Shot& s) {
        s.Status = "running";
        entered.set_value();
        open.wait();
      });
      EXPECT_EQ(static_cast<bool>(out.err), refused);
    });
    // The reader may start only once the writer holds its lock. Without this wait the reads could
    // finish before the write begins, and the test would pass without testing anything.
    entered.get_future().wait();

    std::atomic<bool> read{false};
    std::optional<Shot> seen;
    std::string snapSeen, settingSeen;
    size_t listed = 0;
    std::thread reader([&] {
      seen = st->Shot("sh_1");
      listed = st->Shots("ep_1").size();
      snapSeen = *st->SnapshotJSON("prj_1").value();
      settingSeen = st->Setting("lanes");
      read = true;
    });
    // An EXPECT and not an ASSERT, because a return here would destroy two threads that are still
    // joinable and end the process. The gate must be opened and both threads joined even when the
    // reader got stuck.
    EXPECT_TRUE(testkit::Eventually([&] { return read.load(); })) << "a reader waited for the write";
    gate.set_value();
    reader.join();
    writer.join();

    // These values were written by the reader thread. They are compared only after the join, which
    // orders its writes before these reads, so they need no lock.
    EXPECT_EQ(seen, before);
    EXPECT_EQ(listed, 1u);
    EXPECT_EQ(snapSeen, snapBefore);
    EXPECT_EQ(settingSeen, "{}");
    EXPECT_EQ(st->Shot("sh_1")->Status, refused ? before.Status : "running");
    // The snapshot was read and kept while the write was pending. Once the write has ended, the
    // shared bytes must match a fresh encoding, so an encoding of the old state must not outlive a
    // commit that succeeded.
    EXPECT_EQ(*st->SnapshotJSON("prj_1").value(), *base::json::Encode(*st->Snapshot("prj_1")));
  }
}

TEST(StoreWrite, ShotsGoInTogetherOrNotAtAll) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  Recorder rec;
  rec.Attach(*st);
  Raw raw(path);
  // The third of four is refused: the first two must not stay behind.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse_third BEFORE INSERT ON docs WHEN NEW.id = 'sh_3' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  // A fresh batch is built for each attempt. PutShots takes the vector by value, and the second
  // attempt must send the same four shots as the first.
  auto four = [] {
    std::vector<Shot> v;
    for (int i = 1; i <= 4; ++i) v.push_back(shot(fmt::format("sh_{}", i), "prj_1", "ep_1", 1, i));
    return v;
  };
  base::Error err = st->PutShots(four());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
  EXPECT_TRUE(st->Shots("ep_1").empty());
  // Counted over the second connection: the rows of sh_1 and sh_2 had been accepted before the
  // third was refused, so a zero shows that the transaction was rolled back in the file and not
  // just ignored in memory.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM docs WHERE kind='shot'"), "0");
  EXPECT_EQ(rec.Count(), 0u);

  ASSERT_EQ(raw.Exec("DROP TRIGGER refuse_third"), "");
  ASSERT_FALSE(st->PutShots(four()));
  std::vector<int64_t> idx;
  for (const Shot& s : st->Shots("ep_1")) idx.push_back(s.Idx);
  EXPECT_EQ(idx, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(rec.Count(), 4u);
  // They survive a reopen.
  st.reset();
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Shots("ep_1").size(), 4u);
}

// What one answer makes (records and a change of the project) goes in together or not at
// all: a refused record or a change of an unknown one leaves the file, memory and the
// events as they were.
TEST(StoreWrite, RecordsOfOneAnswerGoInTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    const char* trigger;  // SQL run first, or empty
    std::string editOf;   // the project the change is made on
    bool stored;
  };
  // The failing cases stop at different depths. The refused scene comes after two characters were
  // written; the refused change and the unknown project come after all four records were. Each
  // must undo everything done before it.
  const Case cases[] = {
      {"all of them", "", "prj_1", true},
      {"a refused record",
       "CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN NEW.id = 'scn_1' BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "prj_1", false},
      {"a refused change",
       "CREATE TRIGGER refuse BEFORE UPDATE ON docs WHEN NEW.id = 'prj_1' BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "prj_1", false},
      {"a change of an unknown record", "", "prj_gone", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    std::string path = dir.File("kestrun.db");
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->PutProject(project("prj_1")).err);
    Recorder rec;
    rec.Attach(*st);
    Raw raw(path);
    if (*tc.trigger) ASSERT_EQ(raw.Exec(tc.trigger), "");

    // The order matters for the refused record: scn_1 is third, so chr_1 and chr_2 are already in
    // the transaction when the trigger raises.
    std::vector<Record> recs = {character("chr_1", "prj_1", 1), character("chr_2", "prj_1", 2),
                                scene("scn_1", "prj_1", "s1"), episode("ep_1", "prj_1", 1)};
    std::vector<Edit> edits = {{tc.editOf, std::function<void(Project&)>([](Project& p) { p.Title = "新标题"; })}};
    base::Error err = st->PutRecords(std::move(recs), std::move(edits));
    EXPECT_EQ(!err, tc.stored) << err.Message();

    // n turns the counts on or off: with n = 1 there are 2 characters, 1 scene, 1 episode and 5
    // events (4 records and 1 change); with n = 0 every one of these is zero.
    const size_t n = tc.stored ? 1 : 0;
    EXPECT_EQ(st->Characters("prj_1").size(), 2 * n);
    EXPECT_EQ(st->Scenes("prj_1").size(), n);
    EXPECT_EQ(st->Episodes("prj_1").size(), n);
    EXPECT_EQ(st->Project("prj_1")->Title, tc.stored ? "新标题" : "逆袭之路");
    // The project was stored before the batch, so it is left out of the count. The 4 is the two
    // characters, the scene and the episode.
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM docs WHERE kind!='project'"), tc.stored ? "4" : "0");
    EXPECT_EQ(rec.Count(), 5 * n) << "an event for each record and change, or none";
  }
}

// A batch of changes commits together, but each change stands alone: one the database refuses
// and one of an unknown record are skipped, the rest reach memory, the events and the file.
TEST(StoreWrite, EachChangeOfABatchStandsAlone) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  Project p = project("prj_1");
  p.Status = "running";
  ASSERT_FALSE(st->PutProject(p).err);
  for (int i = 1; i <= 4; ++i) {
    Shot s = shot(fmt::format("sh_{}", i), "prj_1", "ep_1", 1, i);
    s.Status = "running";
    ASSERT_FALSE(st->PutShot(s).err);
  }
  Recorder rec;
  rec.Attach(*st);
  Raw raw(path);
  // FAIL keeps what the statement did before it: only the change's savepoint undoes the row
  // the trigger wrote first.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse_third BEFORE UPDATE ON docs WHEN NEW.id = 'sh_3' "
                     "BEGIN INSERT INTO settings VALUES('half', 'done'); SELECT RAISE(FAIL, 'refused'); END"),
            "");
  auto pending = std::function<void(Shot&)>([](Shot& s) { s.Status = "pending"; });
  // sh_1 appears twice. Its last change writes 7 attempts if it finds the state already "pending"
  // and -1 otherwise, so it shows whether a later change in the batch sees an earlier one that is
  // not committed yet.
  std::vector<Edit> edits = {
      {"prj_1", std::function<void(Project&)>([](Project& x) { x.Status = "paused"; })},
      {"sh_1", pending},
      {"sh_9", pending},  // unknown
      {"sh_2", pending},
      {"sh_3", pending},  // refused
      {"sh_4", pending},
      {"sh_1", std::function<void(Shot&)>([](Shot& s) { s.Attempts = s.Status == "pending" ? 7 : -1; })},
  };
  auto made = st->UpdateEach(std::move(edits));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // Seven changes were given. sh_9 is unknown and sh_3 is refused, which leaves five made. The
  // call still succeeds, since a skipped change is no failure of the batch.
  EXPECT_EQ(*made, 5u);

  // The same expectations run on the live store and on one loaded from the file, so memory and the
  // database cannot drift apart unnoticed.
  auto check = [](Store& s, std::string_view when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(s.Project("prj_1")->Status, "paused");
    std::vector<std::string> states;
    for (const Shot& x : s.Shots("ep_1")) states.push_back(fmt::format("{}:{}:{}", x.ID, x.Status, x.Attempts));
    // sh_3 keeps "running" although the changes on both sides of it went through, and sh_1 has 7
    // attempts, so its second change found the first one's state.
    EXPECT_EQ(states, (std::vector<std::string>{"sh_1:pending:7", "sh_2:pending:0", "sh_3:running:0", "sh_4:pending:0"}));
    EXPECT_FALSE(s.Shot("sh_9"));
  };
  check(*st, "in memory");
  EXPECT_EQ(*st->SnapshotJSON("prj_1").value(), *base::json::Encode(*st->Snapshot("prj_1")));
  // One event per change made, in the given order, each with the record as that change left it.
  {
    // The recorder's list is shared with the callback, which can run on another writing thread, so
    // it is read under the recorder's own mutex.
    std::lock_guard l(rec.mu);
    std::vector<std::string> got;
    for (const auto& c : rec.got) {
      std::visit(
          [&](const auto& r) {
            std::string status;
            // Not every kind in the variant need have a Status field. The compile-time check lets
            // one visitor serve them all, and a kind without it prints an empty state.
            if constexpr (requires { r.Status; }) status = r.Status;
            got.push_back(fmt::format("{} {} {}", c.kind, r.ID, status));
          },
          c.rec);
    }
    // The two skipped changes leave no gap and no event. sh_1 comes twice, once for each change
    // made to it; the events of one record are not merged.
    EXPECT_EQ(got, (std::vector<std::string>{"project prj_1 paused", "shot sh_1 pending", "shot sh_2 pending",
                                             "shot sh_4 pending", "shot sh_1 pending"}));
  }
  EXPECT_EQ(raw.One("SELECT json_extract(data, '$.status') FROM docs WHERE id = 'sh_3'"), "running");
  // The trigger wrote this row before it raised, and FAIL leaves it in place. Zero rows show that
  // the store went back to the change's savepoint before it committed the rest.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM settings WHERE key = 'half'"), "0");

  st.reset();
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  check(*again, "after a reopen");
}

TEST(StoreList, Orders) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  auto ids = [](const auto& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.ID);
    return out;
  };
  using V = std::vector<std::string>;

  // The projects go in as 100, 300, 200, an order that matches neither the expected list nor its
  // reverse, so insertion order cannot pass for sorting.
  for (auto [id, at] : {std::pair{"prj_a", 100}, {"prj_c", 300}, {"prj_b", 200}}) {
    ASSERT_FALSE(st->PutProject(project(id, at)).err);
  }
  EXPECT_EQ(ids(st->Projects()), (V{"prj_c", "prj_b", "prj_a"}));

  // The two hits of heat 90 tie, and the newer one (200) must come before the older (100). h80 is
  // the newest of all at 500 yet comes last, because heat decides first.
  for (auto [id, heat, at] : {std::tuple{"h80", 80, 500}, {"h90old", 90, 100}, {"h90new", 90, 200}}) {
    ASSERT_FALSE(st->PutHit(hit(id, heat, at)).err);
  }
  EXPECT_EQ(ids(st->Hits()), (V{"h90new", "h90old", "h80"}));

  // scn_1 and scn_2 share the time 10, so their keys decide and s1 goes before s2. scn_3 has the
  // smallest key but the later time 20, so it stays last.
  for (auto [id, key, at] : {std::tuple{"scn_1", "s2", 10}, {"scn_2", "s1", 10}, {"scn_3", "s0", 20}}) {
    ASSERT_FALSE(st->PutScene(scene(id, "prj_a", key, at)).err);
  }
  // This scene has the earliest time of all but belongs to another project, so a list that forgot
  // the project filter would show it first.
  ASSERT_FALSE(st->PutScene(scene("scn_x", "prj_b", "", 1)).err);
  EXPECT_EQ(ids(st->Scenes("prj_a")), (V{"scn_2", "scn_1", "scn_3"}));

  for (auto [id, tag] : {std::pair{"chr_3", 3}, {"chr_1", 1}, {"chr_2", 2}}) {
    ASSERT_FALSE(st->PutCharacter(character(id, "prj_a", tag)).err);
  }
  EXPECT_EQ(ids(st->Characters("prj_a")), (V{"chr_1", "chr_2", "chr_3"}));
  EXPECT_TRUE(st->Characters("prj_b").empty());

  for (auto [id, num] : {std::pair{"ep_2", 2}, {"ep_1", 1}, {"ep_3", 3}}) {
    ASSERT_FALSE(st->PutEpisode(episode(id, "prj_a", num)).err);
  }
  EXPECT_EQ(ids(st->Episodes("prj_a")), (V{"ep_1", "ep_2", "ep_3"}));

  // The shots are stored out of order across two episodes. ProjectShots must finish episode 1
  // before episode 2, so sh_13 comes before sh_21 although its idx is higher.
  for (auto [id, ep, num, idx] : {std::tuple{"sh_22", "ep_2", 2, 2}, {"sh_11", "ep_1", 1, 1}, {"sh_21", "ep_2", 2, 1},
                                  {"sh_13", "ep_1", 1, 3}, {"sh_12", "ep_1", 1, 2}}) {
    ASSERT_FALSE(st->PutShot(shot(id, "prj_a", ep, num, idx)).err);
  }
  ASSERT_FALSE(st->PutShot(shot("sh_other", "prj_b", "ep_9", 1, 1)).err);
  EXPECT_EQ(ids(st->Shots("ep_1")), (V{"sh_11", "sh_12", "sh_13"}));
  EXPECT_EQ(ids(st->ProjectShots("prj_a")), (V{"sh_11", "sh_12", "sh_13", "sh_21", "sh_22"}));
}

// Lists walk groups kept beside the maps. A model of the shots and characters, changed by
// random puts, updates (moving records between projects and episodes, or trying to rename
// them), deletes of one shot, of an episode's shots and of projects, must give the same
// lists after every step, and after a reopen.
TEST(StoreList, GroupsFollowEveryChange) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  const std::vector<std::string> projects = {"prj_a", "prj_b", "prj_c"}, episodes = {"ep_1", "ep_2", "ep_3", "ep_4"};
  std::map<std::string, Shot> shots;
  std::map<std::string, Character> chars;
  // The generator is seeded from a fixed text, so every run makes the same sequence of changes and
  // the step number of a failure is enough to reach it again.
  base::Rand r(base::HashFnv1a64("store-groups"));
  auto pick = [&](const std::vector<std::string>& v) { return v[static_cast<size_t>(r.Intn(static_cast<int64_t>(v.size())))]; };
  // Picks a random key of a map that must not be empty, since the iterator it reads would
  // otherwise be the end. Callers check for emptiness first.
  auto anyKey = [&](const auto& m) {
    auto it = m.begin();
    std::advance(it, r.Intn(static_cast<int64_t>(m.size())));
    return it->first;
  };

  auto check = [&](Store& s) {
    // Compares membership, then duplicates, then order. A set alone would hide a record listed
    // twice, so the sizes are compared as well. The order check accepts ties in any sequence, as
    // idx and tag are drawn from a few small values and often repeat.
    auto same = [](const auto& got, std::set<std::string> want, auto less) {
      std::set<std::string> ids;
      for (const auto& x : got) ids.insert(x.ID);
      EXPECT_EQ(ids, want);
      EXPECT_EQ(ids.size(), got.size()) << "a record listed twice";
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), less));
    };
    for (const auto& e : episodes) {
      std::set<std::string> want;
      for (const auto& [id, sh] : shots) if (sh.EpisodeID == e) want.insert(id);
      same(s.Shots(e), want, [](const Shot& a, const Shot& b) { return a.Idx < b.Idx; });
    }
    for (const auto& p : projects) {
      std::set<std::string> want, wantChars;
      for (const auto& [id, sh] : shots) if (sh.ProjectID == p) want.insert(id);
      for (const auto& [id, c] : chars) if (c.ProjectID == p) wantChars.insert(id);
      same(s.ProjectShots(p), want, [](const Shot& a, const Shot& b) { return std::pair(a.Num, a.Idx) < std::pair(b.Num, b.Idx); });
      same(s.Characters(p), wantChars, [](const Character& a, const Character& b) { return a.Tag < b.Tag; });
    }
  };

  int next = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    // Eight equally likely draws: 0 and 1 put a shot, 2 and 3 update one, and 4 to 7 take one
    // action each. Puts and updates outweigh deletes, so the groups have records to move around.
    switch (r.Intn(8)) {
      case 0:
      case 1: {  // a new shot, or one stored whole over an existing one elsewhere
        // An existing identifier is reused about half the time. That put replaces a record that
        // may sit in another project and episode, and the old groups must let go of it.
        std::string id = shots.empty() || r.Intn(2) ? "sh_" + std::to_string(next++) : anyKey(shots);
        auto out = st->PutShot(shot(id, pick(projects), pick(episodes), r.Intn(3), r.Intn(5)));
        ASSERT_FALSE(out.err);
        // The model takes the copy the store returned and not the one it sent, so it also follows
        // what the store changed in the record.
        shots[id] = out.value;
        break;
      }
      case 2:
      case 3: {  // moved by an update, which may also try to rename it
        if (shots.empty()) break;
        std::string id = anyKey(shots), p = pick(projects), e = pick(episodes);
        int64_t idx = r.Intn(5);
        bool rename = r.Intn(4) == 0;
        auto out = st->UpdateShot(id, [&](Shot& s) {
          // Each of the two moves happens by its own coin toss, so a shot can change its project,
          // its episode, both or neither. Each group has to be kept up to date on its own.
          if (r.Intn(2)) s.ProjectID = p;
          if (r.Intn(2)) s.EpisodeID = e;
          s.Idx = idx;
          if (rename) s.ID = "sh_renamed";
        });
        ASSERT_FALSE(out.err);
        ASSERT_EQ(out.value.ID, id);
        shots[id] = out.value;
        break;
      }
      case 4: {  // characters move between projects the same way
        std::string id = chars.empty() || r.Intn(2) ? "chr_" + std::to_string(next++) : anyKey(chars);
        std::string p = pick(projects);
        // Characters take both paths: a known identifier is moved by an update, a new one is put.
        // The tag is drawn only at the put, so a move keeps its place in the order.
        auto out = chars.count(id) ? st->UpdateCharacter(id, [&](Character& c) { c.ProjectID = p; })
                                   : st->PutCharacter(character(id, p, r.Intn(4)));
        ASSERT_FALSE(out.err);
        chars[id] = out.value;
        break;
      }
      case 5: {
        if (shots.empty()) break;
        std::string id = anyKey(shots);
        ASSERT_FALSE(st->DeleteShot(id));
        shots.erase(id);
        break;
      }
      case 6: {
        std::string e = pick(episodes);
        ASSERT_FALSE(st->DeleteShots(e));
        // An episode's shots may lie in several projects here, since both are drawn independently.
        // DeleteShots goes by the episode alone, and the model does the same.
        std::erase_if(shots, [&](const auto& kv) { return kv.second.EpisodeID == e; });
        break;
      }
      default: {
        if (r.Intn(3)) break;  // keep deletes of whole projects rarer
        std::string p = pick(projects);
        // No project record is ever stored in this test, so the identifier is unknown as a
        // project. The delete must still clear the shots and characters filed under it, without an
        // error.
        ASSERT_FALSE(st->DeleteProject(p));
        std::erase_if(shots, [&](const auto& kv) { return kv.second.ProjectID == p; });
        std::erase_if(chars, [&](const auto& kv) { return kv.second.ProjectID == p; });
      }
    }
    check(*st);
    // Stops at the first step that differs. The model and the store stay apart from then on, so
    // later steps would only repeat the same failure.
    if (HasFailure()) return;
  }
  EXPECT_FALSE(st->Shot("sh_renamed"));
  st.reset();
  st = MustOpen(path);
  ASSERT_TRUE(st);
  // After the reopen the groups are built by the load and no longer by single changes, so both
  // ways of building them are held to the same model.
  check(*st);
}

TEST(StoreDelete, ProjectGoesWithItsRowsAndKeepsHits) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  // Fills a project with one row of everything a project delete has to remove. The identifiers are
  // derived from the project's, so the check below can name them without keeping a list.
  auto fill = [&](const std::string& pid) {
    ASSERT_FALSE(st->PutProject(project(pid)).err);
    ASSERT_FALSE(st->PutCharacter(character("chr_" + pid, pid)).err);
    ASSERT_FALSE(st->PutScene(scene("scn_" + pid, pid)).err);
    ASSERT_FALSE(st->PutEpisode(episode("ep_" + pid, pid)).err);
    ASSERT_FALSE(st->PutShot(shot("sh_" + pid, pid, "ep_" + pid, 1, 1)).err);
    LogEvent e = logLine(pid);
    ASSERT_FALSE(st->AppendEvent(e));
    Charge c = charge(pid, 1);
    ASSERT_FALSE(st->AddCharge(c));
  };
  fill("prj_a");
  fill("prj_b");
  ASSERT_FALSE(st->PutHit(hit("hit_1")).err);
  Recorder rec;
  rec.Attach(*st);

  EXPECT_FALSE(st->DeleteProject("prj_unknown"));
  ASSERT_FALSE(st->DeleteProject("prj_a"));
  // Neither the unknown identifier nor the real delete may publish anything, although the real one
  // removed five records.
  EXPECT_EQ(rec.Count(), 0u);

  // True only when every record, log line and ledger row of the project is gone. It is asked on
  // the live store and again after the reopen, so a row left behind in the file would show at the
  // second call.
  auto gone = [&](const std::string& pid) {
    return !st->Project(pid) && !st->Character("chr_" + pid) && !st->Scene("scn_" + pid) &&
           !st->Episode("ep_" + pid) && !st->Shot("sh_" + pid) && st->Events(pid, 10)->empty() &&
           st->Charges(pid, "", 10)->empty();
  };
  EXPECT_TRUE(gone("prj_a"));
  EXPECT_FALSE(gone("prj_b"));
  EXPECT_TRUE(st->Hit("hit_1"));
  st.reset();
  st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_TRUE(gone("prj_a"));
  EXPECT_EQ(st->ProjectShots("prj_b").size(), 1u);
}

TEST(StoreDelete, FailedProjectDeleteLeavesNothingHalfDone) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->PutProject(project("prj_a")).err);
  ASSERT_FALSE(st->PutShot(shot("sh_1", "prj_a", "ep_1", 1, 1)).err);
  LogEvent e = logLine("prj_a");
  ASSERT_FALSE(st->AppendEvent(e));
  Charge c = charge("prj_a", 1);
  ASSERT_FALSE(st->AddCharge(c));
  Raw raw(path);
  raw.Refuse("charges");  // the last of the three deletes fails

  base::Error err = st->DeleteProject("prj_a");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("refused"), std::string::npos);
  // The docs and log deletes had already run inside the transaction when the ledger's was refused.
  // Memory must still hold both records, so it may be cleared only after the commit.
  EXPECT_TRUE(st->Project("prj_a"));
  EXPECT_TRUE(st->Shot("sh_1"));
  // The two rows are the project and its shot, back in place because the whole transaction was
  // rolled back.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM docs WHERE project_id='prj_a'"), "2");
  EXPECT_EQ(st->Events("prj_a", 10)->size(), 1u);

  // The store stays usable, and the delete goes through once the database allows it.
  ASSERT_FALSE(st->PutProject(project("prj_b")).err);
  raw.Allow("charges");
  ASSERT_FALSE(st->DeleteProject("prj_a"));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM docs WHERE project_id='prj_a'"), "0");
}

TEST(StoreDelete, ShotsAndHits) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  for (auto [id, ep, idx] : {std::tuple{"sh_1", "ep_1", 1}, {"sh_2", "ep_1", 2}, {"sh_3", "ep_1", 3},
                             {"sh_9", "ep_2", 1}}) {
    ASSERT_FALSE(st->PutShot(shot(id, "prj_1", ep, 1, idx)).err);
  }
  ASSERT_FALSE(st->PutHit(hit("hit_1")).err);
  Recorder rec;
  rec.Attach(*st);
  Raw raw(path);

  // Unknown identifiers are treated differently: deleting one missing shot is an error the caller
  // can act on, while a missing hit and an episode without shots count as already done.
  EXPECT_TRUE(base::Is(st->DeleteShot("sh_missing"), ErrNotFound));
  EXPECT_FALSE(st->DeleteHit("hit_missing"));
  EXPECT_FALSE(st->DeleteShots("ep_none"));

  raw.Refuse("docs");
  EXPECT_TRUE(st->DeleteShot("sh_1"));
  EXPECT_TRUE(st->Shot("sh_1"));
  EXPECT_TRUE(st->DeleteHit("hit_1"));
  EXPECT_TRUE(st->Hit("hit_1"));  // kept in memory while its row is still stored
  raw.Allow("docs");

  ASSERT_FALSE(st->DeleteShot("sh_1"));
  EXPECT_FALSE(st->Shot("sh_1"));
  // sh_1 is already gone, so this removes sh_2 and sh_3 and must leave sh_9, which belongs to
  // ep_2. The last query then finds sh_9 as the only row of any kind.
  ASSERT_FALSE(st->DeleteShots("ep_1"));
  EXPECT_TRUE(st->Shots("ep_1").empty());
  EXPECT_EQ(st->Shots("ep_2").size(), 1u);
  ASSERT_FALSE(st->DeleteHit("hit_1"));
  EXPECT_FALSE(st->Hit("hit_1"));
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(raw.Column("SELECT id FROM docs"), (std::vector<std::string>{"sh_9"}));
}

TEST(StoreSnapshot, PartsAndAbsence) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  auto miss = st->Snapshot("prj_missing");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(base::Is(miss.error(), ErrNotFound));

  ASSERT_FALSE(st->PutProject(project("prj_1")).err);
  auto empty = st->Snapshot("prj_1");
  ASSERT_TRUE(empty.has_value());
  auto j = nlohmann::json::parse(*base::json::Encode(*empty));
  // Empty parts must be written as [] and not as null or left out, so whoever reads the snapshot
  // can walk each list without a check.
  for (const char* k : {"characters", "scenes", "episodes", "shots"}) EXPECT_EQ(j[k], nlohmann::json::array()) << k;
  EXPECT_EQ(j["project"]["id"], "prj_1");

  // The second episode and its shot are stored first, so the order checked below comes from Num
  // and not from the order of the writes.
  ASSERT_FALSE(st->PutEpisode(episode("ep_2", "prj_1", 2)).err);
  ASSERT_FALSE(st->PutEpisode(episode("ep_1", "prj_1", 1)).err);
  ASSERT_FALSE(st->PutShot(shot("sh_b", "prj_1", "ep_2", 2, 1)).err);
  ASSERT_FALSE(st->PutShot(shot("sh_a", "prj_1", "ep_1", 1, 1)).err);
  ASSERT_FALSE(st->PutCharacter(character("chr_1", "prj_1", 1)).err);
  auto full = st->Snapshot("prj_1");
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->Episodes.size(), 2u);
  EXPECT_EQ(full->Episodes[0].ID, "ep_1");
  ASSERT_EQ(full->Shots.size(), 2u);
  EXPECT_EQ(full->Shots[0].ID, "sh_a");
  EXPECT_EQ(full->Characters.size(), 1u);
  EXPECT_TRUE(full->Scenes.empty());
}

// The shared encoding never lags a write: before each write both projects' encodings are
// read (so they and their records' encodings are kept), after it each must equal a fresh
// encoding of the snapshot, byte for byte, with only the changed records encoded again.
TEST(StoreSnapshot, EncodingFollowsEveryWrite) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  const std::string projects[] = {"prj_1", "prj_2"};
  auto check = [&](std::string_view step) {
    for (const std::string& pid : projects) {
      auto snap = st->Snapshot(pid);
      auto json = st->SnapshotJSON(pid);
      // Both reads must agree on whether the project exists. Before the first step and after a
      // delete neither finds it, and that is a valid state here.
      ASSERT_EQ(snap.has_value(), json.has_value()) << step << " " << pid;
      if (!snap) {
        EXPECT_TRUE(base::Is(json.error(), ErrNotFound)) << step;
        continue;
      }
      EXPECT_EQ(**json, *base::json::Encode(*snap)) << step << " " << pid;
      // Compares the two shared pointers and not the text, so it holds only when the second read
      // returns the very same buffer.
      EXPECT_EQ(st->SnapshotJSON(pid).value(), *json) << step << ": a second read shares the bytes";
    }
  };
  auto ok = [](const auto& out) { ASSERT_FALSE(out.err) << out.err.Message(); };
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  // The steps run in order and build on each other: a later one edits, moves or deletes what an
  // earlier one stored. A step inserted or removed in the middle can change what the following
  // ones act on.
  Step steps[] = {
      {"put project", [&] { ok(st->PutProject(project("prj_1"))); }},
      {"put other project", [&] { ok(st->PutProject(project("prj_2"))); }},
      {"status change", [&] { ok(st->UpdateProject("prj_1", [](Project& p) { p.Status = "running"; })); }},
      {"put character", [&] { ok(st->PutCharacter(character("chr_1", "prj_1", 2))); }},
      {"character moves", [&] { ok(st->UpdateCharacter("chr_1", [](Character& c) { c.ProjectID = "prj_2"; })); }},
      {"put scene", [&] { ok(st->PutScene(scene("scn_1", "prj_1", "s1"))); }},
      {"edit scene", [&] { ok(st->UpdateScene("scn_1", [](Scene& c) { c.Key = "s2"; })); }},
      {"put episode", [&] { ok(st->PutEpisode(episode("ep_1", "prj_1", 1))); }},
      {"episode status", [&] { ok(st->UpdateEpisode("ep_1", [](Episode& e) { e.Status = "done"; })); }},
      {"put shots", [&] {
         ok(st->PutShot(shot("sh_1", "prj_1", "ep_1", 1, 1)));
         ok(st->PutShot(shot("sh_2", "prj_1", "ep_1", 1, 2)));
         ok(st->PutShot(shot("sh_3", "prj_2", "ep_9", 1, 1)));
       }},
      {"shot edit", [&] { ok(st->UpdateShot("sh_1", [](Shot& s) { s.Dialogue = "“你来了”\n"; })); }},
      {"shots reordered", [&] { ok(st->UpdateShot("sh_1", [](Shot& s) { s.Idx = 3; })); }},
      {"batch of shots", [&] {
         // The batch mixes a new shot with one that exists: sh_2 is stored again with idx 0 and
         // moves to the front, so both the list and its order change in one transaction.
         ASSERT_FALSE(st->PutShots({shot("sh_4", "prj_1", "ep_1", 1, 4), shot("sh_2", "prj_1", "ep_1", 1, 0)}));
       }},
      {"edits of several kinds", [&] {
         std::vector<Edit> edits;
         edits.push_back({"prj_1", std::function<void(Project&)>([](Project& p) { p.Title = "雨夜"; })});
         edits.push_back({"ep_1", std::function<void(Episode&)>([](Episode& e) { e.Title = "重逢"; })});
         edits.push_back({"sh_4", std::function<void(Shot&)>([](Shot& s) { s.Dialogue = "再见"; })});
         ASSERT_TRUE(st->UpdateEach(std::move(edits)).has_value());
       }},
      {"shot written back as it was", [&] { ok(st->UpdateShot("sh_1", [](Shot& s) { s.Idx = 1; })); }},
      {"shot moves project", [&] { ok(st->UpdateShot("sh_3", [](Shot& s) { s.ProjectID = "prj_1"; })); }},
      {"shot stored whole elsewhere", [&] { ok(st->PutShot(shot("sh_3", "prj_2", "ep_9", 1, 1))); }},
      {"delete shot", [&] { ASSERT_FALSE(st->DeleteShot("sh_2")); }},
      {"delete episode's shots", [&] { ASSERT_FALSE(st->DeleteShots("ep_1")); }},
      {"ledger row", [&] {
         // The ledger row, the log line, the hit and the setting are not part of a snapshot. The
         // encodings must stay right across them as well.
         Charge c = charge("prj_1", 0.5);
         ASSERT_FALSE(st->AddCharge(c));
       }},
      {"log line", [&] {
         LogEvent e = logLine("prj_1");
         ASSERT_FALSE(st->AppendEvent(e));
       }},
      {"hit and setting", [&] {
         ok(st->PutHit(hit("hit_1")));
         ASSERT_FALSE(st->SetSetting("k", "v"));
       }},
      {"delete project", [&] { ASSERT_FALSE(st->DeleteProject("prj_1")); }},
      {"project made again", [&] { ok(st->PutProject(project("prj_1"))); }},
      {"reopen", [&] {
         // The lambdas capture the owning pointer by reference, so the steps after this one write
         // to the newly opened store. The old one is dropped first, so the two never hold the file
         // together.
         st.reset();
         st = MustOpen(path);
       }},
      {"delete after reopen", [&] { ASSERT_FALSE(st->DeleteProject("prj_2")); }},
      {"made again after reopen", [&] {
         ok(st->PutProject(project("prj_2")));
         ok(st->PutEpisode(episode("ep_2", "prj_2", 1)));
       }},
  };
  for (const Step& step : steps) {
    // This call is not only a check: it makes the store keep an encoding of the state before the
    // write. Without it a write that forgot to discard old bytes would have none to serve, and the
    // error would go unseen.
    check("before " + step.name);
    step.write();
    ASSERT_TRUE(st);
    check(step.name);
    if (HasFailure()) return;
  }
}

// The record JSON rules as the documents are stored and come back after a reopen.
TEST(StoreJSON, DocumentsKeepTheRecordRules) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  {
    auto st = MustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->PutProject(project("prj_null")).err);
    Project set = project("prj_set");
    // A list that was never set and one set to empty are two different values. The first is
    // written as null, the second as [], and the difference must survive the file.
    set.HitIDs = List<std::string>::Empty();
    ASSERT_FALSE(st->PutProject(set).err);
    Shot s = shot("sh_1", "prj_set", "ep_1", 1, 1);
    s.Fixes = List<std::string>::Empty();
    ASSERT_FALSE(st->PutShot(s).err);
  }
  Raw raw(path);
  auto pj = docJSON(raw, "project", "prj_null");
  EXPECT_TRUE(pj.at("formula_ids").is_null());
  EXPECT_TRUE(pj.at("hit_ids").is_null());
  // These fields are left out while they hold nothing, unlike the two lists above, whose keys are
  // present even when null.
  for (const char* k : {"cover", "blueprint", "bible", "owner", "started_at"}) EXPECT_FALSE(pj.contains(k)) << k;
  EXPECT_EQ(docJSON(raw, "project", "prj_set").at("hit_ids"), nlohmann::json::array());
  auto sj = docJSON(raw, "shot", "sh_1");
  EXPECT_EQ(sj.at("dialogue"), "");
  EXPECT_EQ(sj.at("speaker"), "");
  EXPECT_FALSE(sj.contains("transition"));
  EXPECT_FALSE(sj.contains("fixes"));  // omitted when empty, set or not

  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  // The load has to turn null back into an unset list and [] into a set one, or a record would
  // change its JSON just by being read and written again.
  EXPECT_FALSE(st->Project("prj_null")->HitIDs.IsSet());
  EXPECT_TRUE(st->Project("prj_set")->HitIDs.IsSet());
  EXPECT_EQ(nlohmann::json::parse(*base::json::Encode(*st->Project("prj_set"))).at("hit_ids"),
            nlohmann::json::array());
}

TEST(StoreConcurrency, ParallelUpdatesAllLand) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->PutProject(project("prj_1")).err);
  // Atomic because the callback runs on whichever writing thread delivers the event, so the
  // increments and the final read can come from different threads.
  std::atomic<int> published{0};
  st->OnChange([&](std::string_view, std::string_view, Record) { ++published; });
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // The increment reads and writes the field inside the update function, which runs under
        // the write lock. If two updates could start from the same copy, one increment would be
        // lost and the total would fall short of 4 × 25 = 100.
        ASSERT_FALSE(st->UpdateProject("prj_1", [](Project& p) { p.Episodes++; }).err);
        (void)st->Projects();
        (void)st->Events("prj_1", 5);
        (void)st->SnapshotJSON("prj_1");  // encodings raced by the writes must never be served later
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(st->Project("prj_1")->Episodes, kThreads * kEach);
  EXPECT_EQ(published.load(), kThreads * kEach);
  EXPECT_EQ(*st->SnapshotJSON("prj_1").value(), *base::json::Encode(*st->Snapshot("prj_1")));
}

// Subscribers keep the last copy they receive, so the events of one record must come in
// the order its writes committed, however many writers race.
TEST(StoreConcurrency, ChangeEventsFollowCommitOrder) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  constexpr int kEpisodes = 4, kThreads = 8, kEach = 60;
  // The episodes are stored before the callback is set, so their puts are not counted among the
  // events.
  for (int e = 0; e < kEpisodes; ++e) ASSERT_FALSE(st->PutEpisode(episode("ep_" + std::to_string(e), "prj_1", e)).err);
  std::mutex mu;
  std::map<std::string, int64_t> last;
  int events = 0, inversions = 0;
  st->OnChange([&](std::string_view, std::string_view, Record rec) {
    const auto& e = std::get<Episode>(rec);
    std::lock_guard l(mu);
    ++events;
    // The change function counts under the write lock, so each record's count is its commit order.
    if (e.Revisions != last[e.ID] + 1) ++inversions;
    // Keeping the larger count stops a late event from pulling the mark back, so events that
    // arrive in order afterwards are not counted as inversions too.
    last[e.ID] = std::max(last[e.ID], e.Revisions);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Eight threads walk four episodes from staggered starts, so about two of them tend to be
        // on the same episode at a time and keep racing for it.
        std::string id = "ep_" + std::to_string((t + i) % kEpisodes);
        ASSERT_FALSE(st->UpdateEpisode(id, [](Episode& e) { e.Revisions++; }).err);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::lock_guard l(mu);
  EXPECT_EQ(events, kThreads * kEach);  // every write returned after its own event
  EXPECT_EQ(inversions, 0);
  int64_t total = 0;
  for (const auto& [_, n] : last) total += n;
  // The highest count of each episode equals the number of updates made to it, so together they
  // must give 8 × 60 = 480. A smaller sum would mean that an update was lost.
  EXPECT_EQ(total, kThreads * kEach);
}

// A callback that writes to the store must not wait for its own delivery: the write
// returns, and its event follows the one being delivered.
TEST(StoreConcurrency, WriteFromInsideTheCallbackFollows) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  std::vector<std::string> seen;
  bool nestedOK = false;
  st->OnChange([&](std::string_view kind, std::string_view, Record rec) {
    seen.push_back(std::string(kind) + ":" + std::visit([](const auto& r) { return r.ID; }, rec));
    // Only the episode's event writes. The shot's own event comes through this same callback, and
    // without the condition it would store the shot again without end.
    if (kind == "episode") nestedOK = !st->PutShot(shot("sh_1", "prj_1", "ep_1", 1, 1)).err;
  });
  ASSERT_FALSE(st->PutEpisode(episode("ep_1", "prj_1", 1)).err);
  EXPECT_TRUE(nestedOK);
  ASSERT_FALSE(st->PutHit(hit("hit_1")).err);
  // The nested shot's event comes after the episode's, which was still being delivered when the
  // shot was written, and before that of the later hit.
  EXPECT_EQ(seen, (std::vector<std::string>{"episode:ep_1", "shot:sh_1", "hit:hit_1"}));
}

// Commits only append to the log; copying it into the database file is the background
// task's work. The file is reopened first, so its log starts empty.
TEST(StoreCheckpoint, CommitsLeaveTheLogToTheBackgroundTask) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  MustOpen(path).reset();
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  // An interval of an hour keeps the background task idle during the writes, so growth of the
  // database file in the loop could only come from the commits themselves.
  st->SetCheckpointIntervalForTesting(std::chrono::hours(1));
  auto size = [&] { return std::filesystem::file_size(path); };
  const auto before = size();
  // Far more pages than SQLite's own automatic checkpoint (1,000) lets pile up.
  constexpr int kShots = 1500;
  for (int i = 0; i < kShots; ++i) {
    Shot s = shot("sh_" + std::to_string(i), "prj_1", "ep_1", 1, i);
    s.VideoPrompt = std::string(1000, 'v');
    ASSERT_FALSE(st->PutShot(s).err);
  }
  // In write-ahead mode the new pages sit in the log beside the database, so the file's size shows
  // whether a commit copied them over.
  EXPECT_EQ(size(), before);

  st->SetCheckpointIntervalForTesting(std::chrono::milliseconds(5));
  // A lower bound for the growth: 1,500 shots with 1,000 bytes of prompt each are 1,500,000 bytes
  // before keys, other fields and page overhead.
  const auto want = before + kShots * 1000;
  // The task runs on its own schedule, so the size is polled. The deadline of 60 seconds turns a
  // copy that never comes into a failed expectation and not a hang.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       size() < want && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(size(), want);
  ASSERT_FALSE(st->Close());
  st = MustOpen(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Shots("ep_1").size(), static_cast<size_t>(kShots));
}

// The write-ahead log is started again once it passes its bound, its file cut back to the
// size kept, and a file left large is emptied once the writes stop. (How large it grows
// under writes that never pause is measured by bench/store's log benchmark.)
TEST(StoreCheckpoint, TheLogIsRestartedPastItsBoundAndEmptiedWhenWritesStop) {
  // The restart bound is 256 × 1024 = 262,144 bytes and the size kept is 65,536. A batch of 100
  // shots carries 400,000 bytes of prompt text alone, so every batch by itself takes the log past
  // its bound.
  constexpr int64_t kRestartAt = 256 << 10, kKept = 64 << 10, kBytes = 4000;
  constexpr int kBatches = 20, kBatch = 100;
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  st->SetLogBoundsForTesting(kRestartAt, kKept);
  st->SetCheckpointIntervalForTesting(std::chrono::milliseconds(5));
  auto logSize = [&] {
    std::error_code ec;
    // The form with an error code does not throw when the log file is missing, which counts as
    // size 0 like an emptied one.
    auto n = std::filesystem::file_size(path + "-wal", ec);
    return ec ? int64_t(0) : static_cast<int64_t>(n);
  };
  // A reader's snapshot keeps the checkpoints from copying each batch while it is written.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int64_t peak = 0, batchBytes = 0;
  for (int b = 0; b < kBatches; ++b) {
    // A plain BEGIN takes no snapshot yet; the SELECT after it does. The read must therefore come
    // before the batch is written.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM docs;", nullptr, nullptr, nullptr), SQLITE_OK);
    const int64_t before = logSize();
    for (int i = 0; i < kBatch; ++i) {
      Shot s = shot(fmt::format("sh_{}_{}", b, i), "prj_1", "ep_1", 1, b * kBatch + i);
      s.VideoPrompt = std::string(kBytes, 'v');
      ASSERT_FALSE(st->PutShot(s).err);
    }
    // The growth of a batch is measured and not computed, because the log stores whole pages and
    // each commit writes more than the text it adds.
    batchBytes = std::max(batchBytes, logSize() - before);
    peak = std::max(peak, logSize());
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    uint64_t rounds = st->CheckpointsForTesting();
    // Two more rounds are awaited because the first to be counted may have begun while the reader
    // still held its snapshot. The second began after the reader let go and can take in the whole
    // log.
    ASSERT_TRUE(testkit::Eventually([&] { return st->CheckpointsForTesting() >= rounds + 2; }));
  }
  sqlite3_close(reader);
  // The log may pass its bound by the batch being written and some slack, hence two batches on top
  // of 262,144 bytes. Without restarts it would keep the frames of all 20 batches and go far
  // beyond that.
  EXPECT_LE(peak, kRestartAt + 2 * batchBytes) << "written " << kBatches << " × " << batchBytes;
  // No write follows the last batch, so the log has to shrink to nothing through the background
  // task alone, before Close gets a chance to do it.
  EXPECT_TRUE(testkit::Eventually([&] { return logSize() == 0; })) << logSize();
  ASSERT_FALSE(st->Close());
  st = MustOpen(path);
  ASSERT_TRUE(st);
  // All 20 × 100 = 2,000 shots must be there after the reopen: restarting and cutting the log may
  // drop only frames that were already copied into the database file.
  EXPECT_EQ(st->Shots("ep_1").size(), static_cast<size_t>(kBatches * kBatch));
}

}  // namespace
}  // namespace store
