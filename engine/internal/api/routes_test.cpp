// The route table and the middleware chain over a real server: unknown API paths, the Host
// check, cross-site writes, oversized and form-encoded bodies.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/reply.h"
#include "api/test_server.h"
#include "net/test_helpers.h"
#include "store/store.h"

namespace api {
namespace {

using apitest::Env;

TEST(Routes, UnservedAPIPathsAnswerJSONNotFoundNever405) {
  Env env;
  struct {
    const char* method;
    const char* path;
  } cases[] = {
      {"DELETE", "/api/health"},
      {"GET", "/api/nothing"},
      {"GET", "/api/projects/p1/nothing"},
      {"POST", "/api/projects/p1/episodes"},
      {"PUT", "/api/stats"},
      {"GET", "/api/"},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.method, c.path);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n") << c.method << " " << c.path;
  }
  // "/api" itself belongs to the front-end.
  auto ui = env.get("/api");
  EXPECT_EQ(ui.status, 200);
  EXPECT_NE(ui.header.Get("Content-Type").find("text/html"), std::string::npos);
}

TEST(Routes, DesktopAnswersOnlyRequestsNamingThisMachine) {
  // Every listen address admits these, any port.
  const std::vector<std::string> local = {"127.0.0.1", "127.0.0.1:1234", "localhost:7788", "LocalHost",
                                          "[::1]:7788", "[::1]"};
  // Names, and names dressed as addresses: a rebinding page can name only these.
  const std::vector<std::string> names = {"evil.example:7788", "127.0.0.1.evil.example", "localhost.evil.example:80",
                                          "192.168.1.9.nip.io:7788", "192.168.1"};
  // No host at all by the RFC's grammar: refused before any route (400), so read by none.
  const std::vector<std::string> invalid = {"[::2", "::2", "127.0.0.1:foo bar"};
  // On every interface the network's devices name the engine by its address.
  const std::vector<std::string> literals = {"192.168.1.9:7788", "10.0.0.5", "[::2]:7788", "[FE80::1]", "[2001:db8::7]:80"};
  struct {
    const char* listen;
    bool wildcard;
  } listens[] = {{"127.0.0.1:7788", false}, {"0.0.0.0:7788", true}, {":7788", true}, {"[::]:7788", true}};
  for (const auto& l : listens) {
    Env env({.tune = [&](config::Config& c) { c.Addr = l.listen; }});
    auto expect = [&](const std::string& host, int want) {
      auto r = env.call("GET", "/api/health", "", {{"Host", host}});
      EXPECT_EQ(r.status, want) << l.listen << " " << host;
      if (want != 403) return;
      EXPECT_EQ(r.error(), "仅接受本机地址的请求") << l.listen << " " << host;
      // The front-end and media are refused alike: a rebinding page must read nothing.
      EXPECT_EQ(env.call("GET", "/", "", {{"Host", host}}).status, 403) << l.listen << " " << host;
    };
    for (const auto& h : local) expect(h, 200);
    for (const auto& h : names) expect(h, 403);
    for (const auto& h : invalid) expect(h, 400);
    for (const auto& h : literals) expect(h, l.wildcard ? 200 : 403);
  }
}

TEST(Routes, ConfiguredListenHostIsThisMachineToo) {
  Env env({.tune = [](config::Config& c) { c.Addr = "kestrun.lan:7788"; }});
  EXPECT_EQ(env.call("GET", "/api/health", "", {{"Host", "KESTRUN.lan:9"}}).status, 200);
  EXPECT_EQ(env.call("GET", "/api/health", "", {{"Host", "other.lan:7788"}}).status, 403);
}

TEST(Routes, CrossSiteWritesAreRefused) {
  Env env;
  std::string host = env.http->Addr();
  struct {
    const char* method;
    std::string origin;  // "" sends none
    bool refused;
  } cases[] = {
      {"POST", "", false},
      {"POST", "http://" + host, false},
      {"POST", "HTTP://" + host, false},
      {"POST", "http://" + host + "/page", false},
      {"POST", "http://evil.example", true},
      {"POST", "http://" + host.substr(0, host.find(':')) + ":1", true},  // another port
      {"POST", "null", true},
      {"POST", "not a url", true},
      {"PUT", "http://evil.example", true},
      {"DELETE", "http://evil.example", true},
      {"GET", "http://evil.example", false},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    std::string path = std::string(c.method) == "GET" ? "/api/stats" : "/api/estimate";
    if (std::string(c.method) == "PUT") path = "/api/routing";
    if (std::string(c.method) == "DELETE") path = "/api/projects/nope";
    auto r = env.call(c.method, path, "{}", h);
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << c.method << " " << c.origin;
      EXPECT_EQ(r.body, "{\"error\":\"跨站请求已拒绝\"}\n") << c.method << " " << c.origin;
    } else {
      EXPECT_NE(r.status, 403) << c.method << " " << c.origin << ": " << r.body;
    }
  }
}

TEST(Routes, OversizedAndFormBodiesAnswerTheDecodingError) {
  Env env;
  // The decoder's text quotes what it read last; the reply keeps a short excerpt of it.
  struct {
    const char* name;
    std::string body;
  } bad[] = {
      {"string cut by the limit", R"({"tier":")" + std::string(kDecodeLimit + 1024, 'x') + R"("})"},
      {"5 MiB unterminated string", R"([")" + std::string(5u << 20, 'x')},
      {"control character after a long string", R"({"tier":")" + std::string(1u << 20, 'x') + "\n\"}"},
  };
  for (const auto& c : bad) {
    auto r = env.call("POST", "/api/estimate", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_TRUE(r.error().starts_with("请求体格式错误: ")) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_LT(r.body.size(), 600u) << c.name << ": " << r.body.substr(0, 200);
  }

  auto form = env.call("POST", "/api/projects", "title=x&episodes=3",
                       {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 400);
  EXPECT_TRUE(form.error().starts_with("请求体格式错误: ")) << form.body;
}

// Only the first kDecodeLimit bytes of a body are read: a valid value followed by any
// amount of anything is that value.
TEST(Routes, AValidBodyIsReadWhateverFollowsIt) {
  Env env;
  for (size_t tail : {size_t{1} << 20, size_t{9} << 20}) {
    auto r = env.call("POST", "/api/projects", R"({"title":"长尾"})" + std::string(tail, ' ') + "x");
    EXPECT_EQ(r.status, 201) << tail << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.json().value("title", ""), "长尾") << tail;
  }
}

// Refusals of the HTTP layer under /api/ are JSON errors like every other; elsewhere the
// server's plain text.
TEST(Routes, HTTPLayerRefusalsUnderTheAPIAreJSON) {
  Env env;
  struct {
    const char* name;
    std::string raw;
    int status;
    bool json;
  } cases[] = {
      {"bad escape", "GET /api/a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, true},
      {"head too large", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431, true},
      {"head too large elsewhere", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431, false},
  };
  for (const auto& c : cases) {
    net::nettest::RawConn conn(net::nettest::PortOf(*env.http));
    conn.Send(c.raw);
    std::string raw;
    EXPECT_TRUE(conn.WaitClosed(&raw)) << c.name;
    EXPECT_TRUE(raw.starts_with(fmt::format("HTTP/1.1 {}", c.status))) << c.name << ": " << raw.substr(0, 200);
    bool json = raw.find("application/json") != std::string::npos && raw.find("{\"error\":") != std::string::npos;
    EXPECT_EQ(json, c.json) << c.name << ": " << raw.substr(0, 300);
  }
}

// A write the database cannot make is never the client's fault: 500 with the database's own
// text on every route, while a body that fails validation is still 400.
TEST(Routes, FailedStoreWritesAnswer500) {
  Env env;
  auto p = env.rig.project();
  auto e = env.rig.episode(p.ID, 1, [](store::Episode& x) { x.Status = "review"; });
  auto s1 = env.rig.shot(e, 1);
  auto s2 = env.rig.shot(e, 2);
  ASSERT_FALSE(env.rig.st->Close());
  std::string ep = "/api/projects/" + p.ID + "/episodes/" + e.ID;
  struct {
    const char* method;
    std::string path, body;
    int want;
  } cases[] = {
      {"PATCH", "/api/projects/" + p.ID, R"({"title":"满盘"})", 500},
      {"POST", "/api/projects", R"({"title":"满盘"})", 500},
      {"PATCH", ep, R"({"selected":true})", 500},
      {"PATCH", "/api/shots/" + s1.ID, R"({"action":"改"})", 500},
      {"POST", ep + "/shots", R"({"action":"新镜头"})", 500},
      {"PUT", ep + "/order", R"({"ids":[")" + s2.ID + R"(",")" + s1.ID + R"("]})", 500},
      {"DELETE", "/api/shots/" + s2.ID, "", 500},
      {"PUT", "/api/lanes/image", R"({"limit":3})", 500},
      {"PATCH", "/api/shots/" + s1.ID, R"({"kind":"dance"})", 400},
      {"PUT", "/api/lanes/nothing", R"({"limit":3})", 400},
  };
  for (const auto& c : cases) {
    auto r = env.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.path << ": " << r.body;
    if (c.want == 500) {
      EXPECT_EQ(r.error(), "sql: database is closed") << c.method << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace api
