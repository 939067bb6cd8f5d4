#pragma once
// An API server over the engine's test rig, served in process (the router on the calling
// thread), with the fake gateway standing for the model API and the account service.

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/server.h"
#include "auth/auth.h"
#include "net/server.h"
#include "pipeline/test_rig.h"

namespace api::testonline {

inline constexpr std::string_view kSecret = "a server secret of some length";

// Two gateway accounts: Lin (phone and e-mail) and Mo (e-mail only).
inline testkit::Account lin() {
  return {.ID = "10001", .Name = "林", .Email = "lin@example.com", .Phone = "13800138000", .Password = "pw-lin"};
}
inline testkit::Account mo() {
  return {.ID = "u-mo", .Name = "", .Email = "mo@example.com", .Phone = "", .Password = "pw-mo"};
}

struct Reply {
  int Status = 0;
  net::Headers Header;
  std::string Body;
  nlohmann::json JSON() const { return nlohmann::json::parse(Body, nullptr, false); }
  std::string Error() const {
    auto j = JSON();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

struct Call {
  std::string Method = "GET";
  std::string Target{};
  std::string Body{};
  std::map<std::string, std::string> Header{};
  std::string Cookie{};  // kr_session value; "" sends none
  std::string Remote = "198.51.100.7:40000";  // the peer
};

class Online {
 public:
  pipeline::testrig::Rig rig;
  config::Config cfg;
  std::shared_ptr<Server> srv;
  net::Router router;
  std::unique_ptr<net::Server> http;  // once Serve was called
  std::chrono::milliseconds streamPing = Streams::kPing;  // at the next build

  explicit Online(bool saas = true, std::string secret = std::string(kSecret))
      : rig({.live = true, .saas = saas, .tune = [](config::Config& c) { c.ForceMock = true; }}) {
    rig.gw->AddAccount(lin());
    rig.gw->AddAccount(mo());
    rig.eng->Recover();  // the built-in hits
    build(std::move(secret));
  }

  // A new server (and its key resolver) over the same engine, as after a restart.
  void build(std::string secret) {
    cfg = rig.cfg;
    cfg.Secret = std::move(secret);
    cfg.AuthURL = rig.gw->RootURL();
    cfg.RegisterURL = "https://web.orvane.test";
    auto s = Server::New({cfg, rig.st, rig.hub, rig.eng, nullptr, pagesLoopback_, streamPing});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    srv = std::move(*s);
    router = srv->Handler();
  }

  // Serves the router over HTTP on a free loopback port (for the event stream); its address.
  std::string Serve() {
    auto l = net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return "";
    http = std::make_unique<net::Server>(srv->Handler());
    EXPECT_FALSE(http->Start(std::move(*l)));
    return http->Addr();
  }

  // A new server whose page client also admits 127.0.0.1 (a test page that hangs).
  void LoopbackPages() {
    pagesLoopback_ = true;
    build(cfg.Secret);
  }

  // Reopens store, hub and engine over the same folder, then the server.
  void restart(std::string secret) {
    http.reset();
    srv.reset();
    router = net::Router();
    rig.open();
    build(std::move(secret));
  }

  Reply Do(const Call& c) {
    net::Request req = net::Request::Make(c.Method, c.Target, c.Body);
    req.RemoteAddr = c.Remote;
    req.Header.Set("Host", "127.0.0.1:7788");
    for (const auto& [k, v] : c.Header) req.Header.Set(k, v);
    if (!c.Cookie.empty()) req.Header.Set("Cookie", "kr_session=" + c.Cookie);
    net::Response r = router.Serve(req);
    return {r.Status, r.Header, r.View ? std::string(*r.View) : r.Body};
  }
  Reply Get(std::string target, std::string cookie = "") {
    return Do({.Method = "GET", .Target = std::move(target), .Cookie = std::move(cookie)});
  }
  Reply Send(std::string method, std::string target, nlohmann::json body, std::string cookie = "") {
    return Do({.Method = std::move(method), .Target = std::move(target), .Body = body.is_null() ? "" : body.dump(),
               .Cookie = std::move(cookie)});
  }

  Reply Login(std::string account, std::string password, std::string remote = "198.51.100.7:40000") {
    return Do({.Method = "POST", .Target = "/api/auth/login",
               .Body = nlohmann::json{{"account", account}, {"password", password}}.dump(), .Remote = std::move(remote)});
  }
  // Signs in and returns the session cookie's value.
  std::string SignIn(const testkit::Account& a) {
    Reply r = Login(a.Email.empty() ? a.Phone : a.Email, a.Password);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return CookieOf(r);
  }

  // The value of the kr_session cookie a reply sets.
  static std::string CookieOf(const Reply& r) {
    std::string c = r.Header.Get("Set-Cookie");
    constexpr std::string_view kName = "kr_session=";
    if (!c.starts_with(kName)) return "";
    return c.substr(kName.size(), c.find(';') - kName.size());
  }

 private:
  bool pagesLoopback_ = false;
};

}  // namespace api::testonline
