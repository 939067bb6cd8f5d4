/*
 * Exercises job directly against a test rig, with no run behind it: writer calls through the lane,
 * the ledger and cost totals, progress, simulated waits, script gates, skipped store changes and
 * the writer's context. A test typically stores its records first and then builds the job, because
 * the job copies its routing when it is made. With no run to react or end, the tests play that
 * part themselves, installing the cancel hook with setCancel and giving kept holds back with
 * endHolds. Results are mostly read back from the store, so what is checked is what was written.
 * The two closing tests depend on order: a chat must have left before Close begins.
 */
#include "pipeline/job.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "pipeline/internal.h"
#include "pipeline/test_rig.h"
#include "script/hits.h"

namespace pipeline {
namespace {

using testrig::Rig;

// From and Note stay empty unless a test plays a fallback, so an ordinary usage carries nothing to
// log.
script::Usage usage(std::string model, int64_t in, int64_t out, double cost = 0, std::string from = "",
                    std::string note = "") {
  script::Usage u;
  u.Model = std::move(model);
  u.In = in;
  u.Out = out;
  u.CostCNY = cost;
  u.From = std::move(from);
  u.Note = std::move(note);
  return u;
}

// Leaves the hold empty, since llm supplies that itself. Inside this unnamed namespace the name
// hides the pipeline::answer template, which therefore has to be written qualified below.
spent answer(script::Usage u, base::Error err = {}) { return spent{std::move(u), std::move(err)}; }

// Units and cost are the two values that decide whether charge keeps a row, so they are the
// parameters.
store::Charge row(double units, double cost) {
  store::Charge c;
  c.Kind = "image";
  c.Units = units;
  c.CostCNY = cost;
  return c;
}

// Covers a mock answer and a failed call. Both must leave a ledger row, and the failed call's
// error must still reach the caller.
TEST(JobLLM, BooksEveryCallFailedOnesIncluded) {
  Rig rig;
  auto p = rig.project();
  auto ep = rig.episode(p.ID, 1);
  auto j = rig.jobFor(p.ID);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->live);

  // A mock answer is priced as the role's routed model.
  spent s = j->llm({}, ep.ID, "doctor", "doctor",
                   [](const base::Token&) { return answer(usage("mock", 1200, 300)); });
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.usage.Model, "mock");
  // The mock call came in with cost 0; the price is worked out from its 1200 input and 300 output
  // tokens at the doctor role's routed model, while the usage keeps the model name "mock".
  EXPECT_DOUBLE_EQ(s.usage.CostCNY, 0.0078);

  const base::Error refused = base::New("HTTP 500");
  // The empty episode ID makes this a call of the project alone, so its cost must not reach the
  // episode.
  s = j->llm({}, "", "blueprint", "writer", [&](const base::Token&) {
    return answer(usage("deepseek/deepseek-v4-pro", 100, 0, 0.001), refused);
  });
  EXPECT_TRUE(base::Is(s.err, refused));

  auto rows = rig.charges(p.ID);
  ASSERT_EQ(rows.size(), 2u);
  const store::Charge& doc = rows[1];  // newest first
  EXPECT_EQ(doc.Kind, "llm");
  EXPECT_EQ(doc.Task, "doctor");
  EXPECT_EQ(doc.Model, "qwen/qwen3-max");
  // Input and output tokens together: 1200 + 300.
  EXPECT_EQ(doc.Units, 1500);
  EXPECT_EQ(doc.Unit, "tokens");
  EXPECT_EQ(doc.Detail, "入 1200 · 出 300 tokens");
  // The ledger row keeps the exact price; rounding to the cent happens only in the totals checked
  // below.
  EXPECT_DOUBLE_EQ(doc.CostCNY, 0.0078);
  EXPECT_EQ(doc.EpisodeID, ep.ID);
  EXPECT_FALSE(doc.Live);
  EXPECT_EQ(rows[0].Model, "deepseek/deepseek-v4-pro");
  EXPECT_EQ(rows[0].Task, "blueprint");
  EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->CostCNY, 0.01) << "0.0078 then 0.001, each rounded to 0.01";
  // Only the doctor call named the episode: 0.0078 becomes 0.01, and the blueprint call adds
  // nothing here.
  EXPECT_DOUBLE_EQ(rig.st->Episode(ep.ID)->CostCNY, 0.01);
}

TEST(JobLLM, MockPriceFollowsTheRoutingOfTheRunsStart) {
  Rig rig;
  catalog::Routing r = catalog::DefaultRouting();
  r.LLM["doctor"] = "deepseek/deepseek-v4-flash";
  ASSERT_FALSE(rig.eng->SetRouting(r));
  auto p = rig.project();
  // The job must be made between the two SetRouting calls: it holds the flash model from the
  // first, and the second must not reach it.
  auto j = rig.jobFor(p.ID);
  r.LLM["doctor"] = "qwen/qwen3-max";
  ASSERT_FALSE(rig.eng->SetRouting(r));  // a change reaches the next run only
  (void)j->llm({}, "", "doctor", "doctor",
               [](const base::Token&) { return answer(usage("mock", 1000000, 0)); });
  auto rows = rig.charges(p.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Model, "deepseek/deepseek-v4-flash");
  EXPECT_DOUBLE_EQ(rows[0].CostCNY, catalog::LLMCostCNY("deepseek/deepseek-v4-flash", 1000000, 0));
}

TEST(JobLLM, RefusedByTheLaneRunsNothingAndBooksNothing) {
  Rig rig;
  auto p = rig.project();
  auto j = rig.jobFor(p.ID);
  // With a limit of one and that slot taken by the test itself, the call below can only queue.
  j->lanes.LLM->SetLimit(1);
  ASSERT_FALSE(j->lanes.LLM->Acquire({}));
  base::CancelSource cs;
  bool ran = false;
  std::thread t([&] {
    spent s = j->llm(cs.token(), "", "outline", "writer", [&](const base::Token&) {
      ran = true;
      return answer(usage("mock", 10, 10));
    });
    EXPECT_TRUE(base::Is(s.err, base::ErrCanceled));
  });
  // Cancelling before the call is queued would test a different path, so the test waits until the
  // lane counts it as waiting.
  ASSERT_TRUE(testrig::eventually([&] { return j->lanes.LLM->Stat().Waiting == 1; }));
  cs.Cancel();
  t.join();
  // Gives back the slot the test took. The call was cancelled while waiting and never held one.
  release(*j->lanes.LLM, Lane::Outcome::kDone);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(rig.charges(p.ID).empty());
}

// Every chat is paid: one on its way when the engine closes is answered and booked before
// the store closes, and the run stops there; after that no chat is sent.
TEST(JobLLM, ChatsOnTheirWayAtCloseAreBookedAndNoneIsSentAfter) {
  Rig rig{{.live = true}};
  auto p = rig.project();
  auto j = rig.jobFor(p.ID);
  ASSERT_TRUE(j->live);
  std::atomic<bool> stopped{false};
  // Stands in for the cancel a registered run would install, so the test can see the job stop its
  // run.
  j->setCancel([&] { stopped = true; });
  constexpr std::string_view kChat = "/v1/chat/completions";
  auto chat = [&](const base::Token& t) {
    auto r = rig.ai->Chat(t, "qwen/qwen3-max", {{"user", "写一句话"}}, 0, 16, false);
    if (!r) return answer({}, r.error());
    return answer(usage("qwen/qwen3-max", 100, 20, 0.01));
  };
  // The delay keeps the answer away long enough for Close to begin while the chat is still
  // unanswered.
  rig.gw->Push("POST", std::string(kChat), testkit::Reply::Pass().After(std::chrono::milliseconds(800)));
  spent first;
  std::thread t([&] { first = j->llm({}, "", "blueprint", "writer", chat); });
  // Close may start only once the request has reached the gateway; a chat not yet sent would be
  // refused instead of answered and booked.
  ASSERT_TRUE(rig.gw->WaitRequests(1, std::string(kChat)));
  // The run's end would let the store go; here no run ends, so Close waits until its limit.
  EXPECT_FALSE(rig.eng->Close(base::Clock::now() + std::chrono::seconds(2)));
  t.join();
  EXPECT_FALSE(first.err) << first.err.Message();
  EXPECT_TRUE(stopped) << "the run stops once its answered call is in";

  stopped = false;
  spent after = j->llm({}, "", "outline", "writer", chat);
  EXPECT_TRUE(base::IsCancellation(after.err)) << after.err.Message();
  EXPECT_TRUE(stopped) << "the run stops as after a pause";
  EXPECT_EQ(rig.gw->Count(std::string(kChat)), 1u) << "nothing sent once closing";

  // The rows are read after reopening, so they show what was stored before the close and not
  // something still in memory.
  rig.open();
  auto rows = rig.charges(p.ID);
  ASSERT_EQ(rows.size(), 1u) << "the answered chat is on the ledger";
  EXPECT_EQ(rows[0].Task, "blueprint");
  EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->CostCNY, 0.01);
}

// Two episodes' chats are on their way when the engine begins to close, and a third
// episode's is refused unsent: the refusal stops the run, but the chats on their way are
// answered and booked all the same.
TEST(JobLLM, ARefusalAtCloseCutsNoOtherChatOnItsWay) {
  Rig rig{{.live = true}};
  auto p = rig.project();
  auto j = rig.jobFor(p.ID);
  ASSERT_TRUE(j->live);
  // Room for more than the three calls. With a smaller lane the third could sit waiting for a slot
  // instead of meeting the refusal.
  j->lanes.LLM->SetLimit(4);
  base::CancelSource runCancel;
  // Cancels the very token all three calls run under, so the refusal of the third cancels the run
  // while the other two are waiting for their answers. The captured copy shares its state with
  // runCancel, as the check on tok below relies on.
  j->setCancel([runCancel] { runCancel.Cancel(); });
  const base::Token& tok = runCancel.token();
  constexpr std::string_view kChat = "/v1/chat/completions";
  // One delayed reply for each of the two chats that are meant to be sent.
  for (int i = 0; i < 2; ++i) rig.gw->Push("POST", std::string(kChat), testrig::blueprintChat(std::chrono::milliseconds(800)));
  const script::Ctx ctx = j->ctxData();
  auto write = [&](const base::Token& t) { return j->w->Blueprint(t, ctx); };
  std::vector<std::string> eps = {rig.episode(p.ID, 1).ID, rig.episode(p.ID, 2).ID, rig.episode(p.ID, 3).ID};
  pipeline::answer<store::Blueprint> got[2];
  std::vector<std::thread> onTheirWay;
  for (int i = 0; i < 2; ++i) {
    onTheirWay.emplace_back([&, i] { got[i] = j->ask<store::Blueprint>(tok, eps[i], "script", "writer", write); });
  }
  ASSERT_TRUE(rig.gw->WaitRequests(2, std::string(kChat)));
  // Close blocks until the holds are given back, so it needs its own thread while the test goes on
  // to the refused call.
  std::thread closer([&] { EXPECT_FALSE(rig.eng->Close(base::Clock::now() + std::chrono::minutes(1))); });
  // The third call must come after closing has begun, or it would be sent like the others.
  ASSERT_TRUE(testrig::eventually([&] { return j->closing().Done(); }));

  auto refused = j->ask<store::Blueprint>(tok, eps[2], "script", "writer", write);
  EXPECT_TRUE(base::IsCancellation(refused.err)) << refused.err.Message();
  EXPECT_TRUE(tok.Done()) << "the refusal stops the run";
  for (auto& t : onTheirWay) t.join();
  for (const auto& g : got) {
    EXPECT_FALSE(g.err) << g.err.Message();
    EXPECT_EQ(g.value.Formula, "f");
  }
  j->endHolds();  // no run ends here: the holds kept to its end go now
  closer.join();
  EXPECT_EQ(rig.gw->Count(std::string(kChat)), 2u) << "nothing sent once closing";

  rig.open();
  auto rows = rig.charges(p.ID);
  ASSERT_EQ(rows.size(), 2u) << "both chats on their way are on the ledger";
  // Compared as a set, because either chat may be booked first.
  std::set<std::string> booked = {rows[0].EpisodeID, rows[1].EpisodeID};
  EXPECT_EQ(booked, (std::set<std::string>{eps[0], eps[1]}));
}

TEST(JobLLM, FallbackNoteLoggedOncePerRun) {
  Rig rig;
  auto p = rig.project();
  auto fallback = [](const base::Token&) {
    // Answered by the qwen model in place of the deepseek one named in From, with the note the job
    // is to log.
    return answer(usage("qwen/qwen3-max", 5, 5, 0, "deepseek/deepseek-v4-pro", "主模型不可用"));
  };
  auto j = rig.jobFor(p.ID);
  (void)j->llm({}, "", "script", "writer", fallback);
  (void)j->llm({}, "", "script", "writer", fallback);
  EXPECT_EQ(rig.messages(p.ID, "warn"), std::vector<std::string>{"主模型不可用"});
  auto logs = rig.logs(p.ID);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Topic, "script");
  EXPECT_EQ(logs[0].Data, (nlohmann::json{{"model", "qwen/qwen3-max"}}));

  // The notes already logged are remembered in the job, so a second job counts as a new run.
  auto next = rig.jobFor(p.ID);  // a new run notes it again
  (void)next->llm({}, "", "script", "writer", fallback);
  EXPECT_EQ(rig.messages(p.ID, "warn").size(), 2u);
}

TEST(JobCharge, DropsEmptyRowsAndRoundsEachAddition) {
  Rig rig;
  auto p = rig.project();
  auto ep = rig.episode(p.ID, 1);
  auto sh = rig.shot(ep, 1);
  auto j = rig.jobFor(p.ID);
  j->charge(row(0, 0));
  EXPECT_TRUE(rig.charges(p.ID).empty());
  // Units without a cost are enough to keep a row, though the totals stay at 0.
  j->charge(row(10, 0));
  EXPECT_EQ(rig.charges(p.ID).size(), 1u);
  EXPECT_EQ(rig.st->Project(p.ID)->CostCNY, 0);

  j->addCost(ep.ID, sh.ID, 0.005);
  EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->CostCNY, 0.01);
  // The total is rounded at every addition: 0.01 + 0.005 = 0.015 becomes 0.02, where adding both
  // amounts first would give 0.01.
  j->addCost(ep.ID, sh.ID, 0.005);
  EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->CostCNY, 0.02);
  EXPECT_DOUBLE_EQ(rig.st->Episode(ep.ID)->CostCNY, 0.02);
  EXPECT_DOUBLE_EQ(rig.st->Shot(sh.ID)->CostCNY, 0.02);
  j->addCost("ep_gone", "sh_gone", 1);  // missing records are skipped
  EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->CostCNY, 1.02);

  // Concurrent additions never lose an amount.
  std::vector<std::thread> ts;
  // Eight threads add 25 cents each, 2.00 in all, which takes 1.02 to 3.02. An update that read an
  // old total would end lower.
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) j->addCost("", "", 0.01);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->CostCNY, 3.02);
}

TEST(JobProgress, ProjectAndEpisodeShares) {
  Rig rig;
  auto p = rig.project([](store::Project& p) {
    p.Blueprint = store::Blueprint{};
    p.Bible = store::Bible{};
  });
  store::Media m;
  m.Path = "x.png";
  // The records are left partly done on purpose: c2 lacks line art, one of the two scenes has no
  // pictures, and the third episode is not selected.
  rig.character(p.ID, "c1", [&](auto& c) { c.Sheet = c.Lineart = m; });
  rig.character(p.ID, "c2", [&](auto& c) { c.Sheet = m; });
  rig.character(p.ID, "c3", [&](auto& c) { c.Sheet = c.Lineart = m; });
  for (int i = 0; i < 2; ++i) {
    store::Scene s;
    s.ID = NewID("scn");
    s.ProjectID = p.ID;
    s.Key = "s" + std::to_string(i);
    if (i == 0) s.Lineart = s.Concept = m;
    ASSERT_FALSE(rig.st->PutScene(s).err);
  }
  auto e1 = rig.episode(p.ID, 1, [](auto& e) { e.Progress = 0.5; });
  rig.episode(p.ID, 2, [](auto& e) { e.Progress = 1.0; });
  rig.episode(p.ID, 3, [](auto& e) {
    e.Progress = 0;
    e.Selected = false;
  });
  auto j = rig.jobFor(p.ID);
  j->refreshProgress();
  EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->Progress, 0.767);

  // An episode of two shots, one with a clip and one with line art only: 0.62.
  rig.shot(e1, 1, [&](auto& s) { s.Video = m; });
  rig.shot(e1, 2, [&](auto& s) { s.Lineart = m; });
  j->bumpEpisode(e1.ID);
  EXPECT_DOUBLE_EQ(rig.st->Episode(e1.ID)->Progress, 0.62);
  ASSERT_FALSE(rig.st->UpdateEpisode(e1.ID, [](auto& e) { e.Progress = 0.7; }).err);
  j->bumpEpisode(e1.ID);
  EXPECT_DOUBLE_EQ(rig.st->Episode(e1.ID)->Progress, 0.7) << "never lowered";
  // 0.1 is below the 0.62 its shots would give, so only the assemble stage can be what keeps the
  // bump from raising it.
  ASSERT_FALSE(rig.st->UpdateEpisode(e1.ID, [](auto& e) {
    e.Progress = 0.1;
    e.Stage = "assemble";
  }).err);
  j->bumpEpisode(e1.ID);
  EXPECT_DOUBLE_EQ(rig.st->Episode(e1.ID)->Progress, 0.1) << "left alone while assembling";

  auto e4 = rig.episode(p.ID, 4, [](auto& e) { e.Progress = 0.3; });
  j->bumpEpisode(e4.ID);  // no shots: nothing
  EXPECT_DOUBLE_EQ(rig.st->Episode(e4.ID)->Progress, 0.3);
  // The last argument is a floor, not a value to set: 0.1 leaves 0.3 as it is, while 0.45 below
  // raises it. The stage changes either way.
  j->epStage(e4.ID, "script", 0.1);
  EXPECT_EQ(rig.st->Episode(e4.ID)->Stage, "script");
  EXPECT_DOUBLE_EQ(rig.st->Episode(e4.ID)->Progress, 0.3);
  j->epStage(e4.ID, "doctor", 0.45);
  EXPECT_DOUBLE_EQ(rig.st->Episode(e4.ID)->Progress, 0.45);
}

TEST(JobMock, DelayBoundsAndCancelledWait) {
  struct Row {
    int64_t ms;
    double speed;
    int64_t lo, hi;
  };
  // Bounds are 0.6 and 1.4 times ms ÷ speed: 7000 at speed 2 gives 2100 to 4900. Speeds 0 and -1
  // count as 1, giving 4200 to 9800. 1600 at speed 1000 gives 0.96 to 2.24, cut to 0 to 2.
  const Row rows[] = {{7000, 2, 2100, 4900}, {7000, 0, 4200, 9800}, {7000, -1, 4200, 9800}, {1600, 1000, 0, 3}};
  for (const auto& r : rows) {
    for (double x : {0.0, 0.5, 0.999999}) {
      int64_t d = mockDelay(r.ms, r.speed, x);
      EXPECT_GE(d, r.lo - 1) << r.ms << " " << r.speed << " " << x;  // cut to whole milliseconds
      EXPECT_LT(d, r.hi) << r.ms << " " << r.speed << " " << x;
    }
  }

  Rig rig;
  auto p = rig.project();
  auto j = rig.jobFor(p.ID);
  base::Clock::duration asked{};
  // Records the wait asked for and returns at once, so the test takes no real time; returning the
  // token's error lets a cancelled wait show.
  rig.eng->SetSleepForTesting([&](const base::Token& tok, base::Clock::duration d) {
    asked = d;
    return tok.Err();
  });
  EXPECT_FALSE(j->sleepMock({}, 7000, 2));
  EXPECT_GE(asked, std::chrono::milliseconds(2100));
  EXPECT_LE(asked, std::chrono::milliseconds(4900));
  base::CancelSource cs;
  cs.Cancel();
  EXPECT_TRUE(base::Is(j->sleepMock(cs.token(), 7000, 2), base::ErrCanceled));
}

TEST(JobGates, FireOnceForAnyNumberOfCallers) {
  Rig rig;
  auto p = rig.project();
  auto j = rig.jobFor(p.ID);
  auto g1 = j->makeGate("ep1");
  auto g2 = j->makeGate("ep2");
  // Asking again for an episode's gate hands back the same one, so whoever waits and whoever
  // releases meet on it.
  EXPECT_EQ(j->makeGate("ep1"), g1);
  // Releasing an episode that has no gate must do nothing.
  j->releaseScript("ep_without_gate");
  std::vector<std::thread> waiters;
  std::atomic<int> through = 0;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] { through += g1->wait({}) ? 1 : 0; });
  }
  j->releaseScript("ep1");
  j->releaseScript("ep1");
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through, 4);
  EXPECT_FALSE(g2->fired());
  base::CancelSource cs;
  cs.Cancel();
  // An unfired gate gives false once the token is cancelled, which tells a waiter that the script
  // is not final.
  EXPECT_FALSE(g2->wait(cs.token()));
  j->releaseAllScripts();
  EXPECT_TRUE(g2->fired());
}

// A change of a record that has gone is skipped: the run goes on, the event stream says
// nothing, and the process log says it once per run.
TEST(JobStoreWrites, SkippedChangesGoToTheLogOncePerRun) {
  Rig rig;
  auto p = rig.project();
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink serves the whole process and refers to locals of this test, so the previous one is
  // put back before they go.
  auto prev = base::SetLogSinkForTesting([&](std::string_view l) {
    std::lock_guard g(mu);
    if (l.starts_with("[store]")) lines.emplace_back(l);
  });
  auto j = rig.jobFor(p.ID);
  j->skipFailed(rig.st->UpdateEpisode("ep_gone", [](store::Episode&) {}));
  j->skipFailed(rig.st->UpdateShot("sh_gone", [](store::Shot&) {}));
  // A change that succeeds passes through the same call and adds no line.
  j->skipFailed(rig.st->UpdateProject(p.ID, [](store::Project& x) { x.Stage = "bible"; }));
  rig.jobFor(p.ID)->skipFailed(rig.st->UpdateEpisode("ep_gone", [](store::Episode&) {}));
  base::SetLogSinkForTesting(prev);

  // A missing record is not the database refusing a write, so the run is not stopped.
  EXPECT_FALSE(j->storeFault());
  EXPECT_EQ(rig.st->Project(p.ID)->Stage, "bible");
  EXPECT_TRUE(rig.messages(p.ID).empty());
  std::lock_guard g(mu);
  ASSERT_EQ(lines.size(), 2u) << "one for each run";
  EXPECT_TRUE(lines[0].starts_with("[store] " + p.ID + ": change skipped: ")) << lines[0];
}

TEST(JobContext, HitsInOrderWithoutRepeats) {
  Rig rig;
  script::SeedHits(*rig.st);
  auto hits = rig.st->Hits();
  ASSERT_GE(hits.size(), 3u);
  auto p = rig.project([&](store::Project& p) {
    p.Brief = "想法";
    p.Episodes = 6;
    // Formula hits come first, then the chosen ones. hits[0] stands in both lists and keeps its
    // first place, and the unknown ID is left out, which gives hits 2, 0, 1.
    p.FormulaIDs = {hits[2].ID, hits[0].ID};
    p.HitIDs = {hits[0].ID, "hit_missing", hits[1].ID};
  });
  rig.character(p.ID, "c1");
  rig.episode(p.ID, 1);
  auto j = rig.jobFor(p.ID);
  script::Ctx c = j->ctxData();
  ASSERT_EQ(c.Brief.Hits.size(), 3u);
  EXPECT_EQ(c.Brief.Hits[0].ID, hits[2].ID);
  EXPECT_EQ(c.Brief.Hits[1].ID, hits[0].ID);
  EXPECT_EQ(c.Brief.Hits[2].ID, hits[1].ID);
  EXPECT_EQ(c.Brief.Title, "测试剧");
  EXPECT_EQ(c.Brief.Idea, "想法");
  EXPECT_EQ(c.Brief.Episodes, 6);
  EXPECT_EQ(c.Characters.size(), 1u);
  EXPECT_EQ(c.Episodes.size(), 1u);
}

}  // namespace
}  // namespace pipeline
