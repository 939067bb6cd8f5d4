// The online edition's sign-in: login, logout and "me", the session cookie, the gate in
// front of every route, the requester's gateway client, the key resolver of the engine,
// and the narrowing of statistics and stream events to the requester.

#include <ctime>

#include "api/online.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/utf8.h"
#include "orvane/orvane.h"
#include "store/store.h"

namespace api {

constexpr base::ErrorId ErrNoUserKey{"账号尚未开通 Orvane Key，请退出后重新登录"};

namespace {

constexpr std::string_view kCookie = "kr_session";
constexpr auto kLoginLimit = std::chrono::seconds(40);
constexpr int64_t kSessionMs = int64_t(720) * 3600 * 1000;
constexpr int64_t kWebFallbackMs = int64_t(3600) * 1000;
constexpr std::string_view kKeyName = "潮芯在线版";

struct loginBody {
  std::string Account;
  std::string Password;
};
inline constexpr auto JsonFields(const loginBody*) {
  using namespace base::json;
  return std::tuple{Field("account", &loginBody::Account), Field("password", &loginBody::Password)};
}

// The "me" reply: the signed-in user as the front-end shows it, and the edition.
struct meUser {
  std::string ID;
  std::string Name;
  std::string Email;
  std::string Phone;  // masked
  std::string KeyPrefix;
};
inline constexpr auto JsonFields(const meUser*) {
  using namespace base::json;
  return std::tuple{Field("id", &meUser::ID), Field("name", &meUser::Name), Field("email", &meUser::Email),
                    Field("phone", &meUser::Phone), Field("key_prefix", &meUser::KeyPrefix)};
}
struct meBody {
  std::optional<meUser> User;
  std::string Edition;
  std::string RegisterURL;
};
inline constexpr auto JsonFields(const meBody*) {
  using namespace base::json;
  return std::tuple{Field("user", &meBody::User), Field("edition", &meBody::Edition),
                    Field("register_url", &meBody::RegisterURL)};
}

// A refused login: the text and why.
struct refusal {
  std::string Error;
  std::string Reason;
};
inline constexpr auto JsonFields(const refusal*) {
  using namespace base::json;
  return std::tuple{Field("error", &refusal::Error), Field("reason", &refusal::Reason)};
}

// "Wed, 21 Oct 2015 07:28:00 GMT" of a Unix time in milliseconds.
std::string cookieDate(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The host name of an address ("https://orvane.ai/x" → "orvane.ai").
std::string siteHost(std::string_view url) {
  size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.starts_with('[')) {
    if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  }
  return std::string(rest);
}

bool openPath(std::string_view path) {
  return path == "/api/health" || path == "/api/me" || path == "/api/auth/login" || path == "/api/auth/logout";
}

bool closedPath(std::string_view path) {
  return path.starts_with("/media/") || (path.starts_with("/api/") && !openPath(path));
}

net::Response withCookie(net::Response resp, const net::Request& req, std::string_view value, std::string_view expiry) {
  std::string c = fmt::format("{}={}; Path=/; {}; HttpOnly", kCookie, value, expiry);
  if (secureReq(req)) c += "; Secure";
  c += "; SameSite=Lax";
  resp.Header.Add("Set-Cookie", c);
  return resp;
}

// A sign-in after its checks, while it waits for an account call and then tries the
// password. The attempt's hit in the limiter is taken back unless the password was tried:
// one refused as busy, or never run, guessed nothing.
struct signIn {
  loginBody body;
  std::string account;
  auth::Limiter* limiter;
  std::string ip;
  std::optional<base::Clock::time_point> untried;  // the hit to take back on the way out
  std::optional<base::Slots::Slot> slot;
  ~signIn() {
    if (untried) limiter->Forget(ip, *untried);
  }
};

}  // namespace

// ----- request tests -----

bool secureReq(const net::Request& req) {
  return base::utf8::EqualFoldASCII(req.HeaderValue("X-Forwarded-Proto"), "https");
}

std::string clientIP(const net::Request& req) { return req.Client(); }

std::string maskPhone(std::string_view phone) { return auth::MaskPhone(phone); }

int64_t webExpiry(std::string_view webToken) {
  auto exp = auth::TokenExpiry(webToken);
  if (exp == std::chrono::system_clock::time_point{}) return store::Now() + kWebFallbackMs;
  return std::chrono::duration_cast<std::chrono::milliseconds>(exp.time_since_epoch()).count();
}

// ----- sessions -----

std::string Server::sessionHash(const net::Request& req) {
  auto c = req.Cookie(kCookie);
  return c && !c->empty() ? auth::HashToken(*c) : std::string();
}

std::optional<store::User> Server::sessionUser(const net::Request& req) const {
  std::string hash = sessionHash(req);
  if (hash.empty()) return std::nullopt;
  // Only the digest is looked up: no comparison ever touches the token itself.
  auto s = st_->Session(hash);
  if (!s) return std::nullopt;
  return st_->User(s->UserID);
}

net::Middleware Server::gate() const {
  const Server* s = this;
  return [s](net::Handler next) -> net::Handler {
    return [s, next = std::move(next)](net::Request& req) {
      if (auto u = s->sessionUser(req)) {
        req.Values.insert_or_assign(std::string(kUserKey), std::move(*u));
        return next(req);
      }
      if (closedPath(req.Path)) {
        return writeJSON(401, std::string(R"({"error":"请先登录 Orvane 账号","login":true})"));
      }
      return next(req);
    };
  };
}

net::Response Server::meReply(const store::User* u) const {
  meBody out;
  out.Edition = cfg_.Edition;
  out.RegisterURL = cfg_.RegisterURL;
  if (u) {
    std::string phone = maskPhone(u->Phone);
    out.User = meUser{u->ID, !u->Name.empty() ? u->Name : !u->Email.empty() ? u->Email : phone, u->Email, phone,
                      u->KeyPrefix};
  }
  return writeJSON(200, out);
}

net::Response Server::me(net::Request& req) const { return meReply(cfg_.SaaS() ? userFrom(req) : nullptr); }

net::Response Server::login(net::Request& req) const {
  if (!cfg_.SaaS()) return writeErr(404, "桌面版无需登录");
  auto in = std::make_shared<signIn>();
  in->limiter = limiter_.get();
  in->ip = clientIP(req);
  base::Clock::time_point hit;
  if (!limiter_->Allow(in->ip, &hit)) return writeErr(429, "登录尝试过于频繁，请 10 分钟后再试");
  // An attempt refused for its body still counts: every attempt does.
  if (base::Error err = decode(req.Body, in->body)) return writeErr(400, err.Message());
  in->account = std::string(base::utf8::TrimSpace(in->body.Account));
  if (in->account.empty() || in->body.Password.empty()) return writeErr(400, "请输入 Orvane 账号（邮箱或手机号）和密码");
  in->untried = hit;

  // The wait for an account call holds no worker: a burst of first sign-ins (an office
  // behind one address) waits in turn, bounded by memory, while a hung account service
  // still holds only its calls.
  auto self = shared_from_this();
  return net::Response::After(
      [self, in](std::shared_ptr<net::Waker> w) {
        auto limit = std::make_shared<base::CancelSource>(base::WithTimeout(w->Token(), self->signInWait_));
        self->accountCalls_->Take(limit->token(), in->ip, [in, w, limit](std::optional<base::Slots::Slot> slot) {
          if (slot) {
            in->slot.emplace(std::move(*slot));
            return w->Go();
          }
          try {
            w->Answer(callsBusy());
          } catch (...) {
            w->Go();  // no memory for the reply here: the work tells it, finding no call
          }
        });
      },
      [self, in](net::Request& req, const base::Token& tok) {
        if (!in->slot) return callsBusy();
        base::Slots::Slot call = std::move(*in->slot);  // given back when the login ends
        in->slot.reset();
        in->untried.reset();
        return self->tryLogin(req, tok, in->account, in->body.Password);
      });
}

net::Response Server::tryLogin(net::Request& req, const base::Token& tok, const std::string& account,
                               const std::string& password) const {
  base::CancelSource limit = base::WithTimeout(tok, kLoginLimit);
  const base::Token& t = limit.token();
  auto in = acct_->Login(t, account, password);
  if (!in) {
    const base::Error& err = in.error();
    if (base::Is(err, auth::ErrNoAccount)) {
      return writeJSON(401, refusal{"该手机号/邮箱还没有 Orvane 账号。若你平时用 Quellin 节点登录 Orvane，请先在" +
                                        siteHost(cfg_.RegisterURL) + "「账户设置」绑定手机号并设置密码",
                                    "no_account"});
    }
    if (base::Is(err, auth::ErrBadPassword)) {
      return writeJSON(401, refusal{"密码错误，可点「忘记密码」用手机验证码重置", "bad_password"});
    }
    if (base::Is(err, auth::ErrAccountDisabled)) return writeErr(403, err.Message());
    return writeErr(502, "Orvane 登录服务暂不可用：" + err.Message());
  }

  // One sign-in of an account at a time from here to the save: a second one waits and
  // finds the key the first made, so the account never gets two.
  auto held = signins_->Lock(t, in->User.ID);
  if (!held) return writeErr(502, "Orvane 登录服务暂不可用：" + held.error().Message());
  store::User u = st_->User(in->User.ID).value_or(store::User{});
  u.ID = in->User.ID;
  u.Name = in->User.Name;
  u.Email = in->User.Email;
  u.Phone = in->User.Phone;
  u.LastLogin = store::Now();
  if (base::Error err = ensureKey(t, u, in->WebToken)) return writeErr(502, "无法为账号开通 Orvane Key：" + err.Message());
  if (base::Error err = st_->SaveUser(u)) return writeErr(500, err.Message());
  auto token = auth::NewToken();
  if (!token) return writeErr(500, token.error().Message());

  store::Session s;
  s.UserID = u.ID;
  s.ExpiresAt = store::Now() + kSessionMs;
  if (auto sealed = sealer_->Seal(in->WebToken)) {
    s.WebToken = std::move(*sealed);
    s.WebExp = webExpiry(in->WebToken);
  }
  if (base::Error err = st_->PutSession(token->Hash, s)) return writeErr(500, err.Message());
  return withCookie(meReply(&u), req, token->Token, "Expires=" + cookieDate(s.ExpiresAt));
}

base::Error Server::ensureKey(const base::Token& tok, store::User& u, std::string_view webToken) const {
  if (!u.KeyEnc.empty()) {
    if (auto key = sealer_->Open(u.KeyEnc)) {
      auto valid = acct_->KeyValid(tok, *key);
      // Only a refusal by the gateway replaces the key; a failed check keeps it.
      if (!valid || *valid) return {};
    }
  }
  auto key = TRY(acct_->CreateKey(tok, webToken, kKeyName));
  u.KeyEnc = TRY(sealer_->Seal(key.Key));
  u.KeyPrefix = key.Prefix;
  return {};
}

net::Response Server::logout(net::Request& req, const base::Token&) const {
  std::string hash = sessionHash(req);
  if (!hash.empty()) {
    (void)st_->DeleteSession(hash);
    streams_->End(hash);  // after the delete: a stream opening meanwhile sees it gone
  }
  return withCookie(writeOK(), req, "", "Max-Age=0");
}

// ----- the engine's view of users -----

pipeline::KeyResolver keyResolver(std::shared_ptr<store::Store> st, base::Sealer sealer) {
  return [st = std::move(st), sealer](std::string_view owner) -> base::Result<std::string> {
    auto u = st->User(owner);
    if (!u || u->KeyEnc.empty()) return base::Fail(ErrNoUserKey);
    auto key = sealer.Open(u->KeyEnc);
    if (!key) return base::Fail(ErrNoUserKey);
    return key;
  };
}

base::Result<std::shared_ptr<orvane::Client>> Server::client(const net::Request& req) const {
  return eng_->ClientFor(owner(req));
}

// ----- narrowing to the requester -----

pipeline::Stats Server::ownStats(const net::Request& req) const {
  pipeline::Stats s = eng_->Stats();
  if (!cfg_.SaaS()) return s;
  std::string id = owner(req);
  if (!id.empty()) s.Lanes = eng_->LanesFor(id).Stats();
  std::erase_if(s.Runs, [&](const pipeline::RunStat& r) { return !ownProject(req, r.ProjectID); });
  return s;
}

}  // namespace api
