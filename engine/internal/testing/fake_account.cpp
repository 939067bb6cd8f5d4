// The simulated account service: logins with web tokens, key creation and payments.

#include <algorithm>
#include <chrono>

#include "base/num.h"
#include "testing/fake_state.h"

namespace testkit {

using namespace detail;

namespace {

// Turns each three bytes into four characters, top six bits first, and writes a shorter tail
// without "=" padding, the form JWT parts use.
std::string base64URL(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlpha[(n >> k) & 63];
  }
  // One byte left over: its 8 bits take two characters, the second filled up with zero bits, so
  // "f" gives "Zg".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
  } else if (i + 2 == in.size()) {
    // Two bytes left over: 16 bits take three characters, so "fo" gives "Zm8".
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += kAlpha[(n >> 6) & 63];
  }
  return out;
}

// An order's amount in yuan, from its package's price in cents.
json amountOf(const json& pkg) {
  // The division is done in double, so 1050 cents give 10.5; without a numeric "amount_cents" the
  // package's own "amount" is used as it stands, or 0.
  if (!pkg.is_object()) return 0;
  if (auto it = pkg.find("amount_cents"); it != pkg.end() && it->is_number()) return it->get<double>() / 100;
  return pkg.value("amount", json(0));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Holds mu throughout, since orders and the counters are shared between requests.
Reply FakeGateway::State::pay(const Received& r) {
  std::lock_guard lk(mu);
  if (!opts.Payments) return Reply::JSON(404, {{"error", "not found"}});
  const std::string& p = r.Path;
  if (p == "/v1/pay/packages" && r.Method == "GET") return Reply::JSON(200, {{"packages", opts.Packages}});
  if (p == "/v1/pay/orders" && r.Method == "GET") return Reply::JSON(200, {{"orders", orders}});
  if (p == "/v1/pay/query" && r.Method == "GET") {
    // The rest of the raw query is taken as the number, undecoded, so order_no has to be the only
    // parameter.
    std::string q = r.Query;
    constexpr std::string_view kKey = "order_no=";
    std::string no = std::string_view(q).starts_with(kKey) ? q.substr(kKey.size()) : "";
    for (const json& o : orders) {
      if (strOf(o, "order_no") == no) return Reply::JSON(200, {{"order_no", no}, {"status", strOf(o, "status")}});
    }
    return errorReply(404, "order not found");
  }
  if ((p == "/v1/pay/wechat" || p == "/v1/pay/alipay") && r.Method == "POST") {
    json body = r.JSON();
    std::string pkg = strOf(body, "package_id");
    for (const json& k : opts.Packages) {
      if (strOf(k, "id") != pkg) continue;
      std::string no = next("ord");
      // Drops the 8 characters of "/v1/pay/", leaving "wechat" or "alipay".
      std::string channel = p.substr(8);
      json order = {{"order_no", no}, {"channel", channel}, {"package_id", pkg},
                    {"amount", amountOf(k)}, {"status", "pending"}};
      if (channel == "wechat") {
        order["code_url"] = "weixin://wxpay/bizpayurl?pr=" + no;
      } else {
        order["code_url"] = "https://qr.alipay.com/" + no;
      }
      // The list keeps its own copy, which the order list and the status query answer from later.
      orders.push_back(order);
      return Reply::JSON(200, order);
    }
    return errorReply(400, "unknown package");
  }
  return Reply::JSON(404, {{"error", "not found"}});
}

// The password is checked before the disabled flag, so a disabled account answers 403 only to its
// right password.
Reply FakeGateway::State::login(const Received& r) {
  json body = r.JSON();
  if (!body.is_object()) return Reply::JSON(400, {{"error", "invalid body"}});
  std::string password = strOf(body, "password");
  // The mere presence of "email" selects the mail lookup, even when a phone is sent too.
  bool byMail = body.contains("email");
  std::string account = strOf(body, byMail ? "email" : "phone");
  std::lock_guard lk(mu);
  for (const Account& a : opts.Accounts) {
    // An empty name matches nobody; otherwise a login without a phone would find an account that
    // has none.
    if ((byMail ? a.Email : a.Phone) != account || account.empty()) continue;
    if (a.Password != password) return Reply::JSON(401, {{"error", "wrong password"}});
    if (a.Disabled) return Reply::JSON(403, {{"error", "account disabled"}});
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                   (std::chrono::system_clock::now() + opts.TokenTTL).time_since_epoch())
                   .count();
    // The counter keeps two logins within the same second from getting equal tokens.
    std::string payload = encodeJSON({{"sub", a.ID}, {"exp", exp}, {"n", ++counter}});
    std::string token = base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + base64URL(payload) + ".fake";
    webTokens[token] = a.ID;
    // 18 digits always fit a signed 64-bit integer, so stoll can't overflow; longer or non-numeric
    // IDs stay strings.
    json id = allDigits(a.ID) && a.ID.size() <= 18 ? json(std::stoll(a.ID)) : json(a.ID);
    return Reply::JSON(200, {{"token", token},
                             {"user", {{"id", id}, {"email", a.Email}, {"phone", a.Phone}, {"name", a.Name}}}});
  }
  return Reply::JSON(401, {{"error", byMail ? "invalid email" : "invalid phone"}});
}

Reply FakeGateway::State::createKey(const Received& r) {
  std::lock_guard lk(mu);
  // Accepts only a token that login stored in webTokens; the lookup decides, not the token's
  // content.
  if (!webTokens.contains(r.Bearer())) return Reply::JSON(401, {{"error", "unauthorized"}});
  std::string key = fmt::format("sk-fake-{:016x}", base::HashFnv1a64(fmt::format("{}#{}", r.Bearer(), ++counter)));
  // From here serve accepts this key. If keys was empty, this also ends its acceptance of any
  // non-empty key.
  keys.insert(key);
  return Reply::JSON(200, {{"key", key}, {"key_prefix", key.substr(0, 10)}});
}

}  // namespace testkit
