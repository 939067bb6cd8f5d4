/*
 * Checks how the account client turns gateway answers into logins, keys and errors. Each test but
 * the last builds a Rig, which joins the client to a fake gateway of its own. The gateway's
 * journal shows what the client really sent, its last entry being the latest request, while Push
 * sets the answer the next request to a path will get. The last test uses a port with no listener,
 * to see failures that have no HTTP answer behind them.
 */
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "net/server.h"
#include "testing/fake_gateway.h"

namespace auth {
namespace {

using testkit::FakeGateway;
using testkit::Reply;

// The client gets its addresses with extra slashes at the end, so the tests also cover their
// trimming: the journal is looked up under "/auth/login" and "/v1/balance". The second account has
// the right password but is disabled, which separates that outcome from a bad password.
struct Rig {
  std::unique_ptr<FakeGateway> gw;
  std::unique_ptr<Accounts> acct;
  base::Token tok;

  Rig() {
    testkit::Options o;
    o.Accounts = {{.ID = "12345", .Name = "林", .Email = "lin@example.com", .Phone = "13800138000", .Password = "pw"},
                  {.ID = "u-77", .Name = "", .Email = "off@example.com", .Phone = "", .Password = "pw", .Disabled = true}};
    gw = std::move(*FakeGateway::Start(o));
    acct = std::make_unique<Accounts>(gw->RootURL() + "/", gw->BaseURL() + "//");
  }
};

TEST(Accounts, LoginOutcomes) {
  Rig r;
  // A mainland number with its country code logs in as its bare digits; a numeric id is text.
  auto ok = r.acct->Login(r.tok, " +86 138-0013-8000 ", "pw");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->User.ID, "12345");
  EXPECT_EQ(ok->User.Name, "林");
  EXPECT_EQ(ok->User.Email, "lin@example.com");
  EXPECT_EQ(ok->User.Phone, "13800138000");
  // Two dots mean a token of three parts.
  EXPECT_EQ(std::count(ok->WebToken.begin(), ok->WebToken.end(), '.'), 2);
  nlohmann::json sent = r.gw->Journal("/auth/login").back().JSON();
  // Comparing the whole object also proves that no "email" member was sent along with the phone.
  EXPECT_EQ(sent, (nlohmann::json{{"password", "pw"}, {"phone", "13800138000"}}));
  EXPECT_EQ(r.gw->Journal("/auth/login").back().Header.Get("Content-Type"), "application/json");

  auto mail = r.acct->Login(r.tok, "lin@example.com", "pw");
  ASSERT_TRUE(mail);
  EXPECT_EQ(r.gw->Journal("/auth/login").back().JSON(), (nlohmann::json{{"password", "pw"}, {"email", "lin@example.com"}}));

  struct Case {
    std::string account, password;
    // Points at the error's identity, so these rows do not depend on the message text.
    const base::ErrorId* want;
  } cases[] = {
      {"13900000000", "pw", &ErrNoAccount},
      {"nobody@example.com", "pw", &ErrNoAccount},
      {"13800138000", "wrong", &ErrBadPassword},
      {"off@example.com", "pw", &ErrAccountDisabled},
  };
  for (const Case& c : cases) {
    auto res = r.acct->Login(r.tok, c.account, c.password);
    ASSERT_FALSE(res) << c.account;
    EXPECT_TRUE(base::Is(res.error(), *c.want)) << c.account << ": " << res.error().Message();
  }
}

TEST(Accounts, LoginAnswersMapped) {
  Rig r;
  struct Case {
    std::string name;
    Reply reply;
    std::string want;  // error text, "" for success
    // Left null where only the message matters, as for failures that have no error identity of
    // their own.
    const base::ErrorId* id = nullptr;
  } cases[] = {
      {"401 with a message is a bad password", Reply::JSON(401, {{"message", "wrong"}}), "密码错误", &ErrBadPassword},
      {"403 whatever its body", Reply::Text(403, "nope"), "该 Orvane 账号已停用", &ErrAccountDisabled},
      {"id null", Reply::JSON(200, {{"token", "a.b.c"}, {"user", {{"id", nullptr}}}}),
       "Orvane 登录响应缺少 token 或用户 id"},
      {"no token", Reply::JSON(200, {{"user", {{"id", 5}}}}), "Orvane 登录响应缺少 token 或用户 id"},
      {"no user", Reply::JSON(200, {{"token", "a.b.c"}}), "Orvane 登录响应缺少 token 或用户 id"},
      {"not JSON", Reply::Text(200, "<html>"), "解析 Orvane 响应失败: json: invalid JSON"},
      {"token of another type", Reply::JSON(200, {{"token", 5}, {"user", {{"id", 5}}}}),
       "解析 Orvane 响应失败: json: token is not a string"},
      {"server error message", Reply::JSON(500, {{"error", "db down"}}), "/auth/login → HTTP 500: db down"},
      {"error that is no string", Reply::JSON(502, {{"error", {{"message", "x"}}}}),
       R"(/auth/login → HTTP 502: {"error":{"message":"x"}})"},
      {"string id keeps its text", Reply::JSON(200, {{"token", "a.b.c"}, {"user", {{"id", "u-1"}, {"name", "N"}}}}), ""},
  };
  for (const Case& c : cases) {
    // The queued answer decides the outcome; the account and password below are valid, so a
    // failure can only come from the reply.
    r.gw->Push("POST", "/auth/login", c.reply);
    auto res = r.acct->Login(r.tok, "13800138000", "pw");
    // An empty want marks a success, and the expected id is fixed here: a further success row
    // would have to answer with "u-1" too.
    if (c.want.empty()) {
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->User.ID, "u-1");
      continue;
    }
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
    if (c.id) {
      EXPECT_TRUE(base::Is(res.error(), *c.id)) << c.name;
    }
  }
}

TEST(Accounts, LongErrorBodyIsCut) {
  Rig r;
  std::string body;
  // Each of these characters takes three bytes in UTF-8, so a cut by bytes would leave far fewer
  // than 160 of them.
  for (int i = 0; i < 300; ++i) body += "错";
  // The body is not JSON, so it is used as it stands. The spaces and newline must go before the
  // cut, or the two leading spaces would use up two of the 160 characters.
  r.gw->Push("POST", "/auth/login", Reply::Text(500, "  " + body + "\n"));
  auto res = r.acct->Login(r.tok, "13800138000", "pw");
  ASSERT_FALSE(res);
  std::string head;
  for (int i = 0; i < 160; ++i) head += "错";
  // The ellipsis comes on top of the 160 characters.
  EXPECT_EQ(res.error().Message(), "/auth/login → HTTP 500: " + head + "…");
}

TEST(Accounts, KeysAndTheirCheck) {
  Rig r;
  auto login = *r.acct->Login(r.tok, "lin@example.com", "pw");
  auto key = r.acct->CreateKey(r.tok, login.WebToken, "潮芯在线版");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_FALSE(key->Key.empty());
  EXPECT_TRUE(key->Key.starts_with(key->Prefix));
  auto sent = r.gw->Journal("/dash/keys").back();
  // Key creation is authorised by the web token from the login, while the balance check below
  // sends the new key itself.
  EXPECT_EQ(sent.Bearer(), login.WebToken);
  EXPECT_EQ(sent.JSON(), (nlohmann::json{{"name", "潮芯在线版"}}));

  EXPECT_EQ(r.acct->KeyValid(r.tok, key->Key).value(), true);
  EXPECT_EQ(r.gw->Journal("/v1/balance").back().Bearer(), key->Key);
  EXPECT_EQ(r.acct->KeyValid(r.tok, "sk-unknown").value(), false);

  // A 401 here keeps its status text; only Login turns it into a bad password.
  auto bad = r.acct->CreateKey(r.tok, "not-a-web-token", "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "/dash/keys → HTTP 401: unauthorized");
  // A 200 with an empty key must still fail, although its prefix is filled.
  r.gw->Push("POST", "/dash/keys", Reply::JSON(200, {{"key", ""}, {"key_prefix", "x"}}));
  EXPECT_EQ(r.acct->CreateKey(r.tok, login.WebToken, "k").error().Message(), "Orvane 未返回 API Key");

  // The key is still the valid one from above, so the false comes from the 403 alone.
  r.gw->Push("GET", "/v1/balance", Reply::JSON(403, {{"error", "forbidden"}}));
  EXPECT_EQ(r.acct->KeyValid(r.tok, key->Key).value(), false);
  // A 500 must come back as an error and not as false, or an outage would look like a rejected
  // key.
  r.gw->Push("GET", "/v1/balance", Reply::JSON(500, {{"error", "down"}}));
  auto down = r.acct->KeyValid(r.tok, key->Key);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "/v1/balance → HTTP 500: down");
}

TEST(Accounts, TransportFailuresCarryNoStatus) {
  // A port that was just free: nothing listens there.
  std::string addr;
  {
    // The inner block ends the listener's life before the client connects; only the address
    // outlives it.
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = l->Addr();
  }
  Accounts acct("http://" + addr, "http://" + addr + "/v1");
  base::Token tok;
  auto key = acct.KeyValid(tok, "k");
  ASSERT_FALSE(key);
  // With no HTTPStatus payload, a caller can tell an unreachable gateway from one that refused.
  EXPECT_EQ(key.error().As<HTTPStatus>(), nullptr);
  auto login = acct.Login(tok, "13800138000", "pw");
  ASSERT_FALSE(login);
  // A connection failure must not be reported to the user as a wrong password.
  EXPECT_FALSE(base::Is(login.error(), ErrBadPassword));
  EXPECT_EQ(login.error().As<HTTPStatus>(), nullptr);
}

}  // namespace
}  // namespace auth
