/*
 * Checks the engine's registry of runs: which starts are admitted, what a pause waits for, and how
 * a run ends when its work fails or throws. Most tests hand launch a Hold as the work, which parks
 * the run at a known point so that the state of a running project can be read without racing its
 * end. A run ends on its own thread after its work returns, so the tests poll with eventually
 * before they read the final records, except where the call under test has already waited for the
 * end.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/task.h"
#include "pipeline/stages.h"
#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

using testrig::eventually;
using testrig::Rig;

// A run's work that holds until released (or its token fires, when it listens).
class Hold {
 public:
  // With listen false the work ignores its token and ends only on release, like a step that cannot
  // be interrupted.
  explicit Hold(bool listen = true) : listen_(listen) {}
  // The returned work points back to this Hold, so the Hold must outlive each run started with it:
  // a test has to let the run end before the Hold leaves its scope. Several runs may share one
  // Hold; each adds to entered_, and one release lets them all go.
  RunWork work() {
    return [this](const base::Token& tok, job&) -> base::Error {
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      if (listen_) {
        tok.Wait(cv_, lk, [&] { return open_; });
      } else {
        cv_.wait(lk, [&] { return open_; });
      }
      // Asked after the wait, whichever way that ended: a run whose token fired reports a
      // cancellation even if it was deaf and left through release.
      return tok.Err();
    };
  }
  void waitEntered(int n = 1) {
    std::unique_lock lk(mu_);
    // The count does not go down again, so waiting for a second run on the same Hold needs n = 2.
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lk(mu_);
    // Stays open for good: a run launched with this Hold afterwards passes straight through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  bool listen_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Takes whatever is queued without blocking, counts the statistics events and drops the rest. Each
// call therefore counts only what arrived since the one before.
int drainStats(events::Subscription& sub) {
  int n = 0;
  while (auto ev = sub.Events->TryReceive()) n += ev->Type == "stats" ? 1 : 0;
  return n;
}

TEST(Registry, AdmitsOneRunPerProject) {
  Rig rig;
  EXPECT_TRUE(base::Is(rig.eng->Start("prj_none"), ErrMissing));
  EXPECT_TRUE(base::Is(rig.eng->Admit("prj_none"), ErrMissing));
  // Values left by an earlier run. A new start must clear the end time and the error but keep the
  // first start time.
  auto p = rig.project([](store::Project& p) {
    p.StartedAt = 1234;
    p.FinishedAt = 5678;
    p.Error = "上次的错误";
  });
  EXPECT_FALSE(rig.eng->Admit(p.ID));
  auto sub = rig.hub->Subscribe("");
  Hold hold;
  ASSERT_FALSE(rig.eng->launch(p.ID, kRunShot, "sh_1", hold.work()));
  // The run is registered and marked as running before its task starts, so once the work is
  // entered the checks below read a settled state.
  hold.waitEntered();
  EXPECT_TRUE(rig.eng->Running(p.ID));
  RunState info = rig.eng->RunInfo(p.ID);
  EXPECT_TRUE(info.Found);
  EXPECT_EQ(info.Kind, "shot");
  EXPECT_EQ(info.Target, "sh_1");
  EXPECT_EQ(rig.eng->Stats().Runs, (std::vector<RunStat>{{p.ID, "shot", "sh_1"}}));
  EXPECT_TRUE(base::Is(rig.eng->Admit(p.ID), ErrBusy));
  EXPECT_TRUE(base::Is(rig.eng->Start(p.ID), ErrBusy));

  auto running = *rig.st->Project(p.ID);
  EXPECT_EQ(running.Status, "running");
  EXPECT_EQ(running.StartedAt, 1234) << "kept from the first run";
  EXPECT_EQ(running.FinishedAt, 0);
  EXPECT_EQ(running.Error, "");
  EXPECT_FALSE(running.Live);

  (void)drainStats(sub);
  hold.release();
  ASSERT_TRUE(eventually([&] { return !rig.eng->Running(p.ID); }));
  EXPECT_FALSE(rig.eng->RunInfo(p.ID).Found);
  // Needs its own polling: endRun takes the run out of the registry first and publishes the
  // statistics afterwards, so Running can be false before the event is there.
  ASSERT_TRUE(eventually([&] { return drainStats(sub) == 1; })) << "one statistics event per run end";
}

// Many starts of one project at once: one passes, and its preparation runs once, while
// it holds the project.
TEST(Registry, ConcurrentStartsAdmitExactlyOne) {
  Rig rig;
  auto p = rig.project();
  Hold hold;
  std::atomic<int> prepared = 0, ok = 0, busy = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      base::Error err = rig.eng->launch(p.ID, kRunEpisode, "ep_1", hold.work(), [&](job&) -> base::Error {
        ++prepared;
        return {};
      });
      if (!err) ++ok;
      if (base::Is(err, ErrBusy)) ++busy;
    });
  }
  // The winner is still parked in its Hold while the threads are joined. If it could end earlier,
  // a late thread might find the project free and be admitted as well.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  // Of 16 starts, one passes and 15 are refused. The refused ones return before their preparation
  // is called, so that count stays at 1.
  EXPECT_EQ(busy, 15);
  EXPECT_EQ(prepared, 1);
  hold.release();
  ASSERT_TRUE(eventually([&] { return !rig.eng->Running(p.ID); }));

  // A failed preparation registers nothing and starts nothing.
  const base::Error bad = base::New("准备失败");
  // The project is free again, so launch gets as far as the preparation. Its error comes back as
  // it is, and the registration is undone before launch returns, so no polling is needed.
  EXPECT_TRUE(base::Is(rig.eng->launch(p.ID, kRunEpisode, "ep_1", hold.work(), [&](job&) { return bad; }), bad));
  EXPECT_FALSE(rig.eng->Running(p.ID));
}

TEST(Registry, RunQuotaPerOnlineOwner) {
  Rig rig({.saas = true, .tune = [](config::Config& c) { c.UserRuns = 2; }});
  Hold hold;
  auto mine = [&] { return rig.project([](store::Project& p) { p.Owner = "u1"; }).ID; };
  std::string a = mine(), b = mine(), c = mine();
  std::string other = rig.project([](store::Project& p) { p.Owner = "u2"; }).ID;
  ASSERT_FALSE(rig.eng->launch(a, kRunProject, a, hold.work()));
  ASSERT_FALSE(rig.eng->launch(b, kRunProject, b, hold.work()));
  base::Error third = rig.eng->launch(c, kRunProject, c, hold.work());
  ASSERT_TRUE(base::Is(third, ErrQuota));
  // The refusal can be recognised as ErrQuota and also names the configured limit, here 2.
  EXPECT_EQ(third.Message(), "已达在线版并发上限：同时最多 2 个项目在生产，请等待完成或先暂停其它项目");
  EXPECT_TRUE(base::Is(rig.eng->Admit(c), ErrQuota));
  EXPECT_EQ(rig.st->Project(c)->Status, "draft") << "nothing changed on a refusal";
  EXPECT_FALSE(rig.eng->launch(other, kRunProject, other, hold.work())) << "another user is not affected";
  std::vector<std::string> free;
  // Three runs without an owner, one more than the limit, so they would be refused if they were
  // counted together.
  for (int i = 0; i < 3; ++i) {
    free.push_back(rig.project().ID);
    EXPECT_FALSE(rig.eng->launch(free.back(), kRunProject, free.back(), hold.work())) << "no owner, no limit";
  }
  // Six runs share this Hold: two of u1, one of u2 and three without an owner. One release ends
  // them all, and the wait below keeps the Hold alive until they have left.
  hold.release();
  ASSERT_TRUE(eventually([&] { return rig.eng->Stats().Runs.empty(); }));
}

TEST(Registry, PauseStopsTheRunAndWaitsAtMostTheLimit) {
  Rig rig;
  rig.eng->Pause("prj_none");  // nothing to do, returns at once
  auto p = rig.project();
  rig.episode(p.ID, 1, [](auto& e) { e.Status = "running"; });
  Hold listening;
  ASSERT_FALSE(rig.eng->launch(p.ID, kRunProject, p.ID, listening.work()));
  listening.waitEntered();
  // No release is needed: the pause cancels the run's token, which wakes the listening Hold.
  rig.eng->Pause(p.ID);
  EXPECT_FALSE(rig.eng->Running(p.ID)) << "the run ended before Pause returned";
  EXPECT_EQ(rig.st->Project(p.ID)->Status, "paused");
  EXPECT_EQ(rig.st->Episodes(p.ID)[0].Status, "paused");

  Hold deaf(false);
  // The run will not react to its token, so Pause uses up its whole limit; 20 ms keeps that short.
  rig.eng->SetPauseLimitForTesting(std::chrono::milliseconds(20));
  ASSERT_FALSE(rig.eng->launch(p.ID, kRunProject, p.ID, deaf.work()));
  deaf.waitEntered();
  rig.eng->Pause(p.ID);
  EXPECT_TRUE(rig.eng->Running(p.ID)) << "a run that ignores its token ends later on its own";
  deaf.release();
  ASSERT_TRUE(eventually([&] { return !rig.eng->Running(p.ID); }));
  EXPECT_EQ(rig.st->Project(p.ID)->Status, "paused") << "its token fired, so it counts as paused";
}

// A pause while a writer's chat is on its way: nothing more is sent, and the chat is
// answered, booked and stored while the pause waits; one still unanswered when the wait is
// over is cut, and the run ends.
TEST(Registry, APauseWaitsForTheChatOnItsWayAndSendsNoOther) {
  struct Row {
    const char* name;
    testkit::Reply reply;
    std::chrono::milliseconds limit;
    bool kept;
  };
  // The first reply takes 800 ms against a limit of 60 s, so it arrives well within the pause. The
  // second does not arrive at all, so the pause gives up after 100 ms and cuts it.
  const Row rows[] = {
      {"answered within the wait", testrig::blueprintChat(std::chrono::milliseconds(800)), std::chrono::seconds(60),
       true},
      {"cut once the wait is over", testkit::Reply::Hung(), std::chrono::milliseconds(100), false},
  };
  constexpr std::string_view kChat = "/v1/chat/completions";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig{{.live = true}};
    rig.eng->SetPauseLimitForTesting(r.limit);
    auto p = rig.project();
    rig.gw->Push("POST", std::string(kChat), r.reply);
    // Two stages in a row, so that there is a second chat to hold back. The single request counted
    // at the end shows that the bible's chat was not sent after the pause.
    ASSERT_FALSE(rig.eng->launch(p.ID, kRunProject, p.ID, [](const base::Token& tok, job& j) -> base::Error {
      TRY(stageBlueprint(tok, j));
      return stageBible(tok, j);
    }));
    // The pause must come after the request has reached the gateway; an earlier one could stop the
    // chat before it was sent.
    ASSERT_TRUE(rig.gw->WaitRequests(1, std::string(kChat)));
    rig.eng->Pause(p.ID);
    if (r.kept) {
      EXPECT_FALSE(rig.eng->Running(p.ID)) << "the run ended within the wait";
    }
    // After a cut Pause returns without waiting any longer, so the run may still be on its way
    // out.
    ASSERT_TRUE(eventually([&] { return !rig.eng->Running(p.ID); })) << "a cut chat ends the run";
    auto got = *rig.st->Project(p.ID);
    EXPECT_EQ(got.Status, "paused");
    EXPECT_EQ(got.Blueprint.has_value(), r.kept);
    if (r.kept) {
      EXPECT_EQ(got.Blueprint->Formula, "f");
    }
    EXPECT_EQ(rig.charges(p.ID).size(), r.kept ? 1u : 0u) << "the answered chat is booked";
    EXPECT_EQ(rig.gw->Count(std::string(kChat)), 1u) << "no chat is sent after the pause";
  }
}

TEST(Registry, StartRunsTheProjectRun) {
  Rig rig;
  auto p = rig.project();
  ASSERT_FALSE(rig.eng->Start(p.ID));
  ASSERT_TRUE(eventually([&] { return !rig.eng->Running(p.ID); }));
  EXPECT_NE(rig.st->Project(p.ID)->Status, "running");

  // A run whose task cannot start ends at once as a failure and frees the project.
  base::FailThreadStartsForTesting(1);
  // With no thread for the task, launch records the failure and ends the run itself before it
  // returns. The checks below can therefore read the result at once.
  base::Error err = rig.eng->Start(p.ID);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("无法启动运行任务：")) << err.Message();
  EXPECT_FALSE(rig.eng->Running(p.ID));
  EXPECT_EQ(rig.st->Project(p.ID)->Status, "failed");
  EXPECT_FALSE(rig.eng->Start(p.ID)) << "the next start works";
  ASSERT_TRUE(eventually([&] { return !rig.eng->Running(p.ID); }));
}

// A fault inside a run's task or inside a task it started ends that run like a failure;
// other runs and the process go on.
TEST(Registry, CaughtFaultEndsOnlyItsOwnRun) {
  enum class Where { Run, Task, InPlace };
  struct Row {
    std::string name;
    Where where;
  };
  // In place: no thread for the task, so it runs on the run's own; the sibling started
  // before it still stops, because the fault cancels the run before the group is left.
  for (const Row& r : {Row{"run task", Where::Run}, Row{"task of the run", Where::Task},
                       Row{"task run in place", Where::InPlace}}) {
    Rig rig;
    std::vector<std::string> lines;
    std::mutex lmu;
    // Runs log from several threads, so the sink collects the lines under a lock.
    auto prev = base::SetLogSinkForTesting([&](std::string_view l) {
      std::lock_guard g(lmu);
      lines.emplace_back(l);
    });
    auto bystander = rig.project();
    Hold other;
    ASSERT_FALSE(rig.eng->launch(bystander.ID, kRunProject, bystander.ID, other.work()));

    auto p = rig.project();
    // An episode and a shot in the middle of their work, to see that a fault settles them as
    // paused and pending instead of leaving them running.
    auto ep = rig.episode(p.ID, 1, [](auto& e) { e.Status = "running"; });
    auto sh = rig.shot(ep, 1, [](auto& s) { s.Status = "running"; });
    auto sub = rig.hub->Subscribe(p.ID);
    std::shared_ptr<scriptGate> gate;
    ASSERT_FALSE(rig.eng->launch(p.ID, kRunProject, p.ID, [&](const base::Token& tok, job& j) -> base::Error {
      // The test does not open this gate. The sibling task waits on it until the run's token
      // fires, so a fault that failed to cancel the run would leave wg.Wait stuck.
      gate = j.makeGate(ep.ID);
      if (r.where == Where::Run) throw std::runtime_error("boom");
      base::WaitGroup wg;
      if (r.where == Where::Task) {
        TRY(j.spawn(wg, "clip", [] { throw std::runtime_error("boom"); }));
        TRY(j.spawn(wg, "sibling", [&] { (void)gate->wait(tok); }));  // stops when the fault cancels the run
      } else {
        TRY(j.spawn(wg, "sibling", [&] { (void)gate->wait(tok); }));
        // Set only after the sibling has its thread; set earlier, it would hit the sibling instead
        // of the clip task.
        base::FailThreadStartsForTesting(1);
        j.task(wg, "clip", [] { throw std::runtime_error("boom"); });
      }
      wg.Wait();
      // After a fault in a task this returns the cancellation. runTask asks the job for its fault
      // first, so the run is recorded as failed and not as paused.
      return tok.Err();
    }));
    ASSERT_TRUE(eventually([&] { return !rig.eng->Running(p.ID); })) << r.name;
    // Put back within the iteration, because the sink refers to lines and lmu, which end with it.
    base::SetLogSinkForTesting(prev);

    auto got = *rig.st->Project(p.ID);
    EXPECT_EQ(got.Status, "failed") << r.name;
    EXPECT_EQ(got.Error, "运行异常中止：boom") << r.name;
    EXPECT_EQ(rig.st->Episode(ep.ID)->Status, "paused") << r.name;
    EXPECT_EQ(rig.st->Shot(sh.ID)->Status, "pending") << r.name;
    EXPECT_EQ(rig.messages(p.ID, "error"), std::vector<std::string>{"运行异常中止：boom"}) << r.name;
    EXPECT_TRUE(rig.messages(p.ID, "warn").empty()) << "not reported as a pause: " << r.name;
    ASSERT_TRUE(gate);
    // The end of a run releases all its script gates, so nothing can stay blocked on one.
    EXPECT_TRUE(gate->fired()) << r.name;
    {
      std::lock_guard g(lmu);
      EXPECT_NE(std::find(lines.begin(), lines.end(), "[engine] panic in project run for " + p.ID + ": boom"),
                lines.end())
          << r.name;
    }
    EXPECT_TRUE(rig.eng->Running(bystander.ID)) << r.name;
    other.release();
    ASSERT_TRUE(eventually([&] { return !rig.eng->Running(bystander.ID); }));
  }
}

}  // namespace
}  // namespace pipeline
