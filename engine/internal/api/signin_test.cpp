// Sign-in, sessions and the gate of the online edition, served in process.

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/online.h"
#include "api/test_online.h"
#include "orvane/orvane.h"
#include "store/store.h"

namespace api {
namespace {

using testonline::Call;
using testonline::Online;
using testonline::Reply;

// Sends requests to an online-edition server that talks to a fake gateway, and checks who gets a
// session, which paths need one, how attempts are counted and how a user's gateway key is made,
// checked and sealed. Each test that needs a server makes its own, so sessions, attempt counts and
// gateway records start empty. A failure is arranged by pushing a reply to the gateway before the
// call that shall meet it. The gateway's call counts then show whether a request reached it. The
// last test covers the desktop edition, where signing in does not exist.
TEST(SignIn, LoginOutcomes) {
  Online o;
  // The row for this account sends the right password, so its 403 comes from the account being
  // disabled.
  o.rig.gw->AddAccount({.ID = "u-off", .Name = "", .Email = "off@example.com", .Phone = "", .Password = "pw", .Disabled = true});
  // An empty reason beside an error means that the reply must not contain the key "reason" at all.
  struct Case {
    std::string name, account, password;
    int status;
    std::string error, reason;  // error "" : success
  } cases[] = {
      {"phone with country code", " +86 138-0013-8000 ", "pw-lin", 200, "", ""},
      {"e-mail", "mo@example.com", "pw-mo", 200, "", ""},
      {"no such phone", "13900000000", "pw", 401,
       "该手机号/邮箱还没有 Orvane 账号。若你平时用 Quellin 节点登录 Orvane，请先在web.orvane.test「账户设置」绑定手机号并设置密码",
       "no_account"},
      {"no such e-mail", "nobody@example.com", "pw", 401,
       "该手机号/邮箱还没有 Orvane 账号。若你平时用 Quellin 节点登录 Orvane，请先在web.orvane.test「账户设置」绑定手机号并设置密码",
       "no_account"},
      {"wrong password", "13800138000", "nope", 401, "密码错误，可点「忘记密码」用手机验证码重置", "bad_password"},
      {"password of spaces reaches the gateway", "13800138000", "   ", 401, "密码错误，可点「忘记密码」用手机验证码重置",
       "bad_password"},
      {"disabled", "off@example.com", "pw", 403, "该 Orvane 账号已停用", ""},
      {"account of spaces", "   ", "pw", 400, "请输入 Orvane 账号（邮箱或手机号）和密码", ""},
      {"no password", "13800138000", "", 400, "请输入 Orvane 账号（邮箱或手机号）和密码", ""},
  };
  for (const Case& c : cases) {
    // Taken before the call, so that the rows answered 400 can show that the count did not move.
    size_t calls = o.rig.gw->Count("/auth/login");
    Reply r = o.Login(c.account, c.password);
    EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
    nlohmann::json j = r.JSON();
    if (c.error.empty()) {
      EXPECT_TRUE(j["user"].is_object()) << c.name;
      EXPECT_EQ(j["edition"], "saas");
      // The cookie value is the session token, 43 characters long.
      EXPECT_EQ(Online::CookieOf(r).size(), 43u) << c.name;
      continue;
    }
    EXPECT_EQ(r.Error(), c.error) << c.name;
    // Just two outcomes carry a reason: an unknown account and a wrong password.
    if (c.reason.empty()) {
      EXPECT_FALSE(j.contains("reason")) << c.name;
    } else {
      EXPECT_EQ(j["reason"], c.reason) << c.name;
    }
    // A refused sign-in must not set or replace a cookie.
    EXPECT_TRUE(r.Header.Get("Set-Cookie").empty()) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(o.rig.gw->Count("/auth/login"), calls) << c.name << ": no gateway call";
    }
  }
  // The password is sent as typed.
  EXPECT_EQ(o.rig.gw->Journal("/auth/login")[5].JSON()["password"], "   ");

  // A malformed body gets the decoder's message, not the one for a missing account or password.
  Reply bad = o.Do({.Method = "POST", .Target = "/api/auth/login", .Body = "{"});
  EXPECT_EQ(bad.Status, 400);
  EXPECT_TRUE(bad.Error().starts_with("请求体格式错误: ")) << bad.Body;
}

TEST(SignIn, GatewayFailures) {
  Online o;
  // A pushed reply answers one call; after it the fake gateway behaves normally again.
  o.rig.gw->Push("POST", "/auth/login", testkit::Reply::JSON(500, {{"error", "db down"}}));
  Reply down = o.Login("13800138000", "pw-lin");
  EXPECT_EQ(down.Status, 502);
  EXPECT_EQ(down.Error(), "Orvane 登录服务暂不可用：/auth/login → HTTP 500: db down");

  // The password is accepted this time, so the failure falls on making the user's key. A sign-in
  // without a key is refused as a whole.
  o.rig.gw->Push("POST", "/dash/keys", testkit::Reply::JSON(500, {{"error", "no keys today"}}));
  Reply nokey = o.Login("13800138000", "pw-lin");
  EXPECT_EQ(nokey.Status, 502);
  EXPECT_EQ(nokey.Error(), "无法为账号开通 Orvane Key：/dash/keys → HTTP 500: no keys today");
  EXPECT_FALSE(o.rig.st->User("10001")) << "a user without key is not saved";
}

// Covers the cookie's attributes, what the store keeps of the session, and the cookie sent behind
// HTTPS.
TEST(SignIn, CookieAndStoredSession) {
  Online o;
  Reply r = o.Login("13800138000", "pw-lin");
  ASSERT_EQ(r.Status, 200) << r.Body;
  std::string c = r.Header.Get("Set-Cookie");
  std::string token = Online::CookieOf(r);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_TRUE(c.find("; Path=/; Expires=") != std::string::npos) << c;
  // The lifetime is given by Expires alone, which is why Max-Age must be missing below.
  EXPECT_TRUE(c.ends_with("GMT; HttpOnly; SameSite=Lax")) << c;
  EXPECT_EQ(c.find("Max-Age"), std::string::npos);
  // Without Domain the browser returns the cookie to this host alone, not to its subdomains.
  EXPECT_EQ(c.find("Domain"), std::string::npos);
  // The request came over plain HTTP, where a browser would not send a Secure cookie back.
  EXPECT_EQ(c.find("Secure"), std::string::npos);

  // Only the token's hash is stored: the database file never holds the token itself.
  auto s = o.rig.st->Session(auth::HashToken(token));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, "10001");
  // The session lasts 720 hours, or 2,592,000,000 ms; the tolerance of 60,000 ms covers the time
  // the test itself takes.
  EXPECT_NEAR(double(s->ExpiresAt - store::Now()), 720.0 * 3600 * 1000, 60e3);
  EXPECT_FALSE(s->WebToken.empty());
  // Looking up the token itself finds nothing, so the record is filed under the hash.
  EXPECT_FALSE(o.rig.st->Session(token));
  // The write-ahead log is searched too, because recent writes can still be there and not yet in
  // the main file.
  for (const char* f : {"/kestrun.db", "/kestrun.db-wal"}) {
    std::ifstream in(o.rig.cfg.DataDir + f, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes.find(token), std::string::npos) << f;
  }

  // The forwarded protocol adds Secure; "HTTPS" in capitals shows that its case does not matter.
  Online p;
  Reply secure = p.Do({.Method = "POST", .Target = "/api/auth/login",
                       .Body = R"({"account":"13800138000","password":"pw-lin"})",
                       .Header = {{"X-Forwarded-Proto", "HTTPS"}}});
  EXPECT_TRUE(secure.Header.Get("Set-Cookie").ends_with("; HttpOnly; Secure; SameSite=Lax"));
}

TEST(SignIn, MeAndLogout) {
  Online o;
  Reply none = o.Get("/api/me");
  EXPECT_EQ(none.Status, 200);
  // A visitor without a session gets 200 and a null user, not a 401, so the page can ask before
  // anyone has signed in.
  EXPECT_EQ(none.JSON(), (nlohmann::json{{"user", nullptr}, {"edition", "saas"}, {"register_url", "https://web.orvane.test"}}));

  // With neither name nor e-mail the user is shown by phone, with the middle hidden: 13912345678
  // becomes 139****5678 in both "name" and "phone".
  o.rig.gw->AddAccount({.ID = "u-phone", .Name = "", .Email = "", .Phone = "13912345678", .Password = "pw"});
  Reply in = o.Login("13912345678", "pw");
  ASSERT_EQ(in.Status, 200);
  std::string cookie = Online::CookieOf(in);
  nlohmann::json user = o.Get("/api/me", cookie).JSON()["user"];
  EXPECT_EQ(user["id"], "u-phone");
  EXPECT_EQ(user["name"], "139****5678");
  EXPECT_EQ(user["phone"], "139****5678");
  EXPECT_EQ(user["email"], "");
  EXPECT_TRUE(user["key_prefix"].get<std::string>().starts_with("sk-fake"));
  // The sealed key belongs to the stored record and must not appear in the reply under its field
  // name.
  EXPECT_EQ(in.Body.find("KeyEnc"), std::string::npos);

  // A second session, there to show that signing out ends just one.
  std::string linCookie = o.SignIn(testonline::lin());
  EXPECT_EQ(o.Get("/api/me", linCookie).JSON()["user"]["name"], "林");

  Reply out = o.Send("POST", "/api/auth/logout", nullptr, cookie);
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(out.JSON(), (nlohmann::json{{"ok", true}}));
  // Same name and path as the sign-in cookie, since a browser replaces a cookie only when these
  // match; Max-Age=0 removes it.
  EXPECT_EQ(out.Header.Get("Set-Cookie"), "kr_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The old cookie is sent again on purpose: the session is gone on the server, whatever the
  // browser keeps.
  EXPECT_EQ(o.Get("/api/projects", cookie).Status, 401);
  EXPECT_EQ(o.Get("/api/projects", linCookie).Status, 200) << "another session stays";

  // Signing out without a session succeeds as well and still clears the cookie.
  Reply bare = o.Send("POST", "/api/auth/logout", nullptr);
  EXPECT_EQ(bare.Status, 200);
  EXPECT_EQ(bare.Header.Get("Set-Cookie"), "kr_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

// Paths below /api/ and /media/ are closed except a few that must work before sign-in; the
// front-end stays open.
TEST(Gate, ClosedAndOpenPaths) {
  Online o;
  std::string cookie = o.SignIn(testonline::lin());
  // The rows include near misses: "/api" without a slash is open, while "/api/me/" is not the open
  // "/api/me". An unknown API path is closed too, so 401 comes before any 404.
  struct Case {
    std::string method, target;
    bool closed;
  } cases[] = {
      {"GET", "/api/health", false},       {"GET", "/api/me", false},
      {"POST", "/api/auth/logout", false}, {"GET", "/", false},
      {"GET", "/projects/x", false},       {"GET", "/assets/app.js", false},
      {"GET", "/api", false},              {"GET", "/api/projects", true},
      {"GET", "/api/me/", true},           {"GET", "/api/stats", true},
      {"GET", "/api/stream", true},        {"GET", "/api/hits", true},
      {"GET", "/api/ledger", true},        {"GET", "/api/nothing-here", true},
      {"GET", "/media/prj_1/a.png", true}, {"POST", "/api/projects", true},
      {"DELETE", "/api/hits/x", true},     {"GET", "/api/orvane/balance", true},
  };
  for (const Case& c : cases) {
    // No cookie is sent here, although a session already exists on the server.
    Reply r = o.Do({.Method = c.method, .Target = c.target});
    if (c.closed) {
      EXPECT_EQ(r.Status, 401) << c.target;
      EXPECT_EQ(r.JSON(), (nlohmann::json{{"error", "请先登录 Orvane 账号"}, {"login", true}})) << c.target;
    } else {
      // Open means no more than "not 401": a front-end path may still answer with another status.
      EXPECT_NE(r.Status, 401) << c.target;
    }
  }
  // A session that expired, or whose user is gone, is no session.
  EXPECT_EQ(o.Get("/api/projects", cookie).Status, 200);
  // This session is valid in time but names a user that does not exist, so the gate must look up
  // the user too.
  store::Session ghost;
  ghost.UserID = "nobody";
  ghost.ExpiresAt = store::Now() + 3600000;
  auto t = *auth::NewToken();
  ASSERT_FALSE(o.rig.st->PutSession(t.Hash, ghost));
  EXPECT_EQ(o.Get("/api/projects", t.Token).Status, 401);
  EXPECT_EQ(o.Get("/api/projects", "not-a-token").Status, 401);
  // One hour past the 720 hours a session lasts.
  int64_t later = store::Now() + int64_t(721) * 3600 * 1000;
  // Comes last because the moved clock also ends the sessions that the checks above rely on.
  o.rig.st->SetClockForTesting([later] { return later; });
  EXPECT_EQ(o.Get("/api/projects", cookie).Status, 401);
}

// A write that names another origin is refused, while a read from there passes. The port is part
// of the origin, so 7789 is foreign to 7788; the scheme may be in capitals. "null", which browsers
// send for opaque origins, counts as foreign.
TEST(Gate, CrossSiteWrites) {
  Online o;
  struct Case {
    std::string method, origin;
    bool refused;
  } cases[] = {
      {"POST", "", false},
      {"POST", "http://127.0.0.1:7788", false},
      {"POST", "HTTP://127.0.0.1:7788", false},
      {"POST", "null", true},
      {"POST", "http://evil.example", true},
      {"POST", "http://127.0.0.1:7789", true},
      {"DELETE", "http://evil.example", true},
      {"GET", "http://evil.example", false},
  };
  for (const Case& c : cases) {
    // The GET goes to /api/me, which is open without a session, so a 401 cannot blur the result.
    Call call{.Method = c.method, .Target = c.method == "GET" ? "/api/me" : "/api/auth/login",
              .Body = R"({"account":"13800138000","password":"pw-lin"})"};
    // The row with an empty origin sends no header at all, as clients other than browsers do.
    if (!c.origin.empty()) call.Header["Origin"] = c.origin;
    Reply r = o.Do(call);
    if (c.refused) {
      EXPECT_EQ(r.Status, 403) << c.method << " " << c.origin;
      EXPECT_EQ(r.Error(), "跨站请求已拒绝");
    } else {
      // Any status but 403 will do, since the sign-in that follows is not what is tested here.
      EXPECT_NE(r.Status, 403) << c.method << " " << c.origin << ": " << r.Body;
    }
  }
}

// Twenty attempts per address are let through and the next one gets 429. The blocks share one
// server, so each uses addresses that were not counted before.
TEST(Limiter, LoginAttemptsPerAddress) {
  Online o;
  for (int i = 0; i < 20; ++i) {
    // Right and wrong passwords alternate, so successes count as well. The port changes with each
    // call and must not make a new address.
    Reply r = o.Login("13800138000", i % 2 ? "pw-lin" : "wrong", "198.51.100.7:" + std::to_string(40000 + i));
    ASSERT_NE(r.Status, 429) << i;
  }
  size_t calls = o.rig.gw->Count("/auth/login");
  Reply refused = o.Login("13800138000", "pw-lin", "198.51.100.7:50000");
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Error(), "登录尝试过于频繁，请 10 分钟后再试");
  // The refused attempt is not passed on to the gateway, even though its password is right.
  EXPECT_EQ(o.rig.gw->Count("/auth/login"), calls);
  // Forwarding headers from a peer that is no local proxy change nothing.
  Reply forged = o.Do({.Method = "POST", .Target = "/api/auth/login",
                       .Body = R"({"account":"13800138000","password":"pw-lin"})",
                       .Header = {{"X-Forwarded-For", "192.0.2.1"}, {"X-Real-IP", "192.0.2.2"}},
                       .Remote = "198.51.100.7:50001"});
  EXPECT_EQ(forged.Status, 429);
  // Another peer has its own count; behind a local proxy the address the proxy appended
  // counts, whatever the client put before it or in X-Real-IP.
  EXPECT_EQ(o.Login("13800138000", "pw-lin", "198.51.100.8:1").Status, 200);
  for (int i = 0; i < 20; ++i) {
    std::string own = fmt::format("7.7.8.{}", i);
    // "{}" names no account and gets 400 without a gateway call, yet it is counted: the limiter
    // comes before that check. The client's own entries change each time and must not start a new
    // count.
    Reply r = o.Do({.Method = "POST", .Target = "/api/auth/login", .Body = "{}",
                    .Header = {{"X-Forwarded-For", own + ", 192.0.2.9"}, {"X-Real-IP", own}}, .Remote = "127.0.0.1:3000"});
    ASSERT_EQ(r.Status, 400) << i;
  }
  Reply proxied = o.Do({.Method = "POST", .Target = "/api/auth/login", .Body = "{}",
                        .Header = {{"X-Forwarded-For", "6.6.6.6, 192.0.2.9"}}, .Remote = "[::1]:3000"});
  EXPECT_EQ(proxied.Status, 429);
  Reply other = o.Do({.Method = "POST", .Target = "/api/auth/login", .Body = "{}",
                      .Header = {{"X-Forwarded-For", "192.0.2.9, 192.0.2.10"}}, .Remote = "127.0.0.1:3001"});
  EXPECT_EQ(other.Status, 400);
  // An IPv4-mapped address counts as its IPv4 address.
  for (int i = 0; i < 21; ++i) {
    // The two spellings take turns, so neither alone gets beyond 11 attempts. The 429 at i = 20 is
    // possible only if they share a count.
    Reply r = o.Do({.Method = "POST", .Target = "/api/auth/login", .Body = "{}",
                    .Header = {{"X-Real-IP", i % 2 ? "203.0.113.9" : "::ffff:203.0.113.9"}}, .Remote = "127.0.0.1:3003"});
    ASSERT_EQ(r.Status, i < 20 ? 400 : 429) << i;
  }
  // An empty last entry is the proxy's own count, however the client varies X-Real-IP.
  for (int i = 0; i < 21; ++i) {
    Reply r = o.Do({.Method = "POST", .Target = "/api/auth/login", .Body = "{}",
                    .Header = {{"X-Forwarded-For", "192.0.2.11,"}, {"X-Real-IP", fmt::format("6.6.7.{}", i)}},
                    .Remote = "127.0.0.1:3002"});
    ASSERT_EQ(r.Status, i < 20 ? 400 : 429) << i;
  }
}

// Calls clientIP directly, without a server. Headers count only when the peer is a loopback
// address. Then the last X-Forwarded-For entry decides, or the peer if that entry is no bare
// address; X-Real-IP is read when there is no X-Forwarded-For. The result has no port or brackets
// and has one spelling per address, since it serves as a key.
TEST(Limiter, ClientAddress) {
  struct Case {
    // The peer as the connection gives it: usually with a port, and with IPv6 in brackets.
    std::string name, remote;
    net::Headers header;
    std::string want;
  } cases[] = {
      {"a peer of its own", "198.51.100.7:40000", {}, "198.51.100.7"},
      {"forwarding headers from a peer that is no local proxy", "198.51.100.7:40000",
       {{"X-Forwarded-For", "192.0.2.1"}, {"X-Real-IP", "192.0.2.2"}}, "198.51.100.7"},
      {"IPv6 peer", "[2001:db8::1]:443", {{"X-Forwarded-For", "192.0.2.1"}}, "2001:db8::1"},
      {"peer without port", "198.51.100.7", {{"X-Real-IP", "192.0.2.2"}}, "198.51.100.7"},
      {"local proxy without headers", "127.0.0.1:3000", {}, "127.0.0.1"},
      {"the entry the proxy appended", "127.0.0.1:3000", {{"X-Forwarded-For", "192.0.2.9"}}, "192.0.2.9"},
      {"the client's own entries before it", "127.0.0.2:3000",
       {{"X-Forwarded-For", " 7.7.8.1 , 6.6.6.1,  192.0.2.9 "}}, "192.0.2.9"},
      {"over the client's X-Real-IP", "[::1]:3000", {{"X-Real-IP", "6.6.6.1"}, {"X-Forwarded-For", "7.7.8.1, 192.0.2.9"}},
       "192.0.2.9"},
      {"the last of several lines", "[::ffff:127.0.0.1]:3000",
       {{"X-Forwarded-For", "7.7.8.1"}, {"X-Forwarded-For", "6.6.6.1, 192.0.2.9"}}, "192.0.2.9"},
      {"X-Real-IP without X-Forwarded-For", "127.0.0.1:3000", {{"X-Real-IP", " 192.0.2.10 "}}, "192.0.2.10"},
      {"an empty last entry: the proxy, not X-Real-IP", "127.0.0.1:3000",
       {{"X-Forwarded-For", "7.7.8.1, "}, {"X-Real-IP", "192.0.2.10"}}, "127.0.0.1"},
      {"a last entry that is no address: the proxy", "[::1]:3000",
       {{"X-Forwarded-For", "7.7.8.1, unknown"}, {"X-Real-IP", "192.0.2.10"}}, "::1"},
      {"an address with a port is no bare address", "127.0.0.1:3000",
       {{"X-Forwarded-For", "192.0.2.9:4711"}, {"X-Real-IP", "192.0.2.10"}}, "127.0.0.1"},
      {"a bare IPv6 entry", "127.0.0.1:3000", {{"X-Forwarded-For", "7.7.8.1, 2001:db8::9"}}, "2001:db8::9"},
      {"empty headers: the peer", "127.0.0.1:3000", {{"X-Forwarded-For", " "}, {"X-Real-IP", ""}}, "127.0.0.1"},
      // One address is one key however it is written.
      {"an IPv4-mapped X-Real-IP", "127.0.0.1:3000", {{"X-Real-IP", "::ffff:203.0.113.9"}}, "203.0.113.9"},
      {"an IPv4-mapped forwarded entry", "[::1]:3000", {{"X-Forwarded-For", "7.7.8.1, ::FFFF:203.0.113.9"}},
       "203.0.113.9"},
      {"an IPv4-mapped peer", "[::ffff:203.0.113.9]:40000", {}, "203.0.113.9"},
      {"IPv6 in a long form", "127.0.0.1:3000", {{"X-Real-IP", "2001:DB8:0:0:0:0:0:1"}}, "2001:db8::1"},
      {"a text that is no address stays as sent", "127.0.0.1:3000", {{"X-Real-IP", "Office-7"}}, "Office-7"},
  };
  for (const Case& c : cases) {
    net::Request req = net::Request::Make("POST", "/api/auth/login");
    req.RemoteAddr = c.remote;
    // The headers may hold one name twice, which the row with several X-Forwarded-For lines
    // depends on.
    req.Header = c.header;
    EXPECT_EQ(clientIP(req), c.want) << c.name;
  }
}

// Each sign-in checks the stored key against the gateway and replaces it only when the gateway
// refuses it or there is none.
TEST(Keys, AssuredAtLogin) {
  Online o;
  ASSERT_EQ(o.Login("13800138000", "pw-lin").Status, 200);
  // A copy of the record after the first sign-in, against which the later ones are compared.
  auto first = *o.rig.st->User("10001");
  ASSERT_FALSE(first.KeyEnc.empty());
  EXPECT_EQ(o.rig.gw->Count("/dash/keys"), 1u);
  // Opening the stored text with a sealer made from the same secret shows that it holds the real
  // key, with KeyPrefix as its beginning.
  std::string key = *(*auth::NewSealer(testonline::kSecret)).Open(first.KeyEnc);
  EXPECT_TRUE(first.KeyPrefix.size() > 0 && key.starts_with(first.KeyPrefix));
  // The key must not be readable inside the sealed text.
  EXPECT_EQ(first.KeyEnc.find(key), std::string::npos);

  // Accepted, or a check that fails for another reason: the key stays.
  ASSERT_EQ(o.Login("13800138000", "pw-lin").Status, 200);
  // A dropped connection says nothing about the key, so sign-in succeeds and keeps it; the 500
  // below is treated the same way. A new key at each gateway fault would pile up keys on the
  // account.
  o.rig.gw->Push("GET", "/v1/balance", testkit::Reply::Dropped());
  ASSERT_EQ(o.Login("13800138000", "pw-lin").Status, 200);
  o.rig.gw->Push("GET", "/v1/balance", testkit::Reply::JSON(500, {{"error", "busy"}}));
  ASSERT_EQ(o.Login("13800138000", "pw-lin").Status, 200);
  EXPECT_EQ(o.rig.gw->Count("/dash/keys"), 1u);
  EXPECT_EQ(o.rig.st->User("10001")->KeyEnc, first.KeyEnc);
  // A repeated sign-in updates the user and does not create it anew.
  EXPECT_EQ(o.rig.st->User("10001")->CreatedAt, first.CreatedAt);

  // Refused: a new key named for the online edition.
  o.rig.gw->Push("GET", "/v1/balance", testkit::Reply::JSON(401, {{"error", "revoked"}}));
  // The 401 is the gateway's word that the key is no longer good. The sign-in still succeeds, now
  // with a second key.
  ASSERT_EQ(o.Login("13800138000", "pw-lin").Status, 200);
  EXPECT_EQ(o.rig.gw->Count("/dash/keys"), 2u);
  EXPECT_EQ(o.rig.gw->Journal("/dash/keys").back().JSON(), (nlohmann::json{{"name", "潮芯在线版"}}));
  EXPECT_NE(o.rig.st->User("10001")->KeyEnc, first.KeyEnc);
}

// Follows one user's key through a restart with the same secret, then through one with another
// secret, where it can no longer be opened.
TEST(Keys, SealedAcrossRestarts) {
  Online o;
  ASSERT_EQ(o.Login("13800138000", "pw-lin").Status, 200);
  auto c = o.rig.eng->ClientFor("10001");
  ASSERT_TRUE(c) << c.error().Message();
  // Kept in plain form, to be compared with what the engine opens after each restart.
  std::string key = (*c)->Credentials().second;
  EXPECT_TRUE(key.starts_with("sk-fake"));
  EXPECT_TRUE(base::Is(o.rig.eng->ClientFor("u-mo").error(), ErrNoUserKey)) << "never logged in";

  // The same secret after a restart opens the key; the session survives too.
  std::string cookie = o.SignIn(testonline::mo());
  // The session cookie is made before this line, so the request below shows that sessions come
  // from the store and not from memory.
  o.restart(std::string(testonline::kSecret));
  auto again = o.rig.eng->ClientFor("10001");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Credentials().second, key);
  EXPECT_EQ(o.Get("/api/projects", cookie).Status, 200);

  // Another secret: the key cannot be opened until the user logs in again, which makes a new one.
  o.restart("quite another secret");
  // The sealed key is still stored but does not open under the new secret, which is reported like
  // a missing key.
  auto lost = o.rig.eng->ClientFor("10001");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "账号尚未开通 Orvane Key，请退出后重新登录");
  // The answer is 400 and not 401: the session does not depend on the secret and is still
  // accepted, and just the key is lacking.
  Reply bal = o.Get("/api/orvane/balance", cookie);
  EXPECT_EQ(bal.Status, 400);
  EXPECT_EQ(bal.Error(), "账号尚未开通 Orvane Key，请退出后重新登录");
  // Counted before the sign-in, so that the line after it shows exactly one new key.
  size_t made = o.rig.gw->Count("/dash/keys");
  ASSERT_EQ(o.Login("13800138000", "pw-lin").Status, 200);
  EXPECT_EQ(o.rig.gw->Count("/dash/keys"), made + 1);
  auto fresh = o.rig.eng->ClientFor("10001");
  ASSERT_TRUE(fresh);
  // The old key is not recovered: the user goes on with a different one.
  EXPECT_NE((*fresh)->Credentials().second, key);

  config::Config shortSecret = o.cfg;
  // 15 bytes long, which is too short for a secret: New returns an error and no server is made.
  shortSecret.Secret = "fifteen bytes!!";
  auto refused = Server::New({shortSecret, o.rig.st, o.rig.hub, o.rig.eng, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), auth::ErrShortSecret));
}

// The same requests against the desktop edition: sign-in answers 404, signing out is harmless, and
// projects open without a session.
TEST(Desktop, NoSignIn) {
  Online o(false);
  Reply me = o.Get("/api/me");
  EXPECT_EQ(me.JSON()["user"], nullptr);
  EXPECT_EQ(me.JSON()["edition"], "client");
  Reply in = o.Login("13800138000", "pw-lin");
  EXPECT_EQ(in.Status, 404);
  EXPECT_EQ(in.Error(), "桌面版无需登录");
  EXPECT_EQ(o.Send("POST", "/api/auth/logout", nullptr).Status, 200);
  EXPECT_EQ(o.Get("/api/projects").Status, 200);
  // The desktop's owner text is "", so a project with another owner is answered 404, as if it did
  // not exist.
  auto owned = o.rig.project([](store::Project& p) { p.Owner = "someone"; });
  EXPECT_EQ(o.Get("/api/projects/" + owned.ID).Status, 404);
}

}  // namespace
}  // namespace api
