// Method and path-pattern routing, middleware chains and prefix stripping.

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "net/internal.h"
#include "net/server_internal.h"

namespace net {

namespace {

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
void Segments(std::string_view path, std::vector<std::string_view>* out) {
  // Clearing keeps the capacity, so a reused vector need not allocate again. The entries are views
  // into path and die with its characters.
  out->clear();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out->push_back(path.substr(i));
      break;
    }
    out->push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

bool MethodTakes(const std::string& route_method, std::string_view method) {
  // An empty route method takes every request, and a GET route also takes HEAD. Several routes can
  // therefore take one request, which is why Find ranks them.
  return route_method.empty() || route_method == method || (route_method == "GET" && method == "HEAD");
}

// A raw path segment against a literal: escapes compare decoded.
bool SegmentIs(std::string_view raw, std::string_view literal) {
  if (raw.find('%') == std::string_view::npos) return raw == literal;
  // The path was split while still escaped, so an encoded "/" stays inside its segment and cannot
  // add one. A segment whose escapes do not decode matches no literal.
  auto d = internal::PercentDecode(raw, false);
  return d && *d == literal;
}

// How well a route's method fits: explicit beats GET-for-HEAD beats any.
int MethodRank(const std::string& route_method, std::string_view method) {
  // Find asks this only after MethodTakes said yes, so the middle case can only be a GET route
  // taking HEAD. For HEAD, routes "HEAD", "GET" and "" rank 2, 1 and 0.
  if (route_method == method) return 2;
  if (!route_method.empty()) return 1;
  return 0;
}

}  // namespace

struct Router::Route {
  struct Seg {
    std::string text;  // literal text, or the parameter name when wild
    bool wild = false;
  };
  std::string method;
  std::string pattern;
  std::vector<Seg> segs;  // for a subtree: the prefix segments before the final "/"
  bool subtree = false;
  Handler inline_handler;
  BlockingHandler blocking_handler;
  RouteOptions opts;
  Handler chained;  // the handler inside the middleware, made when a server takes the table

  bool Match(const std::vector<std::string_view>& path) const {
    if (subtree) {
      // A subtree needs at least one segment beyond its own. "/media/" keeps {"media"}: the path
      // "/media" gives one segment and fails, while "/media/" gives {"media", ""} and matches.
      if (path.size() <= segs.size()) return false;
    } else if (path.size() != segs.size()) {
      return false;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
      if (segs[i].wild) {
        if (path[i].empty()) return false;
      } else if (!SegmentIs(path[i], segs[i].text)) {
        return false;
      }
    }
    return true;
  }

  // True when this route is more specific than o (both match the same path).
  bool MoreSpecific(const Route& o) const {
    size_t n = std::min(segs.size(), o.segs.size());
    for (size_t i = 0; i < n; ++i) {
      // The leftmost difference decides: for "/a/b", "/a/{x}" beats "/{y}/b" because its first
      // segment is literal. Only when the shared segments are alike do exact over subtree, and
      // then the longer pattern, count.
      if (segs[i].wild != o.segs[i].wild) return !segs[i].wild;
    }
    if (subtree != o.subtree) return !subtree;
    return segs.size() > o.segs.size();
  }

  // The route's own handler as a Handler: a blocking one reads its token from the request.
  Handler Inner() const {
    if (inline_handler) return inline_handler;
    return [h = blocking_handler](Request& req) { return h(req, RequestAccess::Token(req)); };
  }
};

struct Router::Table {
  std::vector<std::shared_ptr<Route>> routes;
  std::vector<Middleware> middleware;
  Handler not_found;
  Handler not_allowed;
  ServerErrorFn server_error;

  // Finds the route for req and fills req.Params; null when none takes the path and method.
  const Route* Find(Request& req, std::string* allow) const {
    thread_local std::vector<std::string_view> path;  // kept: a request allocates nothing here
    Segments(req.RawPath, &path);
    const Route* best = nullptr;
    bool path_matched = false;
    std::vector<std::string_view> methods;
    for (const auto& r : routes) {
      if (!r->Match(path)) continue;
      path_matched = true;
      if (!MethodTakes(r->method, req.Method)) {
        if (std::find(methods.begin(), methods.end(), r->method) == methods.end()) methods.push_back(r->method);
        continue;
      }
      // The pattern decides first and the method rank only breaks a tie between equally specific
      // patterns. On a full tie the route registered earlier stays.
      if (!best || r->MoreSpecific(*best) ||
          (!best->MoreSpecific(*r) && MethodRank(r->method, req.Method) > MethodRank(best->method, req.Method))) {
        best = r.get();
      }
    }
    if (!best) {
      // A filled allow is the callers' only sign that the path exists under other methods. Serve
      // and RouteTable::Match answer 404 when it stays empty and 405 otherwise.
      if (path_matched && allow) {
        if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.push_back("HEAD");
        std::sort(methods.begin(), methods.end());
        for (const auto& m : methods) {
          if (!allow->empty()) *allow += ", ";
          *allow += m;
        }
        if (allow->empty()) allow->push_back(' ');  // matched, but by no method
      }
      return nullptr;
    }
    // A Request may pass through here more than once, so parameters from an earlier match must go
    // first.
    req.Params.clear();
    for (size_t i = 0; i < best->segs.size(); ++i) {
      if (!best->segs[i].wild) continue;
      auto v = internal::PercentDecode(path[i], false);
      // A segment that does not decode is handed over in its raw form instead of failing the
      // request. The name is the key, so a name used twice in a pattern keeps the later segment.
      req.Params[best->segs[i].text] = v ? std::move(*v) : std::string(path[i]);
    }
    return best;
  }

  Handler NotAllowed() const {
    // The allow list cannot travel through the middleware chain, so the search runs again inside
    // the innermost handler. The lambda holds a bare pointer to this table, which must outlive it.
    // Set comes after the custom handler and replaces an Allow header of its own.
    return [na = not_allowed, this](Request& req) {
      std::string allow;
      Find(req, &allow);
      Response resp = na(req);
      resp.Header.Set("Allow", internal::TrimOWS(allow));
      return resp;
    };
  }
};

Router::Router() : t_(std::make_shared<Table>()) {
  t_->not_found = [](Request&) { return Response::Standard(404); };
  t_->not_allowed = [](Request&) { return Response::Standard(405); };
}

namespace {

std::shared_ptr<Router::Route> MakeRoute(std::string method, std::string pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    base::Logf("[net] route {} {} ignored: bad pattern", method, pattern);
    return nullptr;
  }
  auto r = std::make_shared<Router::Route>();
  r->method = std::move(method);
  // Copied and not moved, because p below is a view into pattern.
  r->pattern = pattern;
  std::string_view p = pattern;
  // The final "/" becomes the subtree flag and leaves no empty segment. The pattern "/" ends up
  // with no segments at all, and since each path has at least one, it matches every path.
  if (p.back() == '/') {
    r->subtree = true;
    p.remove_suffix(1);
  }
  if (!p.empty()) {
    std::vector<std::string_view> segs;
    Segments(p, &segs);
    for (auto seg : segs) {
      Router::Route::Seg s;
      // Only a segment wholly inside braces is a parameter; "{id}.png" is taken as literal text.
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        s.wild = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
      } else {
        s.text = std::string(seg);
      }
      r->segs.push_back(std::move(s));
    }
  }
  return r;
}

void Add(std::vector<std::shared_ptr<Router::Route>>& routes, std::shared_ptr<Router::Route> r) {
  // The same method and pattern replace the old route in its place, so the registration order that
  // settles ties in Find is kept. Patterns that differ only in parameter names count as different.
  for (auto& old : routes) {
    if (old->method == r->method && old->pattern == r->pattern) {
      old = std::move(r);
      return;
    }
  }
  routes.push_back(std::move(r));
}

}  // namespace

void Router::Inline(std::string method, std::string pattern, Handler h, RouteOptions o) {
  auto r = MakeRoute(std::move(method), std::move(pattern));
  // A bad pattern was logged by MakeRoute; an empty handler is dropped without a message. Either
  // way the routes stay as they were.
  if (!r || !h) return;
  r->inline_handler = std::move(h);
  r->opts = o;
  Add(t_->routes, std::move(r));
}

void Router::Blocking(std::string method, std::string pattern, BlockingHandler h, RouteOptions o) {
  auto r = MakeRoute(std::move(method), std::move(pattern));
  if (!r || !h) return;
  r->blocking_handler = std::move(h);
  r->opts = o;
  Add(t_->routes, std::move(r));
}

void Router::Use(Middleware m) {
  // The chain is built when a request is served or a RouteTable is made, so middleware also covers
  // routes registered before it.
  if (m) t_->middleware.push_back(std::move(m));
}

void Router::NotFound(Handler h) {
  if (h) t_->not_found = std::move(h);
}

void Router::MethodNotAllowed(Handler h) {
  if (h) t_->not_allowed = std::move(h);
}

void Router::ServerError(ServerErrorFn f) {
  if (f) t_->server_error = std::move(f);
}

namespace {

Response joined(Response resp) {
  if (resp.Prefix) {
    resp.Body.insert(0, resp.Prefix->bytes);
    resp.Prefix.reset();
  }
  return resp;
}

// A wait that the calling thread sits out.
class HereWaker : public Waker {
 public:
  void Go() override { end(std::nullopt); }
  void Answer(Response resp) override { end(std::move(resp)); }
  const base::Token& Token() const override { return never_; }

  // Whether the work is to run, or the answer.
  std::optional<Response> Wait() {
    std::unique_lock lk(mu_);
    // The end may come before the wait begins. The flag remembers it, so the wait returns at once
    // and no wakeup is lost.
    cv_.wait(lk, [&] { return ended_; });
    return std::move(answer_);
  }

 private:
  void end(std::optional<Response> resp) {
    std::lock_guard lk(mu_);
    // The first of Go and Answer wins; later calls change nothing.
    if (ended_) return;
    ended_ = true;
    answer_ = std::move(resp);
    cv_.notify_all();
  }
  const base::Token never_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::optional<Response> answer_;
};

Response waitHere(Request& req, Response resp) {
  std::shared_ptr<Later> later = std::move(resp.Deferred);
  if (!later) return resp;
  auto w = std::make_shared<HereWaker>();
  later->Wait(w);
  std::optional<Response> answer = w->Wait();
  // No answer means that the work itself is to run, here on the calling thread. Finish, when set,
  // sees the result of either way.
  Response out = answer ? std::move(*answer) : later->Then(req, RequestAccess::Token(req));
  return later->Finish ? later->Finish(std::move(out)) : out;
}

}  // namespace

Response Router::Serve(Request& req) const {
  std::string allow;
  const Route* r = t_->Find(req, &allow);
  // The middleware has already returned by the time a deferred reply is waited for, so it sees the
  // Response before the answer is in it.
  if (r) return joined(waitHere(req, Chain(r->Inner(), t_->middleware)(req)));
  if (allow.empty()) return joined(Chain(t_->not_found, t_->middleware)(req));
  return joined(Chain(t_->NotAllowed(), t_->middleware)(req));
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(t_->routes.size());
  for (const auto& route : t_->routes) out.emplace_back(route->method, route->pattern);
  return out;
}

namespace internal {

RouteTable::RouteTable(const Router& r) : t_(std::make_shared<Router::Table>()) {
  const Router::Table& src = *RouterAccess::TableOf(r);
  t_->middleware = src.middleware;
  t_->not_found = src.not_found;
  t_->not_allowed = src.not_allowed;
  t_->server_error = src.server_error;
  for (const auto& route : src.routes) {
    // Each route is copied because chained is filled in here. Later registrations on the Router do
    // not reach this table.
    auto copy = std::make_shared<Router::Route>(*route);
    copy->chained = Chain(copy->Inner(), t_->middleware);
    t_->routes.push_back(std::move(copy));
  }
  not_found_ = Chain(t_->not_found, t_->middleware);
  // NotAllowed must be called on the new table: its handler keeps that pointer, and the Router may
  // be gone by the time it runs.
  not_allowed_ = Chain(t_->NotAllowed(), t_->middleware);
}

Routed RouteTable::Match(Request& req) const {
  std::string allow;
  const Router::Route* r = t_->Find(req, &allow);
  // The result points at handlers stored in this table, so it must not be used after the table is
  // gone.
  if (r) return Routed{&r->chained, r->blocking_handler != nullptr, r->opts.BodyLimit, r->opts.CutBody};
  return Routed{allow.empty() ? &not_found_ : &not_allowed_, false, 0};
}

Response RouteTable::ServerError(int status, std::string_view raw_path) const {
  if (!t_->server_error) return Response::Standard(status);
  // A custom error page that throws must not turn one failure into another, so the standard reply
  // stands in.
  try {
    return t_->server_error(status, raw_path);
  } catch (...) {
    return Response::Standard(status);
  }
}

}  // namespace internal

Handler Chain(Handler h, std::vector<Middleware> outer_first) {
  // Wrapping goes from the last entry to the first: {log, gate} makes gate(h) and then
  // log(gate(h)), so log runs first. Empty entries are skipped.
  for (auto it = outer_first.rbegin(); it != outer_first.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

Handler StripPrefix(std::string prefix, Handler h, Handler not_found) {
  return [prefix = std::move(prefix), h = std::move(h), not_found = std::move(not_found)](Request& req) {
    if (!req.Path.starts_with(prefix)) return not_found ? not_found(req) : Response::Standard(404);
    // The caller's Request is changed in place and stays so after the call. The prefix goes as
    // given: "/media/" leaves "a.png" of "/media/a.png", without a leading "/".
    req.Path.erase(0, prefix.size());
    // The raw path may spell the prefix with escapes, so it is tested on its own and left whole
    // when the literal text does not match.
    if (req.RawPath.starts_with(prefix)) req.RawPath.erase(0, prefix.size());
    return h(req);
  };
}

}  // namespace net
