#include "shell.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "net/server.h"

namespace shell {
namespace {

TEST(UIURL, Addresses) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"0.0.0.0:7788", "http://127.0.0.1:7788/"},
      {"127.0.0.1:7788", "http://127.0.0.1:7788/"},
      {":7788", "http://127.0.0.1:7788/"},
      {"[::]:7788", "http://127.0.0.1:7788/"},
      {"[::1]:9000", "http://[::1]:9000/"},
      {"localhost:80", "http://localhost:80/"},
      {"localhost", "http://localhost/"},    // no port: used whole
      {"::1", "http://::1/"},                // too many colons: used whole
      {"[::1]", "http://[::1]/"},            // brackets without a port
  };
  for (const auto& c : cases) EXPECT_EQ(UIURL(c.addr), c.want) << c.addr;
}

TEST(ToUTF16, TitleAndInvalidText) {
  std::u16string out;
  ASSERT_TRUE(ToUTF16(kTitle, out));
  EXPECT_EQ(out, u"巢芽 Kestrun");
  ASSERT_TRUE(ToUTF16("\xF0\x9F\x8E\xAC", out));  // beyond the basic plane: a surrogate pair
  EXPECT_EQ(out, u"\U0001F3AC");
  out = u"kept";
  EXPECT_FALSE(ToUTF16("\xff", out));
  EXPECT_EQ(out, u"kept");
}

// A server on a free loopback port answering GET /api/health with the given reply.
struct Answering {
  explicit Answering(net::Response reply, std::chrono::milliseconds delay = {}) {
    net::Router r;
    r.Blocking("GET", "/api/health", [reply, delay](net::Request&, const base::Token& tok) {
      if (delay.count() > 0) (void)tok.Sleep(delay);
      return reply;
    });
    server = std::make_unique<net::Server>(std::move(r));
    auto l = net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    addr = l->Addr();
    EXPECT_FALSE(server->Start(std::move(*l)));
  }
  std::unique_ptr<net::Server> server;
  std::string addr;
};

TEST(EngineRunning, OnlyAnEngineCounts) {
  auto d = NewDesktop();
  struct Case {
    const char* name;
    net::Response reply;
    bool want;
  } cases[] = {
      {"engine", net::Response::JSON(200, R"({"ok":true,"edition":"client","version":"0.1.0"})"), true},
      {"no edition", net::Response::JSON(200, R"({"ok":true})"), false},
      {"empty edition", net::Response::JSON(200, R"({"edition":""})"), false},
      {"edition not text", net::Response::JSON(200, R"({"edition":1})"), false},
      {"not JSON", net::Response::Text(200, "hello"), false},
      {"status", net::Response::JSON(503, R"({"edition":"client"})"), false},
  };
  for (auto& c : cases) {
    Answering srv(c.reply);
    EXPECT_EQ(d->EngineRunning(srv.addr), c.want) << c.name;
  }
}

TEST(EngineRunning, NothingListeningOrTooSlow) {
  auto d = NewDesktop();
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = l->Addr();
  l = net::Listener::Listen("127.0.0.1:0");  // the first one closes: nothing listens there
  EXPECT_FALSE(d->EngineRunning(addr));

  // An engine that answers only after the two-second limit counts as none.
  Answering slow(net::Response::JSON(200, R"({"edition":"client"})"), std::chrono::seconds(30));
  EXPECT_FALSE(d->EngineRunning(slow.addr));
}

}  // namespace
}  // namespace shell
