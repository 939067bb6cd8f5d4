// Submissions make paid jobs: once sent, one is never abandoned by a cancellation. Chats
// and submissions cost money, so each passes the client's paid gate; polls do not.

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "orvane/test_helpers.h"

namespace orvane {
namespace {

using testkit::Reply;
using testutil::GatewayTest;
using namespace std::chrono_literals;

// A cancellation after the submission was sent does not abandon it (its reply is awaited);
// one before it is sent refuses it unsent. For both job services.
TEST_F(GatewayTest, SubmissionsAreNeverAbandoned) {
  struct Case {
    const char* name;
    std::string path;
    std::function<base::Error(const base::Token&)> submit;
  };
  const Case cases[] = {
      {"queue", "/v1/proxy/fal/fal-ai/nano-banana-2",
       [&](const base::Token& t) {
         auto r = client_->FalSubmit(t, "fal-ai/nano-banana-2", {{"prompt", "线稿"}});
         return r ? base::Error() : r.error();
       }},
      {"task", "/v1/proxy/volcengine/contents/generations/tasks",
       [&](const base::Token& t) {
         auto r = client_->SeedanceSubmit(t, {{"model", "seedance"}});
         return r ? base::Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw_->Push("POST", c.path, Reply::Pass().After(300ms));
    base::CancelSource src;
    base::Error got = base::New("not run");
    std::thread t([&] { got = c.submit(src.token()); });
    ASSERT_TRUE(gw_->WaitRequests(1, c.path));
    src.Cancel();
    t.join();
    EXPECT_FALSE(got) << "the reply of a sent submission is awaited: " << got.Message();

    base::Error refused = c.submit(src.token());
    EXPECT_TRUE(base::Is(refused, base::ErrCanceled)) << refused.Message();
    EXPECT_EQ(gw_->Count(c.path), 1u) << "a fired token sends nothing";
  }
}

// The gate sees every paid request through to its reply (what it holds spans the whole
// request) and may refuse one unsent; a poll never meets it.
TEST_F(GatewayTest, PaidRequestsPassTheGate) {
  std::atomic<bool> open{true};
  std::atomic<int> entered{0};
  std::atomic<bool> answered{false};
  client_->SetPaidGate([&](const std::function<void()>& send) -> base::Error {
    if (!open) return base::New("closing");
    ++entered;
    send();
    answered = gw_->Count("*") > 0;  // the request was made before the gate let go
    return {};
  });
  struct Case {
    const char* name;
    std::string path;
    std::function<base::Error()> call;
  };
  const Case cases[] = {
      {"chat", "/v1/chat/completions",
       [&] {
         auto r = client_->Chat(tok_, "m", {{"user", "hi"}}, 0, 8, false);
         return r ? base::Error() : r.error();
       }},
      {"queue", "/v1/proxy/fal/fal-ai/nano-banana-2",
       [&] {
         auto r = client_->FalSubmit(tok_, "fal-ai/nano-banana-2", {{"prompt", "线稿"}});
         return r ? base::Error() : r.error();
       }},
      {"task", "/v1/proxy/volcengine/contents/generations/tasks",
       [&] {
         auto r = client_->SeedanceSubmit(tok_, {{"model", "seedance"}});
         return r ? base::Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw_->ClearJournal();
    open = true;
    entered = 0;
    answered = false;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(entered, 1);
    EXPECT_TRUE(answered);
    open = false;
    base::Error refused = c.call();
    EXPECT_EQ(refused.Message(), "closing");
    EXPECT_EQ(gw_->Count(c.path), 1u) << "a refused request is not sent";
  }
  open = false;
  gw_->Push("GET", "/v1/balance", Reply::JSON(200, {{"balance", 1}}));
  EXPECT_TRUE(client_->GetJSON(tok_, "/balance").has_value()) << "a poll or a read is no paid request";
}

// A submission calls its sender's hook as it leaves (inside the paid gate, after its pacing
// slot); a hook that fails refuses it unsent. One that went out and got no reply is said to
// be unanswered, with its cause kept; a reply of any status is an answer.
TEST_F(GatewayTest, ASubmissionSaysWhenItLeavesAndWhenNoReplyCame) {
  const std::string path = "/v1/proxy/fal/fal-ai/nano-banana-2";
  bool inGate = false;
  client_->SetPaidGate([&](const std::function<void()>& send) -> base::Error {
    inGate = true;
    send();
    inGate = false;
    return {};
  });
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the hook refuses
    bool ok, unanswered;
  };
  const Case cases[] = {
      {"answered", Reply::Pass(), true, false},
      {"refused by the gateway", Reply::JSON(503, {{"detail", "busy"}}), false, false},
      {"connection cut", Reply::Dropped(), false, true},
      {"refused by the hook", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw_->ClearJournal();
    if (c.reply) gw_->Push("POST", path, *c.reply);
    int calls = 0;
    bool sentBefore = true, gated = false;
    auto r = client_->FalSubmit(tok_, "fal-ai/nano-banana-2", {{"prompt", "线稿"}}, [&]() -> base::Error {
      ++calls;
      sentBefore = gw_->Count(path) > 0;
      gated = inGate;
      return c.reply ? base::Error() : base::New("no mark");
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(sentBefore) << "called before the request goes out";
    EXPECT_TRUE(gated);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(Unanswered(r.error()), c.unanswered) << r.error().Message();
    }
    EXPECT_EQ(gw_->Count(path), c.reply ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orvane
