// Response values and the byte and file responses with single-range support.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "net/internal.h"
#include "net/server.h"

namespace net {

namespace {

struct TypeTable {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> types{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".srt", "application/x-subrip"},
      {".ass", "text/x-ssa"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
};

TypeTable& Types() {
  static TypeTable t;
  return t;
}

// Parses a whole decimal number; one too large for 64 bits saturates, as it lies past any
// content anyway.
std::optional<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// The shared part of ServeBytes and ServeFile: decides status and headers, and returns
// the byte span of the content to send (nullopt for none).
struct Plan {
  Response resp;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool body = false;
};

Plan PlanRange(const Request& req, uint64_t size, const std::string& content_type) {
  Plan p;
  p.resp.Header.Set("Accept-Ranges", "bytes");
  std::string range = req.Header.Get("Range");
  std::optional<ByteRange> r;
  if (!range.empty() && (req.Method == "GET" || req.Method == "HEAD")) r = ParseRange(range, size);
  if (r && r->first > r->last) {
    p.resp = Response::Text(416, "416 requested range not satisfiable");
    p.resp.Header.Set("Accept-Ranges", "bytes");
    p.resp.Header.Set("Content-Range", fmt::format("bytes */{}", size));
    return p;
  }
  if (!content_type.empty()) p.resp.Header.Set("Content-Type", content_type);
  if (r) {
    p.resp.Status = 206;
    p.resp.Header.Set("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->last, size));
    p.offset = r->first;
    p.length = r->last - r->first + 1;
  } else {
    p.offset = 0;
    p.length = size;
  }
  p.body = true;
  return p;
}

}  // namespace

namespace internal {

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  std::string text(s);
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace internal

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

Response Response::Text(int status, std::string text) {
  Response r;
  r.Status = status;
  r.Header.Set("Content-Type", "text/plain; charset=utf-8");
  r.Body = std::move(text);
  return r;
}

Response Response::JSON(int status, std::string json) {
  Response r;
  r.Status = status;
  r.Header.Set("Content-Type", "application/json; charset=utf-8");
  r.Body = std::move(json);
  return r;
}

Response Response::Redirect(int status, std::string location) {
  Response r = Text(status, fmt::format("{} {}", status, StatusText(status)));
  r.Header.Set("Location", location);
  return r;
}

Response Response::Standard(int status) {
  if (status == 404) return Text(404, "404 page not found");
  if (status == 405) return Text(405, "405 method not allowed");
  std::string_view reason = StatusText(status);
  return Text(status, reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason));
}

Response Response::Streaming(StreamFn producer, Headers headers) {
  Response r;
  r.Header = std::move(headers);
  r.Stream = std::move(producer);
  return r;
}

std::optional<ByteRange> ParseRange(std::string_view header, uint64_t size) {
  std::string_view h = internal::TrimOWS(header);
  if (h.size() < 6 || !base::utf8::EqualFoldASCII(h.substr(0, 6), "bytes=")) return std::nullopt;
  h = internal::TrimOWS(h.substr(6));
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: serve all
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = internal::TrimOWS(h.substr(0, dash));
  std::string_view b = internal::TrimOWS(h.substr(dash + 1));
  const ByteRange unsatisfiable{1, 0};
  if (a.empty()) {
    // "-N": the last N bytes.
    auto n = ParseUint(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return unsatisfiable;
    uint64_t len = std::min(*n, size);
    return ByteRange{size - len, size - 1};
  }
  auto first = ParseUint(a);
  if (!first) return std::nullopt;
  uint64_t last = 0;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    auto l = ParseUint(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size == 0 ? 0 : size - 1);
  }
  if (*first >= size) return unsatisfiable;
  return ByteRange{*first, last};
}

std::string ContentTypeFor(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = base::utf8::ToLowerASCII(name.substr(dot));
  auto& t = Types();
  std::shared_lock lk(t.mu);
  auto it = t.types.find(ext);
  return it == t.types.end() ? "application/octet-stream" : it->second;
}

void RegisterContentType(std::string ext, std::string content_type) {
  auto& t = Types();
  std::unique_lock lk(t.mu);
  t.types[base::utf8::ToLowerASCII(ext)] = std::move(content_type);
}

Response ServeBytes(const Request& req, std::string_view data, std::string content_type) {
  Plan p = PlanRange(req, data.size(), content_type);
  if (p.body) p.resp.View = data.substr(p.offset, p.length);
  return std::move(p.resp);
}

Response ServeFile(const Request& req, const std::string& path, std::string content_type) {
  // The file opened would end at the NUL while the type came from the whole name.
  if (path.find('\0') != std::string::npos) return Response::Standard(400);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return Response::Standard(403);
    if (errno == ENOENT || errno == ENOTDIR) return Response::Standard(404);
    return Response::Standard(500);
  }
  auto owner = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Response::Standard(500);
  if (!S_ISREG(st.st_mode)) return Response::Standard(404);

  std::string last_modified = internal::HttpDate(st.st_mtime);
  if (req.Method == "GET" || req.Method == "HEAD") {
    std::string ims = req.Header.Get("If-Modified-Since");
    if (!ims.empty() && !req.Header.Has("If-None-Match")) {
      auto t = internal::ParseHttpDate(ims);
      if (t && st.st_mtime <= *t) {
        Response r;
        r.Status = 304;
        r.Header.Set("Last-Modified", last_modified);
        return r;
      }
    }
  }
  if (content_type.empty()) content_type = ContentTypeFor(path);
  Plan p = PlanRange(req, static_cast<uint64_t>(st.st_size), content_type);
  if (p.body) {
    p.resp.Header.Set("Last-Modified", last_modified);
    p.resp.File = FileBody{std::move(owner), p.offset, p.length};
  }
  return std::move(p.resp);
}

}  // namespace net
