// Submissions make paid jobs: once sent, one is never abandoned by a cancellation.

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

}  // namespace
}  // namespace orvane
