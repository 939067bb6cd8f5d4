// Waits on the gateway and its account service are bounded apart from the server's
// workers: with the gateway hanging, a burst of calls holds only its bound, the excess is
// answered at once, and everyone else's work is served as on an idle engine.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/test_online.h"
#include "api/test_server.h"
#include "net/test_helpers.h"

namespace api {
namespace {

using apitest::Env;
using net::nettest::RawConn;

constexpr std::string_view kBusy = "同时等待 Orvane 的请求过多，请稍后再试";

// The same request sent at once on n connections of its own; replies are read as they come.
class Burst {
 public:
  Burst(uint16_t port, const std::string& request, int n) {
    for (int i = 0; i < n; ++i) {
      conns_.push_back(std::make_unique<RawConn>(port));
      EXPECT_TRUE(conns_.back()->connected() && conns_.back()->Send(request)) << i;
      got_.emplace_back();
      done_.push_back(false);
    }
  }

  // Waits until n connections have answered and closed (or a guard limit passed); their
  // replies, and how many still wait.
  std::vector<std::string> Answered(size_t n, size_t* waiting) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t closed = 0;
    while (closed < n && std::chrono::steady_clock::now() < end) {
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (!done_[i] && !conns_[i]->ReadSome(&got_[i], std::chrono::milliseconds(0))) {
          done_[i] = true;
          ++closed;
        }
      }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (done_[i]) out.push_back(got_[i]);
    }
    *waiting = conns_.size() - out.size();
    return out;
  }

 private:
  std::vector<std::unique_ptr<RawConn>> conns_;
  std::vector<std::string> got_;
  std::vector<bool> done_;
};

std::string rawRequest(std::string_view method, std::string_view path, const net::Headers& h, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n";
  out += "Connection: close\r\nContent-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : h) out += k + ": " + v + "\r\n";
  return out + "\r\n" + std::string(body);
}

// Each reply of a burst answered the bound's refusal.
void expectBusy(const std::vector<std::string>& replies) {
  for (const std::string& r : replies) {
    ASSERT_TRUE(r.starts_with("HTTP/1.1 429 ")) << r;
    auto body = nlohmann::json::parse(r.substr(r.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(body, (nlohmann::json{{"error", kBusy}})) << r;
  }
}

net::Headers cookie(const std::string& session) {
  net::Headers h;
  if (!session.empty()) h.Set("Cookie", "kr_session=" + session);
  return h;
}

std::string signIn(Env& env, const testkit::Account& a) {
  auto r = env.call("POST", "/api/auth/login", nlohmann::json{{"account", a.Email}, {"password", a.Password}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  std::string c = r.header.Get("Set-Cookie");
  return c.substr(c.find('=') + 1, c.find(';') - c.find('=') - 1);
}

pipeline::testrig::RigOpts onlineRig() {
  // The fake gateway is the account service too.
  return {.live = true, .saas = true, .tune = [](config::Config& c) { c.AuthURL = c.BaseURL.substr(0, c.BaseURL.rfind("/v1")); }};
}

TEST(Bounds, HungGatewayCallsHoldOnlyTheirBoundAndLeaveOthersTheirWork) {
  struct Case {
    const char* name;
    bool online;
    const char* method;
    const char* path;  // a route that waits on the gateway
    const char* body;
    const char* gatewayMethod;
    const char* gatewayPath;
    size_t bound;  // what one requester may hold
  };
  const Case cases[] = {
      {"online balance", true, "GET", "/api/orvane/balance", "", "GET", "/v1/balance", 4},
      {"online hit analysis", true, "POST", "/api/hits/analyze", R"({"text":"霸总 重生 逆袭"})", "POST",
       "/v1/chat/completions", 4},
      {"desktop settings test", false, "POST", "/api/settings/test", "", "POST", "/v1/chat/completions", 32},
  };
  // More than the server's workers.
  constexpr int kBurst = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.online ? onlineRig() : pipeline::testrig::RigOpts{.live = true});
    std::string self, other;
    if (c.online) {
      env.rig.gw->AddAccount(testonline::lin());
      env.rig.gw->AddAccount(testonline::mo());
      self = signIn(env, testonline::lin());
      other = signIn(env, testonline::mo());
    }
    env.rig.gw->Always(c.gatewayMethod, c.gatewayPath, testkit::Reply::Hung());

    Burst burst(net::nettest::PortOf(*env.http), rawRequest(c.method, c.path, cookie(self), c.body), kBurst);
    size_t waiting = 0;
    auto replies = burst.Answered(kBurst - c.bound, &waiting);
    EXPECT_EQ(waiting, c.bound);
    expectBusy(replies);
    ASSERT_TRUE(env.rig.gw->WaitRequests(c.bound, c.gatewayPath));
    EXPECT_EQ(env.rig.gw->Count(c.gatewayPath), c.bound);

    // The records are served as on an idle engine.
    auto created = env.call("POST", "/api/projects", R"({"title":"另一部"})", cookie(other));
    ASSERT_EQ(created.status, 201) << created.body;
    std::string id = created.json().value("id", "");
    auto list = env.call("GET", "/api/projects", "", cookie(other));
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find(id), std::string::npos);
    EXPECT_EQ(env.call("POST", "/api/projects/" + id + "/pause", "", cookie(other)).status, 200);
    if (c.online) {
      // Another user's gateway calls have their own share.
      auto gen = env.call("GET", "/api/orvane/generations", "", cookie(other));
      EXPECT_EQ(gen.status, 200) << gen.body;
    }
    env.rig.gw->ReleaseHangs();
  }
}

std::string loginBody(const testkit::Account& a) {
  return nlohmann::json{{"account", a.Email}, {"password", a.Password}}.dump();
}

net::Headers fromAddress(const std::string& ip) {
  net::Headers h;
  h.Set("X-Real-IP", ip);  // behind a local proxy
  return h;
}

// Sign-ins over the account calls' bound wait for one: a burst of first sign-ins, each with
// an account of its own and its key to make, is served whole, from many addresses or from
// one (an office behind one NAT), while the account service takes its time to answer.
TEST(Bounds, SignInBurstsOverTheBoundAreAllServed) {
  struct Case {
    const char* name;
    int accounts;
    int addresses;
  };
  const Case cases[] = {{"distinct addresses", 60, 60}, {"one address", 20, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(onlineRig());
    env.rig.gw->Always("POST", "/auth/login", testkit::Reply::Pass().After(std::chrono::milliseconds(100)));
    env.rig.gw->Always("POST", "/dash/keys", testkit::Reply::Pass().After(std::chrono::milliseconds(100)));
    std::vector<std::unique_ptr<Burst>> bursts;
    for (int i = 0; i < c.accounts; ++i) {
      testkit::Account a{.ID = std::to_string(20000 + i), .Name = "", .Email = fmt::format("u{}@example.com", i),
                         .Phone = "", .Password = "pw"};
      env.rig.gw->AddAccount(a);
      bursts.push_back(std::make_unique<Burst>(
          net::nettest::PortOf(*env.http),
          rawRequest("POST", "/api/auth/login", fromAddress(fmt::format("198.51.100.{}", i % c.addresses)), loginBody(a)),
          1));
    }
    for (int i = 0; i < c.accounts; ++i) {
      size_t waiting = 0;
      auto replies = bursts[i]->Answered(1, &waiting);
      ASSERT_EQ(replies.size(), 1u) << i;
      EXPECT_TRUE(replies[0].starts_with("HTTP/1.1 200 ")) << i << ": " << replies[0];
    }
    EXPECT_EQ(env.rig.gw->Count("/dash/keys"), static_cast<size_t>(c.accounts));
  }
}

// A hung account service holds only the calls it was given: sign-ins of other users are
// served on the calls left, and sign-ins that find none free end at their wait with the
// busy text, as they do once every call hangs.
TEST(Bounds, HungSignInsHoldOnlyTheirShareAndWaitersEndAtTheirBound) {
  constexpr auto kWait = std::chrono::milliseconds(500);
  Env env(onlineRig(), [&](Deps& d) { d.SignInWait = kWait; });
  env.rig.gw->AddAccount(testonline::lin());
  env.rig.gw->AddAccount(testonline::mo());
  env.rig.gw->Always("POST", "/auth/login", testkit::Reply::Hung(), {.Body = "lin@example.com", .File = ""});
  const uint16_t port = net::nettest::PortOf(*env.http);
  constexpr size_t kShare = 4;
  auto linFrom = [&](const std::string& ip, int n) {
    return std::make_unique<Burst>(port, rawRequest("POST", "/api/auth/login", fromAddress(ip), loginBody(testonline::lin())),
                                   n);
  };

  // One address: its share hangs, the rest wait out their bound and are told busy.
  auto first = linFrom("203.0.113.1", 10);
  size_t waiting = 0;
  expectBusy(first->Answered(10 - kShare, &waiting));
  EXPECT_EQ(waiting, kShare);
  ASSERT_TRUE(env.rig.gw->WaitRequests(kShare, "/auth/login"));
  EXPECT_EQ(env.rig.gw->Count("/auth/login"), kShare);
  // More addresses hang theirs: all but one share of the 32 calls.
  constexpr size_t kCalls = 32;
  std::vector<std::unique_ptr<Burst>> more;
  for (size_t i = 2; i <= kCalls / kShare - 1; ++i) more.push_back(linFrom(fmt::format("203.0.113.{}", i), 4));
  ASSERT_TRUE(env.rig.gw->WaitRequests(kCalls - kShare, "/auth/login"));
  // Another user signs in on a call left over.
  auto mo = env.call("POST", "/api/auth/login", loginBody(testonline::mo()), fromAddress("203.0.113.99"));
  EXPECT_EQ(mo.status, 200) << mo.body;

  // Every call hangs: a sign-in from anywhere waits its bound, then is refused.
  auto last = linFrom("203.0.113.50", 4);
  ASSERT_TRUE(env.rig.gw->WaitRequests(kCalls + 1, "/auth/login"));
  auto late = env.call("POST", "/api/auth/login", loginBody(testonline::mo()), fromAddress("203.0.113.100"));
  EXPECT_EQ(late.status, 429);
  EXPECT_EQ(late.error(), kBusy);
  EXPECT_EQ(env.rig.gw->Count("/auth/login"), kCalls + 1) << "the hung calls stay the only ones";
  env.rig.gw->ReleaseHangs();
}

// A sign-in refused as busy never tried a password, so it costs its address nothing: an
// office whose sign-ins waited out their bound may try again at once, and wrong passwords
// still count as they always did.
TEST(Bounds, BusyRefusalsCostTheAddressNoAttempt) {
  constexpr auto kWait = std::chrono::milliseconds(300);
  Env env(onlineRig(), [&](Deps& d) { d.SignInWait = kWait; });
  env.rig.gw->AddAccount(testonline::lin());
  env.rig.gw->AddAccount(testonline::mo());
  env.rig.gw->Always("POST", "/auth/login", testkit::Reply::Hung(), {.Body = "lin@example.com", .File = ""});
  const uint16_t port = net::nettest::PortOf(*env.http);
  const std::string office = "203.0.113.5";
  auto from = [&](const std::string& body, int n) {
    return std::make_unique<Burst>(port, rawRequest("POST", "/api/auth/login", fromAddress(office), body), n);
  };

  // The address's 4 calls hang (4 attempts), 12 more wait out their bound.
  auto hung = from(loginBody(testonline::lin()), 4);
  ASSERT_TRUE(env.rig.gw->WaitRequests(4, "/auth/login"));
  auto busy = from(loginBody(testonline::lin()), 12);
  size_t waiting = 0;
  expectBusy(busy->Answered(12, &waiting));
  env.rig.gw->ReleaseHangs();
  auto released = hung->Answered(4, &waiting);
  EXPECT_EQ(released.size(), 4u);

  // 16 attempts left to the address: each tries its password, the next is refused.
  const std::string wrong = nlohmann::json{{"account", "mo@example.com"}, {"password", "nope"}}.dump();
  for (int i = 0; i < 16; ++i) {
    auto r = env.call("POST", "/api/auth/login", wrong, fromAddress(office));
    ASSERT_EQ(r.status, 401) << i << ": " << r.body;
  }
  auto limited = env.call("POST", "/api/auth/login", loginBody(testonline::mo()), fromAddress(office));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), "登录尝试过于频繁，请 10 分钟后再试");
}

// With every outside wait hung at its bound at once (pages, gateway calls, account calls)
// and hundreds of sign-ins waiting for an account call, most workers are still free: the
// waiting sign-ins hold none, so writes, health and lists are served, and the waiting
// sign-ins all get in once the account service answers.
TEST(Bounds, EveryWaitHungAtOnceLeavesTheOthersTheirWorkers) {
  Env env(onlineRig(), [&](Deps& d) { d.PagesLoopbackForTesting = true; });
  auto page = std::move(*testkit::FakeGateway::Start());
  page->Always("GET", "/hang", testkit::Reply::Hung());
  env.rig.gw->AddAccount(testonline::mo());
  env.rig.gw->AddAccount({.ID = "u-stuck", .Name = "", .Email = "stuck@example.com", .Phone = "", .Password = "pw"});
  std::vector<std::string> users;
  for (int i = 0; i < 8; ++i) {
    testkit::Account a{.ID = fmt::format("u-{}", i), .Name = "", .Email = fmt::format("w{}@example.com", i),
                       .Phone = "", .Password = "pw"};
    env.rig.gw->AddAccount(a);
    users.push_back(signIn(env, a));
  }
  std::string other = signIn(env, testonline::mo());
  const size_t signedIn = env.rig.gw->Count("/auth/login");
  env.rig.gw->Always("POST", "/auth/login", testkit::Reply::Hung(), {.Body = "stuck@example.com", .File = ""});
  env.rig.gw->Always("GET", "/v1/generations", testkit::Reply::Hung());
  const uint16_t port = net::nettest::PortOf(*env.http);

  std::vector<std::unique_ptr<Burst>> hung;
  const std::string hangPage = nlohmann::json{{"url", page->RootURL() + "/hang"}}.dump();
  for (const std::string& u : users) {
    hung.push_back(std::make_unique<Burst>(port, rawRequest("GET", "/api/orvane/generations", cookie(u), ""), 4));
    hung.push_back(std::make_unique<Burst>(port, rawRequest("POST", "/api/hits/analyze", cookie(u), hangPage), 2));
  }
  for (int i = 0; i < 8; ++i) {
    hung.push_back(std::make_unique<Burst>(
        port,
        rawRequest("POST", "/api/auth/login", fromAddress(fmt::format("192.0.2.{}", i)),
                   nlohmann::json{{"account", "stuck@example.com"}, {"password", "pw"}}.dump()),
        4));
  }
  ASSERT_TRUE(env.rig.gw->WaitRequests(32, "/v1/generations"));
  ASSERT_TRUE(page->WaitRequests(16, "/hang"));
  ASSERT_TRUE(env.rig.gw->WaitRequests(signedIn + 32, "/auth/login"));

  // More sign-ins waiting than there are workers.
  constexpr int kWaiting = 300;
  std::vector<std::unique_ptr<Burst>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    testkit::Account a{.ID = std::to_string(30000 + i), .Name = "", .Email = fmt::format("m{}@example.com", i),
                       .Phone = "", .Password = "pw"};
    env.rig.gw->AddAccount(a);
    waiting.push_back(std::make_unique<Burst>(
        port, rawRequest("POST", "/api/auth/login", fromAddress(fmt::format("198.18.{}.{}", i / 200, i % 200)),
                         loginBody(a)),
        1));
  }
  auto created = env.call("POST", "/api/projects", R"({"title":"照常"})", cookie(other));
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(env.call("GET", "/api/health").status, 200);
  EXPECT_EQ(env.call("GET", "/api/projects", "", cookie(other)).status, 200);
  for (int i = 0; i < kWaiting; ++i) {
    size_t left = 0;
    auto early = waiting[i]->Answered(0, &left);
    ASSERT_TRUE(early.empty()) << i << " was not let wait: " << early[0];
  }

  env.rig.gw->ReleaseHangs();
  page->ReleaseHangs();
  for (int i = 0; i < kWaiting; ++i) {
    size_t left = 0;
    auto replies = waiting[i]->Answered(1, &left);
    ASSERT_EQ(replies.size(), 1u) << i;
    EXPECT_TRUE(replies[0].starts_with("HTTP/1.1 200 ")) << i << ": " << replies[0];
  }
}

}  // namespace
}  // namespace api
