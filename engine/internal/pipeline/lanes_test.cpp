/*
 * Tests the lanes with real threads. Blocking acquisitions run on threads of their own, and the
 * tests poll Stat until the expected number is waiting before they release, cancel or change a
 * limit, so arrival order is known and not left to timing. Later tests cover Run with a parent,
 * child limits, the default lanes with their JSON form, and a contention run. Each test builds its
 * own lanes, so no state passes between them.
 */
#include "pipeline/lanes.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/json.h"
#include "pipeline/internal.h"
#include "testing/eventually.h"

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using Outcome = Lane::Outcome;
using testkit::Eventually;

// An Acquire running on its own thread.
class Pending {
 public:
  // The thread starts in the constructor body, when the other members are already initialised.
  // Acquire runs outside mu_, so done() can be polled while the thread is still blocked.
  Pending(std::shared_ptr<Lane> lane, base::Token tok = {}) : lane_(std::move(lane)) {
    t_ = std::thread([this, tok] {
      base::Error e = lane_->Acquire(tok);
      std::lock_guard g(mu_);
      // The error is stored under the same lock as the flag, so once done() returns true, err()
      // gives the final result.
      err_ = e;
      done_ = true;
    });
  }
  // Joining blocks until Acquire returns, so a test has to grant or cancel a pending acquisition
  // before the object goes out of scope.
  ~Pending() { t_.join(); }
  bool done() {
    std::lock_guard g(mu_);
    return done_;
  }
  base::Error err() {
    std::lock_guard g(mu_);
    return err_;
  }

 private:
  std::shared_ptr<Lane> lane_;
  std::mutex mu_;
  bool done_ = false;
  base::Error err_;
  std::thread t_;
};

// Starts an Acquire and returns once it is queued.
std::unique_ptr<Pending> queue(const std::shared_ptr<Lane>& lane, base::Token tok = {}) {
  // Comparing with the earlier count works as long as nobody else joins or leaves the queue during
  // the call.
  int64_t before = lane->Stat().Waiting;
  auto p = std::make_unique<Pending>(lane, tok);
  EXPECT_TRUE(Eventually([&] { return lane->Stat().Waiting == before + 1; }));
  return p;
}

TEST(Lane, ThirdAcquireWaitsForARelease) {
  auto lane = NewLane("llm", "编剧 LLM", 2);
  ASSERT_TRUE(lane->Acquire({}).ok());
  ASSERT_TRUE(lane->Acquire({}).ok());
  auto third = queue(lane);
  EXPECT_FALSE(third->done());
  EXPECT_EQ(lane->Stat().Active, 2);

  release(*lane, Outcome::kDone);
  ASSERT_TRUE(Eventually([&] { return third->done(); }));
  EXPECT_TRUE(third->err().ok());
  LaneStat s = lane->Stat();
  // The release took Active from 2 to 1 and the grant put it back to 2 under the same lock, so the
  // third caller now holds the freed slot.
  EXPECT_EQ(s.Active, 2);
  EXPECT_EQ(s.Waiting, 0);
  EXPECT_EQ(s.Done, 1);
}

TEST(Lane, AdmitsStrictlyInArrivalOrder) {
  auto lane = NewLane("image", "图像", 1);
  ASSERT_TRUE(lane->Acquire({}).ok());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      ASSERT_TRUE(lane->Acquire({}).ok());
      {
        std::lock_guard g(mu);
        order.push_back(i);
      }
      release(*lane, Outcome::kDone);
    });
    // The next thread starts only when this one is queued, which makes the arrival order equal to
    // i.
    ASSERT_TRUE(Eventually([&] { return lane->Stat().Waiting == i + 1; }));
  }
  // This one release sets off a chain: each admitted thread records its number and then releases,
  // which grants the next. With limit 1 there is a single holder at a time.
  release(*lane, Outcome::kDone);
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  LaneStat s = lane->Stat();
  // Nine is the slot taken at the start plus the eight threads.
  EXPECT_EQ(s.Done, 9);
  EXPECT_EQ(s.Active, 0);
}

TEST(Lane, RaisingTheLimitAdmitsWaitersAtOnce) {
  auto lane = NewLane("video", "视频", 1);
  ASSERT_TRUE(lane->Acquire({}).ok());
  auto a = queue(lane);
  auto b = queue(lane);
  // One slot is held, so a limit of 3 has room for exactly the two waiters.
  lane->SetLimit(3);
  LaneStat s = lane->Stat();  // granted under the lane's lock, before SetLimit returned
  EXPECT_EQ(s.Active, 3);
  EXPECT_EQ(s.Waiting, 0);
  EXPECT_TRUE(Eventually([&] { return a->done() && b->done(); }));
}

TEST(Lane, LoweringTheLimitKeepsHeldSlots) {
  auto lane = NewLane("video", "视频", 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lane->Acquire({}).ok());
  auto w = queue(lane);
  lane->SetLimit(1);
  EXPECT_EQ(lane->Stat().Active, 3);

  // With limit 1 the first two releases bring Active from 3 to 2 and from 2 to 1, which leaves no
  // room for the waiter. The third brings it to 0, and the grant makes it 1 again.
  release(*lane, Outcome::kDone);
  EXPECT_EQ(lane->Stat().Active, 2);
  EXPECT_EQ(lane->Stat().Waiting, 1);
  release(*lane, Outcome::kDone);
  EXPECT_EQ(lane->Stat().Active, 1);
  EXPECT_EQ(lane->Stat().Waiting, 1);
  release(*lane, Outcome::kDone);
  EXPECT_EQ(lane->Stat().Active, 1);
  EXPECT_EQ(lane->Stat().Waiting, 0);
  EXPECT_TRUE(Eventually([&] { return w->done(); }));
  EXPECT_FALSE(w->done() && w->err());
}

TEST(Lane, LimitsBelowOneBecomeOne) {
  for (int64_t n : {0, -1, -64}) {
    SCOPED_TRACE(n);
    // Both ways of setting a limit are checked, the constructor here and SetLimit below.
    EXPECT_EQ(NewLane("llm", "编剧 LLM", n)->Limit(), 1);
    auto lane = NewLane("llm", "编剧 LLM", 5);
    lane->SetLimit(n);
    EXPECT_EQ(lane->Limit(), 1);
  }
}

TEST(Lane, CancelledWaiterLeavesTheQueue) {
  auto lane = NewLane("llm", "编剧 LLM", 1);
  ASSERT_TRUE(lane->Acquire({}).ok());
  base::CancelSource cb;
  // The cancelled waiter sits in the middle, so the test shows that removing it disturbs neither
  // neighbour.
  auto a = queue(lane);
  auto b = queue(lane, cb.token());
  auto c = queue(lane);

  cb.Cancel();
  ASSERT_TRUE(Eventually([&] { return b->done(); }));
  EXPECT_TRUE(base::Is(b->err(), base::ErrCanceled));
  LaneStat s = lane->Stat();
  EXPECT_EQ(s.Active, 1);
  EXPECT_EQ(s.Waiting, 2);
  EXPECT_EQ(s.Done, 0);
  EXPECT_EQ(s.Failed, 0);

  // The others keep their order.
  release(*lane, Outcome::kDone);
  ASSERT_TRUE(Eventually([&] { return a->done(); }));
  // The single slot went to a, so c has to wait for the next release.
  EXPECT_FALSE(c->done());
  release(*lane, Outcome::kDone);
  ASSERT_TRUE(Eventually([&] { return c->done(); }));
  EXPECT_TRUE(c->err().ok());
}

TEST(Lane, GrantRacingCancellationPassesTheSlotOn) {
  // Cancel A and release the slot back to back: whether the grant reaches A before or
  // after its cancellation, A fails uncounted and B ends up holding the only slot.
  for (int round = 0; round < 50; ++round) {
    auto lane = NewLane("ffmpeg", "合成", 1);
    ASSERT_TRUE(lane->Acquire({}).ok());
    base::CancelSource ca;
    auto a = queue(lane, ca.token());
    auto b = queue(lane);
    ca.Cancel();
    // The token fires before this release, so A returns the cancellation error even if it finds
    // itself granted; in that case it passes the slot to B.
    release(*lane, Outcome::kDone);
    ASSERT_TRUE(Eventually([&] { return a->done() && b->done(); }));
    ASSERT_TRUE(base::Is(a->err(), base::ErrCanceled));
    ASSERT_TRUE(b->err().ok());
    LaneStat s = lane->Stat();
    ASSERT_EQ(s.Active, 1) << "round " << round;
    ASSERT_EQ(s.Waiting, 0);
    // The one counted release is the test's own; a slot that A hands on adds to neither Done nor
    // Failed.
    ASSERT_EQ(s.Done, 1);
    ASSERT_EQ(s.Failed, 0);
  }
}

TEST(Lane, ParentBoundsAllChildren) {
  auto shared = NewLane("llm", "编剧 LLM", 2);
  // Each child asks for 6 and is cut to the parent's 2. Together the three could still run 6 at
  // once, so it is the parent's slots that keep the peak at 2.
  std::vector<std::shared_ptr<Lane>> kids = {shared->child(6), shared->child(6), shared->child(6)};
  std::atomic<int> inFlight = 0, peak = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&, i] {
      base::Error err = kids[i % 3]->Run({}, [&]() -> base::Error {
        int now = ++inFlight;
        // Raises peak to now unless it is already as high. A failed exchange reloads p, so the
        // loop ends once another thread has stored an equal or larger value.
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        // The pause keeps work overlapping long enough for an excess over the bound to show up in
        // peak.
        std::this_thread::sleep_for(2ms);
        --inFlight;
        return {};
      });
      EXPECT_TRUE(err.ok());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 2);
  // A run counts in both lanes: 12 in the parent, and 12 / 3 = 4 in each child.
  EXPECT_EQ(shared->Stat().Done, 12);
  for (const auto& k : kids) {
    LaneStat s = k->Stat();
    EXPECT_EQ(s.Done, 4);
    EXPECT_EQ(s.Active, 0);
    EXPECT_EQ(s.Max, 2);
  }
  EXPECT_EQ(shared->Stat().Active, 0);
}

TEST(Lane, RunCountsOutcomes) {
  const base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    bool cancelDuringWork;
    bool fails;
    int64_t wantDone, wantFailed;
  };
  // Cancellation matters only for work that fails: Run looks at the work's error first, so a
  // success after cancellation still counts as done.
  const Case cases[] = {
      {"success", false, false, 1, 0},
      {"failure", false, true, 0, 1},
      {"failure after cancellation", true, true, 0, 0},
      {"success after cancellation", true, false, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto parent = NewLane("image", "图像", 1);
    auto lane = parent->child(4);
    base::CancelSource src;
    int ran = 0;
    base::Error err = lane->Run(src.token(), [&]() -> base::Error {
      ++ran;
      // Cancelling inside the work means both slots are already held, so the acquisitions cannot
      // fail and only the counting is tested.
      if (tc.cancelDuringWork) src.Cancel();
      return tc.fails ? boom : base::Error();
    });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(base::Is(err, boom), tc.fails);
    for (const auto& l : {lane, parent}) {
      LaneStat s = l->Stat();
      EXPECT_EQ(s.Done, tc.wantDone) << s.Key;
      EXPECT_EQ(s.Failed, tc.wantFailed);
      EXPECT_EQ(s.Active, 0);
    }
  }
}

TEST(Lane, RunWithoutASlotDoesNotRunTheWork) {
  auto parent = NewLane("video", "视频", 1);
  auto lane = parent->child(3);
  ASSERT_TRUE(parent->Acquire({}).ok());  // the parent is full, the child is not

  base::CancelSource src;
  std::atomic<bool> ran = false;
  base::Error err;
  std::thread t([&] { err = lane->Run(src.token(), [&] { ran = true; return base::Error(); }); });
  ASSERT_TRUE(Eventually([&] { return parent->Stat().Waiting == 1; }));
  // The child's slot is already taken while Run waits for the parent, although the work has not
  // started.
  EXPECT_EQ(lane->Stat().Active, 1);
  src.Cancel();
  t.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_FALSE(ran);
  // The child's slot went back uncounted. Its limit is min(1, 3) = 1 and Max is the parent's
  // limit, 1.
  EXPECT_EQ(lane->Stat(), (LaneStat{"video", "视频", 1, 0, 0, 0, 0, 1, false}));
  EXPECT_EQ(parent->Stat().Waiting, 0);

  // A full lane and a token that already fired: the acquisition fails at once.
  base::CancelSource gone;
  gone.Cancel();
  // The slot taken at the start of the test still fills the parent, so this call has to queue, and
  // that is where the token is looked at.
  EXPECT_TRUE(base::Is(parent->Run(gone.token(), [&] { ran = true; return base::Error(); }), base::ErrCanceled));
  EXPECT_FALSE(ran);
}

TEST(Lane, ChildLimit) {
  auto parent = NewLane("llm", "编剧 LLM", 4);
  struct Case {
    int64_t n, want;
  };
  // The cases cover both bounds: 10 comes down to the parent's 4, while 0 and -3 come up to 1.
  for (auto [n, want] : {Case{10, 4}, Case{4, 4}, Case{3, 3}, Case{0, 1}, Case{-3, 1}}) {
    SCOPED_TRACE(n);
    auto c = parent->child(n);
    EXPECT_EQ(c->Limit(), want);
    EXPECT_EQ(c->Cap(), 4);
    EXPECT_EQ(c->Key(), "llm");
    EXPECT_EQ(c->Label(), "编剧 LLM");
  }
  EXPECT_EQ(parent->Cap(), 0);
}

TEST(Lanes, DefaultsStatsAndJSON) {
  Lanes shared = NewLanes();
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"episode", 2}, {"llm", 6}, {"image", 8}, {"video", 10}, {"ffmpeg", 2}};
  auto stats = shared.Stats();
  ASSERT_EQ(stats.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stats[i].Key, want[i].first);
    EXPECT_EQ(stats[i].Label, kLaneDefaults[i].Label);
    EXPECT_EQ(stats[i].Limit, want[i].second);
    EXPECT_EQ(shared.ByKey(want[i].first), shared.All()[i]);
  }
  EXPECT_EQ(shared.ByKey("nope"), nullptr);
  // A lane without parent that is not shared shows neither max nor shared, since both still hold
  // their default values.
  EXPECT_EQ(base::json::Encode(stats[1]).value(),
            R"({"key":"llm","label":"编剧 LLM","limit":6,"active":0,"waiting":0,"done":0,"failed":0})");

  shared.LLM->SetLimit(12);
  // The mark is set on the shared lane and shows up in the user's stats because both sets point to
  // the same ffmpeg lane.
  shared.FFmpeg->MarkShared();
  Lanes user = userLanes(shared);
  EXPECT_NE(user.Episode, shared.Episode);
  EXPECT_EQ(user.FFmpeg, shared.FFmpeg);
  auto us = user.Stats();
  EXPECT_EQ(us[0].Limit, 2);
  EXPECT_EQ(us[0].Max, 0);
  // The user's llm lane keeps its own limit of 6, while max shows the parent's raised limit of 12.
  EXPECT_EQ(base::json::Encode(us[1]).value(),
            R"({"key":"llm","label":"编剧 LLM","limit":6,"active":0,"waiting":0,"done":0,"failed":0,"max":12})");
  EXPECT_EQ(us[2].Max, 8);
  EXPECT_EQ(us[3].Max, 10);
  EXPECT_EQ(base::json::Encode(us[4]).value(),
            R"({"key":"ffmpeg","label":"合成","limit":2,"active":0,"waiting":0,"done":0,"failed":0,"shared":true})");
}

TEST(Lane, ContentionKeepsTheBound) {
  // Many tasks, limit changes and cancelled tokens at once; the lane must never admit more
  // than its largest limit and must end empty with every success counted once.
  auto lane = NewLane("image", "图像", 3);
  std::atomic<int> inFlight = 0, peak = 0, ok = 0;
  std::atomic<bool> stop = false;
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      // Switching between 3 and 1 exercises both the admission of waiters on a raise and the
      // draining of surplus holders after a cut. The limit never falls below 1, so the workers
      // keep moving.
      lane->SetLimit(i % 2 ? 1 : 3);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 12; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        base::CancelSource src;
        // About one token in seven has fired before Acquire; adding t shifts the pattern from
        // thread to thread.
        if ((i + t) % 7 == 0) src.Cancel();
        // A fired token still gets a slot when one is free, because Acquire checks the token only
        // after queuing. The number of successes therefore varies, and ok counts them for the
        // final check.
        if (lane->Acquire(src.token())) continue;
        int now = ++inFlight;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        // The count drops before the slot goes back, so inFlight never includes a task whose slot
        // has passed to someone else.
        --inFlight;
        ++ok;
        release(*lane, Outcome::kDone);
      }
    });
  }
  for (auto& t : ts) t.join();
  // The flipper stops after the workers have finished, so the limit keeps changing for as long as
  // they compete.
  stop = true;
  flipper.join();
  EXPECT_LE(peak.load(), 3);
  LaneStat s = lane->Stat();
  EXPECT_EQ(s.Active, 0);
  EXPECT_EQ(s.Waiting, 0);
  EXPECT_EQ(s.Done, ok.load());
}

}  // namespace
}  // namespace pipeline
