// Generated media below the data directory's "projects" folder, and the embedded
// front-end with its cache rules and single-page fallback. Both answer anything they do not
// serve with the plain not-found reply, never a listing.

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include "api/reply.h"
#include "base/utf8.h"
#include "api/server.h"
#include "media/layout.h"

namespace api {
namespace {

constexpr std::string_view kMediaPrefix = "/media/";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kOnlineTitle = "<title>Veloran 潮芯 · AI 短剧在线工坊</title>";

net::Response notFound() { return net::Response::Standard(404); }

// A served file says what it is and browsers must not guess otherwise.
net::Response served(net::Response r, std::string_view cacheControl) {
  if (r.Status < 400) r.Header.Set("Cache-Control", cacheControl);
  r.Header.Set("X-Content-Type-Options", "nosniff");
  return r;
}

// A page made at run time (the online index, the page of a build without the front-end),
// with its entity tag, so a browser revalidates it like any other file.
net::Response htmlPage(const net::Request& req, std::string_view body, std::string tag, bool noCache) {
  net::Response r = net::ServeBytes(req, body, "text/html; charset=utf-8", net::Validators{.ETag = std::move(tag)});
  if (noCache && r.Status < 400) r.Header.Set("Cache-Control", "no-cache");
  r.Header.Set("X-Content-Type-Options", "nosniff");
  return r;
}

// The weight an "Accept-Encoding" header gives the coding ("x-gzip" counts as "gzip"): its
// own, else that of "*", else 0. A weight that does not read counts as 1.
double weightOf(std::string_view header, std::string_view coding) {
  std::optional<double> named, any;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = base::utf8::TrimSpace(item.substr(0, semi));
    double q = 1;
    for (std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1); !params.empty();) {
      size_t next = params.find(';');
      std::string_view p = base::utf8::TrimSpace(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
      std::string_view v = base::utf8::TrimSpace(p.substr(2));
      double got = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), got);
      if (ec == std::errc() && end == v.data() + v.size()) q = std::clamp(got, 0.0, 1.0);
    }
    const bool same = base::utf8::EqualFoldASCII(name, coding) ||
                      (coding == "gzip" && base::utf8::EqualFoldASCII(name, "x-gzip"));
    if (same) named = std::max(named.value_or(0), q);
    if (name == "*") any = q;
  }
  return named ? *named : any.value_or(0);
}

// An embedded file in the stored coding the request accepts (brotli, then gzip), the plain
// bytes otherwise. A range request always gets the plain bytes, so its offsets mean what they
// say. Files stored compressed answer "Vary: Accept-Encoding" whatever they send, so a cache
// keeps the forms apart.
net::Response serveEmbedded(const net::Request& req, const webui::File& f, std::string type) {
  const bool packed = !f.gzip.empty() || !f.brotli.empty();
  std::string_view body = f.body;
  std::string_view coding;
  if (packed && !req.Header.Has("Range")) {
    std::string header = req.Header.Get("Accept-Encoding");
    // The stored coding the client weighs highest; brotli when they weigh the same.
    const double br = f.brotli.empty() ? 0 : weightOf(header, "br");
    const double gz = f.gzip.empty() ? 0 : weightOf(header, "gzip");
    if (br > 0 && br >= gz) {
      body = f.brotli;
      coding = "br";
    } else if (gz > 0) {
      body = f.gzip;
      coding = "gzip";
    }
  }
  // Each coding is a representation of its own and gets a tag of its own.
  std::string tag;
  if (!f.hash.empty()) tag = coding.empty() ? fmt::format("\"{}\"", f.hash) : fmt::format("\"{}-{}\"", f.hash, coding);
  net::Response r = net::ServeBytes(req, body, std::move(type), net::Validators{.ETag = std::move(tag)});
  if (packed) r.Header.Set("Vary", "Accept-Encoding");
  if (!coding.empty() && r.Status < 300) r.Header.Set("Content-Encoding", std::string(coding));
  return r;
}

// As the build tags the front-end's files: the first 16 hexadecimal digits of the SHA-256.
std::string tagOf(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return fmt::format("\"{:02x}\"", fmt::join(d, d + 8, ""));
}

const std::string& fallbackTag() {
  static const std::string tag = tagOf(webui::FallbackPage());
  return tag;
}

// The real path of p (links followed), empty when it does not exist.
std::string realPath(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  return r ? std::string(r.get()) : std::string();
}

}  // namespace

std::string Server::contentTag(std::string_view bytes) { return tagOf(bytes); }

std::string Server::saasIndex(const config::Config& cfg, const webui::Tree& ui) {
  const webui::File* index = ui.Find("index.html");
  if (!cfg.SaaS() || !index) return {};
  std::string page(index->body);
  static const RE2 kTitle("<title>[^<]*</title>");
  // As a string: RE2 built on Abseil's own string_view (Debian 13) takes no std::string_view.
  RE2::GlobalReplace(&page, kTitle, std::string(kOnlineTitle));
  return page;
}

net::Response Server::mediaHandler(net::Request& req, const base::Token&) const {
  std::string_view path = req.Path;  // decoded: every check below sees what the file system would
  if (!path.starts_with(kMediaPrefix)) return notFound();
  std::string_view rest = path.substr(kMediaPrefix.size());
  // No folder listings; no second separator or NUL for the file system to read differently.
  if (rest.empty() || rest.ends_with('/') || rest.find('\\') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos) {
    return notFound();
  }
  std::string clean = net::CleanPath(fmt::format("/{}", rest));  // "/" + std::string trips a false GCC 12 -Wrestrict warning
  auto project = media::ProjectOfPath(std::string_view(clean).substr(1));
  if (!project) return notFound();
  if (cfg_.SaaS() && !ownProject(req, *project)) return notFound();
  // A link inside the projects folder must not lead out of it either.
  std::string root = realPath(fmt::format("{}/{}", cfg_.DataDir, media::kProjectsDir));
  std::string file = realPath(cfg_.DataDir + clean);
  if (root.empty() || file.empty() || !file.starts_with(root + "/")) return notFound();
  return served(net::ServeFile(req, file, net::ContentTypeFor(clean)), "no-cache");
}

net::Response Server::uiHandler(net::Request& req) const {
  if (req.Path.starts_with("/api/")) return writeErr(404, "not found");
  std::string clean = net::CleanPath(req.Path);
  std::string name = clean.substr(1);
  if (name.ends_with('/')) name.pop_back();
  const bool root = name.empty();
  if (root) name = "index.html";

  const webui::File* f = ui_.Find(name);
  if (!f) {  // no such file, or a folder: the single-page fallback
    const webui::File* index = ui_.Find("index.html");
    if (!index) return htmlPage(req, webui::FallbackPage(), fallbackTag(), false);
    if (cfg_.SaaS()) return htmlPage(req, saasIndex_, saasIndexTag_, true);
    return served(serveEmbedded(req, *index, "text/html; charset=utf-8"), "no-cache");
  }
  if (name == "index.html" || clean.ends_with("/index.html")) {
    if (cfg_.SaaS() && name == "index.html") return htmlPage(req, saasIndex_, saasIndexTag_, true);
    // The file server's rule: a page named index.html lives at its folder's address, and
    // that address (the root here) gets the page.
    if (!root) return net::Response::Redirect(301, "./");
    return served(serveEmbedded(req, *f, "text/html; charset=utf-8"), "no-cache");
  }
  std::string type = f->content_type.empty() ? net::ContentTypeFor(name) : std::string(f->content_type);
  return served(serveEmbedded(req, *f, std::move(type)), name.starts_with("assets/") ? kImmutable : "no-cache");
}

}  // namespace api
