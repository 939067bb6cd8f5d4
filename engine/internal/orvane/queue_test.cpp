/*
 * Runs the queue client against a simulated gateway and checks what a caller can observe:
 * documents, error texts, sleeps and requested paths. Scripted replies are pushed for one path and
 * consumed in order, after which the simulated gateway answers by itself. Status and result paths
 * contain the request id, so their replies can be scripted only after the submission. The table
 * tests clear the earlier rules and the journal before each case, so that leftovers from one row
 * cannot change the next.
 */
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "orvane/test_helpers.h"

namespace orvane {
namespace {

using json = nlohmann::json;
using testkit::QueueURLs;
using testkit::Reply;
using namespace std::chrono_literals;

// Two segments without "/edit" give a single endpoint variant. With no reported addresses a poll
// is therefore exactly one request, which the request counts below rely on.
constexpr const char* kImage = "fal-ai/nano-banana-2";

class QueueTest : public testutil::GatewayTest {
 protected:
  // A gateway that reports no addresses, so every pass has one candidate per variant.
  void SetUp() override {
    testkit::Options o;
    o.QueueReports = QueueURLs::None;
    StartGateway(o);
  }

  // A failed submission is recorded without stopping the test, which then goes on with an empty
  // job.
  FalJob Submit(const std::string& endpoint = kImage) {
    auto job = client_->FalSubmit(tok_, endpoint, json{{"prompt", "线稿"}});
    EXPECT_TRUE(job.has_value()) << job.error().Message();
    return job.value_or(FalJob{});
  }
  // This is the first candidate the client builds when no address was reported, with the endpoint
  // unshortened. The "/v1" is not in the client's own path prefix.
  static std::string StatusPath(const FalJob& j) {
    return "/v1/proxy/fal/" + j.Endpoint + "/requests/" + j.RequestID + "/status";
  }
  static std::string ResultPath(const FalJob& j) { return "/v1/proxy/fal/" + j.Endpoint + "/requests/" + j.RequestID; }
};

TEST_F(QueueTest, SubmitPollAndFetchTheResult) {
  FalJob job = Submit();
  EXPECT_EQ(job.Endpoint, kImage);
  EXPECT_FALSE(job.RequestID.empty());
  std::vector<std::pair<std::string, int64_t>> seen;
  auto doc = client_->FalWait(tok_, job, 2s, [&](const std::string& s, int64_t pos) { seen.emplace_back(s, pos); });
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_TRUE(ImageURL(*doc).starts_with(gw_->RootURL() + "/files/")) << doc->dump();
  // The third poll finds the job finished, and a finished state is not passed to the callback, so
  // three polls give two entries.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"IN_QUEUE", 2}, {"IN_PROGRESS", 0}}));
  EXPECT_EQ(time_.Seconds(), (std::vector<double>{2, 2, 2})) << "every poll, the first too, waits one interval";
  // One submission, three polls and one result fetch; the fetch follows the last poll without a
  // sleep of its own.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/v1/proxy/fal/fal-ai/nano-banana-2", StatusPath(job), StatusPath(job),
                                               StatusPath(job), ResultPath(job)}));
  EXPECT_EQ(gw_->Journal()[0].JSON(), (json{{"prompt", "线稿"}}));
}

TEST_F(QueueTest, InlineResultNeedsNoPolling) {
  // Starting the gateway again replaces the set-up without inline results.
  testkit::Options o;
  o.QueueInline = true;
  StartGateway(o);
  FalJob job = Submit("minimax/h3/image-to-video");
  ASSERT_TRUE(job.Inline.has_value());
  EXPECT_TRUE(job.RequestID.empty());
  auto doc = client_->FalWait(tok_, job, 5s);
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(VideoURL(*doc).empty());
  // The submission is the only request, and the 5 s interval is never slept.
  EXPECT_EQ(gw_->Count(), 1u);
  EXPECT_TRUE(time_.Sleeps().empty());
}

TEST_F(QueueTest, SubmitWithoutRequestIDOrMedia) {
  // The reply has neither a request id nor media, so the client can neither poll nor return it;
  // the error quotes the document.
  gw_->Push("POST", "/v1/proxy/fal/*", Reply::JSON(200, {{"status", "IN_QUEUE"}}));
  auto job = client_->FalSubmit(tok_, kImage, json::object());
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().Message(), R"(fal submit fal-ai/nano-banana-2: 未返回 request_id: {"status":"IN_QUEUE"})");
}

// The endpoint has three segments while the reported addresses use its first two. The first status
// path thus shows whether a reported address or the client's own first variant was asked first.
TEST_F(QueueTest, ReportedAddressesArePolledFirst) {
  struct Case {
    QueueURLs reports;
    const char* endpoint;
    std::string firstStatusPath;  // before the request id
  } cases[] = {
      {QueueURLs::Gateway, "minimax/h3/image-to-video", "/v1/proxy/fal/minimax/h3/requests/"},
      {QueueURLs::Upstream, "minimax/h3/image-to-video", "/v1/proxy/fal/minimax/h3/requests/"},
      {QueueURLs::None, "minimax/h3/image-to-video", "/v1/proxy/fal/minimax/h3/image-to-video/requests/"},
  };
  for (const auto& c : cases) {
    testkit::Options o;
    o.QueueReports = c.reports;
    StartGateway(o);
    FalJob job = Submit(c.endpoint);
    auto doc = client_->FalWait(tok_, job, 5s);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_FALSE(VideoURL(*doc).empty());
    auto status = gw_->Journal("*/status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0].Path, c.firstStatusPath + job.RequestID + "/status") << int(c.reports);
    // An upstream address is rewritten onto the gateway's proxy, so the key is expected there in
    // all three cases.
    EXPECT_EQ(status[0].Header.Get("Authorization"), "Bearer test-key");
  }
}

// The first poll asks two paths within one sleep: the full endpoint is missing and the shortened
// one answers. Later polls go straight to the shortened one, while the result fetch tries the full
// endpoint again.
TEST_F(QueueTest, AnsweringCandidateIsKeptForTheRestOfTheWait) {
  testkit::Options o;
  o.QueueReports = QueueURLs::None;
  o.QueueAppPaths = true;  // only "fal-ai/nano-banana-2/requests/..." answers
  StartGateway(o);
  FalJob job = Submit("fal-ai/nano-banana-2/edit");
  auto doc = client_->FalWait(tok_, job, 2s);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  std::string full = "/v1/proxy/fal/fal-ai/nano-banana-2/edit/requests/" + job.RequestID;
  std::string app = "/v1/proxy/fal/fal-ai/nano-banana-2/requests/" + job.RequestID;
  EXPECT_EQ(Paths("/v1/proxy/fal/*/requests/*"),
            (std::vector<std::string>{full + "/status", app + "/status", app + "/status", app + "/status",
                                      // the result pass starts afresh from its own candidates
                                      full, app}));
}

TEST_F(QueueTest, BackOffAndFailureCounting) {
  json completed = {{"status", "COMPLETED"}};
  json running = {{"status", "IN_PROGRESS"}};
  // Repeats one reply, and the helper after it joins such runs, so that a row reads as a sequence
  // of polls.
  auto n = [](int count, Reply r) { return std::vector<Reply>(count, r); };
  auto cat = [](std::initializer_list<std::vector<Reply>> parts) {
    std::vector<Reply> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Each reply answers one poll, and each poll follows one sleep, so sleeps has one entry per
  // scripted reply.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // With a 5 s interval, 429s give 10, 20 and then 30, because 40 is capped. Other failures
    // leave the delay as it stands: the seven 500s after five 429s still wait 30 s each. Only an
    // answer brings back 5.
    std::vector<double> sleeps;
    int status;  // of the final error; 0: the wait succeeded
    // A 429 neither adds to the count nor clears it: seven 500s, a 429 and a 502 make eight
    // failures, and the 502 is the one reported. Refusals such as 401 end the wait on the first
    // poll and are not wrapped.
    bool exhausted;  // the error is the consecutive-failure one
  } cases[] = {
      {"429s then 500s then done",
       cat({n(5, Reply::Text(429, "slow")), n(7, Reply::Text(500, "boom")), {Reply::JSON(200, completed)}}),
       {5, 10, 20, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}, 0, false},
      {"a success restores the interval",
       cat({n(4, Reply::Text(429, "slow")), {Reply::JSON(200, running), Reply::JSON(200, completed)}}),
       {5, 10, 20, 30, 30, 5}, 0, false},
      {"eight 500s", n(8, Reply::Text(500, "boom")), {5, 5, 5, 5, 5, 5, 5, 5}, 500, true},
      {"429 keeps the count", cat({n(7, Reply::Text(500, "x")), {Reply::Text(429, "y"), Reply::Text(502, "z")}}),
       {5, 5, 5, 5, 5, 5, 5, 5, 10}, 502, true},
      {"a queued state resets the count",
       cat({n(7, Reply::Text(500, "x")), {Reply::JSON(200, running)}, n(7, Reply::Text(500, "x")),
            {Reply::JSON(200, completed)}}),
       std::vector<double>(16, 5), 0, false},
      {"missing paths count", n(8, Reply::Text(404, "gone")), {5, 5, 5, 5, 5, 5, 5, 5}, 404, true},
      {"undecodable status", cat({n(8, Reply::Text(200, "<html>"))}), {5, 5, 5, 5, 5, 5, 5, 5}, 0, true},
      {"401", {Reply::Text(401, "key")}, {5}, 401, false},
      {"402", {Reply::Text(402, "pay")}, {5}, 402, false},
      {"403", {Reply::Text(403, "no")}, {5}, 403, false},
      {"422", {Reply::Text(422, "bad")}, {5}, 422, false},
  };
  for (const auto& c : cases) {
    // Clearing comes before Submit, and scripting after it, because the replies are keyed by the
    // new request id.
    gw_->ClearRules();
    gw_->ClearJournal();
    time_.Clear();
    FalJob job = Submit();
    for (const Reply& r : c.replies) gw_->Push("GET", StatusPath(job), r);
    auto doc = client_->FalWait(tok_, job, 5s);
    EXPECT_EQ(time_.Seconds(), c.sleeps) << c.name;
    // One candidate path means one status request per sleep; a second variant would raise this
    // count on a 404.
    EXPECT_EQ(gw_->Count("*/status"), c.sleeps.size()) << c.name;
    // Status 0 alone does not mean success: eight undecodable bodies also end with status 0, but
    // as an exhausted wait.
    if (c.status == 0 && !c.exhausted) {
      ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().Message();
      // The scripted "COMPLETED" has no media, so the image can only come from the result fetch,
      // which the simulated gateway answers.
      EXPECT_FALSE(ImageURL(*doc).empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(doc.has_value()) << c.name;
    // The status must survive the wrapping: after eight 500s the error still reads as 500.
    EXPECT_EQ(StatusOf(doc.error()), c.status) << c.name;
    EXPECT_EQ(doc.error().Message().starts_with("fal 轮询连续失败: "), c.exhausted) << c.name << ": "
                                                                                   << doc.error().Message();
  }
}

TEST_F(QueueTest, StatusDocuments) {
  // Direct returns the status document itself, Fetched makes a second request for the result, and
  // Failed reports the job's failure without fetching. Letter case decides one pair of rows:
  // "FAILED" with media fails, while "failed" with media is returned.
  enum Outcome { Direct, Fetched, Failed };
  const json media = json::array({{{"url", "https://cdn.example/a.png"}}});
  struct Case {
    std::string status;
    bool withMedia;
    Outcome want;
  } cases[] = {
      {"COMPLETED", true, Direct}, {"running", true, Direct},     {"failed", true, Direct},
      {"FAILED", true, Failed},    {"completed", false, Fetched}, {"SUCCEEDED", false, Fetched},
      {"OK", false, Fetched},      {"ERROR", false, Failed},      {"canceled", false, Failed},
      {"CANCELLED", false, Failed},
  };
  for (const auto& c : cases) {
    gw_->ClearRules();
    gw_->ClearJournal();
    FalJob job = Submit();
    json doc = {{"status", c.status}};
    if (c.withMedia) doc["images"] = media;
    gw_->Push("GET", StatusPath(job), Reply::JSON(200, doc));
    auto got = client_->FalWait(tok_, job, 2s);
    // Counted after the wait, as the result path is requested only when the status document was
    // not enough.
    bool fetched = gw_->Count(ResultPath(job)) > 0;
    switch (c.want) {
      case Direct:
        ASSERT_TRUE(got.has_value()) << c.status;
        // The whole status document comes back unchanged, not just its media.
        EXPECT_EQ(*got, doc) << c.status;
        EXPECT_FALSE(fetched) << c.status;
        break;
      case Fetched:
        ASSERT_TRUE(got.has_value()) << c.status;
        EXPECT_TRUE(ImageURL(*got).starts_with(gw_->RootURL())) << c.status;
        EXPECT_TRUE(fetched) << c.status;
        break;
      case Failed:
        ASSERT_FALSE(got.has_value()) << c.status;
        // These documents are shorter than the 480-character limit, so the error quotes them in
        // full.
        EXPECT_EQ(got.error().Message(), "fal 生成失败: " + doc.dump()) << c.status;
        EXPECT_FALSE(fetched) << c.status;
        break;
    }
  }
}

TEST_F(QueueTest, FailureDocumentIsCutTo480Characters) {
  FalJob job = Submit();
  // The 600 letters push the dumped document past the limit, so the cut falls inside the log text.
  gw_->Push("GET", StatusPath(job), Reply::JSON(200, {{"status", "ERROR"}, {"log", std::string(600, 'l')}}));
  auto got = client_->FalWait(tok_, job, 2s);
  ASSERT_FALSE(got.has_value());
  std::string text = got.error().Message();
  EXPECT_TRUE(text.ends_with("…")) << text;
  // The sizes are in bytes. The dumped document is plain ASCII, so its 480 characters are 480
  // bytes, while the ellipsis takes several and is measured the same way.
  EXPECT_EQ(text.size(), std::string("fal 生成失败: ").size() + 480 + std::string("…").size());
}

TEST_F(QueueTest, ResultFetchRetries) {
  auto n = [](int count, Reply r) { return std::vector<Reply>(count, r); };
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // of the result path, then the simulated gateway answers
    // The waits double from 1 s and stop after the third, because the fourth fetch is final: four
    // 500s give 1, 2, 4 and no more.
    std::vector<double> backoff;  // waits after the status poll
    int fetches;
    // "GET " marks a request error passed on unwrapped, unlike the prefix of an exhausted wait. A
    // single 404 is enough for "everywhere", since the job has one candidate.
    std::string error;  // prefix; empty for success
  } cases[] = {
      {"transport failures then success", n(3, Reply::Dropped()), {1, 2, 4}, 4, ""},
      {"429 then success", {Reply::Text(429, "slow")}, {1}, 2, ""},
      {"undecodable then success", {Reply::Text(200, "<html>")}, {1}, 2, ""},
      {"four 500s", n(4, Reply::Text(500, "boom")), {1, 2, 4}, 4, "GET "},
      {"400 at once", {Reply::Text(400, "bad")}, {}, 1, "GET "},
      {"404 everywhere", {Reply::Text(404, "gone")}, {}, 1, "GET "},
      {"detail without media", {Reply::JSON(200, {{"detail", {{"msg", "nsfw"}}}})}, {}, 1,
       R"(fal 结果错误: {"msg":"nsfw"})"},
      {"detail with media", {Reply::JSON(200, {{"detail", "x"}, {"image_url", "https://cdn.example/i.png"}})}, {}, 1,
       ""},
  };
  for (const auto& c : cases) {
    gw_->ClearRules();
    gw_->ClearJournal();
    time_.Clear();
    FalJob job = Submit();
    // The first poll already finds the job finished, so exactly one 2 s sleep precedes the result
    // fetches.
    gw_->Push("GET", StatusPath(job), Reply::JSON(200, {{"status", "COMPLETED"}}));
    for (const Reply& r : c.replies) gw_->Push("GET", ResultPath(job), r);
    auto doc = client_->FalWait(tok_, job, 2s);
    std::vector<double> want{2};
    want.insert(want.end(), c.backoff.begin(), c.backoff.end());
    EXPECT_EQ(time_.Seconds(), want) << c.name;
    // Fetches are one more than the backoff waits, as the first is made at once.
    EXPECT_EQ(gw_->Count(ResultPath(job)), size_t(c.fetches)) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().Message();
      EXPECT_FALSE(ImageURL(*doc).empty()) << c.name;
    } else {
      ASSERT_FALSE(doc.has_value()) << c.name;
      EXPECT_TRUE(doc.error().Message().starts_with(c.error)) << c.name << ": " << doc.error().Message();
    }
  }
}

TEST_F(QueueTest, CancelWhileWaitingBetweenPolls) {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  // Runs on the waiting thread. The flag is set before the sleep starts, so the main thread
  // cancels only once FalWait has reached its first wait. The inner block releases the mutex
  // first; holding it through the sleep would keep the main thread from ever seeing the flag.
  client_->SetTimingForTesting({nullptr, [&](const base::Token& tok, base::Clock::duration d) {
                        {
                          std::lock_guard lk(mu);
                          waiting = true;
                        }
                        cv.notify_all();
                        // A sleep bound to the token: with an interval of one hour, only the
                        // cancellation can end the test promptly.
                        return tok.Sleep(d);
                      }});
  FalJob job = Submit();
  base::CancelSource src;
  base::Result<json> got;
  // The thread writes got, and it is read only after the join, so it needs no lock.
  std::thread t([&] { got = client_->FalWait(src.token(), job, 1h); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return waiting; });
  }
  src.Cancel();
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  // The wait sleeps before it polls, so a cancellation in the first sleep leaves no status request
  // behind.
  EXPECT_EQ(gw_->Count("*/status"), 0u);
}

TEST_F(QueueTest, QueuePositionThatIsNoNumberReadsAsZero) {
  FalJob job = Submit();
  // The text "3" is not converted and reads as 0; in the next reply 4.7 is cut to 4. The finishing
  // reply reports no position, which leaves two entries.
  gw_->Push("GET", StatusPath(job), Reply::JSON(200, {{"status", "IN_QUEUE"}, {"queue_position", "3"}}));
  gw_->Push("GET", StatusPath(job), Reply::JSON(200, {{"status", "IN_QUEUE"}, {"queue_position", 4.7}}));
  gw_->Push("GET", StatusPath(job), Reply::JSON(200, {{"status", "COMPLETED"}}));
  std::vector<int64_t> pos;
  ASSERT_TRUE(client_->FalWait(tok_, job, 2s, [&](const std::string&, int64_t p) { pos.push_back(p); }).has_value());
  EXPECT_EQ(pos, (std::vector<int64_t>{0, 4}));
}

}  // namespace
}  // namespace orvane
