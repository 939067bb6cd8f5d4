// The gateway's balance and generations, the online top-up link and the desktop's in-app
// payments: packages, WeChat Pay and Alipay orders with their QR codes, order status.

#include "api/online.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/utf8.h"
#include "orvane/orvane.h"
#include "qr/qr.h"
#include "store/store.h"

namespace api {

namespace {

// Turns payment and account requests into calls of the gateway or its account service, and their
// failures into status codes a front-end can tell apart. A handler that calls the gateway first
// gets the caller's client, then takes a call slot, then sets a deadline, and keeps both in locals
// until it returns. The top-up link takes another path: it reuses the session's sealed web token
// while that has enough time left, and otherwise asks for the password and signs in again.
constexpr auto kGetLimit = std::chrono::seconds(20);
constexpr auto kPackagesLimit = std::chrono::seconds(15);
constexpr auto kOrderLimit = std::chrono::seconds(30);
constexpr auto kTopupLoginLimit = std::chrono::seconds(30);
// A stored web token is reused only while it has more than this left.
constexpr int64_t kWebTokenMarginMs = 600 * 1000;

struct topupBody {
  std::string Password;
};
// The pointer is never read: its type alone selects the overload that describes the struct.
inline constexpr auto JsonFields(const topupBody*) {
  using namespace base::json;
  return std::tuple{Field("password", &topupBody::Password)};
}

struct topupLink {
  std::string URL;
};
inline constexpr auto JsonFields(const topupLink*) {
  using namespace base::json;
  return std::tuple{Field("url", &topupLink::URL)};
}

// Sent with status 200, as the request for a password is a normal step of the top-up and not a
// failure.
struct needPassword {
  bool NeedPassword = true;
  std::string Account;
};
inline constexpr auto JsonFields(const needPassword*) {
  using namespace base::json;
  return std::tuple{Field("need_password", &needPassword::NeedPassword), Field("account", &needPassword::Account)};
}

struct payOrderBody {
  std::string Channel;
  std::string PackageID;
};
inline constexpr auto JsonFields(const payOrderBody*) {
  using namespace base::json;
  return std::tuple{Field("channel", &payOrderBody::Channel), Field("package_id", &payOrderBody::PackageID)};
}

struct packagesReply {
  bool Deployed = false;
  std::string WebURL;
  // The gateway's value as it came: an empty array when payments are not offered, null when its
  // reply has no such field.
  nlohmann::json Packages;
};
inline constexpr auto JsonFields(const packagesReply*) {
  using namespace base::json;
  return std::tuple{Field("deployed", &packagesReply::Deployed), Field("web_url", &packagesReply::WebURL),
                    Field("packages", &packagesReply::Packages)};
}

// The gateway offers no payments.
bool payMissing(const base::Error& err) {
  // A 405 counts as well as a 404, as a gateway may know the path but not the method.
  int s = orvane::StatusOf(err);
  return s == 404 || s == 405;
}

// Also used for a failure to get the client, hence the missing key comes first: that is for the
// user to settle (400). Payments not offered give 501, anything else 502 with the gateway's
// message.
net::Response payErr(const base::Error& err) {
  if (base::Is(err, orvane::ErrNoKey)) return writeErr(400, "请先在设置页填写 Orvane Key");
  if (payMissing(err)) return writeErr(501, "Orvane 暂未开放客户端充值，请前往 Orvane 官网充值");
  return writeErr(502, err.Message());
}

}  // namespace

std::string qrDataURI(std::string_view text) { return qr::DataURI(text); }

net::Response callsBusy() { return writeErr(429, "同时等待 Orvane 的请求过多，请稍后再试"); }

net::Response Server::orvaneGet(std::string_view path, net::Request& req, const base::Token& tok) const {
  std::string p(path);
  // The query goes on as it was received, without another round of encoding: page=2 on /x asks for
  // /x?page=2.
  if (!req.RawQuery.empty()) p += "?" + req.RawQuery;
  auto c = client(req);
  if (!c) return writeErr(400, c.error().Message());
  // Taken after the client check, so a request without a usable key never uses up a slot.
  auto slot = gatewayCalls_->Take(owner(req));
  if (!slot) return callsBusy();
  // Derived from the request's token, so the call ends at the deadline or when the request is
  // cancelled, whichever is first.
  base::CancelSource limit = base::WithTimeout(tok, kGetLimit);
  auto got = (*c)->GetJSON(limit.token(), p);
  if (!got) return writeErr(502, got.error().Message());
  return writeJSON(200, *got);
}

// Works in up to two requests. One without a password gets the link at once if a stored token will
// do, else the account to sign in to; the next one brings the password.
net::Response Server::topup(net::Request& req, const base::Token& tok) const {
  if (!cfg_.SaaS()) return writeErr(404, "桌面版请使用应用内充值");
  topupBody body;
  if (base::Error err = decode(req.Body, body)) return writeErr(400, err.Message());
  const store::User* u = userFrom(req);
  if (!u) return writeJSON(401, std::string(R"({"error":"请先登录 Orvane 账号","login":true})"));
  std::string hash = sessionHash(req);
  auto session = hash.empty() ? std::nullopt : st_->Session(hash);

  // More than 600000 ms must be left. At time 1000000 a token that expires at 1600000 is not
  // reused, one that expires at 1600001 is.
  if (session && !session->WebToken.empty() && session->WebExp > store::Now() + kWebTokenMarginMs) {
    // A token that does not open is no error: control falls through to the password step.
    if (auto web = sealer_->Open(session->WebToken)) return writeJSON(200, topupLink{auth::TopupURL(cfg_.RegisterURL, *web)});
  }

  std::string account = auth::LoginAccount(u->Phone, u->Email);
  if (body.Password.empty()) {
    // An email address is shown whole, a phone number masked: 12345678901 becomes 123****8901.
    bool mail = !u->Email.empty() && account == u->Email;
    return writeJSON(200, needPassword{true, mail ? account : maskPhone(account)});
  }
  // Counted only once a password is there, so asking which account to use costs no attempt.
  if (!limiter_->Allow(clientIP(req))) return writeErr(429, "尝试过于频繁，请 10 分钟后再试");
  auto slot = accountCalls_->Take(u->ID);
  if (!slot) return callsBusy();
  base::CancelSource limit = base::WithTimeout(tok, kTopupLoginLimit);
  // The account comes from the stored user, never from the request, so a caller can supply only
  // the password.
  auto in = acct_->Login(limit.token(), account, body.Password);
  if (!in) {
    const base::Error& err = in.error();
    // An unknown account and a wrong password get the same answer, which does not tell them apart.
    if (base::Is(err, auth::ErrNoAccount) || base::Is(err, auth::ErrBadPassword)) {
      return writeErr(403, "Orvane 密码不正确");
    }
    if (base::Is(err, auth::ErrAccountDisabled)) return writeErr(403, err.Message());
    return writeErr(502, "Orvane 登录服务暂不可用：" + err.Message());
  }
  // Has to come before the token is kept or used, or this session would get a link into another
  // account.
  if (in->User.ID != u->ID) return writeErr(403, "Orvane 账号与当前登录不一致，请退出后重新登录");
  // Only the sealed token is kept; a failure to keep it still gives the link.
  if (auto sealed = sealer_->Seal(in->WebToken); sealed && !hash.empty()) {
    (void)st_->SetSessionWebToken(hash, *sealed, webExpiry(in->WebToken));
  }
  return writeJSON(200, topupLink{auth::TopupURL(cfg_.RegisterURL, in->WebToken)});
}

net::Response Server::payPackages(net::Request& req, const base::Token& tok) const {
  auto c = client(req);
  if (!c) return payErr(c.error());
  auto slot = gatewayCalls_->Take(owner(req));
  if (!slot) return callsBusy();
  base::CancelSource limit = base::WithTimeout(tok, kPackagesLimit);
  auto got = (*c)->GetJSON(limit.token(), "/pay/packages");
  if (!got) {
    // Here a gateway without payments is a normal answer, with the address where the user can top
    // up instead; the order handlers reply 501.
    if (payMissing(got.error())) {
      return writeJSON(200, packagesReply{false, cfg_.RegisterURL, nlohmann::json::array()});
    }
    return payErr(got.error());
  }
  nlohmann::json packages = nullptr;
  if (got->is_object()) {
    if (auto it = got->find("packages"); it != got->end()) packages = *it;
  }
  return writeJSON(200, packagesReply{true, cfg_.RegisterURL, std::move(packages)});
}

net::Response Server::payCreate(net::Request& req, const base::Token& tok) const {
  payOrderBody body;
  if (base::Error err = decode(req.Body, body)) return writeErr(400, err.Message());
  // The channel becomes part of the gateway path below, so only these two values may pass.
  if (body.Channel != "wechat" && body.Channel != "alipay") return writeErr(400, "支付渠道只能是 wechat 或 alipay");
  // Trimmed for this check only; the id is sent as it was received.
  if (base::utf8::TrimSpace(body.PackageID).empty()) return writeErr(400, "请选择充值套餐");
  auto c = client(req);
  if (!c) return payErr(c.error());
  auto slot = gatewayCalls_->Take(owner(req));
  if (!slot) return callsBusy();
  base::CancelSource limit = base::WithTimeout(tok, kOrderLimit);
  auto got = (*c)->PostJSON(limit.token(), "/pay/" + body.Channel, nlohmann::json{{"package_id", body.PackageID}});
  if (!got) return payErr(got.error());
  if (!got->is_object()) return writeErr(502, "Orvane 未返回订单信息");
  // The QR code is added only for a non-empty text. The type is tested first because get_ref
  // throws on anything but a string.
  if (auto it = got->find("code_url"); it != got->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    (*got)["qr"] = qrDataURI(it->get<std::string>());
  }
  return writeJSON(200, *got);
}

net::Response Server::payQuery(net::Request& req, const base::Token& tok) const {
  std::string no(base::utf8::TrimSpace(req.Query("order_no")));
  if (no.empty()) return writeErr(400, "缺少 order_no");
  auto c = client(req);
  if (!c) return payErr(c.error());
  auto slot = gatewayCalls_->Take(owner(req));
  if (!slot) return callsBusy();
  base::CancelSource limit = base::WithTimeout(tok, kGetLimit);
  // Escaped, so that an ampersand in the order number cannot begin another parameter.
  auto got = (*c)->GetJSON(limit.token(), "/pay/query?order_no=" + auth::QueryEscape(no));
  if (!got) return payErr(got.error());
  return writeJSON(200, *got);
}

net::Response Server::payOrders(net::Request& req, const base::Token& tok) const {
  auto c = client(req);
  if (!c) return payErr(c.error());
  auto slot = gatewayCalls_->Take(owner(req));
  if (!slot) return callsBusy();
  base::CancelSource limit = base::WithTimeout(tok, kGetLimit);
  auto got = (*c)->GetJSON(limit.token(), "/pay/orders");
  if (!got) return payErr(got.error());
  return writeJSON(200, *got);
}

}  // namespace api
