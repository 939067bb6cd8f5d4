#include "api/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
    server_ = std::make_unique<net::Server>(router());
    addr_ = start(*server_);
  }
  void TearDown() override { clients_.clear(); }

  net::Router router() {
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
    return r;
  }

  // Serves on a loopback port of its own; its address.
  static std::string start(net::Server& srv) {
    auto l = net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return "";
    std::string addr = l->Addr();
    EXPECT_FALSE(srv.Start(std::move(*l)));
    return addr;
  }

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
  bool Closed() const override {
    std::lock_guard lk(mu);
    return closed;
  }
  void OnClose(std::function<void()>) override {}
  void Close() override {
    std::lock_guard lk(mu);
    closed = true;
  }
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
  void Hold() {
    std::lock_guard lk(mu);
    held = true;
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
  bool closed = false;
  std::function<void()> drained;
};

// A stream that loses an event can no longer show its client the truth: it ends at once,
// still held back, and is sent nothing more; the others go on with every event.
TEST_F(StreamsTest, AStreamThatLosesAnEventEndsAndTheOthersGoOn) {
  auto fast = std::make_shared<HeldSink>(false);
  auto slow = std::make_shared<HeldSink>(true);
  streams_->Open(fast, "", {}, "");
  streams_->Open(slow, "prj_a", {}, "");
  const int full = static_cast<int>(events::Queue::kCapacity);
  for (int i = 0; i < full; ++i) hub_->Publish("shot", "prj_a", nlohmann::json{{"n", i}});
  EXPECT_FALSE(slow->Closed()) << "a full queue has lost nothing yet";
  for (int i = full; i < full + 44; ++i) hub_->Publish("shot", "prj_a", nlohmann::json{{"n", i}});
  std::vector<int> all(full + 44);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(fast->Numbers(), all);
  EXPECT_TRUE(slow->Closed());

  slow->Release();
  hub_->Publish("shot", "prj_a", nlohmann::json{{"n", full + 44}});
  EXPECT_TRUE(slow->Numbers().empty());
  EXPECT_EQ(fast->Numbers().size(), all.size() + 1);
}

// Large events: every stream sends the one framing of each, also a slow stream that takes
// its queue later; past the queue's byte bound the slow stream ends as past its count.
TEST_F(StreamsTest, StreamsShareEachEventsBytesAndASlowOneEndsPastItsByteBound) {
  auto one = std::make_shared<HeldSink>(false);
  auto two = std::make_shared<HeldSink>(false);
  auto slow = std::make_shared<HeldSink>(true);
  for (const auto& s : {one, two, slow}) streams_->Open(s, "", {}, "");
  const std::string big(64 * 1024, 'x');
  const int within = static_cast<int>(events::Queue::kByteCapacity / big.size()) - 2;
  for (int i = 0; i < within; ++i) hub_->Publish("log", "prj_a", nlohmann::json{{"n", i}, {"s", big}});
  std::vector<int> all(within);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(one->Numbers(), all);
  EXPECT_EQ(two->Numbers(), all);
  EXPECT_EQ(one->Places(), two->Places()) << "each event framed once, its bytes shared";
  EXPECT_TRUE(slow->Numbers().empty());

  slow->Release();
  EXPECT_EQ(slow->Numbers(), all) << "within the bound nothing is lost";
  EXPECT_EQ(slow->Places(), one->Places()) << "taken later, still the same bytes";
  EXPECT_FALSE(slow->Closed());

  slow->Hold();
  for (int i = within; i < 3 * within; ++i) hub_->Publish("log", "prj_a", nlohmann::json{{"n", i}, {"s", big}});
  EXPECT_TRUE(slow->Closed());
  EXPECT_EQ(one->Numbers().size(), static_cast<size_t>(3 * within));
}

// A client on a real socket that stops reading, with a small receive buffer.
class HeldReader {
 public:
  explicit HeldReader(const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    const std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~HeldReader() { ::close(fd_); }
  bool Ok() const { return ok_; }
  // Whether the socket already says the connection is over, without reading a byte.
  bool EndSignalled() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
  }
  // Reads on until the end (true) or until nothing came for a second (false).
  bool ReadToEnd() {
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;  // the end, or a reset
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  // The "n" of every event read, in order.
  std::vector<int> Numbers() const {
    std::vector<int> out;
    for (size_t at = text_.find("\"n\":"); at != std::string::npos; at = text_.find("\"n\":", at + 4)) {
      out.push_back(std::atoi(text_.c_str() + at + 4));
    }
    return out;
  }
  const std::string& Text() const { return text_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string text_;
};

// A stream whose reader stalls past the queue's bound is ended: once the reader reads again
// it gets a whole prefix of the events and then the end of the response, not a stream that
// stays open with events missing.
TEST_F(StreamsTest, AHeldBackReaderThatMissedEventsSeesTheEnd) {
  HeldReader r(addr_);
  ASSERT_TRUE(r.Ok());
  ASSERT_TRUE(testkit::Eventually([&] { return streams_->Count() == 1; }));
  // More than the socket's buffers take, so events wait and then pass the queue's bound.
  const std::string pad(4096, 'x');
  const int sent = 4000;
  for (int i = 0; i < sent; ++i) hub_->Publish("shot", "prj_a", nlohmann::json{{"n", i}, {"s", pad}});
  ASSERT_TRUE(r.ReadToEnd()) << "the stream stayed open after losing events";
  EXPECT_TRUE(r.Text().ends_with("0\r\n\r\n")) << "the response's own end";
  auto got = r.Numbers();
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), static_cast<size_t>(sent));
  std::vector<int> prefix(got.size());
  std::iota(prefix.begin(), prefix.end(), 0);
  EXPECT_EQ(got, prefix) << "what came has no gap";
  EXPECT_TRUE(testkit::Eventually([&] { return streams_->Count() == 0; }));
}

// A write that times out ends the stream so that a reader still held back sees the end at
// once (a reset): an orderly close would wait behind the bytes its window refuses.
TEST_F(StreamsTest, AWriteThatTimesOutEndsTheStreamForAHeldBackReader) {
  net::ServerOptions o;
  o.WriteTimeout = 300ms;
  net::Server srv(router(), o);
  std::string addr = start(srv);
  HeldReader r(addr);
  ASSERT_TRUE(r.Ok());
  ASSERT_TRUE(testkit::Eventually([&] { return streams_->Count() == 1; }));
  // One event larger than every buffer on the way (yet within the stream's queue limit):
  // nothing is lost, the write just stalls.
  hub_->Publish("shot", "prj_a", nlohmann::json{{"n", 0}, {"s", std::string(12 << 20, 'x')}});
  EXPECT_TRUE(testkit::Eventually([&] { return r.EndSignalled(); })) << "no end reached the held-back reader";
  EXPECT_TRUE(testkit::Eventually([&] { return streams_->Count() == 0; }));
}

}  // namespace
}  // namespace api
