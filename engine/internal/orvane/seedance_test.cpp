/*
 * Checks creating and awaiting video tasks against a simulated gateway, with the sleeps recorded.
 * A task is submitted first, because its id is part of the path whose replies are then scripted.
 * The table covers the exact status words, the error texts and the back-off shared with the queue
 * wait, including where the two differ on 422.
 */
#include <gtest/gtest.h>

#include "orvane/test_helpers.h"

namespace orvane {
namespace {

using json = nlohmann::json;
using testkit::Reply;
using namespace std::chrono_literals;

constexpr const char* kTasks = "/v1/proxy/volcengine/contents/generations/tasks";

class SeedanceTest : public testutil::GatewayTest {
 protected:
  // A failed submission is recorded and gives "", so a test that needs the id must check it.
  std::string Submit() {
    auto id = client_->SeedanceSubmit(tok_, json{{"model", "doubao-seedance-2-0-260128"}, {"ratio", "9:16"}});
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or("");
  }
};

TEST_F(SeedanceTest, CreateAndPollUntilSucceeded) {
  std::string id = Submit();
  ASSERT_FALSE(id.empty());
  std::vector<std::string> seen;
  auto v = client_->SeedanceWait(tok_, id, 5s, [&](const std::string& s) { seen.push_back(s); });
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->VideoURL, gw_->RootURL() + "/files/" + id + ".mp4");
  EXPECT_EQ(v->LastFrameURL, gw_->RootURL() + "/files/" + id + "_last.png");
  // The third poll returns "succeeded", which ends the wait without reaching the callback.
  EXPECT_EQ(seen, (std::vector<std::string>{"queued", "running"}));
  EXPECT_EQ(time_.Seconds(), (std::vector<double>{5, 5, 5}));
  auto j = gw_->Journal();
  // One creation and three polls; the result comes with the last poll, so no separate fetch
  // follows.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].Method, "POST");
  EXPECT_EQ(j[0].Path, kTasks);
  EXPECT_EQ(j[0].JSON()["model"], "doubao-seedance-2-0-260128");
  EXPECT_EQ(j[1].Path, std::string(kTasks) + "/" + id);
}

TEST_F(SeedanceTest, CreationWithoutIdentifier) {
  // An empty id and a missing one must give the same error.
  for (Reply r : {Reply::JSON(200, {{"id", ""}}), Reply::JSON(200, json::object())}) {
    gw_->Push("POST", kTasks, r);
    auto id = client_->SeedanceSubmit(tok_, json::object());
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Message(), "seedance: 未返回任务 id");
  }
  // An HTTP refusal keeps its status instead of turning into the missing-id error.
  gw_->Push("POST", kTasks, Reply::Text(400, R"({"error":{"code":"InvalidParameter"}})"));
  auto id = client_->SeedanceSubmit(tok_, json::object());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(StatusOf(id.error()), 400);
}

TEST_F(SeedanceTest, TaskStates) {
  auto state = [](json doc) { return Reply::JSON(200, std::move(doc)); };
  json video = {{"video_url", "https://cdn.example/v.mp4"}, {"last_frame_url", "https://cdn.example/l.png"}};
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // One entry per poll. Three 429s lead from 5 to 10, 20 and a capped 30; the "running" answer
    // then restores 5.
    std::vector<double> sleeps;
    // Compared as a prefix, so rows ending in "GET " leave the rest of the request error open.
    std::string error;  // empty: succeeded with the video above
    // Remains 0 for failures reported by the task itself and for dropped connections, as neither
    // has an HTTP status. The 422 row needs eight polls, since this wait does not treat 422 as a
    // refusal.
    int status = 0;
  } cases[] = {
      {"capitalised word keeps polling",
       {state({{"status", "Succeeded"}}), state({{"status", "succeeded"}, {"content", video}})},
       {5, 5}, ""},
      {"succeeded without video", {state({{"status", "succeeded"}, {"content", {{"last_frame_url", "x"}}}})}, {5},
       "seedance: 成功但无 video_url"},
      {"failed with error", {state({{"status", "failed"}, {"error", {{"code", "Sensitive"}, {"message", "审核未通过"}}}})},
       {5}, "seedance 生成失败: Sensitive: 审核未通过"},
      {"expired", {state({{"status", "expired"}})}, {5}, "seedance 生成失败: expired"},
      {"cancelled, null error", {state({{"status", "cancelled"}, {"error", nullptr}})}, {5},
       "seedance 生成失败: cancelled"},
      {"429 doubles and a success restores",
       {Reply::Text(429, "a"), Reply::Text(429, "b"), Reply::Text(429, "c"), state({{"status", "running"}}),
        state({{"status", "succeeded"}, {"content", video}})},
       {5, 10, 20, 30, 5}, ""},
      {"403 at once", {Reply::Text(403, "no")}, {5}, "GET ", 403},
      {"402 at once", {Reply::Text(402, "pay")}, {5}, "GET ", 402},
      {"422 is counted like any failure", std::vector<Reply>(8, Reply::Text(422, "bad")), std::vector<double>(8, 5),
       "seedance 轮询连续失败: GET ", 422},
      {"transport failures", std::vector<Reply>(8, Reply::Dropped()), std::vector<double>(8, 5),
       "seedance 轮询连续失败: "},
  };
  for (const auto& c : cases) {
    // Drops replies an earlier case left unused before the next task is created.
    gw_->ClearRules();
    time_.Clear();
    std::string id = Submit();
    for (const Reply& r : c.replies) gw_->Push("GET", std::string(kTasks) + "/" + id, r);
    auto v = client_->SeedanceWait(tok_, id, 5s);
    EXPECT_EQ(time_.Seconds(), c.sleeps) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
      EXPECT_EQ(v->VideoURL, "https://cdn.example/v.mp4") << c.name;
      EXPECT_EQ(v->LastFrameURL, "https://cdn.example/l.png") << c.name;
      continue;
    }
    ASSERT_FALSE(v.has_value()) << c.name;
    // The wrapped error must still give the status of the last failed poll, such as 422.
    EXPECT_TRUE(v.error().Message().starts_with(c.error)) << c.name << ": " << v.error().Message();
    EXPECT_EQ(StatusOf(v.error()), c.status) << c.name;
  }
}

TEST_F(SeedanceTest, CancelStopsTheWait) {
  std::string id = Submit();
  base::CancelSource src;
  // Cancelled before the wait begins, so the first sleep fails and no poll is made.
  src.Cancel();
  auto v = client_->SeedanceWait(src.token(), id, 5s);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::Is(v.error(), base::ErrCanceled));
  // The pattern needs a segment after the tasks path, so the creation request is not counted.
  EXPECT_EQ(gw_->Count(std::string(kTasks) + "/*"), 0u);
}

}  // namespace
}  // namespace orvane
