/*
 * Tests the parts of Client that the calls share: trimming and replacing credentials, refusing a
 * request before it is sent, passing JSON through, classing failures, pacing and cancelling. Most
 * tests use the fixture's client and fake gateway, whose journal and request count show what was
 * really sent. The pacing tests build clients of their own, since a slot taken by one request
 * delays the next on the same client. Tests that cancel run the call on a second thread and first
 * wait for a sign that it has reached the point in question.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "orvane/test_helpers.h"
#include "testing/eventually.h"

namespace orvane {
namespace {

using json = nlohmann::json;
using testkit::FakeGateway;
using testkit::Reply;
using testutil::GatewayTest;
using namespace std::chrono_literals;

TEST(Credentials, TrimAndReplace) {
  Client c("https://gw.example/v1///", "  sk-1 \n");
  EXPECT_EQ(c.Credentials(), std::make_pair(std::string("https://gw.example/v1"), std::string("sk-1")));
  EXPECT_TRUE(c.Configured());

  c.SetCredentials("", "sk-2");  // an empty address keeps the old one
  EXPECT_EQ(c.Credentials(), std::make_pair(std::string("https://gw.example/v1"), std::string("sk-2")));
  // The blank key trims to nothing and replaces the old one, unlike an empty address, so the
  // client is no longer configured although the address has changed.
  c.SetCredentials("http://other/v1/", " ");
  EXPECT_EQ(c.Credentials().first, "http://other/v1");
  EXPECT_FALSE(c.Configured());
}

class ClientTest : public GatewayTest {};

TEST_F(ClientTest, MissingKeyStopsEveryCallBeforeTheNetworkAndPacing) {
  // The empty address keeps the client pointed at the fake gateway; only the key is cleared.
  client_->SetCredentials("", "");
  client_->SetRPM(1);  // a slot taken here would make the next call wait a minute
  EXPECT_TRUE(base::Is(client_->Chat(tok_, "m", {{"user", "hi"}}, 0, 0, false).error(), ErrNoKey));
  EXPECT_TRUE(base::Is(client_->Ping(tok_, "m"), ErrNoKey));
  EXPECT_TRUE(base::Is(client_->GetJSON(tok_, "/balance").error(), ErrNoKey));
  EXPECT_TRUE(base::Is(client_->PostJSON(tok_, "/pay/wechat", json{{"package_id", "p10"}}).error(), ErrNoKey));
  // NaN has no JSON form, so encoding fails here, yet PostJSON must still report the missing key
  // first.
  EXPECT_TRUE(base::Is(client_->PostJSON(tok_, "/x", json(std::nan(""))).error(), ErrNoKey));
  EXPECT_TRUE(base::Is(client_->FalSubmit(tok_, "fal-ai/nano-banana-2", json::object()).error(), ErrNoKey));
  EXPECT_TRUE(base::Is(client_->SeedanceSubmit(tok_, json::object()).error(), ErrNoKey));
  EXPECT_FALSE(Retryable(ErrNoKey));
  EXPECT_EQ(gw_->Count(), 0u);

  client_->SetCredentials("", "test-key");
  ASSERT_TRUE(client_->GetJSON(tok_, "/balance").has_value());
  EXPECT_TRUE(time_.Sleeps().empty()) << "the first keyed call found its slot free";
}

// Trimming takes white space only from the ends of a key, so these characters inside it stay and
// doRequest has to refuse the header value, which it does before taking a slot.
TEST_F(ClientTest, KeyWithControlCharactersIsNeverSent) {
  // The second literal is split because a hex escape takes in every hex digit after it, and the 2
  // would become part of the escape.
  for (const char* key : {"sk-1\r\nX-Injected: 1", "sk\x01" "2", "sk-3\nrest"}) {
    client_->SetCredentials("", key);
    auto r = client_->GetJSON(tok_, "/balance");
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_TRUE(base::Is(r.error(), ErrBadKey)) << r.error().Message();
    EXPECT_FALSE(Retryable(r.error()));
  }
  EXPECT_EQ(gw_->Count(), 0u);
}

TEST_F(ClientTest, PrimitiveSendsBearerAndContentTypeOnlyWithBody) {
  // The query is passed as part of the path; the gateway's journal splits it off again.
  ASSERT_TRUE(client_->GetJSON(tok_, "/balance?from=2024-01-01&page=2").has_value());
  ASSERT_TRUE(client_->PostJSON(tok_, "/pay/wechat", json{{"package_id", "p10"}}).has_value());
  auto j = gw_->Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].Method, "GET");
  EXPECT_EQ(j[0].Path, "/v1/balance");
  EXPECT_EQ(j[0].Query, "from=2024-01-01&page=2");
  EXPECT_EQ(j[0].Header.Get("Authorization"), "Bearer test-key");
  EXPECT_FALSE(j[0].Header.Has("Content-Type"));
  EXPECT_EQ(j[1].Method, "POST");
  EXPECT_EQ(j[1].Path, "/v1/pay/wechat");
  EXPECT_EQ(j[1].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(j[1].JSON(), (json{{"package_id", "p10"}}));
}

// The reply mixes types, holds a null and has an integer too large for 32 bits. The second reply
// is a bare array, which GetJSON accepts because it does not insist on an object.
TEST_F(ClientTest, PassThroughReturnsTheReplyUnchanged) {
  json reply = {{"balance", 12.5}, {"items", json::array({1, "two", nullptr, {{"k", true}}})}, {"big", 1234567890123}};
  gw_->Push("GET", "/v1/generations", Reply::JSON(200, reply));
  gw_->Push("GET", "/v1/generations", Reply::JSON(200, json::array({1, 2})));
  auto r = client_->GetJSON(tok_, "/generations");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, reply);
  EXPECT_EQ(*client_->GetJSON(tok_, "/generations"), json::array({1, 2}));
}

// The four pushed replies are used in order: a status that is not worth a retry, one that is, a
// success that is not JSON, and a dropped connection.
TEST_F(ClientTest, FailuresByClass) {
  std::string longBody(700, 'b');
  gw_->Push("GET", "/v1/balance", Reply::Text(404, "no such route"));
  gw_->Push("GET", "/v1/balance", Reply::Text(503, longBody));
  gw_->Push("GET", "/v1/balance", Reply::Text(200, "<html>oops</html>"));
  gw_->Push("GET", "/v1/balance", Reply::Dropped());

  auto r404 = client_->GetJSON(tok_, "/balance");
  ASSERT_FALSE(r404.has_value());
  EXPECT_EQ(r404.error().Message(), "GET /balance → HTTP 404: no such route");
  EXPECT_EQ(StatusOf(r404.error()), 404);
  EXPECT_FALSE(Retryable(r404.error()));

  auto r503 = client_->GetJSON(tok_, "/balance");
  ASSERT_FALSE(r503.has_value());
  ASSERT_NE(r503.error().As<APIError>(), nullptr);
  // The error's payload keeps all 700 bytes of the body, more than the 240 passed as the limit for
  // a body quoted in a decode error.
  EXPECT_EQ(r503.error().As<APIError>()->Body, longBody);
  EXPECT_TRUE(Retryable(r503.error()));

  auto bad = client_->GetJSON(tok_, "/balance");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode /balance: ")) << bad.error().Message();
  EXPECT_TRUE(bad.error().Message().ends_with("(body: <html>oops</html>)")) << bad.error().Message();
  // The transfer itself succeeded with 200, so a decode error carries no status and StatusOf gives
  // 0, as it does for the dropped connection below.
  EXPECT_EQ(StatusOf(bad.error()), 0);
  EXPECT_TRUE(Retryable(bad.error()));

  auto dropped = client_->GetJSON(tok_, "/balance");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(StatusOf(dropped.error()), 0);
  EXPECT_TRUE(Retryable(dropped.error())) << dropped.error().Message();

  // The gateway's own key check answers a wrong key with 401.
  client_->SetCredentials("", "wrong-key");
  auto denied = client_->GetJSON(tok_, "/balance");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(StatusOf(denied.error()), 401);
}

// Three requests at one instant T get the slots T, T plus one gap and T plus two gaps. The first
// does not sleep, so two waits are expected: at 50 a minute the gap is 60 / 50 = 1.2 seconds,
// giving 1.2 and 2.4. A rate of zero or less turns pacing off and leaves no waits.
TEST_F(ClientTest, PacingSlotsAreGapApartInArrivalOrder) {
  struct Case {
    int rpm;
    std::vector<double> want;  // the waits of three requests taken at one frozen instant
  } cases[] = {{50, {1.2, 2.4}}, {60, {1, 2}}, {0, {}}, {-5, {}}};
  for (const auto& c : cases) {
    testutil::FakeTime t;
    // A new client for each case starts with its first slot free.
    Client cl(gw_->BaseURL(), "test-key");
    cl.SetRPM(c.rpm);
    cl.SetTimingForTesting(t.Seam());
    base::WaitGroup wg;
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(base::Go(wg, "pace", [&] { EXPECT_TRUE(cl.GetJSON(tok_, "/balance").has_value()); }));
    }
    wg.Wait();
    auto got = t.Seconds();
    // The threads may record their waits in any order, so they are sorted before comparing.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), c.want.size()) << c.rpm;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.rpm;
  }
}

TEST_F(ClientTest, PacedRequestsReachTheGatewayApart) {
  Client cl(gw_->BaseURL(), "test-key");
  cl.SetRPM(600);  // 100 ms apart, real waits
  auto start = base::Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cl.GetJSON(tok_, "/balance").has_value());
  auto j = gw_->Journal();
  ASSERT_EQ(j.size(), 3u);
  // Arrival gaps carry scheduling noise, but a request can never arrive before its slot:
  // the n-th one is sent no earlier than n gaps after the first could have been.
  for (size_t i = 0; i < j.size(); ++i) EXPECT_GE(j[i].At - start, static_cast<int>(i) * 100ms) << i;
}

TEST_F(ClientTest, CancelWhileWaitingForASlot) {
  Client cl(gw_->BaseURL(), "test-key");
  cl.SetRPM(1);  // the second request would wait a minute
  ASSERT_TRUE(cl.GetJSON(tok_, "/balance").has_value());
  std::atomic<bool> waiting{false};
  // Only Sleep is replaced; an unset Now keeps the real clock that gave the first request its
  // slot.
  Timing timing;
  timing.Sleep = [&](const base::Token& tok, base::Clock::duration d) {
    // Raised just before the real sleep, which still ends when the token is cancelled.
    waiting = true;
    return tok.Sleep(d);
  };
  cl.SetTimingForTesting(std::move(timing));
  base::CancelSource src;
  // Written by the thread and read only after the join, so it needs no lock.
  base::Error got;
  std::thread t([&] { got = cl.GetJSON(src.token(), "/balance").error(); });
  EXPECT_TRUE(testkit::Eventually([&] { return waiting.load(); }));
  src.Cancel();
  t.join();
  EXPECT_TRUE(base::Is(got, base::ErrCanceled)) << got.Message();
  EXPECT_FALSE(Retryable(got));
  // Only the first request arrived; the cancelled one gave up in its wait and was not sent.
  EXPECT_EQ(gw_->Count(), 1u);
}

TEST_F(ClientTest, CancelMidRequest) {
  // The gateway takes the request but leaves it unanswered, so the call is still in its transfer
  // when the token fires.
  gw_->Push("POST", "/v1/chat/completions", Reply::Hung());
  base::CancelSource src;
  base::Result<ChatResult> got;
  std::thread t([&] { got = client_->Chat(src.token(), "m", {{"user", "hi"}}, 0, 0, false); });
  // Cancelling before the request arrives could end the call earlier, in the pacing step, and miss
  // the transfer.
  ASSERT_TRUE(gw_->WaitRequests(1));
  src.Cancel();
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  EXPECT_FALSE(Retryable(got.error()));
}

}  // namespace
}  // namespace orvane
