// Method and path-pattern routing, middleware chains and prefix stripping.

#include <algorithm>

#include "base/log.h"
#include "net/server.h"

namespace net {

namespace {

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool MethodTakes(const std::string& route_method, std::string_view method) {
  return route_method.empty() || route_method == method || (route_method == "GET" && method == "HEAD");
}

// How well a route's method fits: explicit beats GET-for-HEAD beats any.
int MethodRank(const std::string& route_method, std::string_view method) {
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
  Handler handler;

  bool Match(const std::vector<std::string_view>& path) const {
    if (subtree) {
      if (path.size() <= segs.size()) return false;
    } else if (path.size() != segs.size()) {
      return false;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
      if (segs[i].wild) {
        if (path[i].empty()) return false;
      } else if (segs[i].text != path[i]) {
        return false;
      }
    }
    return true;
  }

  // True when this route is more specific than o (both match the same path).
  bool MoreSpecific(const Route& o) const {
    size_t n = std::min(segs.size(), o.segs.size());
    for (size_t i = 0; i < n; ++i) {
      if (segs[i].wild != o.segs[i].wild) return !segs[i].wild;
    }
    if (subtree != o.subtree) return !subtree;
    return segs.size() > o.segs.size();
  }
};

Router::Router() : not_found_([](Request&) { return Response::Standard(404); }),
                   not_allowed_([](Request&) { return Response::Standard(405); }) {}

void Router::Handle(std::string method, std::string pattern, Handler h) {
  if (pattern.empty() || pattern.front() != '/' || !h) {
    base::Logf("[net] route {} {} ignored: bad pattern or no handler", method, pattern);
    return;
  }
  auto r = std::make_shared<Route>();
  r->method = std::move(method);
  r->pattern = pattern;
  r->handler = std::move(h);
  std::string_view p = pattern;
  if (p.back() == '/') {
    r->subtree = true;
    p.remove_suffix(1);
  }
  if (!p.empty()) {
    for (auto seg : Segments(p)) {
      Route::Seg s;
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        s.wild = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
      } else {
        s.text = std::string(seg);
      }
      r->segs.push_back(std::move(s));
    }
  }
  for (auto& old : routes_) {
    if (old->method == r->method && old->pattern == r->pattern) {
      old = std::move(r);
      return;
    }
  }
  routes_.push_back(std::move(r));
}

void Router::NotFound(Handler h) {
  if (h) not_found_ = std::move(h);
}

void Router::MethodNotAllowed(Handler h) {
  if (h) not_allowed_ = std::move(h);
}

Response Router::Serve(Request& req) const {
  auto path = Segments(req.Path);
  const Route* best = nullptr;
  bool path_matched = false;
  std::vector<std::string> allow;
  for (const auto& r : routes_) {
    if (!r->Match(path)) continue;
    path_matched = true;
    if (!MethodTakes(r->method, req.Method)) {
      if (std::find(allow.begin(), allow.end(), r->method) == allow.end()) allow.push_back(r->method);
      continue;
    }
    if (!best || r->MoreSpecific(*best) ||
        (!best->MoreSpecific(*r) && MethodRank(r->method, req.Method) > MethodRank(best->method, req.Method))) {
      best = r.get();
    }
  }
  if (!best) {
    if (!path_matched) return not_found_(req);
    if (std::find(allow.begin(), allow.end(), "GET") != allow.end()) allow.push_back("HEAD");
    std::sort(allow.begin(), allow.end());
    std::string list;
    for (const auto& m : allow) {
      if (!list.empty()) list += ", ";
      list += m;
    }
    Response resp = not_allowed_(req);
    resp.Header.Set("Allow", list);
    return resp;
  }
  for (size_t i = 0; i < best->segs.size(); ++i) {
    if (best->segs[i].wild) req.Params[best->segs[i].text] = std::string(path[i]);
  }
  return best->handler(req);
}

Handler Router::AsHandler() const {
  return [this](Request& req) { return Serve(req); };
}

Handler Chain(Handler h, std::vector<Middleware> outer_first) {
  for (auto it = outer_first.rbegin(); it != outer_first.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

Handler StripPrefix(std::string prefix, Handler h, Handler not_found) {
  return [prefix = std::move(prefix), h = std::move(h), not_found = std::move(not_found)](Request& req) {
    if (!req.Path.starts_with(prefix)) return not_found ? not_found(req) : Response::Standard(404);
    req.Path.erase(0, prefix.size());
    return h(req);
  };
}

}  // namespace net
