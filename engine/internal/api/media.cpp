// Generated media below the data directory's "projects" folder, and the embedded
// front-end with its cache rules and single-page fallback. Both answer anything they do not
// serve with the plain not-found reply, never a listing.

#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "api/reply.h"
#include "api/server.h"

namespace api {
namespace {

constexpr std::string_view kMediaPrefix = "/media/";
constexpr std::string_view kProjects = "/projects/";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kOnlineTitle = "<title>Veloran 潮芯 · AI 短剧在线工坊</title>";

net::Response notFound() { return net::Response::Standard(404); }

// A served file says what it is and browsers must not guess otherwise.
net::Response served(net::Response r, std::string_view cacheControl) {
  if (r.Status < 400) r.Header.Set("Cache-Control", cacheControl);
  r.Header.Set("X-Content-Type-Options", "nosniff");
  return r;
}

net::Response htmlPage(std::string_view body, bool noCache) {
  net::Response r;
  r.Header.Set("Content-Type", "text/html; charset=utf-8");
  if (noCache) r.Header.Set("Cache-Control", "no-cache");
  r.Header.Set("X-Content-Type-Options", "nosniff");
  r.View = body;
  return r;
}

// The real path of p (links followed), empty when it does not exist.
std::string realPath(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  return r ? std::string(r.get()) : std::string();
}

}  // namespace

std::string Server::saasIndex(const config::Config& cfg, const webui::Tree& ui) {
  const webui::File* index = ui.Find("index.html");
  if (!cfg.SaaS() || !index) return {};
  std::string page(index->body);
  static const RE2 kTitle("<title>[^<]*</title>");
  RE2::GlobalReplace(&page, kTitle, kOnlineTitle);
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
  std::string clean = net::CleanPath("/" + std::string(rest));
  if (!clean.starts_with(kProjects) || clean.size() == kProjects.size()) return notFound();
  if (cfg_.SaaS()) {
    std::string_view after = std::string_view(clean).substr(kProjects.size());
    if (!ownProject(req, after.substr(0, after.find('/')))) return notFound();
  }
  // A link inside the projects folder must not lead out of it either.
  std::string root = realPath(cfg_.DataDir + "/projects");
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
    if (!index) return htmlPage(webui::FallbackPage(), false);
    if (cfg_.SaaS()) return htmlPage(saasIndex_, true);
    return served(net::ServeBytes(req, index->body, "text/html; charset=utf-8"), "no-cache");
  }
  if (name == "index.html" || clean.ends_with("/index.html")) {
    if (cfg_.SaaS() && name == "index.html") return htmlPage(saasIndex_, true);
    // The file server's rule: a page named index.html lives at its folder's address, and
    // that address (the root here) gets the page.
    if (!root) return net::Response::Redirect(301, "./");
    return served(net::ServeBytes(req, f->body, "text/html; charset=utf-8"), "no-cache");
  }
  std::string type = f->content_type.empty() ? net::ContentTypeFor(name) : std::string(f->content_type);
  return served(net::ServeBytes(req, f->body, std::move(type)), name.starts_with("assets/") ? kImmutable : "no-cache");
}

}  // namespace api
