/*
 * Answers lookups by name over a path-sorted table of embedded files and supplies the page for a
 * build without a front-end. Both lookups are binary searches, so they give right answers only
 * while the table stays sorted by path. Folders have no entries of their own; one exists when some
 * path continues its name with a slash.
 */
#include "webui/webui.h"

#include <algorithm>

namespace webui {

const File* Tree::Find(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, std::string_view n) { return f.path < n; });
  // The search stops at the first path not less than name, which may be a different file:
  // "index.htm" lands on "index.html" and must be refused.
  if (it == files_.end() || it->path != name) return nullptr;
  return &*it;
}

bool Tree::IsFolder(std::string_view name) const {
  if (name.empty()) return true;
  // The first path after "name/" in sort order starts with it when the folder exists.
  std::string_view prefix = name;
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const File& f, std::string_view n) { return f.path < n; });
  for (; it != files_.end() && it->path.starts_with(prefix); ++it) {
    // The size test comes first because a file whose path equals the name has no character at that
    // index. "asset" fails on "assets/app.js", where the next character is "s".
    if (it->path.size() > prefix.size() && it->path[prefix.size()] == '/') return true;
    // "assets-old.js" sorts between "assets" and "assets/..."; keep looking.
  }
  return false;
}

// The view refers to a string literal, so it stays valid for the life of the program.
std::string_view FallbackPage() {
  return R"page(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrun Engine</title>
</head>
<body style="margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#05040a;color:#e8e6f0;font-family:system-ui,-apple-system,'PingFang SC','Microsoft YaHei',sans-serif">
<div style="max-width:560px;margin:24px;padding:32px 36px;border-radius:20px;background:#120e20;border:1px solid rgba(255,255,255,.08)">
<h1 style="margin:0 0 16px;font-size:22px;color:#ff6f9f">巢芽引擎已运行 · UI 尚未构建</h1>
<p style="line-height:1.7">构建前端：进入 <code>kestrun/app</code> 目录，运行 <code>npm install</code> 与 <code>npm run build</code>，然后刷新本页。</p>
<p style="line-height:1.7">开发调试：运行 <code>npm run dev</code>，打开端口 5173 上的前端开发服务器，它会把 API 请求转发到本引擎。</p>
<p style="line-height:1.7;color:#8b86a3">健康检查：<a style="color:#ffb020" href="/api/health">/api/health</a></p>
</div>
</body>
</html>
)page";
}

}  // namespace webui

namespace webui {
namespace embedded {
const Tree& Get();  // generated from the built front-end
}

const Tree& Embedded() { return embedded::Get(); }

}  // namespace webui
