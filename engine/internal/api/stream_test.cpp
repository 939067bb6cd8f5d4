#include "api/stream.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/server.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace api {
namespace {

using namespace std::chrono_literals;

net::ClientOptions noProxy() {
  net::ClientOptions o;
  o.EnvProxy = false;
  return o;
}

// A client reading one stream on a thread of its own.
struct Client {
  std::mutex mu;
  std::string text;
  base::CancelSource cancel;
  net::Client http{noProxy()};
  std::thread reader;
  ~Client() {
    cancel.Cancel();
    if (reader.joinable()) reader.join();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
};

// One streaming route over the fan-out, and clients that collect what it sends.
class StreamsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.File("kestrun.db"));
    ASSERT_TRUE(st.has_value());
    st_ = std::move(*st);
    hub_ = events::NewHub(*st_);
    streams_ = Streams::New(*hub_, 100ms);
    net::Router r;
    r.Inline("GET", "/stream", [this](net::Request& req) {
      return net::Response::Streaming(
          [s = streams_, project = req.Query("project")](std::shared_ptr<net::Sink> sink) {
            s->Open(std::move(sink), project, {}, "retry: 2000\n\n");
          });
    });
    // Drops shots and narrows statistics, as the online edition's filter does.
    r.Inline("GET", "/filtered", [this](net::Request&) {
      return net::Response::Streaming([s = streams_](std::shared_ptr<net::Sink> sink) {
        s->Open(std::move(sink), "", [](const events::EventPtr& ev) -> events::EventPtr {
          if (ev->Type == "shot") return nullptr;
          if (ev->Type != "stats") return ev;
          return std::make_shared<const events::Event>(
              events::Event{"stats", "", events::Payload::Of(nlohmann::json{{"mine", true}})});
        }, "");
      });
    });
    server_ = std::make_unique<net::Server>(std::move(r));
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr_ = l->Addr();
    ASSERT_FALSE(server_->Start(std::move(*l)));
  }
  void TearDown() override { clients_.clear(); }

  Client& open(const std::string& query, const std::string& path = "/stream") {
    auto c = std::make_unique<Client>();
    Client* raw = c.get();
    net::ClientRequest req;
    req.URL = "http://" + addr_ + path + query;
    req.Token = raw->cancel.token();
    req.BodySink = [raw](std::string_view piece) -> base::Error {
      std::lock_guard lk(raw->mu);
      raw->text.append(piece);
      return {};
    };
    raw->reader = std::thread([raw, req] { (void)raw->http.Do(req); });
    clients_.push_back(std::move(c));
    return *raw;
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<events::Hub> hub_;
  std::shared_ptr<Streams> streams_;
  std::unique_ptr<net::Server> server_;
  std::string addr_;
  std::vector<std::unique_ptr<Client>> clients_;
};

bool has(Client& c, std::string_view s) { return c.Text().find(s) != std::string::npos; }

TEST_F(StreamsTest, OpeningThenEventsOfTheProjectAndEventsOfNone) {
  auto& all = open("");
  auto& a = open("?project=prj_a");
  ASSERT_TRUE(testkit::Eventually([&] { return streams_->Count() == 2; }));

  hub_->Publish("episode", "prj_b", nlohmann::json{{"n", 1}});
  hub_->Publish("stats", "", nlohmann::json{{"n", 2}});
  hub_->Publish("shot", "prj_a", nlohmann::json{{"n", "<3>"}});

  const std::string b = R"(data: {"type":"episode","project_id":"prj_b","data":{"n":1}})" "\n\n";
  const std::string stats = R"(data: {"type":"stats","data":{"n":2}})" "\n\n";
  const std::string shot = R"(data: {"type":"shot","project_id":"prj_a","data":{"n":"\u003c3\u003e"}})" "\n\n";
  ASSERT_TRUE(testkit::Eventually([&] { return has(all, shot) && has(a, shot); }));
  std::string t = all.Text();
  EXPECT_TRUE(t.starts_with("retry: 2000\n\n")) << t;
  EXPECT_LT(t.find(b), t.find(stats));
  EXPECT_LT(t.find(stats), t.find(shot));
  t = a.Text();
  EXPECT_TRUE(t.starts_with("retry: 2000\n\n")) << t;
  EXPECT_EQ(t.find("prj_b"), std::string::npos) << t;
  EXPECT_LT(t.find(stats), t.find(shot)) << t;
}

TEST_F(StreamsTest, PingsWhileIdleAndLeavesWithTheClient) {
  auto& c = open("");
  ASSERT_TRUE(testkit::Eventually([&] { return has(c, ": ping\n\n"); }));
  EXPECT_TRUE(c.Text().starts_with("retry: 2000\n\n: ping\n\n"));
  clients_.clear();
  EXPECT_TRUE(testkit::Eventually([&] { return streams_->Count() == 0; }));
  // Nothing is left to deliver to.
  hub_->Publish("stats", "", nlohmann::json{{"n", 1}});
}

TEST_F(StreamsTest, AFilterNarrowsOrDropsPerStream) {
  auto& plain = open("");
  auto& filtered = open("", "/filtered");
  ASSERT_TRUE(testkit::Eventually([&] { return streams_->Count() == 2; }));

  hub_->Publish("shot", "prj_a", nlohmann::json{{"n", 1}});
  hub_->Publish("stats", "", nlohmann::json{{"n", 2}});
  hub_->Publish("episode", "prj_a", nlohmann::json{{"n", 3}});
  ASSERT_TRUE(testkit::Eventually([&] { return has(filtered, R"("n":3)") && has(plain, R"("n":3)"); }));
  EXPECT_EQ(filtered.Text().find("shot"), std::string::npos);
  EXPECT_NE(filtered.Text().find(R"({"type":"stats","data":{"mine":true}})"), std::string::npos);
  EXPECT_NE(plain.Text().find(R"({"type":"stats","data":{"n":2}})"), std::string::npos);
  EXPECT_NE(plain.Text().find(R"("n":1)"), std::string::npos);
}

// A sink whose client takes nothing until released: what it was handed stays pending.
struct HeldSink : net::Sink {
  explicit HeldSink(bool held) : held(held) {}
  bool Send(const net::Chunk& c) override {
    std::lock_guard lk(mu);
    got.emplace_back(c.Data());
    sent.push_back(c.Data().data());
    return true;
  }
  bool Closed() const override { return false; }
  void OnClose(std::function<void()>) override {}
  void Close() override {}
  void Every(std::chrono::milliseconds, std::function<void()>) override {}
  size_t Pending() const override {
    std::lock_guard lk(mu);
    return held ? 1 : 0;
  }
  void OnDrained(std::function<void()> fn) override { drained = std::move(fn); }
  void Release() {
    {
      std::lock_guard lk(mu);
      held = false;
    }
    drained();
  }
  // The "n" of every event it got, in order.
  std::vector<int> Numbers() {
    std::lock_guard lk(mu);
    std::vector<int> out;
    for (const auto& g : got) out.push_back(nlohmann::json::parse(g.substr(6))["data"]["n"].get<int>());
    return out;
  }

  // Where the bytes of each chunk it was handed lie: the same place for a shared chunk.
  std::vector<const char*> Places() {
    std::lock_guard lk(mu);
    return sent;
  }

  mutable std::mutex mu;
  std::vector<std::string> got;
  std::vector<const char*> sent;
  bool held;
  std::function<void()> drained;
};

TEST_F(StreamsTest, ASlowStreamLosesWhatPassesItsQueueAloneAndTheNextEventReachesIt) {
  auto fast = std::make_shared<HeldSink>(false);
  auto slow = std::make_shared<HeldSink>(true);
  streams_->Open(fast, "", {}, "");
  streams_->Open(slow, "prj_a", {}, "");
  const int sent = static_cast<int>(events::Queue::kCapacity) + 44;
  for (int i = 0; i < sent; ++i) hub_->Publish("shot", "prj_a", nlohmann::json{{"n", i}});
  std::vector<int> all(sent);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(fast->Numbers(), all);
  EXPECT_TRUE(slow->Numbers().empty());

  // The client reads again: it gets the queue's worth, the rest is lost for it alone.
  slow->Release();
  EXPECT_EQ(slow->Numbers(), std::vector<int>(all.begin(), all.begin() + events::Queue::kCapacity));
  hub_->Publish("shot", "prj_a", nlohmann::json{{"n", sent}});
  ASSERT_FALSE(slow->Numbers().empty());
  EXPECT_EQ(slow->Numbers().back(), sent);
  EXPECT_EQ(fast->Numbers().size(), all.size() + 1);
}

// Large events: every stream sends the one framing of each, also a slow stream that takes
// its queue later, and the slow stream's backlog stays within the queue's byte bound while
// the others receive every event.
TEST_F(StreamsTest, StreamsShareEachEventsBytesAndASlowOneStaysWithinItsBound) {
  auto one = std::make_shared<HeldSink>(false);
  auto two = std::make_shared<HeldSink>(false);
  auto slow = std::make_shared<HeldSink>(true);
  for (const auto& s : {one, two, slow}) streams_->Open(s, "", {}, "");
  const std::string big(64 * 1024, 'x');
  const int sent = 40;
  for (int i = 0; i < sent; ++i) hub_->Publish("log", "prj_a", nlohmann::json{{"n", i}, {"s", big}});
  std::vector<int> all(sent);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(one->Numbers(), all);
  EXPECT_EQ(two->Numbers(), all);
  EXPECT_EQ(one->Places(), two->Places()) << "each event framed once, its bytes shared";
  EXPECT_TRUE(slow->Numbers().empty());

  slow->Release();
  auto kept = slow->Numbers();
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), all.size());
  EXPECT_EQ(kept, std::vector<int>(all.begin(), all.begin() + static_cast<long>(kept.size())));
  size_t backlog = 0;
  for (const auto& g : slow->got) backlog += g.size();
  EXPECT_LE(backlog, events::Queue::kByteCapacity + kept.size() * 64) << "the bound, and the framing of each";
  auto places = slow->Places(), first = one->Places();
  EXPECT_EQ(places, std::vector<const char*>(first.begin(), first.begin() + static_cast<long>(places.size())))
      << "taken later, still the same bytes";
  hub_->Publish("log", "prj_a", nlohmann::json{{"n", sent}});
  EXPECT_EQ(slow->Numbers().back(), sent);
}

}  // namespace
}  // namespace api
