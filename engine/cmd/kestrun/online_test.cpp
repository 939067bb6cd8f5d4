// The online edition as a program, from outside, against the fake gateway's account service:
// sign-in and its refusals, the session cookie, the gate, the login limit, every route with
// a second user's records, sealed keys across restarts, page fetches that must never reach
// an inner address, and payments with QR codes that decode to the order's address.

#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/seal.h"
#include "testing/fake_gateway.h"
#include "testing/program.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::Account;
using testkit::FakeGateway;
using testkit::Program;
using testkit::ProgramOptions;
using testkit::Reply;

// Twenty-nine bytes long, above the sixteen-byte minimum that OnlineSealing checks with a secret
// one byte too short.
constexpr std::string_view kSecret = "online-test-secret-0123456789";
// Given to the program as KR_REGISTER_URL. The tests expect it back unchanged as register_url
// after a login, as web_url beside the packages, and as the start of the top-up link.
constexpr std::string_view kSite = "https://orvane.example";
// The raw string runs on to the next line on purpose: the reply body ends in a newline, and the
// gate test compares the whole body byte for byte.
constexpr std::string_view kLoginRequired = R"({"error":"请先登录 Orvane 账号","login":true}
)";

// id, name, e-mail, phone, password, disabled
const Account kLin{"10001", "林", "", "13800138000", "pw-lin", false};
// Has neither name nor phone, so signIn takes the e-mail path and the displayed name falls back to
// the address. The identifier is distinctive enough to be searched for in another user's replies.
const Account kMo{"u-mo", "", "mo@example.com", "", "pw-mo", false};
// The password here is right but the account is disabled, so a login with it shows the 403 for a
// stopped account and not the 401 for a bad password.
const Account kOff{"10003", "", "", "13900139000", "pw-off", true};

// Replaces whatever accounts the options held with the three above. A failed start is recorded as
// a test failure and gives null, because a helper that returns a value cannot use ASSERT; the
// caller must check the pointer before using it.
std::unique_ptr<FakeGateway> gateway(testkit::Options o = {}) {
  o.Accounts = {kLin, kMo, kOff};
  auto gw = FakeGateway::Start(std::move(o));
  EXPECT_TRUE(gw.has_value()) << (gw ? "" : gw.error().Message());
  return gw ? std::move(*gw) : nullptr;
}

// Environment of the online edition over the given fake gateway. ORVANE_API_KEY is unset so that a
// key in the environment of whoever runs the tests plays no part, and the request rate is set high
// so that pacing does not slow them. The secret is a parameter because OnlineSealing starts the
// program with others.
ProgramOptions online(const FakeGateway& gw, std::string_view secret = kSecret) {
  ProgramOptions o;
  o.Env["KR_EDITION"] = "saas";
  o.Env["KR_SECRET"] = std::string(secret);
  o.Env["ORVANE_AUTH_URL"] = gw.RootURL();
  o.Env["ORVANE_BASE_URL"] = gw.BaseURL();
  o.Env["KR_REGISTER_URL"] = std::string(kSite);
  o.Env["KR_ORVANE_RPM"] = "100000";
  o.Unset = {"ORVANE_API_KEY"};
  return o;
}

// Like gateway(), records a failed start and gives null, so callers assert on the result. With
// WaitReady off, a process that ends during its start-up still comes back as a Program whose exit
// status can be read.
std::unique_ptr<Program> start(ProgramOptions o) {
  auto p = Program::Start(std::move(o));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

// The fake gateway and the online program over it.
struct Site {
  // Declared before the program because members are built in order and destroyed in reverse: the
  // gateway's address is needed to start the program, and the gateway outlives it. The tests also
  // unpack a Site as [gw, p], which follows this order and allows no further data member.
  std::unique_ptr<FakeGateway> gw = gateway();
  std::unique_ptr<Program> p;
  // The tune hook runs after the defaults of online() are set, so it can add to them or override
  // them. When the gateway did not start, the program is not started either and p stays null.
  explicit Site(const std::function<void(ProgramOptions&)>& tune = {}) {
    if (!gw) return;
    ProgramOptions o = online(*gw);
    if (tune) tune(o);
    p = start(std::move(o));
  }
  // A constructor cannot use ASSERT, so a test asserts this before it touches gw or p, which may
  // be null.
  bool Up() const { return gw && p; }
};

// A reply with its body as JSON (null when it is none).
struct Answer {
  // Stays 0 when no reply came at all, a value no HTTP reply has, so a later check of the status
  // fails too instead of passing on an empty answer.
  int Status = 0;
  net::Headers Header;
  std::string Body;
  json JSON;
  // Gives an empty string for a body that is not a JSON object or has no "error", so tests can
  // compare texts without first checking the shape of the reply.
  std::string Error() const { return JSON.is_object() ? JSON.value("error", "") : ""; }
};

// Fails the test only when the exchange itself fails; a 4xx or 5xx is an ordinary answer for the
// caller to judge. The body is parsed with exceptions off, so a page or an image does not throw
// here: its JSON is simply no object.
Answer call(Program& p, std::string method, std::string_view path, std::string body = "", net::Headers h = {}) {
  auto r = p.Do(std::move(method), path, std::move(body), std::move(h));
  EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().Message());
  if (!r) return {};
  return {r->Status, r->Header, r->Body, json::parse(r->Body, nullptr, false)};
}

// A signed-in browser: its cookie goes with every request.
struct Browser {
  // Borrowed, not owned: the program must outlive the browser. OnlineSealing points it at a second
  // process to carry the same cookie over there.
  Program* P = nullptr;
  std::string Cookie;  // "kr_session=..."
  // Set replaces a Cookie header already in h, so the session of this browser wins; the other
  // headers, such as Origin, are kept.
  net::Headers With(net::Headers h = {}) const {
    h.Set("Cookie", Cookie);
    return h;
  }
  Answer Do(std::string method, std::string_view path, std::string body = "") const {
    return call(*P, std::move(method), path, std::move(body), With());
  }
  // For routes expected to answer 200. Another status is recorded as a failure, but the body is
  // still returned, so the caller may be handed an error object.
  json Get(std::string_view path) const {
    Answer a = Do("GET", path);
    EXPECT_EQ(a.Status, 200) << path << ": " << a.Body;
    return a.JSON;
  }
};

// Every attempt counts against its address: each test logs in from one of its own.
Answer login(Program& p, std::string_view account, std::string_view password, std::string_view ip,
             net::Headers h = {}) {
  // Names the address the attempt is counted under. The program accepts this header here because
  // the test connects from loopback, as a local proxy would; OnlineLimiter checks that rule.
  h.Set("X-Real-IP", ip);
  return call(p, "POST", "/api/auth/login", json{{"account", account}, {"password", password}}.dump(), std::move(h));
}

// Returns the whole Set-Cookie line, attributes included, or an empty string when no session
// cookie was set. Callers that send the cookie back cut it at the first semicolon.
std::string sessionCookie(const Answer& a) {
  for (const std::string& c : a.Header.Values("Set-Cookie")) {
    if (c.starts_with("kr_session=")) return c;
  }
  return "";
}

// Signs in by e-mail where the account has one, else by phone: kMo goes by address, kLin by
// number. From "kr_session=T; Path=/; ..." the browser keeps "kr_session=T". A refused login is
// recorded as a failure and leaves an empty cookie.
Browser signIn(Program& p, const Account& a, std::string_view ip) {
  Answer r = login(p, a.Email.empty() ? a.Phone : a.Email, a.Password, ip);
  EXPECT_EQ(r.Status, 200) << r.Body;
  std::string c = sessionCookie(r);
  return {&p, c.substr(0, c.find(';'))};
}

// A file that does not exist reads as an empty string, which databaseBytes relies on: the two
// journal files may not be there.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every byte the database holds, its journal included.
std::string databaseBytes(const Program& p) {
  // Called once the program has stopped, so that no write is under way between reading one file
  // and the next.
  std::string all;
  for (const char* suffix : {"", "-wal", "-journal"}) all += readFile(p.DataDir() + "/kestrun.db" + suffix);
  return all;
}

// The first column of every row of a query.
std::vector<std::string> column(const std::string& db, const std::string& sql) {
  // A failed open or a bad query gives an empty list and no error, so a caller must check the
  // number of rows. The first column must not be NULL, as its text is turned into a string
  // directly. The database is opened read-only, so looking at it cannot change it.
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  // Runs on the failure paths as well: SQLite can hand out a handle even when opening fails, and
  // both calls accept null.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// ---------------------------------------------------------------------------------------

TEST(OnlineLogin, OutcomesTextsAndReasons) {
  Site site;
  ASSERT_TRUE(site.Up());
  auto& [gw, p] = site;
  const std::string noAccount =
      "该手机号/邮箱还没有 Orvane 账号。若你平时用 Quellin 节点登录 Orvane，请先在orvane.example「账户设置」绑定手机号并设置密码";
  // An empty error means that the text is checked only by its prefix for a malformed body; an
  // empty reason means that the field must be absent. reachesGateway tells whether the refusal may
  // come from the account service or has to happen before it is asked.
  struct Case {
    std::string name, body;
    int status;
    std::string error, reason;
    bool reachesGateway;
  } cases[] = {
      {"unknown phone", R"({"account":"13700137000","password":"x"})", 401, noAccount, "no_account", true},
      {"unknown e-mail", R"({"account":"nobody@example.com","password":"x"})", 401, noAccount, "no_account", true},
      {"wrong password", R"({"account":"13800138000","password":"nope"})", 401,
       "密码错误，可点「忘记密码」用手机验证码重置", "bad_password", true},
      {"a password of spaces is a password", R"({"account":"13800138000","password":"  "})", 401,
       "密码错误，可点「忘记密码」用手机验证码重置", "bad_password", true},
      {"disabled account", R"({"account":"13900139000","password":"pw-off"})", 403, "该 Orvane 账号已停用", "", true},
      {"account of spaces", R"({"account":"   ","password":"pw-lin"})", 400,
       "请输入 Orvane 账号（邮箱或手机号）和密码", "", false},
      {"no password", R"({"account":"13800138000"})", 400, "请输入 Orvane 账号（邮箱或手机号）和密码", "", false},
      {"not JSON", "account=1", 400, "", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The count grows over the whole test, so each case is judged by the difference it makes: one
    // call, or none for input refused locally.
    size_t before = gw->Count("/auth/login");
    Answer a = call(*p, "POST", "/api/auth/login", c.body, {{"X-Real-IP", fmt::format("192.0.2.{}", ++n)}});
    EXPECT_EQ(a.Status, c.status) << c.name << ": " << a.Body;
    if (c.error.empty()) {
      EXPECT_TRUE(a.Error().starts_with("请求体格式错误")) << c.name << ": " << a.Body;
    } else {
      EXPECT_EQ(a.Error(), c.error) << c.name;
    }
    if (c.reason.empty()) {
      EXPECT_FALSE(a.JSON.contains("reason")) << c.name << ": " << a.Body;
    } else {
      EXPECT_EQ(a.JSON.value("reason", ""), c.reason) << c.name;
    }
    EXPECT_EQ(a.Header.Values("Set-Cookie").size(), 0u) << c.name;
    EXPECT_EQ(gw->Count("/auth/login") - before, c.reachesGateway ? 1u : 0u) << c.name;
  }
  // A refusal never tells which of the two was wrong beyond the texts above: the
  // no-account text is the same for a phone and an address.
  auto loginBody = gw->Journal("/auth/login").front().JSON();
  // The first journal entry belongs to the first case. It shows that the program turns the
  // "account" of its own API into the "phone" field of the account service when given a number.
  EXPECT_EQ(loginBody, (json{{"phone", "13700137000"}, {"password", "x"}}));

  // The account service down or failing: 502 with what went wrong.
  gw->Push("POST", "/auth/login", Reply::Dropped());
  // The prepared reply serves one request only, so the gateway answers normally again for the
  // logins below.
  Answer down = login(*p, "13800138000", "pw-lin", "192.0.2.50");
  EXPECT_EQ(down.Status, 502) << down.Body;
  EXPECT_TRUE(down.Error().starts_with("Orvane 登录服务暂不可用：")) << down.Body;
  gw->Push("POST", "/dash/keys", Reply::JSON(500, {{"error", "keys offline"}}));
  // The password is accepted here and the next step, opening a key, fails. The login must then
  // fail as a whole, without a cookie. This has to come before the first successful login of this
  // account: once a key is stored, a login checks that one and does not ask /dash/keys.
  Answer noKey = login(*p, "13800138000", "pw-lin", "192.0.2.51");
  EXPECT_EQ(noKey.Status, 502) << noKey.Body;
  EXPECT_EQ(noKey.Error(), "无法为账号开通 Orvane Key：/dash/keys → HTTP 500: keys offline");
  EXPECT_EQ(sessionCookie(noKey), "");

  // A number written with its country code signs in as the bare number.
  Answer ok = login(*p, " +86 138-0013-8000 ", "pw-lin", "192.0.2.52");
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  // The spaces, the dashes and the +86 are gone by the time the number reaches the gateway.
  EXPECT_EQ(gw->Journal("/auth/login").back().JSON()["phone"], "13800138000");
  EXPECT_EQ(ok.JSON["edition"], "saas");
  EXPECT_EQ(ok.JSON["register_url"], kSite);
  const json& u = ok.JSON["user"];
  EXPECT_EQ(u["id"], "10001");
  EXPECT_EQ(u["name"], "林");
  // The first three and the last four digits remain: 13800138000 becomes 138****8000. The full
  // number does not go back to the page.
  EXPECT_EQ(u["phone"], "138****8000");
  EXPECT_TRUE(u["key_prefix"].get<std::string>().starts_with("sk-fake-")) << u.dump();
  EXPECT_FALSE(u.contains("key_enc")) << u.dump();
  // Without name the e-mail address stands for it.
  Answer mo = login(*p, "mo@example.com", "pw-mo", "192.0.2.53");
  ASSERT_EQ(mo.Status, 200) << mo.Body;
  EXPECT_EQ(mo.JSON["user"]["name"], "mo@example.com");
  EXPECT_EQ(mo.JSON["user"]["id"], "u-mo");
}

TEST(OnlineLogin, CookieAndWhatTheDatabaseKeeps) {
  Site site;
  ASSERT_TRUE(site.Up());
  auto& [gw, p] = site;
  // Taken before the logins, so the expiry measured against it can come out slightly above thirty
  // days, by the time the logins took.
  std::time_t now = std::time(nullptr);
  Answer plain = login(*p, "13800138000", "pw-lin", "192.0.2.1");
  // The scheme is given in capitals to show that its case does not matter. It stands for a proxy
  // that ended TLS, and is what adds Secure to the cookie.
  Answer tls = login(*p, "13800138000", "pw-lin", "192.0.2.1", {{"X-Forwarded-Proto", "HTTPS"}});
  ASSERT_EQ(plain.Status, 200) << plain.Body;
  ASSERT_EQ(tls.Status, 200) << tls.Body;

  std::string c = sessionCookie(plain);
  std::vector<std::string> attrs;
  // Splits the cookie at "; ": "kr_session=T; Path=/; HttpOnly" gives three pieces. The last piece
  // has no separator after it, so it is stored before the loop breaks.
  for (size_t at = 0; at <= c.size();) {
    size_t semi = c.find("; ", at);
    attrs.push_back(c.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    if (semi == std::string::npos) break;
    at = semi + 2;
  }
  // Token, Path, Expires, HttpOnly and SameSite, in that order. The checks below index this list,
  // so a wrong count has to stop the test here.
  ASSERT_EQ(attrs.size(), 5u) << c;
  std::string token = attrs[0].substr(std::string_view("kr_session=").size());
  EXPECT_EQ(token.size(), 43u) << c;
  // The URL-safe base64 alphabet without the padding sign, so the token needs no quoting inside a
  // cookie.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << c;
  EXPECT_EQ(attrs[1], "Path=/");
  ASSERT_TRUE(attrs[2].starts_with("Expires=")) << c;
  // The text after the eight characters of "Expires=" is in GMT, hence timegm below: mktime would
  // shift it by the local time zone of the machine running the test.
  std::tm tm{};
  ASSERT_NE(strptime(attrs[2].c_str() + 8, "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << c;
  // Thirty days after the login (the slack is the test's own run time).
  EXPECT_NEAR(double(timegm(&tm) - now), 30.0 * 24 * 3600, 600.0) << c;
  EXPECT_EQ(attrs[3], "HttpOnly");
  EXPECT_EQ(attrs[4], "SameSite=Lax");
  EXPECT_EQ(c.find("Domain"), std::string::npos);
  EXPECT_EQ(c.find("Max-Age"), std::string::npos);
  std::string ct = sessionCookie(tls);
  EXPECT_TRUE(ct.ends_with("; HttpOnly; Secure; SameSite=Lax")) << ct;
  EXPECT_NE(ct.substr(0, ct.find(';')), attrs[0]) << "each login has a session of its own";

  // Both sessions work; neither the token, nor the gateway key, nor the web token is stored
  // in the clear; sessions are stored under 64 hexadecimal digits.
  Browser a{p.get(), attrs[0]}, b{p.get(), ct.substr(0, ct.find(';'))};
  EXPECT_EQ(a.Get("/api/me")["user"]["id"], "10001");
  EXPECT_EQ(b.Get("/api/me")["user"]["id"], "10001");
  auto created = gw->Journal("/dash/keys");
  // The first login had no key and opened one, sending the web token as bearer. The second found
  // that key and tried it on /v1/balance, whose bearer is therefore the gateway key itself. These
  // two journals are how the test learns secrets that the replies do not show.
  ASSERT_EQ(created.size(), 1u) << "the second login keeps the key the gateway accepts";
  std::string webToken = created[0].Bearer();
  ASSERT_EQ(gw->Journal("/v1/balance").size(), 1u) << "the second login checked the key";
  std::string key = gw->Journal("/v1/balance")[0].Bearer();
  ASSERT_TRUE(key.starts_with("sk-fake-")) << key;
  // Stopped first, so that the files read below are at rest and nothing is still waiting to be
  // written.
  ASSERT_FALSE(p->Signal(SIGTERM));
  ASSERT_EQ(p->Wait(), 0);
  std::string db = databaseBytes(*p);
  // The eleven characters dropped from the cookie are "kr_session=", leaving the bare token, which
  // is what would be found if it were stored as it is.
  for (const std::string& secret : {token, b.Cookie.substr(11), key, webToken}) {
    EXPECT_EQ(db.find(secret), std::string::npos) << secret << " is stored in the clear";
  }
  auto hashes = column(p->DataDir() + "/kestrun.db", "SELECT token_hash FROM sessions");
  EXPECT_EQ(hashes.size(), 2u);
  for (const std::string& h : hashes) {
    EXPECT_EQ(h.size(), 64u) << h;
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}

TEST(OnlineGate, ClosedPathsWithoutSession) {
  Site site;
  ASSERT_TRUE(site.Up());
  auto& [gw, p] = site;
  // Signed in only to be logged out below, which yields a cookie that was once valid.
  Browser lin = signIn(*p, kLin, "192.0.2.1");
  // A real file under the media folder, so that the 401 for its path is a refusal of something
  // that exists and not merely a missing file.
  fs::create_directories(p->DataDir() + "/projects/prj_x");
  std::ofstream(p->DataDir() + "/projects/prj_x/a.png") << "png";

  // Paths that must answer 401 without a session. "/api/me/" and "/api/health/" are listed because
  // their forms without the last slash are open: the exception is for the exact path.
  // "/api/nowhere" shows that an unknown API path is refused before it is looked up, not answered
  // with 404.
  struct Case {
    std::string method, path;
  } closed[] = {
      {"GET", "/api/projects"},      {"POST", "/api/projects"},        {"GET", "/api/projects/prj_x"},
      {"GET", "/api/stats"},         {"GET", "/api/stream"},           {"GET", "/api/hits"},
      {"POST", "/api/hits/analyze"}, {"GET", "/api/ledger"},           {"GET", "/api/settings"},
      {"GET", "/api/catalog"},       {"GET", "/api/orvane/balance"},   {"POST", "/api/orvane/topup"},
      {"GET", "/api/me/"},           {"GET", "/api/health/"},          {"GET", "/api/nowhere"},
      {"DELETE", "/api/shots/s1"},   {"GET", "/media/projects/prj_x/a.png"}, {"GET", "/media/x"},
  };
  // No cookie, an unknown one, an empty one and one whose session was logged out.
  Answer out = lin.Do("POST", "/api/auth/logout");
  ASSERT_EQ(out.Status, 200) << out.Body;
  std::vector<net::Headers> strangers = {
      {}, {{"Cookie", "kr_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}, {{"Cookie", "kr_session="}},
      {{"Cookie", lin.Cookie}}};
  for (const net::Headers& h : strangers) {
    for (const Case& c : closed) {
      Answer a = call(*p, c.method, c.path, "", h);
      EXPECT_EQ(a.Status, 401) << c.method << " " << c.path << " " << h.Get("Cookie");
      EXPECT_EQ(a.Body, kLoginRequired) << c.path;
    }
    // Health, /api/me and the front-end pages stay open, since the page has to load and find out
    // that nobody is signed in before it can offer the login. /api/me says so with a null user and
    // status 200.
    EXPECT_EQ(call(*p, "GET", "/api/health", "", h).Status, 200);
    Answer me = call(*p, "GET", "/api/me", "", h);
    EXPECT_EQ(me.Status, 200);
    EXPECT_TRUE(me.JSON["user"].is_null()) << me.Body;
    EXPECT_EQ(me.JSON["edition"], "saas");
    for (const char* page : {"/", "/projects/prj_x", "/index.html"}) {
      Answer ui = call(*p, "GET", page, "", h);
      EXPECT_EQ(ui.Status, 200) << page;
      EXPECT_EQ(ui.Header.Get("Content-Type"), "text/html; charset=utf-8") << page;
    }
  }
  EXPECT_EQ(out.JSON, (json{{"ok", true}}));
  std::string cleared = sessionCookie(out);
  // An empty value with Max-Age=0 makes the browser drop the cookie. The path has to match the one
  // used at login, or the browser would keep the old cookie beside it.
  EXPECT_EQ(cleared, "kr_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax") << cleared;
  // Logging out without a session still clears the cookie.
  Answer again = call(*p, "POST", "/api/auth/logout");
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(sessionCookie(again), cleared);

  // Writes from another origin are refused before anything else, the login included;
  // reads are not.
  Browser mo = signIn(*p, kMo, "192.0.2.2");
  // The third origin has the server's host but another port, which makes it a different origin.
  // "null" is what browsers send for pages without an origin of their own.
  for (const char* origin : {"null", "http://evil.example", "http://127.0.0.1:1", "not an address"}) {
    Answer l = login(*p, "13800138000", "pw-lin", "192.0.2.3", {{"Origin", origin}});
    EXPECT_EQ(l.Status, 403) << origin;
    EXPECT_EQ(l.Error(), "跨站请求已拒绝") << origin;
    Answer w = call(*p, "POST", "/api/projects", R"({"title":"x"})", mo.With({{"Origin", origin}}));
    EXPECT_EQ(w.Status, 403) << origin;
    EXPECT_EQ(call(*p, "GET", "/api/projects", "", mo.With({{"Origin", origin}})).Status, 200) << origin;
  }
  // Just the two signIn calls of this test: none of the logins with a foreign origin got as far as
  // the account service.
  EXPECT_EQ(gw->Count("/auth/login"), 2u);
  // The capital scheme shows that the origin is compared without regard to case. With "start"
  // false the project is only created, so no run is left working when the test ends.
  Answer same = call(*p, "POST", "/api/projects", R"({"title":"同源","start":false})",
                     mo.With({{"Origin", "HTTP://" + p->Addr()}}));
  EXPECT_EQ(same.Status, 201) << same.Body;
}

TEST(OnlineLimiter, TwentyAttemptsPerAddressInTenMinutes) {
  Site site;
  ASSERT_TRUE(site.Up());
  auto& [gw, p] = site;
  // Successful attempts count too.
  for (int i = 0; i < 20; ++i) {
    // Even attempts use a wrong password and odd ones the right one: ten refusals and ten
    // successes together use up the twenty.
    Answer a = login(*p, "13800138000", i % 2 ? "pw-lin" : "wrong", "198.51.100.7");
    ASSERT_EQ(a.Status, i % 2 ? 200 : 401) << i << ": " << a.Body;
  }
  size_t calls = gw->Count("/auth/login");
  // The twenty-first attempt has the right password and is still refused, and the unchanged count
  // of gateway calls shows that it was stopped locally.
  Answer refused = login(*p, "13800138000", "pw-lin", "198.51.100.7");
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Error(), "登录尝试过于频繁，请 10 分钟后再试");
  // The limit comes before the body is read.
  Answer junk = call(*p, "POST", "/api/auth/login", "junk", {{"X-Real-IP", " 198.51.100.7 "}});
  // The spaces around the address are trimmed before it is looked up, so it falls under the same
  // full count. Had the body been read first, "junk" would have given 400.
  EXPECT_EQ(junk.Status, 429) << junk.Body;
  EXPECT_EQ(gw->Count("/auth/login"), calls);

  // The direct peer here is loopback, a local proxy: the address it appended last to
  // X-Forwarded-For is the key, else X-Real-IP; what a client sends before it changes nothing.
  EXPECT_EQ(login(*p, "13800138000", "pw-lin", "198.51.100.8").Status, 200);
  for (int i = 0; i < 20; ++i) {
    std::string own = fmt::format("7.7.8.{}", i);
    Answer a = call(*p, "POST", "/api/auth/login", "{}",
                    {{"X-Forwarded-For", own + " , 203.0.113.9 "}, {"X-Real-IP", own}});
    ASSERT_EQ(a.Status, 400) << i << ": " << a.Body;
  }
  // The twenty-first attempt for this address, named by one header and then by the other: both
  // lead to the same count.
  EXPECT_EQ(call(*p, "POST", "/api/auth/login", "{}", {{"X-Forwarded-For", "203.0.113.9"}}).Status, 429);
  EXPECT_EQ(call(*p, "POST", "/api/auth/login", "{}", {{"X-Real-IP", "203.0.113.9"}}).Status, 429);
  EXPECT_EQ(call(*p, "POST", "/api/auth/login", "{}",
                 {{"X-Forwarded-For", "203.0.113.9, 203.0.113.10"}, {"X-Real-IP", "203.0.113.9"}})
                .Status,
            400);
  // Without forwarding headers the peer's own address counts, apart from both.
  EXPECT_EQ(call(*p, "POST", "/api/auth/login", "{}").Status, 400);

  // The counts live in memory only.
  ASSERT_FALSE(p->Signal(SIGTERM));
  ASSERT_EQ(p->Wait(), 0);
  ASSERT_FALSE(p->Restart()) << p->Stderr();
  // The address that was refused above gets in at once after the restart.
  EXPECT_EQ(login(*p, "13800138000", "pw-lin", "198.51.100.7").Status, 200);
}

// ---------------------------------------------------------------------------------------

// Every record of a user, made over HTTP.
struct Records {
  // Filled from the replies of Mo's own session. All but the media paths then serve as marks to
  // search for in Lin's replies.
  std::string project, title, episode, shot, hit, hitTitle;
  std::vector<std::string> media;  // "/media/..." paths
};

// One episode of twenty seconds keeps the run short while still producing an episode, shots, files
// and ledger rows. "start" makes the POST that creates the project launch the run as well.
const json kSmallSeason = {{"title", "莫的秘密剧"},  {"brief", "一封迟到十年的信改变了两个人的命运"},
                           {"genre", "都市"},        {"episodes", 1},
                           {"ep_seconds", 20},       {"mode", "season"},
                           {"previz_gate", true},    {"concurrency", 4},
                           {"start", true}};

// Walks a whole snapshot and gathers the file paths in it, whatever field they stand in.
// "projects/p/a.png" becomes "/media/projects/p/a.png", and a string that already begins with
// "/media/projects/" is kept as it is. A relative path without a dot is taken for no file. Only
// values are looked at, not object keys, and repeats are kept.
void collectMedia(const json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.starts_with("projects/") && s.find('.') != std::string::npos) out.push_back("/media/" + s);
    if (s.starts_with("/media/projects/")) out.push_back(s);
  } else if (v.is_structured()) {
    for (const auto& e : v) collectMedia(e, out);
  }
}

TEST(OnlineOwnership, EveryRouteWithAnotherUsersRecords) {
  Site site([](ProgramOptions& o) {
    o.Env["KR_MOCK"] = "1";
    o.Env["KR_MOCK_SPEED"] = "1000";
  });
  ASSERT_TRUE(site.Up());
  auto& [gw, p] = site;
  Browser lin = signIn(*p, kLin, "192.0.2.1");
  Browser mo = signIn(*p, kMo, "192.0.2.2");
  // Both streams are open before Mo creates anything, and the first event on each is awaited, so
  // the events of the whole run pass while Lin is listening. Opened later, Lin's stream could be
  // empty for the wrong reason.
  auto linStream = p->Stream("/api/stream", lin.With());
  auto moStream = p->Stream("/api/stream", mo.With());
  ASSERT_TRUE(linStream->WaitEvents(1));
  ASSERT_TRUE(moStream->WaitEvents(1));

  // Mo's season, hit, ledger rows and files.
  Records t;
  Answer created = mo.Do("POST", "/api/projects", kSmallSeason.dump());
  ASSERT_EQ(created.Status, 201) << created.Body;
  t.project = created.JSON["id"];
  t.title = kSmallSeason["title"];
  json snap;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // Assigned to the outer variable, so the snapshot that ends the wait is the one used
        // below. A missing "running" counts as still running, which keeps an error reply from
        // ending the wait early.
        snap = mo.Get("/api/projects/" + t.project);
        return snap.is_object() && !snap.value("running", true) && snap["project"]["status"] != "running";
      },
      std::chrono::minutes(5)))
      << p->Stderr();
  ASSERT_FALSE(snap["episodes"].empty()) << snap.dump();
  ASSERT_FALSE(snap["shots"].empty()) << snap.dump();
  t.episode = snap["episodes"][0]["id"];
  t.shot = snap["shots"][0]["id"];
  collectMedia(snap, t.media);
  ASSERT_FALSE(t.media.empty()) << snap.dump();
  // Shows that the owner can open each path, so a 404 for Lin further down is due to ownership and
  // not to a wrong path.
  for (const std::string& m : t.media) ASSERT_EQ(mo.Do("GET", m).Status, 200) << m;
  Answer hit = mo.Do("POST", "/api/hits/analyze", R"({"text":"莫的爆款资料：豪门千金逆袭归来"})");
  ASSERT_EQ(hit.Status, 200) << hit.Body;
  t.hit = hit.JSON["id"];
  t.hitTitle = hit.JSON["title"];
  EXPECT_EQ(hit.JSON["owner"], "u-mo");
  json moLedger = mo.Get("/api/ledger");
  ASSERT_GT(moLedger["total_cny"].get<double>(), 0) << moLedger.dump();
  // Mo's stream did receive events of the project and of the hit. Without this, their absence from
  // Lin's stream would prove nothing.
  ASSERT_TRUE(moStream->WaitEvent([&](const json& e) { return e.value("project_id", "") == t.project; }));
  ASSERT_TRUE(moStream->WaitEvent([&](const json& e) { return e["type"] == "hit" && e["data"]["id"] == t.hit; }));

  // Nothing of Mo's in any of Lin's replies: no identifier, no title, no amount.
  std::vector<std::string> marks = {t.project, t.title, t.episode, t.shot, t.hit, t.hitTitle, "u-mo"};
  // Returns the first mark found in a body, or an empty string. Comparing with "" makes a failure
  // print which record showed through.
  auto leaks = [&](const std::string& body) {
    for (const std::string& m : marks) {
      if (body.find(m) != std::string::npos) return m;
    }
    return std::string();
  };
  std::string P = "/api/projects/" + t.project, E = P + "/episodes/" + t.episode, S = "/api/shots/" + t.shot;
  // The expected answer is 404 with the text for a record that was not found, not 403, so the
  // reply does not tell Lin that the record exists.
  struct Route {
    std::string method, path, body;
    int status;
    std::string error;
  } routes[] = {
      {"GET", P, "", 404, "未找到项目"},
      {"PATCH", P, R"({"title":"林改的"})", 404, "未找到项目"},
      {"DELETE", P, "", 404, "未找到项目"},
      {"POST", P + "/run", "", 404, "未找到项目"},
      {"POST", P + "/pause", "", 404, "未找到项目"},
      {"POST", P + "/season", R"({"episodes":1})", 404, "未找到项目"},
      {"GET", P + "/events", "", 404, "未找到项目"},
      {"GET", P + "/ledger", "", 404, "未找到项目"},
      {"PATCH", E, R"({"title":"林改的"})", 404, "未找到项目"},
      {"POST", E + "/rerun", "{}", 404, "未找到项目"},
      {"POST", E + "/approve", "", 404, "未找到项目"},
      {"POST", E + "/shots", R"({"after":0})", 404, "未找到项目"},
      {"PUT", E + "/order", json{{"ids", {t.shot}}}.dump(), 404, "未找到项目"},
      {"PATCH", S, R"({"prompt":"林改的"})", 404, "未找到镜头"},
      {"POST", S + "/regenerate", "{}", 404, "未找到镜头"},
      {"DELETE", S, "", 404, "未找到镜头"},
      {"DELETE", "/api/hits/" + t.hit, "", 404, "未找到"},
  };
  for (const Route& r : routes) {
    Answer a = lin.Do(r.method, r.path, r.body);
    EXPECT_EQ(a.Status, r.status) << r.method << " " << r.path << ": " << a.Body;
    EXPECT_EQ(a.Error(), r.error) << r.method << " " << r.path;
    EXPECT_EQ(leaks(a.Body), "") << r.method << " " << r.path << ": " << a.Body;
  }
  for (const std::string& m : t.media) {
    Answer a = lin.Do("GET", m);
    EXPECT_EQ(a.Status, 404) << m;
    EXPECT_EQ(leaks(a.Body), "") << m;
  }
  // Lists, statistics and the ledger hold nothing of Mo's; Lin's ledger is empty.
  for (const char* path : {"/api/projects", "/api/hits", "/api/ledger", "/api/stats"}) {
    Answer a = lin.Do("GET", path);
    EXPECT_EQ(a.Status, 200) << path << ": " << a.Body;
    EXPECT_EQ(leaks(a.Body), "") << path << ": " << a.Body;
  }
  // Empty outright, which is stronger than holding no mark: a row of Mo's without any of the
  // marked texts would be noticed here.
  EXPECT_EQ(lin.Get("/api/projects"), json::array());
  EXPECT_EQ(lin.Get("/api/ledger")["total_cny"], 0);
  EXPECT_TRUE(lin.Get("/api/stats")["runs"].empty());
  // A stream asked for Mo's project does not open.
  Answer peek = lin.Do("GET", "/api/stream?project=" + t.project);
  EXPECT_EQ(peek.Status, 404) << peek.Body;
  EXPECT_EQ(peek.Error(), "未找到项目");
  // The refusal is an ordinary JSON reply and not an event stream that opens and then reports an
  // error.
  EXPECT_EQ(peek.Header.Get("Content-Type"), "application/json; charset=utf-8");
  // Lin's stream saw the whole season and the hit go by and let none of it through. The
  // stream carries events in order: once Lin's own project's first event arrives, every
  // event of Mo's before it would have too.
  Answer own = lin.Do("POST", "/api/projects", R"({"title":"林的剧","start":false})");
  ASSERT_EQ(own.Status, 201) << own.Body;
  ASSERT_TRUE(linStream->WaitEvent([&](const json& e) { return e.value("project_id", "") == own.JSON["id"].get<std::string>(); }));
  for (const json& e : linStream->Events()) EXPECT_EQ(leaks(e.dump()), "") << e.dump();
  // The raw text is searched in addition to the parsed events.
  EXPECT_EQ(leaks(linStream->Text()), "");

  // Routing and lane limits are each user's own.
  json linCatalog = lin.Get("/api/catalog");
  json routing = mo.Get("/api/catalog")["routing"];
  std::string writer = routing["llm"]["writer"], radar = routing["llm"]["radar"];
  // The writer and the radar model are swapped below. If they were the same, the swap would change
  // nothing and the checks after it would pass without meaning. Swapping also keeps to model names
  // the routing already holds.
  ASSERT_NE(writer, radar) << routing.dump();
  routing["llm"]["writer"] = radar;
  routing["llm"]["radar"] = writer;
  Answer routed = mo.Do("PUT", "/api/routing", routing.dump());
  ASSERT_EQ(routed.Status, 200) << routed.Body;
  EXPECT_EQ(routed.JSON["llm"]["writer"], radar);
  Answer lane = mo.Do("PUT", "/api/lanes/llm", R"({"limit":1})");
  ASSERT_EQ(lane.Status, 200) << lane.Body;
  json moCatalog = mo.Get("/api/catalog");
  EXPECT_EQ(moCatalog["routing"]["llm"]["writer"], radar);
  EXPECT_NE(moCatalog["lanes"], linCatalog["lanes"]);
  EXPECT_EQ(lin.Get("/api/catalog"), linCatalog);
  // The same question the other way round: Lin changes a lane and resets the routing, and Mo's
  // catalog has to stay as it was, swapped models included.
  Answer linLane = lin.Do("PUT", "/api/lanes/image", R"({"limit":1})");
  ASSERT_EQ(linLane.Status, 200) << linLane.Body;
  Answer linReset = lin.Do("POST", "/api/routing/reset");
  ASSERT_EQ(linReset.Status, 200) << linReset.Body;
  EXPECT_EQ(mo.Get("/api/catalog"), moCatalog);

  // Mo's records are as they were.
  json after = mo.Get(P);
  EXPECT_EQ(after["project"]["title"], t.title);
  EXPECT_EQ(after["shots"].size(), snap["shots"].size());
  EXPECT_EQ(after["episodes"][0]["title"], snap["episodes"][0]["title"]);
  json moHits = mo.Get("/api/hits");
  EXPECT_TRUE(std::any_of(moHits.begin(), moHits.end(), [&](const json& h) { return h["id"] == t.hit; }));
  for (const std::string& m : t.media) EXPECT_EQ(mo.Do("GET", m).Status, 200) << m;
  // The total is unchanged, so none of Lin's refused requests, run and regenerate among them, cost
  // Mo anything.
  EXPECT_EQ(mo.Get("/api/ledger")["total_cny"], moLedger["total_cny"]);
}

// ---------------------------------------------------------------------------------------

TEST(OnlineSealing, KeysAndSessionsAcrossRestartsAndSecrets) {
  Site site;
  ASSERT_TRUE(site.Up());
  auto& [gw, p] = site;
  Browser lin = signIn(*p, kLin, "192.0.2.1");
  ASSERT_EQ(gw->Count("/dash/keys"), 1u);
  std::string webToken = gw->Journal("/dash/keys")[0].Bearer();
  // Asks for the balance and returns the bearer the gateway saw. That is the stored key after
  // opening, so equal results before and after a restart show that the same sealed key was opened
  // again.
  auto balanceKey = [&] {
    Answer b = lin.Do("GET", "/api/orvane/balance?currency=CNY");
    EXPECT_EQ(b.Status, 200) << b.Body;
    EXPECT_EQ(b.JSON, (json{{"balance_cents", 10000}, {"pending_debt_cents", 0}, {"currency", "CNY"}}));
    auto seen = gw->Journal("/v1/balance");
    EXPECT_EQ(seen.back().Query, "currency=CNY");
    return seen.back().Bearer();
  };
  std::string key = balanceKey();
  ASSERT_TRUE(key.starts_with("sk-fake-")) << key;
  // The top-up link carries the web token of the login; in-app payment is the desktop's.
  Answer topup = lin.Do("POST", "/api/orvane/topup", "{}");
  ASSERT_EQ(topup.Status, 200) << topup.Body;
  // The bearer seen when the key was created comes back inside this link, so the program has to
  // keep the web token as well as the key. The redirect is percent-encoded: %2F is the slash of
  // /billing.
  EXPECT_EQ(topup.JSON, (json{{"url", std::string(kSite) + "/login?token=" + webToken + "&redirect=%2Fbilling"}}));
  for (auto [method, path] : {std::pair{"GET", "/api/orvane/pay/packages"}, {"POST", "/api/orvane/pay"},
                              {"GET", "/api/orvane/pay/query?order_no=1"}, {"GET", "/api/orvane/pay/orders"}}) {
    Answer a = lin.Do(method, path, R"({"channel":"wechat","package_id":"p10"})");
    EXPECT_EQ(a.Status, 403) << path;
    EXPECT_EQ(a.Error(), "在线版请点「充值」前往 Orvane 官网完成支付") << path;
  }
  // The payment routes are refused by the program itself, with no request to the gateway.
  EXPECT_EQ(gw->Count("/v1/pay/*"), 0u);

  // The same secret: the session and the sealed key survive the restart.
  ASSERT_FALSE(p->Signal(SIGTERM));
  ASSERT_EQ(p->Wait(), 0);
  ASSERT_FALSE(p->Restart()) << p->Stderr();
  EXPECT_EQ(lin.Get("/api/me")["user"]["id"], "10001");
  EXPECT_EQ(balanceKey(), key);
  EXPECT_EQ(lin.Do("POST", "/api/orvane/topup", "{}").JSON, topup.JSON);
  signIn(*p, kLin, "192.0.2.1");
  EXPECT_EQ(gw->Count("/dash/keys"), 1u) << "a key that opens and is accepted is kept";
  ASSERT_FALSE(p->Signal(SIGTERM));
  ASSERT_EQ(p->Wait(), 0);

  // Another secret over the same data: sessions still stand, but nothing sealed opens.
  ProgramOptions o = online(*gw, "another-secret-of-enough-bytes");
  // The same data folder as the first program, which has already ended: its lock admits one engine
  // at a time, so a second one started beside it would stop with an error.
  o.DataDir = p->DataDir();
  auto q = start(o);
  ASSERT_TRUE(q);
  // The cookie stays the same and only the process behind it changes. The session is still found,
  // so looking it up does not depend on the secret.
  lin.P = q.get();
  EXPECT_EQ(lin.Get("/api/me")["user"]["id"], "10001");
  size_t balances = gw->Count("/v1/balance");
  Answer noKey = lin.Do("GET", "/api/orvane/balance");
  EXPECT_EQ(noKey.Status, 400) << noKey.Body;
  EXPECT_EQ(noKey.Error(), "账号尚未开通 Orvane Key，请退出后重新登录");
  EXPECT_EQ(gw->Count("/v1/balance"), balances) << "no request without a key";
  Answer ask = lin.Do("POST", "/api/orvane/topup", "{}");
  // The web token is sealed too and no longer opens, so no link can be built. The program asks for
  // the password instead and names the account in its masked form.
  EXPECT_EQ(ask.JSON, (json{{"need_password", true}, {"account", "138****8000"}})) << ask.Body;
  // Logging in again opens a new key.
  Browser fresh = signIn(*q, kLin, "192.0.2.1");
  // One key from the very first login and one from this one. A stored key that cannot be opened is
  // replaced, not reported as an error to the user.
  EXPECT_EQ(gw->Count("/dash/keys"), 2u);
  Answer b = fresh.Do("GET", "/api/orvane/balance");
  EXPECT_EQ(b.Status, 200) << b.Body;
  EXPECT_NE(gw->Journal("/v1/balance").back().Bearer(), key);
  EXPECT_EQ(lin.Do("GET", "/api/orvane/balance").Status, 200) << "the key is the user's, not the session's";
  ASSERT_FALSE(q->Signal(SIGTERM));
  ASSERT_EQ(q->Wait(), 0);

  // A short secret ends the start-up; its length is counted in bytes.
  ProgramOptions shortSecret = online(*gw, "fifteen-bytes!!");
  // This process is expected to exit during its start-up, so waiting for it to become ready would
  // fail before the exit status could be read.
  shortSecret.WaitReady = false;
  auto s = start(shortSecret);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_NE(s->Stderr().find("init api: KR_SECRET 至少需要 16 个字符（在线版用它加密用户的 Orvane Key）"), std::string::npos)
      << s->Stderr();
  // Six characters of three bytes each in UTF-8. Counted in characters it would be refused like
  // the one above; counted in bytes it passes the minimum of sixteen, and the program starts.
  auto chinese = start(online(*gw, "六个汉字密钥"));  // 18 bytes
  ASSERT_TRUE(chinese);
}

// ---------------------------------------------------------------------------------------

// Pages to fetch on loopback: the target that no online fetch may reach, and a site that
// redirects to each address of the corpus.
struct Pages {
  // The handler below captures this object, so a Pages must stay where it was built for as long as
  // the redirector runs.
  std::unique_ptr<FakeGateway> target = gateway();
  std::unique_ptr<FakeGateway> redirector = gateway();
  std::vector<std::string> inner;
  Pages() {
    if (!target || !redirector) return;
    target->Always("GET", "/empty", Reply::Text(200, "<html><body> </body></html>"));
    target->Always("GET", "*", Reply::Text(200, "<title>内网页面</title><p>inner</p>"));
    std::string port = target->Addr().substr(target->Addr().rfind(':') + 1);
    inner = {
        "http://127.0.0.1:" + port + "/page",
        "http://localhost:" + port + "/page",
        "http://127.0.0.2:" + port + "/page",
        "http://2130706433:" + port + "/page",     // decimal
        "http://0177.0.0.1:" + port + "/page",     // octal
        "http://017700000001:" + port + "/page",   // octal, one number
        "http://0x7f.0.0.1:" + port + "/page",     // hexadecimal
        "http://127.1:" + port + "/page",          // short form
        "http://[::1]:" + port + "/page",
        "http://[::ffff:127.0.0.1]:" + port + "/page",
        "http://[::ffff:7f00:1]:" + port + "/page",
        "http://0.0.0.0:" + port + "/page",
        "http://[::]:" + port + "/page",
        "https://127.0.0.1:" + port + "/page",
        "http://10.0.0.5/",
        "http://172.16.0.1/",
        "http://192.168.1.1/",
        "http://100.64.1.1/",
        "http://169.254.169.254/latest/meta-data/",
        "http://224.0.0.1/",
        "http://[fc00::1]/",
        "http://[fd00::5]/",
        "http://[fe80::1]/",
        "http://[ff02::1]/",
        "http://[::ffff:10.0.0.5]/",
        "http://[::ffff:192.168.0.1]/",
    };
    // Everything after the four characters of "/to/" is an index: "/to/5" redirects to inner[5].
    // An index out of range throws instead of redirecting somewhere unintended.
    redirector->Handle("GET", "/to/*", [this](const testkit::Received& r) {
      Reply hop = Reply::Text(302, "");
      hop.Header.Set("Location", inner.at(std::stoul(r.Path.substr(4))));
      return hop;
    });
  }
  std::string via(size_t i) const { return redirector->RootURL() + "/to/" + std::to_string(i); }
};

TEST(OnlineFetch, NoPageFetchReachesAnInnerAddress) {
  Pages pages;
  ASSERT_TRUE(pages.target && pages.redirector);
  Site site;
  ASSERT_TRUE(site.Up());
  auto& [gw, p] = site;
  Browser lin = signIn(*p, kLin, "192.0.2.1");
  // Checks the reason as well as the status: a connection that merely failed would also be a fetch
  // error, but without the text about inner addresses.
  auto refused = [&](const std::string& url) {
    Answer a = lin.Do("POST", "/api/hits/analyze", json{{"url", url}}.dump());
    EXPECT_EQ(a.Status, 502) << url << ": " << a.Body;
    EXPECT_TRUE(a.Error().starts_with("抓取失败：")) << url << ": " << a.Body;
    EXPECT_NE(a.Error().find("不允许抓取内网或保留地址"), std::string::npos) << url << ": " << a.Body;
  };
  for (size_t i = 0; i < pages.inner.size(); ++i) {
    refused(pages.inner[i]);
    // The redirecting site is on loopback itself: the program refuses it before any hop.
    refused(pages.via(i));
  }
  // No request arrived at either server, so the refusals came before anything was sent and not
  // after a look at the reply.
  EXPECT_EQ(pages.target->Count(), 0u);
  EXPECT_EQ(pages.redirector->Count(), 0u);

  // No material: refused before the writer is asked, whatever the spaces.
  for (const char* body : {"{}", R"({"text":""})", R"({"text":" \t\n\u3000\u00a0 ","url":"  "})"}) {
    // The third body holds a tab, a newline, an ideographic space and a no-break space, so blank
    // text is recognised beyond the ASCII space. A url of spaces counts as none.
    Answer a = lin.Do("POST", "/api/hits/analyze", body);
    EXPECT_EQ(a.Status, 400) << body << ": " << a.Body;
    EXPECT_EQ(a.Error(), "请粘贴爆款资料（剧名/简介/热榜描述/评论）或填写链接") << body;
  }
  Answer ftp = lin.Do("POST", "/api/hits/analyze", R"({"url":"ftp://example.com/x"})");
  EXPECT_EQ(ftp.Status, 502);
  EXPECT_EQ(ftp.Error(), "抓取失败：链接需以 http(s):// 开头");
  EXPECT_EQ(gw->Count("/v1/chat/*"), 0u) << "the writer was asked";
  EXPECT_EQ(pages.target->Count(), 0u);

  // The desktop edition fetches the same pages: the corpus would see a fetch that got through.
  ProgramOptions d;
  // Without KR_EDITION this is the desktop program, and with the mock setting it needs no key.
  d.Env["KR_MOCK"] = "1";
  auto desk = start(d);
  ASSERT_TRUE(desk);
  Answer direct = call(*desk, "POST", "/api/hits/analyze", json{{"url", pages.inner[0]}}.dump());
  EXPECT_EQ(direct.Status, 200) << direct.Body;
  EXPECT_EQ(pages.target->Count(), 1u);
  Answer hop = call(*desk, "POST", "/api/hits/analyze", json{{"url", pages.via(0)}}.dump());
  EXPECT_EQ(hop.Status, 200) << hop.Body;
  // One request at the redirecting site and a second one at the target: the redirect was followed.
  // This shows that the zero counts above mean refusal and not a corpus that does not work.
  EXPECT_EQ(pages.redirector->Count(), 1u);
  EXPECT_EQ(pages.target->Count(), 2u);
  // A page without text is no material either.
  std::string emptyPage = pages.inner[0].substr(0, pages.inner[0].rfind('/')) + "/empty";
  Answer none = call(*desk, "POST", "/api/hits/analyze", json{{"url", emptyPage}}.dump());
  EXPECT_EQ(none.Status, 400) << none.Body;
  EXPECT_EQ(none.Error(), "请粘贴爆款资料（剧名/简介/热榜描述/评论）或填写链接");
}

// ---------------------------------------------------------------------------------------

// The text a QR code image holds, read by zbarimg.
std::string decodeQR(const std::string& png, const fs::path& dir) {
  // Gives an empty string when zbarimg is not installed or finds no code, which the caller then
  // sees as a mismatch with the expected address.
  fs::path file = dir / "qr.png";
  // The temporary stream is closed at the end of this statement, so the image is complete on disk
  // before the command reads it.
  std::ofstream(file, std::ios::binary) << png;
  std::string cmd = "zbarimg --raw -q '" + file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Reads four bytes, most significant first; b must hold at least four. Going through uint8_t
// matters where char is signed, since a byte of 0x80 or more would otherwise spread its sign over
// the higher bits. Example: 00 00 01 18 gives 256 + 24 = 280.
uint32_t bigEndian(std::string_view b) {
  return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
         uint8_t(b[3]);
}

TEST(DesktopPay, OrdersWithQRCodesThatDecode) {
  auto gw = gateway();
  ASSERT_TRUE(gw);
  ProgramOptions o;
  o.Env["ORVANE_API_KEY"] = "test-key";
  o.Env["ORVANE_BASE_URL"] = gw->BaseURL();
  o.Env["KR_ORVANE_RPM"] = "100000";  // no pacing between the test's calls
  o.Env["KR_REGISTER_URL"] = std::string(kSite);
  auto p = start(o);
  ASSERT_TRUE(p);
  testkit::TempDir tmp;

  Answer pk = call(*p, "GET", "/api/orvane/pay/packages");
  ASSERT_EQ(pk.Status, 200) << pk.Body;
  // The expected packages are the defaults of the fake gateway, so the list must pass through the
  // program unchanged.
  EXPECT_EQ(pk.JSON, (json{{"deployed", true}, {"web_url", kSite}, {"packages", testkit::Options{}.Packages}}));

  std::set<std::string> orders;
  for (auto [channel, pkg] : {std::pair{"wechat", "p10"}, {"alipay", "p50"}}) {
    Answer a = call(*p, "POST", "/api/orvane/pay", json{{"channel", channel}, {"package_id", pkg}}.dump());
    ASSERT_EQ(a.Status, 200) << a.Body;
    // The channel travels in the path and is left out of the body, which holds the package alone.
    EXPECT_EQ(gw->Journal("/v1/pay/" + std::string(channel)).back().JSON(), (json{{"package_id", pkg}}));
    EXPECT_EQ(gw->Journal("/v1/pay/" + std::string(channel)).back().Bearer(), "test-key");
    std::string no = a.JSON["order_no"], code = a.JSON["code_url"];
    orders.insert(no);
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    std::string qr = a.JSON.value("qr", "");
    ASSERT_TRUE(qr.starts_with(kPrefix)) << qr.substr(0, 40);
    auto png = base::Base64Decode(std::string_view(qr).substr(kPrefix.size()));
    ASSERT_TRUE(png.has_value()) << png.error().Message();
    // A PNG begins with eight signature bytes, then the length and the type of its first chunk,
    // four bytes each. The width therefore stands at byte 16 and the height at byte 20, and
    // reading both takes 24 bytes.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(bigEndian(std::string_view(*png).substr(16)), 280u) << "width";
    EXPECT_EQ(bigEndian(std::string_view(*png).substr(20)), 280u) << "height";
    EXPECT_EQ(decodeQR(*png, tmp.Path()), code) << channel << " (read with zbarimg, Debian's zbar-tools)";

    // The spaces around the number, sent as %20, are trimmed: the gateway receives the bare order
    // number.
    Answer q = call(*p, "GET", "/api/orvane/pay/query?order_no=%20" + no + "%20");
    EXPECT_EQ(q.Status, 200) << q.Body;
    EXPECT_EQ(q.JSON, (json{{"order_no", no}, {"status", "pending"}}));
    EXPECT_EQ(gw->Journal("/v1/pay/query").back().Query, "order_no=" + no);
  }
  Answer list = call(*p, "GET", "/api/orvane/pay/orders");
  ASSERT_EQ(list.Status, 200) << list.Body;
  std::set<std::string> listed;
  for (const json& ord : list.JSON["orders"]) listed.insert(ord["order_no"].get<std::string>());
  // Compared as sets, so the order of the list does not matter, but a missing or an additional
  // order does.
  EXPECT_EQ(listed, orders);

  // The error is looked for inside the reply, since the last case wraps the gateway's own words in
  // a 502. The first three are refused by the program with 400; "WeChat" shows that the channel is
  // matched with its case.
  struct Bad {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {R"({"channel":"WeChat","package_id":"p10"})", 400, "支付渠道只能是 wechat 或 alipay"},
      {R"({"channel":"paypal","package_id":"p10"})", 400, "支付渠道只能是 wechat 或 alipay"},
      {R"({"channel":"alipay","package_id":"  "})", 400, "请选择充值套餐"},
      {R"({"channel":"wechat","package_id":"p999"})", 502, "unknown package"},
  };
  for (const Bad& b : bad) {
    Answer a = call(*p, "POST", "/api/orvane/pay", b.body);
    EXPECT_EQ(a.Status, b.status) << b.body << ": " << a.Body;
    EXPECT_NE(a.Error().find(b.error), std::string::npos) << b.body << ": " << a.Body;
  }
  EXPECT_EQ(call(*p, "GET", "/api/orvane/pay/query?order_no=%20").Error(), "缺少 order_no");
  // An order reply without an address has no code.
  gw->Push("POST", "/v1/pay/alipay", Reply::JSON(200, {{"order_no", "ord-plain"}}));
  Answer plain = call(*p, "POST", "/api/orvane/pay", R"({"channel":"alipay","package_id":"p10"})");
  // The reply holds the order number alone, without an empty code_url or qr field.
  EXPECT_EQ(plain.JSON, (json{{"order_no", "ord-plain"}}));

  // A gateway without payments: the packages say so; an order is 501.
  gw->Push("GET", "/v1/pay/packages", Reply::JSON(404, {{"error", "not found"}}));
  // The two refusals differ on purpose, 404 for the packages and 405 for the order: both are read
  // as a gateway that offers no payments.
  gw->Push("POST", "/v1/pay/wechat", Reply::JSON(405, {{"error", "no"}}));
  Answer off = call(*p, "GET", "/api/orvane/pay/packages");
  EXPECT_EQ(off.JSON, (json{{"deployed", false}, {"web_url", kSite}, {"packages", json::array()}}));
  Answer none = call(*p, "POST", "/api/orvane/pay", R"({"channel":"wechat","package_id":"p10"})");
  EXPECT_EQ(none.Status, 501);
  EXPECT_EQ(none.Error(), "Orvane 暂未开放客户端充值，请前往 Orvane 官网充值");
  // The desktop has no sign-in and no top-up link.
  EXPECT_EQ(call(*p, "POST", "/api/auth/login", R"({"account":"a","password":"b"})").Error(), "桌面版无需登录");
  EXPECT_EQ(call(*p, "POST", "/api/orvane/topup", "{}").Error(), "桌面版请使用应用内充值");
  // Over the whole test the desktop program did not contact the account service, the refused login
  // included.
  EXPECT_EQ(gw->Count("/auth/*"), 0u);
}

}  // namespace
