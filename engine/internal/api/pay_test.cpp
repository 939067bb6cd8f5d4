// Gateway balance and generations, the online top-up link and the desktop's payments.

#include <gtest/gtest.h>

#include "api/test_online.h"
#include "base/seal.h"
#include "qr/test_decode.h"
#include "store/store.h"

namespace api {
namespace {

using testonline::Online;
using testonline::Reply;

// The desktop payment path from end to end: list the packages, order one over each channel, check
// the QR picture, query the order and list the orders. Then come the refusals for bad input and
// odd gateway replies. The orders the loop places are counted afterwards, so the parts must stay
// in this order.
TEST(Pay, DesktopOrdersWithQRCodes) {
  // Passing false gives the desktop edition, where requests need no sign-in cookie.
  Online o(false);
  Reply pk = o.Get("/api/orvane/pay/packages");
  ASSERT_EQ(pk.Status, 200) << pk.Body;
  EXPECT_EQ(pk.JSON()["deployed"], true);
  EXPECT_EQ(pk.JSON()["web_url"], "https://web.orvane.test");
  EXPECT_EQ(pk.JSON()["packages"][0]["id"], "p10");

  for (std::string channel : {"wechat", "alipay"}) {
    Reply order = o.Send("POST", "/api/orvane/pay", {{"channel", channel}, {"package_id", "p50"}});
    ASSERT_EQ(order.Status, 200) << order.Body;
    nlohmann::json j = order.JSON();
    // The channel moves from the request body into the gateway's path, so the forwarded body holds
    // the package id and nothing else.
    EXPECT_EQ(o.rig.gw->Journal("/v1/pay/" + channel).back().JSON(), (nlohmann::json{{"package_id", "p50"}}));
    std::string code = j["code_url"];
    std::string qr = j["qr"];
    constexpr std::string_view kHead = "data:image/png;base64,";
    ASSERT_TRUE(qr.starts_with(kHead));
    // The data URL's fixed head is cut off first, because only the rest is Base64. A wrong head
    // has already ended the test by then.
    auto png = base::Base64Decode(std::string_view(qr).substr(kHead.size()));
    ASSERT_TRUE(png);
    if (qr::HaveDecoderForTesting()) {
      // Reading the picture back proves that it encodes the very code_url of the reply, which
      // checking for a valid PNG alone would not.
      EXPECT_EQ(qr::DecodeForTesting(*png), code) << channel;
    } else {
      // A machine without the decoder fails here instead of skipping, so the QR check can't drop
      // out unnoticed.
      ADD_FAILURE() << "zbarimg (zbar-tools) is needed to read the QR code";
    }

    Reply q = o.Get("/api/orvane/pay/query?order_no=" + j["order_no"].get<std::string>());
    EXPECT_EQ(q.Status, 200) << q.Body;
    EXPECT_EQ(q.JSON()["status"], "pending");
  }
  Reply list = o.Get("/api/orvane/pay/orders");
  EXPECT_EQ(list.Status, 200);
  // One order for each channel of the loop above.
  EXPECT_EQ(list.JSON()["orders"].size(), 2u);

  // The channel is compared exactly, so "WeChat" with capitals is refused just like "card". A
  // package id of blanks counts as not chosen.
  struct Case {
    nlohmann::json body;
    std::string error;
  } bad[] = {
      {{{"channel", "WeChat"}, {"package_id", "p10"}}, "支付渠道只能是 wechat 或 alipay"},
      {{{"channel", "card"}, {"package_id", "p10"}}, "支付渠道只能是 wechat 或 alipay"},
      {{{"channel", "alipay"}, {"package_id", "  "}}, "请选择充值套餐"},
  };
  for (const Case& c : bad) {
    Reply r = o.Send("POST", "/api/orvane/pay", c.body);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Error(), c.error);
  }
  // %20 decodes to a single blank, which is treated as a missing order number.
  Reply noNo = o.Get("/api/orvane/pay/query?order_no=%20");
  EXPECT_EQ(noNo.Status, 400);
  EXPECT_EQ(noNo.Error(), "缺少 order_no");

  // An order number is escaped on its way; a reply without code_url gets no "qr".
  o.rig.gw->Push("GET", "/v1/pay/query", testkit::Reply::JSON(200, {{"status", "paid"}}));
  // The value decodes to a&b=c. Forwarded without being escaped again, it would reach the gateway
  // as order_no=a with a second parameter b=c.
  EXPECT_EQ(o.Get("/api/orvane/pay/query?order_no=a%26b%3Dc").Status, 200);
  EXPECT_EQ(o.rig.gw->Journal("/v1/pay/query").back().Query, "order_no=a%26b%3Dc");
  o.rig.gw->Push("POST", "/v1/pay/wechat", testkit::Reply::JSON(200, {{"order_no", "x"}}));
  Reply plain = o.Send("POST", "/api/orvane/pay", {{"channel", "wechat"}, {"package_id", "p10"}});
  EXPECT_FALSE(plain.JSON().contains("qr"));
  // Valid JSON that is an array and not an object: the status is 200, yet there is no order to
  // pass on, so the client gets 502.
  o.rig.gw->Push("POST", "/v1/pay/wechat", testkit::Reply::JSON(200, {1, 2}));
  Reply notObject = o.Send("POST", "/api/orvane/pay", {{"channel", "wechat"}, {"package_id", "p10"}});
  EXPECT_EQ(notObject.Status, 502);
  EXPECT_EQ(notObject.Error(), "Orvane 未返回订单信息");
  // A failure inside the gateway is told to the client as 502, not as the gateway's own 500.
  o.rig.gw->Push("POST", "/v1/pay/alipay", testkit::Reply::JSON(500, {{"error", "down"}}));
  EXPECT_EQ(o.Send("POST", "/api/orvane/pay", {{"channel", "alipay"}, {"package_id", "p10"}}).Status, 502);
}

// A gateway that answers 404 on the payment paths is taken as one without payments. The package
// list still succeeds and says deployed false, while ordering and listing orders give 501.
TEST(Pay, GatewayWithoutPayments) {
  Online o(false);
  // The empty method lets this reply serve both the GET and the POST requests below.
  o.rig.gw->Always("", "/v1/pay/*", testkit::Reply::JSON(404, {{"error", "not found"}}));
  Reply pk = o.Get("/api/orvane/pay/packages");
  EXPECT_EQ(pk.Status, 200);
  // The whole object is compared: packages stays an empty array and web_url is still given, so a
  // client can send the user to the website.
  EXPECT_EQ(pk.JSON(), (nlohmann::json{{"deployed", false}, {"web_url", "https://web.orvane.test"},
                                       {"packages", nlohmann::json::array()}}));
  Reply order = o.Send("POST", "/api/orvane/pay", {{"channel", "wechat"}, {"package_id", "p10"}});
  EXPECT_EQ(order.Status, 501);
  EXPECT_EQ(order.Error(), "Orvane 暂未开放客户端充值，请前往 Orvane 官网充值");
  EXPECT_EQ(o.Get("/api/orvane/pay/orders").Status, 501);
}

TEST(Pay, BalanceAndGenerations) {
  Online o(false);
  Reply b = o.Get("/api/orvane/balance?from=2024-01-01&x=%20y");
  ASSERT_EQ(b.Status, 200) << b.Body;
  EXPECT_EQ(b.JSON()["balance_cents"], 10000);
  // The query goes on byte for byte, with %20 neither decoded nor rewritten.
  EXPECT_EQ(o.rig.gw->Journal("/v1/balance").back().Query, "from=2024-01-01&x=%20y");
  EXPECT_EQ(o.Get("/api/orvane/generations").Status, 200);
  o.rig.gw->Push("GET", "/v1/generations", testkit::Reply::JSON(503, {{"error", "later"}}));
  Reply g = o.Get("/api/orvane/generations");
  EXPECT_EQ(g.Status, 502);
  // The status becomes 502, but the gateway's own error text must survive in the message.
  EXPECT_NE(g.Error().find("later"), std::string::npos) << g.Body;

  // Without a key: the proxy says so, the payments ask for one.
  pipeline::testrig::Rig bare;
  config::Config cfg = bare.cfg;
  cfg.RegisterURL = "https://web.orvane.test";
  auto srv = *Server::New({cfg, bare.st, bare.hub, bare.eng, nullptr});
  net::Router r = srv->Handler();
  // Requests go straight into the router without a client, so the Host header has to be set by
  // hand.
  auto get = [&](std::string target) {
    net::Request req = net::Request::Make("GET", target);
    req.Header.Set("Host", "127.0.0.1:7788");
    return r.Serve(req);
  };
  net::Response nb = get("/api/orvane/balance");
  // The same missing key gives 502 on the balance path and 400 on the payment path, each with its
  // own text.
  EXPECT_EQ(nb.Status, 502);
  EXPECT_EQ(nlohmann::json::parse(nb.Body)["error"], "Orvane API Key 未配置");
  net::Response np = get("/api/orvane/pay/packages");
  EXPECT_EQ(np.Status, 400);
  EXPECT_EQ(nlohmann::json::parse(np.Body)["error"], "请先在设置页填写 Orvane Key");
}

// Online, the gateway is called with a key that belongs to the signed-in session, and the four
// in-app payment endpoints answer 403 with a pointer to the website. The last check is the mirror
// image: the desktop edition has no top-up link.
TEST(Pay, OnlineUsesTheUsersKeyAndNoInAppPayment) {
  Online o;
  std::string lin = o.SignIn(testonline::lin());
  Reply b = o.Get("/api/orvane/balance", lin);
  ASSERT_EQ(b.Status, 200) << b.Body;
  std::string key = o.rig.gw->Journal("/v1/balance").back().Bearer();
  EXPECT_TRUE(key.starts_with("sk-fake")) << key;
  // The POST has no body and still gets 403, not a 400 about its channel, so the edition is
  // checked before the order's fields.
  for (auto [m, t] : {std::pair{"GET", "/api/orvane/pay/packages"}, {"POST", "/api/orvane/pay"},
                      {"GET", "/api/orvane/pay/query?order_no=1"}, {"GET", "/api/orvane/pay/orders"}}) {
    Reply r = o.Send(m, t, nullptr, lin);
    EXPECT_EQ(r.Status, 403) << t;
    EXPECT_EQ(r.Error(), "在线版请点「充值」前往 Orvane 官网完成支付") << t;
  }
  Reply desk = Online(false).Send("POST", "/api/orvane/topup", nullptr);
  EXPECT_EQ(desk.Status, 404);
  EXPECT_EQ(desk.Error(), "桌面版请使用应用内充值");
}

// Follows one session's web token through its expiry times. The cases at 9 and 11 minutes sit on
// either side of the point where a token is too old to reuse, and the later steps rely on the
// expiry set just before them.
TEST(Topup, WebTokenReusedOrRenewed) {
  Online o;
  std::string lin = o.SignIn(testonline::lin());
  // The login's web token lasts an hour: the link comes at once.
  Reply r = o.Send("POST", "/api/orvane/topup", nullptr, lin);
  ASSERT_EQ(r.Status, 200) << r.Body;
  std::string url = r.JSON()["url"];
  EXPECT_TRUE(url.starts_with("https://web.orvane.test/login?token=")) << url;
  EXPECT_TRUE(url.ends_with("&redirect=%2Fbilling")) << url;
  // Counted after the sign-in, so that the check further down sees only the logins made by top-up
  // requests.
  size_t logins = o.rig.gw->Count("/auth/login");

  // With 9 minutes left the password is asked for, the account shown masked.
  std::string hash = auth::HashToken(lin);
  auto s = *o.rig.st->Session(hash);
  ASSERT_FALSE(o.rig.st->SetSessionWebToken(hash, s.WebToken, store::Now() + 9 * 60 * 1000));
  Reply ask = o.Send("POST", "/api/orvane/topup", nullptr, lin);
  EXPECT_EQ(ask.JSON(), (nlohmann::json{{"need_password", true}, {"account", "138****8000"}}));
  // 11 minutes left: reused.
  ASSERT_FALSE(o.rig.st->SetSessionWebToken(hash, s.WebToken, store::Now() + 11 * 60 * 1000));
  EXPECT_TRUE(o.Send("POST", "/api/orvane/topup", nullptr, lin).JSON().contains("url"));
  // One minute left, so the two requests below can't fall back on the stored token and must use
  // the password.
  ASSERT_FALSE(o.rig.st->SetSessionWebToken(hash, s.WebToken, store::Now() + 60 * 1000));

  Reply wrong = o.Send("POST", "/api/orvane/topup", {{"password", "nope"}}, lin);
  EXPECT_EQ(wrong.Status, 403);
  EXPECT_EQ(wrong.Error(), "Orvane 密码不正确");
  Reply fresh = o.Send("POST", "/api/orvane/topup", {{"password", "pw-lin"}}, lin);
  ASSERT_EQ(fresh.Status, 200) << fresh.Body;
  // The wrong and the right password make one login each. Asking for the password and reusing the
  // token make none.
  EXPECT_EQ(o.rig.gw->Count("/auth/login"), logins + 2);
  // The request held only a password; the phone number is taken from the signed-in account.
  EXPECT_EQ(o.rig.gw->Journal("/auth/login").back().JSON()["phone"], "13800138000");
  auto renewed = *o.rig.st->Session(hash);
  EXPECT_NE(renewed.WebToken, s.WebToken);
  EXPECT_GT(renewed.WebExp, store::Now() + 50 * 60 * 1000);
  // The session stores the token sealed. It is opened here with the same secret to compare the
  // link with the plain token.
  std::string web = *(*auth::NewSealer(testonline::kSecret)).Open(renewed.WebToken);
  EXPECT_EQ(fresh.JSON()["url"], auth::TopupURL("https://web.orvane.test", web));

  // An e-mail-only user sees the address; another account's password changes nothing.
  std::string mo = o.SignIn(testonline::mo());
  std::string moHash = auth::HashToken(mo);
  auto ms = *o.rig.st->Session(moHash);
  ASSERT_FALSE(o.rig.st->SetSessionWebToken(moHash, ms.WebToken, store::Now()));
  EXPECT_EQ(o.Send("POST", "/api/orvane/topup", nullptr, mo).JSON()["account"], "mo@example.com");
  // The login succeeds, but for a user id that isn't this session's, so the password alone must
  // not be enough.
  o.rig.gw->Push("POST", "/auth/login", testkit::Reply::JSON(200, {{"token", "a.b.c"}, {"user", {{"id", 10001}}}}));
  Reply other = o.Send("POST", "/api/orvane/topup", {{"password", "pw-lin"}}, mo);
  EXPECT_EQ(other.Status, 403);
  EXPECT_EQ(other.Error(), "Orvane 账号与当前登录不一致，请退出后重新登录");
  // The refused login must leave the stored token as it was; otherwise the session would hold
  // another account's token.
  EXPECT_EQ(o.rig.st->Session(moHash)->WebToken, ms.WebToken);
}

// Password checks for a top-up share the limit of the sign-in. The sign-in and 19 wrong passwords
// make 20 attempts, and the next one is refused.
TEST(Topup, AttemptsCountAgainstTheLoginLimit) {
  Online o;
  std::string lin = o.SignIn(testonline::lin());  // one attempt of this address
  std::string hash = auth::HashToken(lin);
  // With no stored token, each request below has to go through the password check.
  ASSERT_FALSE(o.rig.st->SetSessionWebToken(hash, "", 0));
  for (int i = 0; i < 19; ++i) {
    Reply r = o.Do({.Method = "POST", .Target = "/api/orvane/topup", .Body = R"({"password":"nope"})", .Cookie = lin});
    ASSERT_EQ(r.Status, 403) << i << r.Body;
  }
  // The password is right this time, so only the limit can be the reason for the refusal.
  Reply r = o.Do({.Method = "POST", .Target = "/api/orvane/topup", .Body = R"({"password":"pw-lin"})", .Cookie = lin});
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Error(), "尝试过于频繁，请 10 分钟后再试");
}

}  // namespace
}  // namespace api
