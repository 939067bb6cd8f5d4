// The client of the gateway's account service: login, key creation and the key check.

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "base/utf8.h"
#include "net/client.h"

namespace auth {

namespace {

using json = nlohmann::json;

// An exchange is given 20 seconds. The answer cap of 1 << 20 is 1048576 bytes, and kMessageChars
// counts characters, not bytes.
constexpr auto kRequestLimit = std::chrono::seconds(20);
constexpr uint64_t kAnswerLimit = 1u << 20;
constexpr size_t kMessageChars = 160;

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The message of an error answer: its "error" or "message" text, else the body itself.
std::string upstreamMsg(std::string_view body) {
  // Parsing does not throw here: invalid JSON gives a discarded value, which is no object, so
  // plain text or HTML falls through to the last line.
  json j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    // "error" wins over "message", and an empty or non-string value is passed over.
    // {"error":{"message":"x"}} has no usable text at its top level, so the whole body is shown.
    for (const char* key : {"error", "message"}) {
      auto it = j.find(key);
      if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    }
  }
  return base::utf8::Ellipsize(base::utf8::TrimSpace(body), kMessageChars);
}

// Gives 0 when the error carries no HTTPStatus, as when no answer came at all.
int statusOf(const base::Error& err) {
  const HTTPStatus* s = err.As<HTTPStatus>();
  return s ? s->Status : 0;
}

// A string member: missing or null is empty; any other type is a decoding failure.
base::Error readString(const json& obj, const char* key, std::string& out) {
  // A missing or null member leaves out untouched, so callers must pass a string that is still
  // empty.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: {} is not a string", key);
  out = it->get<std::string>();
  return {};
}

base::Error parseFailure(const base::Error& cause) { return base::Wrap(cause, "解析 Orvane 响应失败: {}"); }

base::Result<json> parseObject(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail(parseFailure(base::New("json: invalid JSON")));
  if (!j.is_object()) return base::Fail(parseFailure(base::New("json: reply is not an object")));
  return j;
}

}  // namespace

Accounts::Accounts(std::string root, std::string api) : root_(trimRight(std::move(root))), api_(trimRight(std::move(api))) {
  net::ClientOptions o;
  o.Timeout = kRequestLimit;
  http_ = std::make_unique<net::Client>(std::move(o));
}

Accounts::~Accounts() = default;

// One request: the body of a success, or the failure with its status as payload (0 for
// transport failures).
base::Result<std::string> Accounts::call(const base::Token& tok, std::string_view method, const std::string& url,
                                         std::string_view bearer, const std::string* body) {
  net::ClientRequest req;
  req.Method = std::string(method);
  req.URL = url;
  req.Token = tok;
  req.MaxBody = kAnswerLimit;
  req.Cap = net::BodyCap::Truncate;
  // A null body sends neither content nor Content-Type.
  if (body) {
    req.Body = *body;
    req.Header.Set("Content-Type", "application/json");
  }
  if (!bearer.empty()) req.Header.Set("Authorization", "Bearer " + std::string(bearer));
  net::ClientResponse resp = TRY(http_->Do(req));
  // Any status below 400 counts as success, so callers judge the body themselves.
  if (resp.Status < 400) return std::move(resp.Body);
  std::string op = url.starts_with(root_) ? url.substr(root_.size()) : url;
  std::string msg = upstreamMsg(resp.Body);
  std::string text = fmt::format("{} → HTTP {}: {}", op, resp.Status, msg);
  // The payload keeps the bare message beside the status, because Login tells its 401 cases apart
  // by that text.
  return base::Fail(base::Error::WithPayload(std::move(text), HTTPStatus{resp.Status, std::move(msg)}));
}

base::Result<LoginReply> Accounts::Login(const base::Token& tok, std::string_view account, std::string_view password) {
  std::string who = NormalizeAccount(account);
  json req = {{"password", std::string(password)}};
  // An "@" decides the member name, so the request holds either an email or a phone, not both.
  req[who.find('@') != std::string::npos ? "email" : "phone"] = who;
  std::string body = req.dump();
  auto answer = call(tok, "POST", root_ + "/auth/login", "", &body);
  // The failure is not passed straight on with TRY, since 401 and 403 have meanings of their own
  // at login.
  if (!answer) {
    const base::Error& err = answer.error();
    const HTTPStatus* s = err.As<HTTPStatus>();
    if (s && s->Status == 401) {
      // A 401 stands for both an unknown account and a wrong password, and only the message
      // separates them. This relies on the gateway's wording: any other text is taken as a wrong
      // password.
      bool missing = s->Message.find("invalid phone") != std::string::npos ||
                     s->Message.find("invalid email") != std::string::npos;
      return base::Fail(missing ? base::Error(ErrNoAccount) : base::Error(ErrBadPassword));
    }
    if (s && s->Status == 403) return base::Fail(ErrAccountDisabled);
    return base::Fail(err);
  }
  json j = TRY(parseObject(*answer));
  LoginReply out;
  if (base::Error e = readString(j, "token", out.WebToken)) return base::Fail(parseFailure(e));
  // Starting from the text "null" lets a missing user, a missing id and a JSON null (which dumps
  // as "null") all meet the same check below.
  std::string id = "null";
  if (auto u = j.find("user"); u != j.end() && !u->is_null()) {
    if (!u->is_object()) return base::Fail(parseFailure(base::New("json: user is not an object")));
    if (auto i = u->find("id"); i != u->end()) id = i->dump();
    for (auto [key, into] : {std::pair{"email", &out.User.Email}, {"phone", &out.User.Phone}, {"name", &out.User.Name}}) {
      if (base::Error e = readString(*u, key, *into)) return base::Fail(parseFailure(e));
    }
  }
  // The id was dumped as JSON, so a number 5 is already "5", while "u-1" still has its quotes: a =
  // 1 and b = 3 cut out the three characters between. An empty string id dumps as two quotes,
  // finds no other character and stays empty.
  size_t a = id.find_first_not_of('"');
  size_t b = id.find_last_not_of('"');
  out.User.ID = a == std::string::npos ? "" : id.substr(a, b - a + 1);
  if (out.WebToken.empty() || out.User.ID.empty() || out.User.ID == "null") {
    return base::Fail(base::New("Orvane 登录响应缺少 token 或用户 id"));
  }
  return out;
}

base::Result<NewKey> Accounts::CreateKey(const base::Token& tok, std::string_view webToken, std::string_view name) {
  std::string body = json{{"name", std::string(name)}}.dump();
  std::string answer = TRY(call(tok, "POST", root_ + "/dash/keys", webToken, &body));
  json j = TRY(parseObject(answer));
  NewKey k;
  if (base::Error e = readString(j, "key", k.Key)) return base::Fail(parseFailure(e));
  if (base::Error e = readString(j, "key_prefix", k.Prefix)) return base::Fail(parseFailure(e));
  // A missing, null or empty key is a failure even after a success status; an empty prefix is
  // accepted.
  if (k.Key.empty()) return base::Fail(base::New("Orvane 未返回 API Key"));
  return k;
}

base::Result<bool> Accounts::KeyValid(const base::Token& tok, std::string_view key) {
  auto answer = call(tok, "GET", api_ + "/balance", key, nullptr);
  if (answer) return true;
  int status = statusOf(answer.error());
  // Only these two statuses reject the key. A 500 or a lost connection says nothing about it and
  // is returned as an error, so callers must not read an error as an invalid key.
  if (status == 401 || status == 403) return false;
  return base::Fail(answer.error());
}

}  // namespace auth
