/*
 * Tests the project log, the charge ledger and the stored job handles against a real database file
 * in a temporary directory. Most checks go through the store's public methods, while a second
 * handle on the same file reads the tables directly, plants rows the store would not write, or
 * makes one table refuse writes. Rows are written first and then read back through lists,
 * summaries or a reopened store. The last tests follow a charge the database refused: it is held
 * in memory, counts as booked for its job, and reaches the table exactly once when writes succeed
 * again.
 */
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_fixture.h"

namespace store {
namespace {

using testfix::FakeClock;
using testfix::MustOpen;
using testfix::Raw;
using testfix::TempDir;

LogEvent line(const std::string& pid, int i) {
  LogEvent e;
  e.ProjectID = pid;
  e.TS = 1000 + i;
  e.Level = "info";
  e.Topic = "script";
  e.Message = "第" + std::to_string(i) + "行";
  return e;
}

TEST(StoreLog, LimitsAndOrder) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  std::vector<int64_t> seqs;
  // 205 lines are more than the default of 200 and fewer than the maximum of 500, so a fallback to
  // the default can be told from a full list. The second project's lines alternate with the
  // first's, so a query that ignored the project would fail at once.
  for (int i = 1; i <= 205; ++i) {
    LogEvent e = line("prj_a", i);
    ASSERT_FALSE(st->AppendEvent(e));
    seqs.push_back(e.Seq);
    LogEvent other = line("prj_b", i);
    ASSERT_FALSE(st->AppendEvent(other));
  }
  EXPECT_LT(seqs.front(), seqs.back());

  struct Case {
    int64_t limit;
    size_t want;
  };
  // 0, -1 and 501 are out of range and fall back to 200; 500 is still allowed and returns all 205.
  for (auto c : {Case{0, 200}, Case{-1, 200}, Case{501, 200}, Case{500, 205}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.limit);
    auto got = st->Events("prj_a", c.limit);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.want);
    // The newest lines, oldest first.
    EXPECT_EQ(got->back().Seq, seqs.back());
    // The oldest line returned lies c.want places from the end: for 200 of 205 that is seqs[5],
    // the sixth line written.
    EXPECT_EQ(got->front().Seq, seqs[seqs.size() - c.want]);
    for (const auto& e : *got) EXPECT_EQ(e.ProjectID, "prj_a");
  }
  auto three = *st->Events("prj_a", 3);
  EXPECT_EQ(three[0].Message, "第203行");
  EXPECT_EQ(three[2].Message, "第205行");
  EXPECT_EQ(three[2].TS, 1205);
  // A project without lines gives an empty list, not an error.
  EXPECT_TRUE(st->Events("prj_none", 10)->empty());
}

TEST(StoreLog, DataRoundTrip) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  LogEvent plain = line("prj_a", 1);
  LogEvent withData = line("prj_a", 2);
  withData.Data = {{"model", "m1"}, {"episode", 3}, {"score", 81.5}};
  LogEvent unencodable = line("prj_a", 3);
  // NaN has no JSON form, so encoding fails; the append must succeed all the same.
  unencodable.Data = {{"x", std::nan("")}};
  for (LogEvent* e : {&plain, &withData, &unencodable}) ASSERT_FALSE(st->AppendEvent(*e));
  Raw raw(path);
  // Read past the store to see what is really in the column: a line without data holds empty text,
  // not NULL. The object's keys come back sorted, not in the order they were given above.
  EXPECT_EQ(raw.Column("SELECT COALESCE(data,'<null>') FROM events ORDER BY seq"),
            (std::vector<std::string>{"", R"({"episode":3,"model":"m1","score":81.5})", ""}));
  // Two rows AppendEvent would not produce itself, one with broken JSON and one with a NULL
  // column; Events has to cope with both.
  ASSERT_EQ(raw.Exec("INSERT INTO events(project_id,ts,level,topic,message,data) "
                     "VALUES('prj_a',9,'warn','cut','坏数据','{broken');"
                     "INSERT INTO events(project_id,ts,level,topic,message,data) "
                     "VALUES('prj_a',10,'info','cut','空数据',NULL)"),
            "");

  auto got = st->Events("prj_a", 10);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 5u);
  EXPECT_TRUE((*got)[0].Data.is_null());
  EXPECT_EQ((*got)[1].Data, withData.Data);
  EXPECT_TRUE((*got)[2].Data.is_null());
  EXPECT_TRUE((*got)[3].Data.is_null());  // undecodable data is absent, the line stays
  EXPECT_EQ((*got)[3].Message, "坏数据");
  EXPECT_TRUE((*got)[4].Data.is_null());
  auto j = nlohmann::json::parse(*base::json::Encode((*got)[0]));
  // Null data is left out of the encoded line altogether instead of appearing as a null field.
  EXPECT_FALSE(j.contains("data"));
  EXPECT_EQ(nlohmann::json::parse(*base::json::Encode((*got)[1]))["data"]["model"], "m1");

  raw.Refuse("events");
  LogEvent refused = line("prj_a", 4);
  EXPECT_TRUE(st->AppendEvent(refused));
  // Seq is set only after the insert has succeeded, so a refused line keeps its initial 0.
  EXPECT_EQ(refused.Seq, 0);
}

// Leaves ShotID, Detail and TS at their defaults; a TS of 0 asks the store to stamp the row when
// it is booked.
Charge row(std::string owner, std::string pid, std::string ep, std::string kind, std::string task, std::string model,
           double units, std::string unit, double cost, bool live) {
  Charge c;
  c.Owner = std::move(owner);
  c.ProjectID = std::move(pid);
  c.EpisodeID = std::move(ep);
  c.Kind = std::move(kind);
  c.Task = std::move(task);
  c.Model = std::move(model);
  c.Units = units;
  c.Unit = std::move(unit);
  c.CostCNY = cost;
  c.Live = live;
  return c;
}

TEST(StoreLedger, AddAndList) {
  TempDir dir;
  std::string path = dir.File("kestrun.db");
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  FakeClock clock;
  // With the fake clock attached, the time stamped on a row can be compared exactly.
  clock.Attach(*st);

  Charge a = row("u1", "prj_a", "ep_1", "image", "keyframe", "img-1", 1, "张", 0.5, true);
  a.ShotID = "sh_1";
  a.Detail = "720x1280";
  ASSERT_FALSE(st->AddCharge(a));
  EXPECT_EQ(a.TS, clock.t);
  EXPECT_GT(a.Seq, 0);
  Charge b = row("u2", "prj_b", "", "llm", "bible", "llm-1", 1200, "tokens", 0.1, false);
  // A time that is already set must survive the booking; only 0 is replaced.
  b.TS = 77;
  ASSERT_FALSE(st->AddCharge(b));
  EXPECT_EQ(b.TS, 77);
  EXPECT_GT(b.Seq, a.Seq);
  Charge c = row("u1", "prj_b", "ep_9", "video", "clip", "vid-1", 5, "秒", 2.0, true);
  ASSERT_FALSE(st->AddCharge(c));

  auto seqs = [](const std::vector<Charge>& v) {
    std::vector<int64_t> out;
    for (const auto& x : v) out.push_back(x.Seq);
    return out;
  };
  using V = std::vector<int64_t>;
  struct Case {
    const char* name;
    std::string project, owner;
    int64_t limit;
    V want;
  };
  // Every list is newest first. The limit of 0 in the first case falls back to 200, and empty
  // filters match every row.
  for (const auto& k : std::vector<Case>{{"all", "", "", 0, {c.Seq, b.Seq, a.Seq}},
                                         {"by project", "prj_b", "", 10, {c.Seq, b.Seq}},
                                         {"by owner", "", "u1", 10, {c.Seq, a.Seq}},
                                         {"both", "prj_b", "u1", 10, {c.Seq}},
                                         {"limit", "", "", 2, {c.Seq, b.Seq}},
                                         {"no match", "prj_z", "", 10, {}}}) {
    SCOPED_TRACE(k.name);
    auto got = st->Charges(k.project, k.owner, k.limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(seqs(*got), k.want);
  }
  // Rows come back whole, except the owner, which is never read.
  auto got = *st->Charges("prj_a", "", 10);
  ASSERT_EQ(got.size(), 1u);
  Charge want = a;
  want.Owner = "";
  EXPECT_EQ(got[0], want);
  EXPECT_FALSE(nlohmann::json::parse(*base::json::Encode(got[0])).contains("owner"));
}

TEST(StoreLedger, SummaryGroupsAndRounding) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  // The amounts are chosen to show rounding. The three llm-1 rows have 1000.12345 + 500 + 0.0004 =
  // 1500.12385 units, which round to 1500.124. Their cost of 0.223506 becomes 0.2235, of which the
  // single live row makes 0.1235.
  std::vector<Charge> rows = {
      row("u1", "prj_a", "", "llm", "bible", "llm-1", 1000.12345, "tokens", 0.123456, true),
      row("u1", "prj_a", "", "llm", "outline", "llm-1", 500, "tokens", 0.00005, false),
      row("u1", "prj_a", "ep_1", "llm", "script", "llm-1", 0.0004, "tokens", 0.1, false),
      row("u1", "prj_a", "ep_1", "image", "keyframe", "img-1", 2, "张", 0.6, true),
      row("u1", "prj_a", "ep_2", "video", "clip", "vid-1", 5, "秒", 3.33333, true),
      row("u2", "prj_b", "ep_9", "video", "clip", "vid-1", 10, "秒", 7, false),
  };
  for (auto& r : rows) ASSERT_FALSE(st->AddCharge(r));

  struct Case {
    const char* name;
    std::string project, owner, by;
    std::vector<ChargeGroup> want;
  };
  // Groups are expected with the highest cost first. By task, the script row's 0.0004 units round
  // down to 0 and the outline row's cost of 0.00005 rounds up to 0.0001. By project, prj_a costs
  // 4.156836 in all, shown as 4.1568, and its live rows 4.056786, shown as 4.0568.
  std::vector<Case> cases = {
      {"model",
       "prj_a",
       "",
       "model",
       {{"video", "vid-1", 1, 5, "秒", 3.3333, 3.3333},
        {"image", "img-1", 1, 2, "张", 0.6, 0.6},
        // units summed to 3 decimals, cost to 4, live part apart
        {"llm", "llm-1", 3, 1500.124, "tokens", 0.2235, 0.1235}}},
      {"unknown word groups by model", "prj_a", "", "colour", {}},
      {"task",
       "",
       "u1",
       "task",
       {{"video", "clip", 1, 5, "秒", 3.3333, 3.3333},
        {"image", "keyframe", 1, 2, "张", 0.6, 0.6},
        {"llm", "bible", 1, 1000.123, "tokens", 0.1235, 0.1235},
        {"llm", "script", 1, 0, "tokens", 0.1, 0},
        {"llm", "outline", 1, 500, "tokens", 0.0001, 0}}},
      {"episode, with the project-level rows under the empty key",
       "prj_a",
       "",
       "episode",
       {{"", "ep_2", 1, 0, "", 3.3333, 3.3333}, {"", "ep_1", 2, 0, "", 0.7, 0.6}, {"", "", 2, 0, "", 0.1235, 0.1235}}},
      {"project",
       "",
       "",
       "project",
       {{"", "prj_b", 1, 0, "", 7, 0}, {"", "prj_a", 5, 0, "", 4.1568, 4.0568}}},
      {"nothing", "prj_z", "", "model", {}},
  };
  // An unknown word must give just what "model" gives. It is filled in here because the list
  // cannot refer to its own first element while it is being built.
  cases[1].want = cases[0].want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = st->ChargeSummary(c.project, c.owner, c.by);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Stops the case on a wrong size, since the loop below indexes both lists by the expected one.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const auto &g = (*got)[i], &w = c.want[i];
      EXPECT_EQ(g.Kind, w.Kind);
      EXPECT_EQ(g.Key, w.Key);
      EXPECT_EQ(g.Calls, w.Calls);
      EXPECT_DOUBLE_EQ(g.Units, w.Units);
      EXPECT_EQ(g.Unit, w.Unit);
      EXPECT_DOUBLE_EQ(g.CostCNY, w.CostCNY);
      EXPECT_DOUBLE_EQ(g.Live, w.Live);
    }
  }
}

// A ledger reply read while bookings go on agrees with itself: every summary counts the
// same calls and the same cost, and the newest rows are those calls.
TEST(StoreLedger, AReplyReadWhileBookingsGoOnAgreesWithItself) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  std::atomic<bool> stop{false};
  std::thread booker([&] {
    // The remainders by 2, 3 and 4 spread the same rows over tasks, episodes and models
    // differently, so the groups differ between summaries while their totals must not. Each cost
    // is 0.25, which binary floating point holds exactly and rounding to four decimals leaves
    // alone.
    for (int i = 0; !stop; ++i) {
      Charge c;
      c.ProjectID = "prj_a";
      c.EpisodeID = "ep_" + std::to_string(i % 3);
      c.Kind = i % 2 ? "image" : "llm";
      c.Task = i % 2 ? "keyframe" : "script";
      c.Model = "m" + std::to_string(i % 4);
      c.Units = 1;
      c.CostCNY = 0.25;
      ASSERT_FALSE(st->AddCharge(c));
    }
  });
  const std::string_view groupings[] = {"model", "task", "episode"};
  auto sums = [](const std::vector<ChargeGroup>& gs) {
    int64_t calls = 0;
    double cost = 0;
    for (const ChargeGroup& g : gs) {
      calls += g.Calls;
      cost += g.CostCNY;
    }
    return std::pair{calls, cost};
  };
  for (int i = 0; i < 300; ++i) {
    // 1000 is the largest limit the row list accepts; anything above it would fall back to 200
    // rows and break the comparison below.
    auto got = st->Ledger("prj_a", "", groupings, 1000);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->Groups.size(), 3u);
    // The first grouping sets the totals that the other two have to match. They could differ if a
    // booking were committed between two of the queries.
    auto [calls, cost] = sums(got->Groups[0]);
    for (size_t k = 1; k < 3; ++k) {
      SCOPED_TRACE(groupings[k]);
      EXPECT_EQ(sums(got->Groups[k]).first, calls);
      EXPECT_NEAR(sums(got->Groups[k]).second, cost, 1e-6);
    }
    // Beyond 1000 calls the row list is cut at its limit, so its size says nothing about the total
    // any more.
    if (calls <= 1000) EXPECT_EQ(static_cast<int64_t>(got->Recent.size()), calls);
  }
  // The flag has to be set before the join, because the booking loop ends only when it sees it.
  stop = true;
  booker.join();
}

// Handles of accepted model jobs: kept across a reopen, booked together with their ledger
// row, gone with their project.
TEST(StoreJobs, HandlesAreBookedWithTheirRowAndGoWithTheProject) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  // The result is empty, meaning not booked yet, and the time is 0, so PutJob stamps it.
  JobHandle h{"projects/prj_a/shots/sh_1_video", "prj_a", "abc", R"({"request_id":"r1"})", "", 0};
  ASSERT_FALSE(st->PutJob(h));
  EXPECT_GT(h.TS, 0);
  EXPECT_FALSE(*st->Job("projects/prj_a/shots/sh_2_video"));
  // The first store is let go before the file is opened again, so what Job returns next must come
  // from the database and not from memory.
  st.reset();
  st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  auto got = st->Job(h.Key);
  // Two things are checked: that the query worked, and that it found a job. An unknown key passes
  // the first and fails the second.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->RequestHash, "abc");
  EXPECT_EQ((*got)->Handle, h.Handle);
  EXPECT_EQ((*got)->TS, h.TS);
  EXPECT_EQ((*got)->Result, "");

  Charge c;
  c.ProjectID = "prj_a";
  c.Kind = "video";
  c.Model = "m";
  c.CostCNY = 3;
  ASSERT_FALSE(st->BookJob(c, h.Key, R"({"path":"a.mp4"})"));
  EXPECT_GT(c.Seq, 0);
  EXPECT_EQ((*st->Job(h.Key))->Result, R"({"path":"a.mp4"})");
  // The copy's time goes back to 0 so that it is stamped afresh; the old Seq it carries does not
  // matter, as the insert does not use it.
  Charge alone = c;
  alone.TS = 0;
  ASSERT_FALSE(st->BookJob(alone, "projects/prj_a/shots/none", "{}")) << "without a handle the row alone";
  // Both bookings left a row, the one whose key matched no job included.
  EXPECT_EQ(st->Charges("prj_a", "", 10)->size(), 2u);

  ASSERT_FALSE(st->DropJob(h.Key));
  EXPECT_FALSE(*st->Job(h.Key));
  ASSERT_FALSE(st->DropJob(h.Key)) << "unknown keys are no error";
  // Puts the handle back after the drop, so that the next check shows the project's deletion
  // removing it.
  ASSERT_FALSE(st->PutJob(h));
  ASSERT_FALSE(st->DeleteProject("prj_a"));
  EXPECT_FALSE(*st->Job(h.Key));
}

// A kept row does not wait for the next row: every later write attempt of any kind tries it
// first, whether or not that write itself goes through, and Close is its last chance. It is
// written once.
TEST(StoreLedger, KeptRowsAreWrittenByTheNextWriteOfAnyKind) {
  struct Case {
    const char* name;
    const char* table;  // refused beside the ledger, so the write itself fails first
    std::function<bool(Store&)> write;  // true when the write succeeded
  };
  // Each write goes to a table of its own, which can be refused apart from the ledger. Closing has
  // no such table and no write function, so it takes the other branch below.
  const std::vector<Case> cases = {
      {"project", "docs",
       [](Store& st) {
         Project p;
         p.ID = "prj_a";
         p.Title = "t";
         return !st.PutProject(p).err;
       }},
      {"setting", "settings", [](Store& st) { return !st.SetSetting("k", "v"); }},
      {"log line", "events",
       [](Store& st) {
         LogEvent e = line("prj_a", 1);
         return !st.AppendEvent(e);
       }},
      {"job handle", "jobs",
       [](Store& st) {
         JobHandle h{"projects/prj_a/shots/sh_1_video", "prj_a", "abc", "{}", "", 0};
         return !st.PutJob(h);
       }},
      {"close", "", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto st = MustOpen(dir.File("kestrun.db"));
    ASSERT_TRUE(st);
    Raw raw(dir.File("kestrun.db"));
    raw.Refuse("charges");
    if (*tc.table) raw.Refuse(tc.table);
    Charge c;
    c.ProjectID = "prj_a";
    c.Kind = "llm";
    c.Model = "kept";
    c.CostCNY = 2;
    // The store reports the refusal although it keeps the row: an error here does not mean that
    // the charge is lost.
    ASSERT_TRUE(st->AddCharge(c));
    if (tc.write) {
      EXPECT_FALSE(tc.write(*st)) << "the write itself is refused";
      EXPECT_EQ(raw.One("SELECT COUNT(*) FROM charges"), "0") << "still kept";
    }
    raw.Allow("charges");
    if (tc.write) {
      // The ledger takes rows again while the write's own table still refuses. The kept row is
      // committed in its own transaction before the write's statement runs, so the failure that
      // follows cannot undo it.
      EXPECT_FALSE(tc.write(*st)) << "still refused itself";
      EXPECT_EQ(raw.One("SELECT COUNT(*) FROM charges"), "1") << "the attempt wrote the kept row";
      raw.Allow(tc.table);
      // Now the write succeeds too, and it must not insert the kept row again; the single model
      // read at the end proves that.
      EXPECT_TRUE(tc.write(*st));
    } else {
      // Without any later write, closing the store has to write the row.
      ASSERT_FALSE(st->Close());
    }
    EXPECT_EQ(raw.Column("SELECT model FROM charges"), std::vector<std::string>{"kept"});
  }
}

// A row the database refuses (a full disk) is kept, counts as booked for its job, and is
// written, in order, before the next row once writes succeed again.
TEST(StoreLedger, RefusedRowsAreKeptAndWrittenNext) {
  TempDir dir;
  auto st = MustOpen(dir.File("kestrun.db"));
  ASSERT_TRUE(st);
  JobHandle h{"projects/prj_a/shots/sh_1_video", "prj_a", "abc", "{}", "", 0};
  ASSERT_FALSE(st->PutJob(h));
  Raw raw(dir.File("kestrun.db"));
  // The trigger fails inserts into the ledger only; the jobs table stays writable, so an unmarked
  // job below shows that row and mark are rolled back together.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse_charges BEFORE INSERT ON charges BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END"), "");
  // Hides the file's longer helper of the same name; here only the model matters, to tell the
  // three rows apart.
  auto row = [](std::string model) {
    Charge c;
    c.ProjectID = "prj_a";
    c.Kind = "llm";
    c.Model = std::move(model);
    c.CostCNY = 1;
    return c;
  };
  Charge a = row("a"), b = row("b"), c = row("c");
  EXPECT_TRUE(st->AddCharge(a));
  EXPECT_TRUE(st->BookJob(b, h.Key, R"({"path":"b.mp4"})"));
  // Lists read the database alone, so kept rows do not show in them, while Job also looks through
  // the kept ones.
  EXPECT_TRUE(st->Charges("prj_a", "", 10)->empty());
  EXPECT_EQ((*st->Job(h.Key))->Result, R"({"path":"b.mp4"})") << "a kept booking counts as made";
  // In the table itself the job is still unmarked: the result seen above came from the kept row.
  EXPECT_EQ(raw.Column("SELECT result FROM jobs"), std::vector<std::string>{""});

  ASSERT_EQ(raw.Exec("DROP TRIGGER refuse_charges"), "");
  // Booking c first writes a, then b with its job's mark, and only then c.
  ASSERT_FALSE(st->AddCharge(c));
  auto rows = *st->Charges("prj_a", "", 10);
  ASSERT_EQ(rows.size(), 3u);
  // The list is newest first, so the oldest row stands last: a, b and c were written in the order
  // they were booked.
  EXPECT_EQ(rows[2].Model, "a");
  EXPECT_EQ(rows[1].Model, "b");
  EXPECT_EQ(rows[0].Model, "c");
  // The mark reached the table together with row b, though b's own call had failed.
  EXPECT_EQ(raw.Column("SELECT result FROM jobs"), std::vector<std::string>{R"({"path":"b.mp4"})"});
}

}  // namespace
}  // namespace store
