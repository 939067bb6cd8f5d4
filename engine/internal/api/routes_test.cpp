// The route table and the middleware chain over a real server: unknown API paths, the Host
// check, cross-site writes, oversized and form-encoded bodies.

#include <string>

#include <gtest/gtest.h>

#include "api/reply.h"
#include "api/test_server.h"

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
  Env env;  // configured to listen on 127.0.0.1:7788
  struct {
    const char* host;
    int want;
  } cases[] = {
      {"127.0.0.1", 200},       {"127.0.0.1:1234", 200}, {"localhost:7788", 200}, {"LocalHost", 200},
      {"[::1]:7788", 200},      {"[::1]", 200},          {"evil.example:7788", 403},
      {"127.0.0.1.evil.example", 403}, {"localhost.evil.example:80", 403}, {"192.168.1.9:7788", 403},
      {"[::2]:7788", 403},
  };
  for (const auto& c : cases) {
    auto r = env.call("GET", "/api/health", "", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.want) << c.host;
    if (c.want == 403) {
      EXPECT_EQ(r.error(), "仅接受本机地址的请求") << c.host;
      // The front-end and media are refused alike: a rebinding page must read nothing.
      EXPECT_EQ(env.call("GET", "/", "", {{"Host", c.host}}).status, 403) << c.host;
    }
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
  std::string big = R"({"tier":")" + std::string(kDecodeLimit + 1024, 'x') + R"("})";
  auto r = env.call("POST", "/api/estimate", big);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.error().starts_with("请求体格式错误: ")) << r.body.substr(0, 200);

  auto form = env.call("POST", "/api/projects", "title=x&episodes=3",
                       {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 400);
  EXPECT_TRUE(form.error().starts_with("请求体格式错误: ")) << form.body;
}

}  // namespace
}  // namespace api
