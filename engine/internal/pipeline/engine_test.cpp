#include "pipeline/engine.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <re2/re2.h>
#include <gtest/gtest.h>

#include "pipeline/internal.h"
#include "pipeline/test_rig.h"
#include "store/test_fixture.h"

namespace pipeline {
namespace {

using testrig::eventually;
using testrig::Rig;

TEST(NewID, FormatAndNoRepeatAcrossThreads) {
  static const RE2 shape("sh_[0-9a-f]{1,10}[0-9a-f]{4}");
  EXPECT_TRUE(RE2::FullMatch(NewID("sh"), shape)) << NewID("sh");

  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewID("ep"));
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  std::set<std::string> clock;  // the clock part alone never repeats either
  for (const auto& v : got) {
    for (const auto& id : v) {
      all.insert(id);
      clock.insert(id.substr(3, id.size() - 7));
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(clock.size(), size_t{kThreads * kEach});
}

TEST(Recover, LeavesInterruptedRecordsResumable) {
  Rig rig;
  auto p = rig.project([](store::Project& p) {
    p.Status = "running";
    p.Stage = "episodes";
  });
  auto running = rig.episode(p.ID, 1, [](auto& e) { e.Status = "running"; });
  auto queued = rig.episode(p.ID, 2, [](auto& e) { e.Status = "queued"; });
  auto done = rig.episode(p.ID, 3, [](auto& e) { e.Status = "done"; });
  auto busyShot = rig.shot(running, 1, [](auto& s) { s.Status = "running"; });
  auto failedShot = rig.shot(running, 2, [](auto& s) { s.Status = "failed"; });
  auto c = rig.character(p.ID, "c1", [](auto& c) { c.Status = "running"; });
  store::Scene sc;
  sc.ID = NewID("scn");
  sc.ProjectID = p.ID;
  sc.Status = "running";
  ASSERT_FALSE(rig.st->PutScene(sc).err);

  rig.eng->Recover();

  EXPECT_EQ(rig.st->Project(p.ID)->Status, "paused");
  EXPECT_EQ(rig.st->Project(p.ID)->Stage, "episodes") << "stages stay";
  EXPECT_EQ(rig.st->Episode(running.ID)->Status, "paused");
  EXPECT_EQ(rig.st->Episode(queued.ID)->Status, "paused");
  EXPECT_EQ(rig.st->Episode(done.ID)->Status, "done");
  EXPECT_EQ(rig.st->Shot(busyShot.ID)->Status, "pending");
  EXPECT_EQ(rig.st->Shot(failedShot.ID)->Status, "failed");
  EXPECT_EQ(rig.st->Character(c.ID)->Status, "pending");
  EXPECT_EQ(rig.st->Scene(sc.ID)->Status, "pending");
  EXPECT_FALSE(rig.st->Hits().empty()) << "built-in hits seeded";
}

TEST(Lanes, StoredDesktopLimitsSkipTheEpisodeLane) {
  Rig rig;
  ASSERT_FALSE(rig.st->SetSetting("lanes", R"({"episode": 9, "llm": 3, "bogus": 4, "video": 0})"));
  rig.open();
  Lanes l = rig.eng->SharedLanes();
  EXPECT_EQ(l.Episode->Limit(), 2);
  EXPECT_EQ(l.LLM->Limit(), 3);
  EXPECT_EQ(l.Video->Limit(), 1) << "below 1 becomes 1";
  EXPECT_EQ(l.Image->Limit(), 8);

  ASSERT_FALSE(rig.st->SetSetting("lanes", "not json"));
  rig.open();
  EXPECT_EQ(rig.eng->SharedLanes().LLM->Limit(), 6);
}

TEST(Lanes, OnlineSharedDefaultsAndConfiguredOverrides) {
  Rig rig({.saas = true, .tune = [](config::Config& c) { c.Lanes = {{"video", 20}, {"episode", 7}}; }});
  ASSERT_FALSE(rig.st->SetSetting("lanes", R"({"llm": 3})"));  // a desktop setting means nothing online
  rig.open();
  Lanes l = rig.eng->SharedLanes();
  EXPECT_EQ(l.Episode->Limit(), 2);
  EXPECT_EQ(l.LLM->Limit(), 12);
  EXPECT_EQ(l.Image->Limit(), 12);
  EXPECT_EQ(l.Video->Limit(), 20);
  EXPECT_EQ(l.FFmpeg->Limit(), 2);
  EXPECT_TRUE(l.FFmpeg->Stat().Shared);
}

// The statistics loop driven tick by tick: busy ticks publish, idle ones every fifth.
TEST(StatsLoop, PublishesEverySecondWhileBusyAndEveryFifthWhileIdle) {
  Rig rig;
  std::mutex mu;
  std::condition_variable_any cv;
  int allowed = 0, calls = 0;
  // Tick k returns once k ticks are allowed; entering tick k + 1 means tick k was handled.
  rig.eng->SetTickForTesting([&](const base::Token& tok) -> base::Error {
    std::unique_lock lk(mu);
    int k = ++calls;
    cv.notify_all();
    tok.Wait(cv, lk, [&] { return allowed >= k; });
    return tok.Err();
  });
  auto sub = rig.hub->Subscribe("");
  base::CancelSource stop;
  std::thread loop([&] { rig.eng->StatsLoop(stop.token()); });
  auto run = [&](int n) {
    std::unique_lock lk(mu);
    allowed += n;
    cv.notify_all();
    cv.wait(lk, [&] { return calls == allowed + 1; });
    lk.unlock();
    int got = 0;
    while (auto ev = sub.Events->TryReceive()) {
      EXPECT_EQ(ev->ProjectID, "");
      got += ev->Type == "stats" ? 1 : 0;
    }
    return got;
  };

  EXPECT_EQ(run(10), 2) << "idle: ticks 5 and 10";
  ASSERT_FALSE(rig.eng->SharedLanes().LLM->Acquire({}));
  EXPECT_EQ(run(3), 3) << "busy: every tick";
  release(*rig.eng->SharedLanes().LLM, Lane::Outcome::kDone);
  EXPECT_EQ(run(4), 0) << "the first idle ticks after busy work publish nothing";
  EXPECT_EQ(run(1), 1);
  stop.Cancel();
  loop.join();
}

// Runs that outlive the database's close get clean errors and end normally.
TEST(Close, RunsOutlivingTheDatabaseFailCleanly) {
  Rig rig;
  auto p = rig.project();
  std::mutex mu;
  std::condition_variable_any cv;
  bool started = false, go = false;
  base::Error writeErr;
  ASSERT_FALSE(rig.eng->launch(p.ID, kRunProject, p.ID, [&](const base::Token&, job& j) -> base::Error {
    std::unique_lock lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
    writeErr = j.st().UpdateProject(j.pid, [](store::Project& x) { x.Stage = "bible"; }).err;
    j.addCost("", "", 1.5);
    j.log("info", "system", "after close");
    return {};
  }));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  ASSERT_FALSE(rig.eng->Close());
  EXPECT_TRUE(base::Is(rig.eng->Start(p.ID), ErrClosed) || base::Is(rig.eng->Start(p.ID), ErrBusy));
  std::weak_ptr<Engine> alive = rig.eng;
  rig.eng.reset();  // the running task keeps the engine, store and hub
  rig.hub.reset();
  rig.st.reset();
  {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return alive.expired(); }));
  EXPECT_TRUE(writeErr);
}

// A run on a store that refuses every write (a full disk) stops at the first refused write,
// says so on the event stream at once, and its failed ending reaches the project as soon
// as the store takes writes again; the ledger row refused meanwhile is not lost.
TEST(RunEnding, RecordsThatCannotBeWrittenStopTheRun) {
  struct Case {
    const char* name;
    bool fullAtStart;  // else the disk fills while the writer works on the blueprint
    bool closeAfter;   // else a later run of another project writes the ending
  };
  const Case cases[] = {{"full before the start", true, true}, {"full mid-run", false, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig({.tune = [](config::Config& c) { c.MockHold = c.DataDir + "/hold"; }});
    std::string hold = rig.cfg.MockHold;
    auto p = rig.project();
    auto sub = rig.hub->Subscribe(p.ID);
    store::testfix::Raw raw(rig.cfg.DataDir + "/kestrun.db");
    const std::vector<std::string> tables = {"docs", "events", "charges", "jobs"};
    auto refuse = [&] {
      for (const auto& t : tables) raw.Refuse(t);
    };
    if (tc.fullAtStart) refuse();
    if (!tc.fullAtStart) std::ofstream(hold).put('x');
    ASSERT_FALSE(rig.eng->Start(p.ID)) << "the start itself is accepted";
    if (!tc.fullAtStart) {
      ASSERT_TRUE(eventually([&] { return rig.st->Project(p.ID)->Stage == "blueprint"; }));
      refuse();
      std::filesystem::remove(hold);
    }
    ASSERT_TRUE(eventually([&] { return !rig.eng->Running(p.ID); }));
    std::vector<std::string> lines;
    while (auto ev = sub.Events->TryReceive()) {
      if (ev->Type != "log") continue;
      if (const auto* e = ev->Data.As<store::LogEvent>(); e && e->Level == "error") lines.push_back(e->Message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"记录无法写入，运行已停止：refused", "运行中断：记录无法写入：refused"}));
    EXPECT_NE(rig.st->Project(p.ID)->Status, "failed") << "the store took nothing yet";

    for (const auto& t : tables) raw.Allow(t);
    if (tc.closeAfter) {
      ASSERT_FALSE(rig.eng->Close());
    } else {
      auto other = rig.project();
      ASSERT_FALSE(rig.eng->launch(other.ID, kRunShot, "", [](const base::Token&, job&) { return base::Error{}; }));
      ASSERT_TRUE(eventually([&] { return !rig.eng->Running(other.ID); }));
    }
    store::Project after = *rig.st->Project(p.ID);
    EXPECT_EQ(after.Status, "failed");
    EXPECT_EQ(after.Error, "记录无法写入：refused");
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM charges WHERE project_id='" + p.ID + "'"), tc.fullAtStart ? "0" : "1")
        << "nothing was asked before the stop, or the blueprint call is booked";
  }
}

// A failed ending the database refused, waiting to be stored again, never overwrites the
// outcome of a newer run of the project: neither when its write lands after that run ended,
// nor when the write is refused again after the newer run started (and is then kept for
// the next chance, which would come after the newer run's own ending).
TEST(RunEnding, ARefusedEndingNeverOverwritesANewerRun) {
  struct Case {
    const char* name;
    bool refusedAgain;
  };
  const Case cases[] = {{"written after the newer run ended", false}, {"refused again meanwhile", true}};
  const std::vector<std::string> tables = {"docs", "events", "charges", "jobs"};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    auto p = rig.project();
    auto q = rig.project();
    store::testfix::Raw raw(rig.cfg.DataDir + "/kestrun.db");
    auto refuse = [&](bool on) {
      for (const auto& t : tables) on ? raw.Refuse(t) : raw.Allow(t);
    };
    auto quick = [](const base::Token&, job&) { return base::Error{}; };

    // The first run's failed ending is refused and kept; its run's end is over once the
    // statistics of its end are published.
    auto sub = rig.hub->Subscribe("");
    refuse(true);
    ASSERT_FALSE(rig.eng->launch(p.ID, kRunShot, "", quick));
    ASSERT_TRUE(eventually([&] {
      while (auto ev = sub.Events->TryReceive()) {
        if (ev->Type == "stats") return true;
      }
      return false;
    }));
    refuse(false);
    ASSERT_NE(rig.st->Project(p.ID)->Status, "failed") << "kept for later";

    // The kept ending's write is held just before the store, on the task of another start.
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, release = false;
    rig.eng->SetEndingGateForTesting([&](std::string_view pid) {
      if (pid != p.ID) return;
      std::unique_lock lk(mu);
      reached = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::minutes(1), [&] { return release; });
    });
    std::thread writer([&] { (void)rig.eng->launch(q.ID, kRunShot, "", quick); });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::minutes(1), [&] { return reached; }));
    }

    // A newer run of the project, paused by the user: its outcome is "paused".
    ASSERT_FALSE(rig.eng->launch(p.ID, kRunShot, "", [](const base::Token& tok, job&) {
      (void)tok.Sleep(std::chrono::hours(1));
      return tok.Err();
    }));
    if (tc.refusedAgain) {
      refuse(true);
    } else {
      rig.eng->Pause(p.ID);
    }
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    writer.join();
    if (tc.refusedAgain) {
      refuse(false);
      rig.eng->Pause(p.ID);  // returns once the run's end, with its writes of endings, is over
    }
    store::Project after = *rig.st->Project(p.ID);
    EXPECT_EQ(after.Status, "paused") << after.Error;
    ASSERT_TRUE(eventually([&] { return !rig.eng->Running(q.ID); }));
  }
}

}  // namespace
}  // namespace pipeline
