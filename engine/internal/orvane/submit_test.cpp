// Submissions make paid jobs: once sent, one is never abandoned by a cancellation. Chats
// and submissions cost money, so each passes the client's paid gate; polls do not.

#include <atomic>
#include <functional>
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

}  // namespace
}  // namespace orvane
