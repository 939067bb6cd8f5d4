// The request view's lookups: query parameters, cookies, path parameters, and the path
// helpers that the server and handlers share.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "base/utf8.h"
#include "net/internal.h"
#include "net/server.h"

namespace net {

namespace {

// One "key=value" pair of a query, decoded; a pair with a bad escape keeps its raw text.
std::pair<std::string, std::string> SplitPair(std::string_view part) {
  auto eq = part.find('=');
  std::string_view k = part.substr(0, eq);
  std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
  auto dk = internal::PercentDecode(k, true);
  auto dv = internal::PercentDecode(v, true);
  return {dk ? *dk : std::string(k), dv ? *dv : std::string(v)};
}

template <class F>
void ForEachPair(std::string_view query, F&& f) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto [k, v] = SplitPair(part);
    if (!f(k, v)) return;
  }
}

// The host of the peer's "ip:port" ("[::1]:5000" → "::1"); the whole text when it has no port.
std::string PeerHost(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t close = remote.find(']');
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':') {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

// A bare IPv4 or IPv6 address, as a proxy writes the peer it saw.
bool BareAddress(std::string_view text) {
  unsigned char buf[16];
  std::string s(text);
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// One address, one text: an IPv4-mapped IPv6 address as its IPv4 address, other IPv6
// addresses in their canonical form; anything else unchanged.
std::string CanonicalAddress(std::string_view text) {
  std::string s(text);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return s;
  char buf[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf) ? buf : s;
  return inet_ntop(AF_INET6, &a6, buf, sizeof buf) ? buf : s;
}

bool LoopbackHost(std::string_view host) {
  return host.starts_with("127.") || host == "::1" || host.starts_with("::ffff:127.");
}

}  // namespace

namespace internal {

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal

Request Request::Make(std::string method, std::string target, std::string body) {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.Body = std::move(body);
  std::string_view t = r.Target;
  auto q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  r.RawPath = std::string(raw_path);
  if (q != std::string_view::npos) r.RawQuery = std::string(t.substr(q + 1));
  auto decoded = internal::PercentDecode(raw_path, false);
  r.Path = decoded ? *decoded : std::string(raw_path);
  return r;
}

std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachPair(RawQuery, [&](const std::string& k, const std::string& v) {
    if (k != name) return true;
    found = v;
    return false;
  });
  return found;
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  ForEachPair(RawQuery, [&](const std::string& k, const std::string& v) {
    if (k == name) out.push_back(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachPair(RawQuery, [&](const std::string& k, const std::string&) {
    found = k == name;
    return !found;
  });
  return found;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      part = internal::TrimOWS(part);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (internal::TrimOWS(part.substr(0, eq)) != name) continue;
      std::string_view v = internal::TrimOWS(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::Client() const {
  std::string host = CanonicalAddress(PeerHost(RemoteAddr));
  if (!LoopbackHost(host)) return host;
  // A proxy appends the address it saw to whatever the client sent, so only the last
  // entry (of the last header line) is the proxy's own word; earlier ones are the client's.
  // A last entry that is empty or no address was not written by the proxy: it counts as
  // the proxy itself, never as the X-Real-IP the client may have sent beside it.
  auto fwd = Header.Values("X-Forwarded-For");
  if (!fwd.empty()) {
    std::string_view line = fwd.back();
    size_t comma = line.rfind(',');
    std::string_view last = base::utf8::TrimSpace(comma == std::string_view::npos ? line : line.substr(comma + 1));
    return BareAddress(last) ? CanonicalAddress(last) : host;
  }
  std::string realIP = HeaderValue("X-Real-IP");
  std::string_view real = base::utf8::TrimSpace(realIP);
  if (!real.empty()) return CanonicalAddress(real);
  return host;
}

std::string Request::Param(std::string_view name) const {
  auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  // A trailing "/" names a folder; keep it.
  if (path.ends_with('/') && r.size() > 1) r += '/';
  return r;
}

}  // namespace net
