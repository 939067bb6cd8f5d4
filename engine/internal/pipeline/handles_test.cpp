// Paid model jobs across a pause: the accepted job is collected by the next run, never
// submitted or booked twice; a changed request or a job the gateway forgot is made afresh.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/num.h"
#include "base/scope.h"
#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

using testkit::Reply;
using namespace testrig;

// The process log's lines while it lives.
class ProcessLog {
 public:
  ProcessLog()
      : prev_(base::SetLogSinkForTesting([this](std::string_view l) {
          std::lock_guard g(mu_);
          lines_.emplace_back(l);
        })) {}
  ~ProcessLog() { base::SetLogSinkForTesting(prev_); }
  // The lines that start with start and hold text.
  size_t Count(std::string_view text, std::string_view start = "") {
    std::lock_guard g(mu_);
    return static_cast<size_t>(std::ranges::count_if(
        lines_, [&](const std::string& l) { return l.starts_with(start) && l.find(text) != std::string::npos; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::LogSink prev_;
};

// The warnings that an earlier request may have been charged.
size_t warnedCharged(const std::vector<std::string>& warned) {
  return static_cast<size_t>(
      std::ranges::count_if(warned, [](const std::string& m) { return m.find("可能已计费") != std::string::npos; }));
}

class Handles : public ::testing::Test {
 public:
  Rig rig{{.live = true}};
  store::Project p;
  store::Episode ep;
  store::Shot s;
  std::atomic<bool> held{true};
  // Set while no run goes: a request the gateway no longer knows (404), one it failed, and
  // whether it answers every poll with 500.
  std::string forgotten, failed;
  bool down = false;

  void SetUp() override {
    p = rig.project([](store::Project& p) { p.Tier = "premium"; });
    ep = rig.episode(p.ID, 1);
    s = clipShot(1);
    // Every poll of a job hangs while held: the job stays in flight until the test lets go.
    rig.gw->Handle("GET", "/v1/proxy/*", [this](const testkit::Received& r) {
      if (!forgotten.empty() && r.Path.find(forgotten) != std::string::npos) {
        return Reply::JSON(404, {{"detail", "Request not found"}});
      }
      if (!failed.empty() && r.Path.find(failed) != std::string::npos) {
        return Reply::JSON(200, {{"status", "FAILED"}, {"error", "upstream error"}});
      }
      if (down) return Reply::JSON(500, {{"detail", "upstream unavailable"}});
      return held ? Reply::Hung() : Reply::Pass();
    });
  }

  // A shot whose clip is the step under test: a queued job of the premium tier.
  store::Shot clipShot(int64_t idx) {
    return rig.shot(ep, idx, [](store::Shot& x) {
      x.Kind = "multi";
      x.Duration = 6;
      x.VideoPrompt = "她转身离开";
      x.Lineart = media("projects/x/l.png", "https://gw/l.png");
      x.Keyframe = media("projects/x/k.png", "https://gw/k.png");
    });
  }
  std::string heldRequest() { return nlohmann::json::parse((*rig.st->Job(key()))->Handle)["request_id"]; }

  std::string key() const { return "projects/" + p.ID + "/shots/" + s.ID + "_video"; }
  size_t posts() const {
    size_t n = 0;
    for (const auto& r : rig.gw->Journal("/v1/proxy/*")) n += r.Method == "POST";
    return n;
  }
  // The ledger rows of the current shot's clip.
  size_t videoRows() {
    size_t n = 0;
    for (const auto& c : rig.charges(p.ID)) n += c.Kind == "video" && c.ShotID == s.ID;
    return n;
  }

  // Starts the shot, waits until its job is accepted and polled, then pauses the run.
  void pauseInFlight() {
    base::CancelSource run;
    base::Error err;
    std::thread t([&] { err = runShot(run.token(), *rig.jobFor(p.ID), s.ID, ""); });
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : rig.gw->Journal("/v1/proxy/*")) {
        if (r.Method == "GET") return true;
      }
      return false;
    }));
    run.Cancel();
    t.join();
    EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
    auto h = rig.st->Job(key());
    ASSERT_TRUE(h && *h) << "the accepted job is kept across the pause";
    EXPECT_TRUE((*h)->Result.empty());
    EXPECT_EQ(videoRows(), 0u);
    EXPECT_EQ(rig.st->Shot(s.ID)->Status, "pending");
  }

  void resume() {
    held = false;
    base::Error err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
    ASSERT_FALSE(err) << err.Message();
    store::Shot after = *rig.st->Shot(s.ID);
    EXPECT_EQ(after.Status, "done");
    ASSERT_TRUE(after.Video);
    EXPECT_TRUE(rig.eng->Kit().Exists(after.Video->Path));
    auto h = rig.st->Job(key());
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h) << "the handle goes once the clip is on the shot";
    EXPECT_EQ(videoRows(), 1u) << "one ledger row per job";
  }
};

TEST_F(Handles, PausedJobIsCollectedNotSubmittedAgain) {
  pauseInFlight();
  resume();
  EXPECT_EQ(posts(), 1u) << "one submission for the shot's clip";
  double booked = 0;
  for (const auto& c : rig.charges(p.ID)) booked += c.CostCNY;
  EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->CostCNY, base::RoundMoney(booked));
  EXPECT_DOUBLE_EQ(rig.st->Shot(s.ID)->Video->Cost, booked);
}

// The handle is compared with the request the step would send now; a changed prompt, or a
// job the gateway no longer knows, is submitted again and booked once.
TEST_F(Handles, ChangedRequestOrForgottenJobIsMadeAfresh) {
  struct Case {
    const char* name;
    bool edit;
  };
  for (Case c : {Case{"edited prompt", true}, Case{"unknown to the gateway", false}}) {
    SCOPED_TRACE(c.name);
    held = true;
    rig.gw->ClearJournal();
    s = clipShot(2);
    size_t rowsBefore = rig.charges(p.ID).size();
    pauseInFlight();
    std::string old = nlohmann::json::parse((*rig.st->Job(key()))->Handle)["request_id"];
    if (c.edit) {
      ASSERT_FALSE(rig.st->UpdateShot(s.ID, [](store::Shot& x) { x.VideoPrompt = "她回头微笑"; }).err);
    } else {
      forgotten = old;
    }
    held = false;
    base::Error err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(posts(), 2u) << "one new submission";
    if (c.edit) {
      EXPECT_EQ(rig.gw->Journal("*" + old + "*").size(), 1u) << "the stale job is never collected";
      auto sent = rig.gw->Journal("/v1/proxy/*");
      std::string last;
      for (const auto& r : sent) {
        if (r.Method == "POST") last = r.Body;
      }
      EXPECT_NE(last.find("她回头微笑"), std::string::npos);
    }
    EXPECT_EQ(rig.charges(p.ID).size(), rowsBefore + 1) << "one booking";
    auto h = rig.st->Job(key());
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h);
  }
}

// A downloaded clip that is not a whole video (the disk filled while it was written) is no
// result: the step fails and nothing is booked. The gateway made it, though, so its handle
// stays and the next run downloads it again rather than paying for another.
TEST_F(Handles, ACutOffDownloadIsNoResult) {
  if (rig.eng->Kit().FFprobe.empty()) GTEST_SKIP() << "needs ffprobe";
  held = false;
  rig.gw->Always("GET", "/files/*", Reply::Text(200, "no moov atom"));
  base::Error err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("视频文件不完整"), std::string::npos) << err.Message();
  store::Shot after = *rig.st->Shot(s.ID);
  EXPECT_EQ(after.Status, "failed");
  EXPECT_FALSE(after.Video);
  EXPECT_EQ(videoRows(), 0u);
  auto h = rig.st->Job(key());
  ASSERT_TRUE(h && *h) << "made and paid for: its handle stays";

  const size_t sent = posts();
  rig.gw->ClearRules();  // the next download is whole
  ASSERT_FALSE(runShot({}, *rig.jobFor(p.ID), s.ID, ""));
  EXPECT_EQ(posts(), sent) << "collected again, not paid again";
  EXPECT_EQ(videoRows(), 1u);
  EXPECT_TRUE(rig.st->Shot(s.ID)->Video);
}

// A made clip whose download fails is fetched again within the step: from the same address
// after a cut-off transfer, from the address the job gives again when the file has gone.
// Either way one job, one booking, no handle left.
TEST_F(Handles, AFailedDownloadIsFetchedAgainFromTheSameJob) {
  held = false;
  struct Case {
    const char* name;
    Reply first;
    bool askedAgain;  // the job is asked for its result between the two downloads
  };
  const Case cases[] = {
      {"cut off", Reply::Cut("partial"), false},
      {"address gone", Reply::Text(404, "expired"), true},
  };
  int64_t idx = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.gw->ClearJournal();
    s = clipShot(++idx);
    rig.gw->Push("GET", "/files/*", c.first);
    base::Error err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rig.st->Shot(s.ID)->Status, "done");
    EXPECT_EQ(posts(), 1u) << "one submission";
    EXPECT_EQ(videoRows(), 1u) << "one booking";
    auto h = rig.st->Job(key());
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h);

    std::vector<uint64_t> downloads;
    uint64_t lastAsk = 0;
    for (const auto& r : rig.gw->Journal()) {
      if (r.Path.starts_with("/files/")) downloads.push_back(r.Seq);
      if (r.Method == "GET" && r.Path.starts_with("/v1/proxy/")) lastAsk = r.Seq;
    }
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(lastAsk > downloads[0], c.askedAgain) << "asked again between the downloads";
  }
}

// A held job is dropped only on the gateway's word, never on the local clock: however old
// its stored time (a clock that jumped a day ahead), it is asked for first. The gateway
// still has it: collected. It no longer knows it, or failed it: made again, once. It
// cannot say (every poll fails): the step fails and the job stays for the next run.
TEST_F(Handles, AHeldJobIsDroppedOnlyOnTheGatewaysWord) {
  struct Case {
    const char* name;
    std::string Handles::*answer;  // the request the gateway has an answer for, else null
    bool down;
    size_t posts;  // submissions for the clip in all
  };
  const Case cases[] = {
      {"a day old, still there", nullptr, false, 1},
      {"a day old, forgotten", &Handles::forgotten, false, 2},
      {"failed by the gateway", &Handles::failed, false, 2},
      {"gateway failing", nullptr, true, 1},
  };
  int64_t idx = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held = true;
    forgotten.clear();
    failed.clear();
    rig.gw->ClearJournal();
    s = clipShot(++idx);
    pauseInFlight();
    store::JobHandle h = **rig.st->Job(key());
    h.TS -= int64_t{25} * 3600 * 1000;
    ASSERT_FALSE(rig.st->PutJob(h));
    if (c.answer) this->*c.answer = heldRequest();
    down = c.down;
    held = false;

    base::Error err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
    if (c.down) {
      ASSERT_TRUE(err);
      EXPECT_EQ(rig.st->Shot(s.ID)->Status, "failed");
      EXPECT_EQ(videoRows(), 0u);
      auto kept = rig.st->Job(key());
      ASSERT_TRUE(kept && *kept) << "nothing the gateway said drops the job";
      down = false;
      err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(posts(), c.posts);
    EXPECT_EQ(videoRows(), 1u) << "one booking";
    auto left = rig.st->Job(key());
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
  }
}

// Polls that fail eight times in a row end the step, as they say nothing of the job: it is
// kept, no other model is paid, and the next run collects it.
TEST_F(Handles, FailedPollsKeepTheJob) {
  held = false;
  down = true;
  base::Error err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("轮询连续失败"), std::string::npos) << err.Message();
  EXPECT_EQ(rig.st->Shot(s.ID)->Status, "failed");
  EXPECT_EQ(posts(), 1u) << "no second job, from this model or another";
  EXPECT_TRUE(rig.messages(p.ID, "warn").empty()) << "no model is blamed";
  auto h = rig.st->Job(key());
  ASSERT_TRUE(h && *h) << "the job is kept";
  down = false;
  resume();
  EXPECT_EQ(posts(), 1u);
}

// The process stops right after a clip is booked (the store closes under the step): the
// booking carried the costs it adds up, so the project's, episode's and shot's costs equal
// the ledger, and stay so when the next run hands the booked result back.
TEST_F(Handles, AStopRightAfterABookingKeepsCostsEqualToTheLedger) {
  held = false;
  bool first = true;
  rig.eng->SetBookedForTesting([&, st = rig.st] {
    if (std::exchange(first, false)) {
      ASSERT_FALSE(st->Close());
    }
  });
  (void)runShot({}, *rig.jobFor(p.ID), s.ID, "");
  rig.open();
  auto h = rig.st->Job(key());
  ASSERT_TRUE(h && *h);
  ASSERT_FALSE((*h)->Result.empty()) << "booked before the stop";
  auto costsMatch = [&] {
    double booked = 0;
    for (const auto& c : rig.charges(p.ID)) booked += c.CostCNY;
    ASSERT_GT(booked, 0);
    EXPECT_DOUBLE_EQ(rig.st->Project(p.ID)->CostCNY, base::RoundMoney(booked));
    EXPECT_DOUBLE_EQ(rig.st->Episode(ep.ID)->CostCNY, base::RoundMoney(booked));
    EXPECT_DOUBLE_EQ(rig.st->Shot(s.ID)->CostCNY, base::RoundMoney(booked));
  };
  costsMatch();
  resume();
  costsMatch();
  EXPECT_EQ(posts(), 1u);
}

// A submission whose reply comes after Close stopped waiting: Close names its step in the
// process log, and the next run, finding its mark without a job, warns in the project's
// log that the request may have been charged before it pays again.
TEST_F(Handles, AReplyLaterThanCloseWaitsIsSaidThenAndWarnedOfNextRun) {
  held = false;
  {
    ProcessLog logged;
    rig.gw->Push("POST", "/v1/proxy/*", Reply::Pass().After(std::chrono::milliseconds(1500)));
    std::thread t([&, j = rig.jobFor(p.ID)] { (void)runShot({}, *j, s.ID, ""); });
    EXPECT_TRUE(rig.gw->WaitRequests(1, "/v1/proxy/*"));
    EXPECT_FALSE(rig.eng->Close(base::Clock::now() + std::chrono::milliseconds(100)));
    t.join();
    EXPECT_EQ(logged.Count(key() + ": submission unanswered when the store closed"), 1u);
    EXPECT_EQ(logged.Count("[engine] store closed with paid requests"), 1u);
    EXPECT_LE(logged.Count("database is closed", "[jobs]"), 1u) << "one line for a closed store";
  }

  rig.open();
  auto h = rig.st->Job(key());
  ASSERT_TRUE(h && *h) << "the mark stays";
  EXPECT_TRUE((*h)->Handle.empty());
  resume();
  EXPECT_EQ(posts(), 2u) << "paid again, once warned";
  EXPECT_EQ(warnedCharged(rig.messages(p.ID, "warn")), 1u);
}

// A submission on its way when the run is paused, or when the engine closes, is not
// abandoned: its reply is awaited and the job it accepted is held (before the store closes,
// within the time Close is given). The next run collects that job: one submission for the
// clip.
TEST_F(Handles, ASubmissionOnItsWayIsHeld) {
  struct Case {
    const char* name;
    bool close;
  };
  int64_t idx = 20;
  for (Case c : {Case{"paused", false}, Case{"engine closing", true}}) {
    SCOPED_TRACE(c.name);
    rig.gw->ClearJournal();
    s = clipShot(++idx);
    rig.gw->Push("POST", "/v1/proxy/*", Reply::Pass().After(std::chrono::milliseconds(1500)));
    base::CancelSource run;
    base::Error err;
    std::thread t([&, j = rig.jobFor(p.ID)] { err = runShot(run.token(), *j, s.ID, ""); });
    ASSERT_TRUE(rig.gw->WaitRequests(1, "/v1/proxy/*"));
    if (c.close) {
      EXPECT_FALSE(rig.eng->Close(base::Clock::now() + std::chrono::minutes(1)));
    }
    run.Cancel();
    t.join();
    if (c.close) rig.open();
    auto h = rig.st->Job(key());
    ASSERT_TRUE(h && *h) << "the accepted job is held";
    if (!c.close) {
      EXPECT_EQ(rig.gw->Journal("/v1/proxy/*").size(), 1u) << "the paused step waits for nothing else";
      EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
      EXPECT_EQ(rig.st->Shot(s.ID)->Status, "pending");
    }
    resume();
    EXPECT_EQ(posts(), 1u);
  }
}

// A request that cannot be made for want of descriptors (a reference file unread) is no
// fault of the model: the step stops there, and no other model is tried or warned against.
TEST_F(Handles, AShortageWhileTheRequestIsMadeStopsTheStep) {
  auto j = rig.jobFor(p.ID);
  ASSERT_TRUE(j);
  std::vector<std::string> asked;
  size_t warned = 0;
  paidStep step;
  step.Key = key();
  step.Video = true;
  step.Request = [&](const std::string& id, int, bool) {
    asked.push_back(id);
    return base::Try<paidRequest>::Fail(base::Wrap(base::ErrNoResources, "read reference: {}"), base::Then::Retry);
  };
  step.Warn = [&](const std::string&, const base::Error&) { ++warned; };
  step.NoModel = "no model";
  const std::vector<std::string> chain{"first", "second"};
  auto got = collectOrSubmit({}, *j, chain, step);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::OutOfResources(got.error())) << got.error().Message();
  EXPECT_EQ(asked, std::vector<std::string>{"first"});
  EXPECT_EQ(warned, 0u);
  EXPECT_EQ(posts(), 0u);
}

// The process out of descriptors while it collects a held job (every new connection fails
// in socket(), which the HTTP library reports as a failed connect): the step says so and
// keeps the paid job, and the next run collects it without paying again.
TEST_F(Handles, RunningOutOfDescriptorsKeepsThePaidJob) {
  pauseInFlight();
  rig.gw->ReleaseHangs();
  rig.open();  // a client without connections of its own yet
  auto j = rig.jobFor(p.ID);
  ASSERT_TRUE(j);
  // Its transfer handles exist, its one connection is closed: the next request connects anew.
  testkit::Reply closing = Reply::JSON(200, {{"balance", 1}});
  closing.Header.Set("Connection", "close");
  rig.gw->Push("GET", "/v1/balance", closing);
  ASSERT_TRUE(rig.ai->GetJSON({}, "/balance").has_value());
  held = false;

  base::Error err;
  {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fds;
    DEFER({
      for (int fd : fds) ::close(fd);
      (void)::setrlimit(RLIMIT_NOFILE, &old);
    });
    // Connections closed a moment ago may still be giving their descriptors back: take those
    // too, until none has come for a while.
    for (auto quiet = base::Clock::now() + std::chrono::milliseconds(300); base::Clock::now() < quiet;) {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fds.push_back(fd);
        quiet = base::Clock::now() + std::chrono::milliseconds(300);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    err = runShot({}, *j, s.ID, "");
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(base::ErrNoResources.Message())) << err.Message();
  EXPECT_TRUE(rig.st->Shot(s.ID)->Error.starts_with(base::ErrNoResources.Message()));
  auto h = rig.st->Job(key());
  ASSERT_TRUE(h && *h) << "the paid job stays";
  EXPECT_TRUE(rig.messages(p.ID, "warn").empty()) << "no model is blamed";
  resume();
  EXPECT_EQ(posts(), 1u);
}

// The pacing wait before a submission, held by the test until it lets go (or the waiter's
// token fires); every later wait passes at once.
class PacingHold {
 public:
  base::Error Sleep(const base::Token& tok) {
    std::unique_lock lk(mu_);
    if (released_) return tok.Err();
    waiting_ = true;
    cv_.notify_all();
    (void)tok.Wait(cv_, lk, [&] { return released_; });
    return tok.Err();
  }
  bool Waiting() {
    std::lock_guard g(mu_);
    return waiting_;
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool waiting_ = false, released_ = false;
};

// A submission's mark is written as it leaves, once its pacing slot has come: a run stopped
// while it waits for the slot leaves no mark (nothing was sent, nothing is warned of), and
// one that has left is marked before its reply comes.
TEST_F(Handles, TheMarkIsWrittenAsTheSubmissionLeaves) {
  held = false;
  struct Case {
    const char* name;
    bool stopWhileWaiting;
  };
  int64_t idx = 30;
  for (Case c : {Case{"stopped in the pacing wait", true}, Case{"sent", false}}) {
    SCOPED_TRACE(c.name);
    rig.gw->ClearJournal();
    s = clipShot(++idx);
    DEFER(rig.ai->SetRPM(0));
    rig.ai->SetRPM(1);
    ASSERT_TRUE(rig.ai->GetJSON({}, "/balance").has_value());  // the next slot is a minute away
    PacingHold pacing;
    rig.ai->SetTimingForTesting({.Now = {}, .Sleep = [&](const base::Token& t, base::Clock::duration) {
                                   return pacing.Sleep(t);
                                 }});
    rig.gw->Push("POST", "/v1/proxy/*", Reply::Pass().After(std::chrono::milliseconds(500)));

    base::CancelSource run;
    base::Error err;
    std::thread t([&, j = rig.jobFor(p.ID)] { err = runShot(run.token(), *j, s.ID, ""); });
    ASSERT_TRUE(eventually([&] { return pacing.Waiting(); }));
    auto waiting = rig.st->Job(key());
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting) << "no mark while the request waits for its slot";
    if (c.stopWhileWaiting) {
      run.Cancel();
      t.join();
      EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
      EXPECT_EQ(posts(), 0u);
      auto after = rig.st->Job(key());
      ASSERT_TRUE(after);
      EXPECT_FALSE(*after) << "nothing was sent: nothing to warn of";
    } else {
      pacing.Release();
      ASSERT_TRUE(rig.gw->WaitRequests(1, "/v1/proxy/*"));
      auto sent = rig.st->Job(key());
      ASSERT_TRUE(sent && *sent) << "marked before the reply came";
      t.join();
      ASSERT_FALSE(err) << err.Message();
    }
    pacing.Release();
    rig.ai->SetTimingForTesting(
        {.Now = {}, .Sleep = [](const base::Token& tk, base::Clock::duration) { return tk.Err(); }});
    if (c.stopWhileWaiting) resume();
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(warnedCharged(rig.messages(p.ID, "warn")), 0u);
  }
}

// A submission that went out and got no reply (the connection cut, the client's time-out)
// may have been charged: its mark stays, and the step says so in the project's log before
// it pays again. A refusal is a reply: the mark goes, with nothing to warn of. The next try
// is collected and booked once either way.
TEST_F(Handles, ASubmissionWithoutAReplyIsWarnedOfBeforeItIsPaidAgain) {
  held = false;
  struct Case {
    const char* name;
    Reply first;
    size_t warned;
  };
  const Case cases[] = {
      {"connection cut", Reply::Dropped(), 1},
      {"refused", Reply::JSON(503, {{"detail", "busy"}}), 0},
  };
  int64_t idx = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.gw->ClearJournal();
    s = clipShot(++idx);
    const size_t before = warnedCharged(rig.messages(p.ID, "warn"));
    std::optional<store::JobHandle> markAtRetry;
    bool warnedAtRetry = false;
    rig.gw->Push("POST", "/v1/proxy/*", c.first);
    // What the store and the log hold when the second submission arrives.
    int submitted = 0;
    rig.gw->Intercept([&](const testkit::Received& r) -> std::optional<Reply> {
      if (r.Method != "POST" || !r.Path.starts_with("/v1/proxy/") || ++submitted != 2) return std::nullopt;
      auto h = rig.st->Job(key());
      if (h && *h) markAtRetry = **h;
      warnedAtRetry = warnedCharged(rig.messages(p.ID, "warn")) > before;
      return std::nullopt;
    });
    DEFER(rig.gw->Intercept({}));
    base::Error err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(posts(), 2u);
    EXPECT_EQ(warnedCharged(rig.messages(p.ID, "warn")) - before, c.warned);
    EXPECT_EQ(warnedAtRetry, c.warned > 0) << "said before paying again";
    ASSERT_TRUE(markAtRetry) << "the second submission is marked as it leaves";
    EXPECT_TRUE(markAtRetry->Handle.empty());
    EXPECT_EQ(videoRows(), 1u);
    auto h = rig.st->Job(key());
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h);
  }
}

// A mark the store refuses (a full disk) is no fault of the model: the step stops there, as
// on a shortage of descriptors or memory, with nothing sent and no model warned against.
TEST_F(Handles, AMarkThatCannotBeWrittenStopsTheStep) {
  held = false;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((rig.dir.Path() / "kestrun.db").string().c_str(), &db), SQLITE_OK);
    DEFER(sqlite3_close(db));
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER full BEFORE INSERT ON jobs BEGIN "
                           "SELECT RAISE(FAIL, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  base::Error err = runShot({}, *rig.jobFor(p.ID), s.ID, "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("database or disk is full"), std::string::npos) << err.Message();
  EXPECT_EQ(posts(), 0u) << "nothing sent without its mark";
  EXPECT_TRUE(rig.messages(p.ID, "warn").empty()) << "no model is blamed";
}

// A booking the closing store no longer takes is the booking's failure: it is said in the
// process log as the ledger's, and no row is written.
TEST_F(Handles, ABookingTheClosingStoreRefusesIsAnError) {
  ProcessLog logged;
  auto j = rig.jobFor(p.ID);
  ASSERT_TRUE(j);
  ASSERT_FALSE(rig.eng->Close(base::Clock::now()));
  store::Charge row;
  row.Kind = "video";
  row.Units = 5;
  row.CostCNY = 1.5;
  base::Error err = j->book(row, key(), media("projects/x/v.mp4"));
  ASSERT_TRUE(err);
  EXPECT_EQ(logged.Count("", "[ledger] " + p.ID + ": "), 1u);
}

// Once the engine has begun to close, or when the store cannot say whether a job is held,
// the step stops without sending a paid job.
TEST_F(Handles, NoPaidJobWithoutAStoreToHoldIt) {
  held = false;
  struct Case {
    const char* name;
    std::function<void()> stop;
    bool cancelled;  // the step stops as after a pause
  };
  const Case cases[] = {
      {"shutdown begun", [&] { rig.eng->BeginClose(); }, true},
      {"store closed", [&] { ASSERT_FALSE(rig.st->Close()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.open();
    rig.gw->ClearJournal();
    auto j = rig.jobFor(p.ID);
    ASSERT_TRUE(j);
    store::Shot cur = *rig.st->Shot(s.ID);
    c.stop();
    auto got = j->shotVideo({}, "", cur);
    ASSERT_FALSE(got);
    EXPECT_EQ(base::IsCancellation(got.error()), c.cancelled) << got.error().Message();
    EXPECT_EQ(rig.gw->Count("/v1/proxy/*"), 0u) << "nothing sent";
  }
  rig.open();
  EXPECT_EQ(videoRows(), 0u);
  auto h = rig.st->Job(key());
  ASSERT_TRUE(h);
  EXPECT_FALSE(*h);
}

}  // namespace
}  // namespace pipeline
