// Construction, the route table, the guards in front of single routes, the requester's
// identity and ownership, and the middleware chain of each edition.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "api/reply.h"
#include "api/online.h"
#include "api/server.h"
#include "auth/auth.h"
#include "fetch/fetch.h"
#include "net/client.h"
#include "store/store.h"

namespace api {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of "host:port", "[::1]:port" or a bare host, lower case, brackets kept.
std::string hostPart(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    return lower(close == std::string_view::npos ? hostport : hostport.substr(0, close + 1));
  }
  size_t colon = hostport.find(':');
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos) {
    hostport = hostport.substr(0, colon);
  }
  return lower(hostport);
}

// An IPv4 address in dotted form or a bracketed IPv6 address, as hostPart gives them.
bool ipLiteral(const std::string& host) {
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// The authority ("host:port") of an absolute address, or nothing when it has none.
std::optional<std::string_view> authorityOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// A write is same-origin when it has no "Origin", or one whose host and port are the
// request's "Host" (letter case aside). "null" and other unparsable origins are foreign.
bool sameOrigin(const net::Request& req) {
  std::string origin = req.HeaderValue("Origin");
  if (origin.empty()) return true;
  auto auth = authorityOf(origin);
  return auth && !auth->empty() && lower(*auth) == lower(req.Host());
}

bool readOnly(std::string_view method) { return method == "GET" || method == "HEAD"; }

net::Middleware crossSiteCheck() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::Request& req) {
      if (!readOnly(req.Method) && !sameOrigin(req)) return writeErr(403, "跨站请求已拒绝");
      return next(req);
    };
  };
}

// Waits on outside services in flight, together far fewer than the server's workers, so
// pages or services that hang never starve the other requests; online, no user (or client
// address, before sign-in) may take more than a few of them. Sign-ins that wait for an
// account call hold no worker while they wait.
constexpr int kFetchesTotal = 16;
constexpr int kFetchesPerUser = 2;
constexpr int kGatewayCallsTotal = 32;
constexpr int kGatewayCallsPerUser = 4;
// A first sign-in makes two calls (the login, then the user's key): 32 at a time serve
// about a hundred a second against a service that answers in 150 ms.
constexpr int kAccountCallsTotal = 32;
constexpr int kAccountCallsPerKey = 4;
// Everything hung at once still leaves two of every three workers to the other routes.
static_assert(3 * (kFetchesTotal + kGatewayCallsTotal + kAccountCallsTotal) <= net::ServerOptions{}.MaxWorkers);

// Every API route reads a body's first kDecodeLimit bytes, whatever its length.
constexpr net::RouteOptions kAPI{.BodyLimit = kDecodeLimit, .CutBody = true};

}  // namespace

base::Result<std::shared_ptr<Server>> Server::New(Deps d) {
  if (!d.Store || !d.Hub || !d.Engine) return base::Fail(base::New("api: store, hub and engine are required"));
  const bool loopback = d.PagesLoopbackForTesting;
  auto s = std::make_shared<Server>(Private{}, std::move(d));
  s->pages_ = fetch::NewClient({.Online = s->cfg_.SaaS(), .LoopbackForTesting = loopback});
  s->fetches_ = std::make_unique<base::Slots>(kFetchesTotal, kFetchesPerUser);
  s->gatewayCalls_ = std::make_unique<base::Slots>(kGatewayCallsTotal, kGatewayCallsPerUser);
  s->accountCalls_ = std::make_unique<base::Slots>(kAccountCallsTotal, kAccountCallsPerKey);
  if (s->cfg_.SaaS()) {
    s->sealer_ = TRY(auth::NewSealer(s->cfg_.Secret));
    s->acct_ = std::make_unique<auth::Accounts>(s->cfg_.AuthURL, s->cfg_.BaseURL);
    s->limiter_ = std::make_unique<auth::Limiter>(20, std::chrono::minutes(10));
    s->eng_->SetKeyResolver(keyResolver(s->st_, *s->sealer_));
  }
  return s;
}

Server::Server(Private, Deps d)
    : cfg_(std::move(d.Cfg)),
      st_(std::move(d.Store)),
      hub_(std::move(d.Hub)),
      eng_(std::move(d.Engine)),
      ui_(d.UI ? *d.UI : webui::Embedded()),
      streams_(Streams::New(*hub_, d.StreamPing)),
      signInWait_(d.SignInWait) {}

// ----- requester -----

const store::User* Server::userFrom(const net::Request& req) { return req.Value<store::User>(kUserKey); }

std::string Server::owner(const net::Request& req) {
  const store::User* u = userFrom(req);
  return u ? u->ID : std::string();
}

bool Server::owns(const net::Request& req, const store::Project& p) const {
  std::string o = owner(req);
  if (cfg_.SaaS() && o.empty()) return false;
  return p.Owner == o;
}

std::optional<store::Project> Server::ownProject(const net::Request& req, std::string_view id) const {
  auto p = st_->Project(id);
  if (!p || !owns(req, *p)) return std::nullopt;
  return p;
}

bool Server::visibleHit(const net::Request& req, const store::Hit& h) const {
  return h.Owner.empty() || h.Owner == owner(req);
}

bool Server::localHost(std::string_view host) const {
  std::string h = hostPart(host);
  if (h == "127.0.0.1" || h == "localhost" || h == "[::1]") return true;
  // On every interface the network's devices name the engine by its address; a page that
  // rebinds a name to it still names a host, which stays refused.
  if (net::AllInterfaces(cfg_.Addr) && ipLiteral(h)) return true;
  std::string listen = hostPart(cfg_.Addr);
  return !listen.empty() && h == listen;
}

// ----- routes -----

net::Router Server::Handler() const {
  std::shared_ptr<const Server> self = shared_from_this();
  const Server* s = self.get();
  net::Router r;
  r.ServerError(serverError);

  // Each route holds the server alive; the guards run before the handler.
  auto in = [self](net::Response (Server::*h)(net::Request&) const) -> net::Handler {
    return [self, h](net::Request& req) { return (self.get()->*h)(req); };
  };
  auto bl = [self](net::Response (Server::*h)(net::Request&, const base::Token&) const) -> net::BlockingHandler {
    return [self, h](net::Request& req, const base::Token& tok) { return (self.get()->*h)(req, tok); };
  };
  // P: the project "{id}" exists and is the requester's.
  auto projIn = [s, in](auto h) -> net::Handler {
    return [s, h = in(h)](net::Request& req) {
      if (!s->ownProject(req, req.Param("id"))) return writeErr(404, "未找到项目");
      return h(req);
    };
  };
  auto projBl = [s, bl](auto h) -> net::BlockingHandler {
    return [s, h = bl(h)](net::Request& req, const base::Token& tok) {
      if (!s->ownProject(req, req.Param("id"))) return writeErr(404, "未找到项目");
      return h(req, tok);
    };
  };
  // S: the shot "{id}" exists and its project is the requester's.
  auto shotBl = [s, bl](auto h) -> net::BlockingHandler {
    return [s, h = bl(h)](net::Request& req, const base::Token& tok) {
      auto sh = s->st_->Shot(req.Param("id"));
      if (!sh || !s->ownProject(req, sh->ProjectID)) return writeErr(404, "未找到镜头");
      return h(req, tok);
    };
  };
  // D(m): answered 403 with m in the online edition.
  auto desktop = [s, bl](std::string msg, auto h) -> net::BlockingHandler {
    return [s, msg, h = bl(h)](net::Request& req, const base::Token& tok) {
      if (s->cfg_.SaaS()) return writeErr(403, msg);
      return h(req, tok);
    };
  };

  r.Inline("GET", "/api/health", in(&Server::health), kAPI);
  r.Inline("GET", "/api/me", in(&Server::me), kAPI);
  r.Inline("POST", "/api/auth/login", in(&Server::login), kAPI);
  r.Blocking("POST", "/api/auth/logout", bl(&Server::logout), kAPI);
  r.Inline("GET", "/api/settings", in(&Server::getSettings), kAPI);
  r.Blocking("PUT", "/api/settings",
             desktop("在线版已绑定你的 Orvane 账号，无需手动配置 Key", &Server::putSettings), kAPI);
  r.Blocking("POST", "/api/settings/test",
             desktop("在线版已绑定你的 Orvane 账号，无需测试连接", &Server::testSettings), kAPI);
  r.Inline("GET", "/api/catalog", in(&Server::catalog), kAPI);
  r.Blocking("POST", "/api/models/probe",
             desktop("在线版暂不支持模型实测，请使用巢芽桌面版", &Server::probeModel), kAPI);
  for (std::string_view path : {"/balance", "/generations"}) {
    r.Blocking("GET", "/api/orvane" + std::string(path),
               [self, path](net::Request& req, const base::Token& tok) { return self->orvaneGet(path, req, tok); },
               kAPI);
  }
  r.Blocking("GET", "/api/ledger", bl(&Server::ledger), kAPI);
  r.Blocking("POST", "/api/orvane/topup", bl(&Server::topup), kAPI);
  const std::string payOnline = "在线版请点「充值」前往 Orvane 官网完成支付";
  r.Blocking("GET", "/api/orvane/pay/packages", desktop(payOnline, &Server::payPackages), kAPI);
  r.Blocking("POST", "/api/orvane/pay", desktop(payOnline, &Server::payCreate), kAPI);
  r.Blocking("GET", "/api/orvane/pay/query", desktop(payOnline, &Server::payQuery), kAPI);
  r.Blocking("GET", "/api/orvane/pay/orders", desktop(payOnline, &Server::payOrders), kAPI);
  r.Blocking("PUT", "/api/routing", bl(&Server::putRouting), kAPI);
  r.Blocking("POST", "/api/routing/reset", bl(&Server::resetRouting), kAPI);
  r.Blocking("PUT", "/api/lanes/{key}", bl(&Server::putLane), kAPI);
  r.Inline("GET", "/api/stats", in(&Server::stats), kAPI);
  r.Inline("POST", "/api/estimate", in(&Server::estimate), kAPI);
  r.Inline("GET", "/api/hits", in(&Server::listHits), kAPI);
  r.Blocking("POST", "/api/hits/analyze", bl(&Server::analyzeHit), kAPI);
  r.Blocking("DELETE", "/api/hits/{id}", bl(&Server::deleteHit), kAPI);

  r.Inline("GET", "/api/projects", in(&Server::listProjects), kAPI);
  r.Blocking("POST", "/api/projects", bl(&Server::createProject), kAPI);
  r.Inline("GET", "/api/projects/{id}", projIn(&Server::getProject), kAPI);
  r.Blocking("PATCH", "/api/projects/{id}", projBl(&Server::patchProject), kAPI);
  r.Blocking("DELETE", "/api/projects/{id}", projBl(&Server::deleteProject), kAPI);
  r.Blocking("POST", "/api/projects/{id}/run", projBl(&Server::runProject), kAPI);
  r.Blocking("POST", "/api/projects/{id}/pause", projBl(&Server::pauseProject), kAPI);
  r.Blocking("POST", "/api/projects/{id}/season", projBl(&Server::seasonProject), kAPI);
  r.Blocking("GET", "/api/projects/{id}/events", projBl(&Server::projectEvents), kAPI);
  r.Blocking("GET", "/api/projects/{id}/ledger", projBl(&Server::ledger), kAPI);
  r.Blocking("PATCH", "/api/projects/{id}/episodes/{eid}", projBl(&Server::patchEpisode), kAPI);
  r.Blocking("POST", "/api/projects/{id}/episodes/{eid}/rerun", projBl(&Server::rerunEpisode), kAPI);
  r.Blocking("POST", "/api/projects/{id}/episodes/{eid}/approve", projBl(&Server::approvePreviz), kAPI);
  r.Blocking("POST", "/api/projects/{id}/episodes/{eid}/shots", projBl(&Server::insertShot), kAPI);
  r.Blocking("PUT", "/api/projects/{id}/episodes/{eid}/order", projBl(&Server::reorderShots), kAPI);
  r.Blocking("PATCH", "/api/shots/{id}", shotBl(&Server::patchShot), kAPI);
  r.Blocking("DELETE", "/api/shots/{id}", shotBl(&Server::deleteShot), kAPI);
  r.Blocking("POST", "/api/shots/{id}/regenerate", shotBl(&Server::regenerateShot), kAPI);

  r.Inline("GET", "/api/stream", in(&Server::stream));
  r.Blocking("GET", "/media/", bl(&Server::mediaHandler));
  // API paths and methods that no route serves: never the front-end, never 405.
  r.Inline("", "/api/", [](net::Request&) { return writeErr(404, "not found"); });
  r.Inline("", "/", in(&Server::uiHandler));

  // Middleware, outermost first: the access log, then the edition's checks.
  r.Use(logging());
  if (!cfg_.SaaS()) {
    // A foreign page reaching this machine through DNS rebinding names its own host.
    r.Use([s](net::Handler next) -> net::Handler {
      return [s, next = std::move(next)](net::Request& req) {
        if (!s->localHost(req.Host())) return writeErr(403, "仅接受本机地址的请求");
        return next(req);
      };
    });
  }
  // The online gate (sessions, closed paths) takes this place; its first step is this check.
  r.Use(crossSiteCheck());
  if (cfg_.SaaS()) r.Use(gate());
  return r;
}

}  // namespace api
