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

// One table serves the whole process: ContentTypeFor reads it under a shared lock and
// RegisterContentType writes it under an exclusive one. Keys are lower case and start with the
// dot, because the lookup searches for exactly that form.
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

// The local static is built on first use, and the language makes that safe across threads, so
// registration works even from another file's static initializer.
TypeTable& Types() {
  static TypeTable t;
  return t;
}

// Parses a whole decimal number; one too large for 64 bits saturates, as it lies past any
// content anyway.
std::optional<uint64_t> ParseUint(std::string_view s) {
  // Empty text is not a number. ParseRange depends on this to turn down a bare "bytes=-".
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test is made before multiplying, since v * 10 + d would wrap around. Once v is
    // UINT64_MAX it stays there through further digits, though a later non-digit still fails the
    // parse.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// The shared part of ServeBytes and ServeFile: decides status and headers, and returns
// the byte span of the content to send (nullopt for none).
struct Plan {
  // The defaults describe a reply without content, which is what a 416 leaves in place. The
  // callers read offset and length only when body is true.
  Response resp;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool body = false;
};

// Every value of a list header, joined as one list.
std::string ListOf(const Request& req, std::string_view name) {
  // A header may be repeated, and a tag in the second line counts as much as one in the first.
  // Lines "a" and "b" in quotes become one list of two tags, which ListHolds then walks.
  std::string all;
  for (const auto& [k, v] : req.Header) {
    if (!base::utf8::EqualFoldASCII(k, name)) continue;
    if (!all.empty()) all += ',';
    all += v;
  }
  return all;
}

// Whether an entity-tag list ("*", or tags with or without "W/") holds the representation's
// tag: strongly (both strong and the same) or weakly (the same opaque tag). "*" holds any
// current representation, which every served one is.
bool ListHolds(std::string_view list, std::string_view etag, bool strong) {
  // This comes before the empty-tag test, so "*" also matches content that has no ETag. It counts
  // only as the whole list; among other elements it is skipped as something that is no tag.
  if (internal::TrimOWS(list) == "*") return true;
  if (etag.empty()) return false;
  bool ours_weak = etag.starts_with("W/");
  // Only the opaque part, quotes included, is compared; the weak marks are kept apart in ours_weak
  // and weak. With our tag "a", a listed W/"a" matches weakly but not strongly.
  std::string_view ours = ours_weak ? etag.substr(2) : etag;
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && (list[at] == ' ' || list[at] == '\t' || list[at] == ',')) ++at;
    if (at >= list.size()) break;
    bool weak = list.compare(at, 2, "W/") == 0;
    size_t open = weak ? at + 2 : at;
    if (open >= list.size() || list[open] != '"') {
      // Not a tag: skip to the next element.
      size_t comma = list.find(',', at);
      at = comma == std::string_view::npos ? list.size() : comma + 1;
      continue;
    }
    // The closing quote ends the tag, not the next comma, because a comma may stand inside the
    // quotes. Without a closing quote nothing after it can be told apart, so the search ends with
    // no match.
    size_t close = list.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    std::string_view tag = list.substr(open, close - open + 1);
    if (tag == ours && (!strong || (!weak && !ours_weak))) return true;
    at = close + 1;
  }
  return false;
}

// Turns the Range header into a status, headers and a span for content of the given size. An
// absent, malformed or disallowed range gives the whole content with 200; a well-formed one
// outside the content gives 416 with no span. Validators are left to the caller, which adds them
// afterwards.
Plan PlanRange(const Request& req, uint64_t size, const std::string& content_type, bool use_range = true) {
  Plan p;
  p.resp.Header.Set("Accept-Ranges", "bytes");
  std::string range = use_range ? req.Header.Get("Range") : std::string();
  std::optional<ByteRange> r;
  if (!range.empty() && (req.Method == "GET" || req.Method == "HEAD")) r = ParseRange(range, size);
  // ParseRange marks an unsatisfiable range by first > last, unlike nullopt, which means the
  // header is to be ignored. This must be caught before the length is computed below, where {1, 0}
  // would give 0.
  if (r && r->first > r->last) {
    p.resp = Response::Text(416, "416 requested range not satisfiable");
    // Assigning a new response dropped the header set at the top, so it is set again.
    p.resp.Header.Set("Accept-Ranges", "bytes");
    p.resp.Header.Set("Content-Range", fmt::format("bytes */{}", size));
    return p;
  }
  if (!content_type.empty()) p.resp.Header.Set("Content-Type", content_type);
  if (r) {
    p.resp.Status = 206;
    p.resp.Header.Set("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->last, size));
    p.offset = r->first;
    // Both ends are inclusive, hence the + 1: "bytes=5-" on 20 bytes gives 5 to 19, a length of
    // 15.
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

// gmtime_r writes into the local tm, so threads formatting dates at once do not share a buffer.
// The result has 29 characters, well within buf.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  std::string text(TrimOWS(s));
  // The preferred form, then the two obsolete ones every recipient must still read.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Each form starts from a zeroed tm, since a failed attempt may have filled some fields
    // already.
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // The form must use up the whole text; trailing characters make it fail. timegm reads the
    // fields as UTC, where mktime would apply the local time zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Writing to a connection the peer has closed raises SIGPIPE, which ends the process by default.
// Once ignored, the write fails with EPIPE instead. The setting is process-wide, and later calls
// do nothing.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace internal

// An unlisted status gives an empty view, which Standard takes as the sign to send the bare
// number. The views point at literals, so they stay valid.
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

// Gives the plain-text reply for a status: 403 becomes "403 Forbidden", and an unlisted 299
// becomes just "299". The 404 and 405 texts differ from their reason phrases and are fixed here.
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

// Both callbacks move into one shared Later, so copies of the Response refer to the same pending
// work. Nothing is called here.
Response Response::After(std::function<void(std::shared_ptr<Waker>)> wait,
                         std::function<Response(Request&, const base::Token&)> then) {
  Response r;
  r.Deferred = std::make_shared<Later>(Later{std::move(wait), std::move(then), nullptr});
  return r;
}

// Three outcomes: nullopt when the header is to be ignored, {1, 0} when it is valid but selects
// nothing, otherwise inclusive positions inside the content. Callers must test first > last before
// using the positions.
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
    // A suffix longer than the content means all of it. Of 20 bytes, "-5" gives 15 to 19 and "-50"
    // gives 0 to 19. The zero tests above keep size - 1 from wrapping.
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
    // A reversed range is malformed rather than unsatisfiable, so it is ignored even when it lies
    // past the end: "30-25" on 20 bytes yields the whole content, not 416.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size == 0 ? 0 : size - 1);
  }
  // Empty content ends here for every start, so the placeholder 0 that last takes for size 0 is
  // never returned.
  if (*first >= size) return unsatisfiable;
  return ByteRange{*first, last};
}

std::string ContentTypeFor(std::string_view path) {
  auto slash = path.find_last_of('/');
  // The dot is looked for in the last path component only, or "dir.d/noext" would take its
  // extension from the directory. With several dots the last one counts.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = base::utf8::ToLowerASCII(name.substr(dot));
  auto& t = Types();
  std::shared_lock lk(t.mu);
  auto it = t.types.find(ext);
  // The return value is a string built while the lock is still held, so a concurrent registration
  // cannot change it midway.
  return it == t.types.end() ? "application/octet-stream" : it->second;
}

// The extension must include its dot, as lookups do; its case does not matter. An existing entry
// is replaced.
void RegisterContentType(std::string ext, std::string content_type) {
  auto& t = Types();
  std::unique_lock lk(t.mu);
  t.types[base::utf8::ToLowerASCII(ext)] = std::move(content_type);
}

// Returns 412 or 304 to end the request, or 0 to go on, with use_range telling whether a Range
// header may be honoured. A tag condition, when present, rules out the date condition paired with
// it, even if the date would decide otherwise. A date that cannot be parsed is treated as absent.
int EvaluatePreconditions(const Request& req, const Validators& v, bool* use_range) {
  *use_range = true;
  if (req.Method != "GET" && req.Method != "HEAD") return 0;
  const Headers& h = req.Header;
  // 1 and 2: the client's copy must still be current.
  if (h.Has("If-Match")) {
    if (!ListHolds(ListOf(req, "If-Match"), v.ETag, true)) return 412;
  } else if (v.Modified && h.Has("If-Unmodified-Since")) {
    auto t = internal::ParseHttpDate(h.Get("If-Unmodified-Since"));
    if (t && *v.Modified > *t) return 412;
  }
  // 3 and 4: the client's copy is still current, so it needs no new one.
  if (h.Has("If-None-Match")) {
    if (ListHolds(ListOf(req, "If-None-Match"), v.ETag, false)) return 304;
  } else if (v.Modified && h.Has("If-Modified-Since")) {
    auto t = internal::ParseHttpDate(h.Get("If-Modified-Since"));
    if (t && *v.Modified <= *t) return 304;
  }
  // 5: a range of another version would splice two versions together; send it whole.
  if (h.Has("Range") && h.Has("If-Range")) {
    const std::string value = h.Get("If-Range");
    std::string_view ir = internal::TrimOWS(value);
    bool same = false;
    if (ir.starts_with('"')) {
      // Joining two parts needs byte-for-byte equality, so a weak tag on either side fails and the
      // full content is sent.
      same = !v.ETag.empty() && !v.ETag.starts_with("W/") && ir == v.ETag;
    } else if (!ir.starts_with("W/")) {
      auto t = internal::ParseHttpDate(ir);
      // The date must be equal, not merely later, since it serves here as the name of one version.
      same = t && v.Modified && *t == *v.Modified;
    }
    *use_range = same;
  }
  return 0;
}

namespace {

void SetValidators(Response& r, const Validators& v, bool not_modified) {
  if (!v.ETag.empty()) r.Header.Set("ETag", v.ETag);
  // A 304 names the version by its tag; the time only when there is no tag.
  if (v.Modified && (!not_modified || v.ETag.empty())) r.Header.Set("Last-Modified", internal::HttpDate(*v.Modified));
}

// The reply to a conditional request that is not served (304, 412), or nullopt.
std::optional<Response> Conditional(const Request& req, const Validators& v, bool* use_range) {
  int status = EvaluatePreconditions(req, v, use_range);
  if (status == 0) return std::nullopt;
  if (status == 412) return Response::Standard(412);
  Response r;
  r.Status = 304;
  SetValidators(r, v, true);
  return r;
}

}  // namespace

Response ServeBytes(const Request& req, std::string_view data, std::string content_type, const Validators& v) {
  bool use_range = true;
  // Conditions are settled before the range, so a client with a current copy gets 304 even if its
  // range would have given 416. The moves here and below avoid a copy, as neither *c nor p.resp is
  // a local variable that return would move by itself.
  if (auto c = Conditional(req, v, &use_range)) return std::move(*c);
  Plan p = PlanRange(req, data.size(), content_type, use_range);
  SetValidators(p.resp, v, false);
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
    // Out of descriptors is a passing state of the server, not a fault of the file.
    if (errno == EMFILE || errno == ENFILE) return Response::Standard(503);
    return Response::Standard(500);
  }
  // Ownership starts right after the open, so each return below closes the descriptor.
  auto owner = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  // The open descriptor is examined rather than the path, so size and time belong to the very file
  // being sent even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Response::Standard(500);
  // A directory can be opened for reading too, so it is turned away here as not found.
  if (!S_ISREG(st.st_mode)) return Response::Standard(404);

  // Size and modification time to the nanosecond: a file rewritten within the same second
  // still gets a new tag.
  Validators v;
  uint64_t mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  // Size and time in hex: 20 bytes modified one second after the epoch give "14-3b9aca00". Having
  // no W/ prefix, the tag is strong and can satisfy If-Match and If-Range.
  v.ETag = fmt::format("\"{:x}-{:x}\"", static_cast<uint64_t>(st.st_size), mtime_ns);
  // Whole seconds, the precision of HTTP dates, so a Last-Modified value sent back by the client
  // compares equal.
  v.Modified = st.st_mtime;
  bool use_range = true;
  if (auto c = Conditional(req, v, &use_range)) return std::move(*c);
  if (content_type.empty()) content_type = ContentTypeFor(path);
  Plan p = PlanRange(req, static_cast<uint64_t>(st.st_size), content_type, use_range);
  SetValidators(p.resp, v, false);
  // The response takes over the descriptor, which keeps it open after this function returns. For a
  // 304 or 416 it closes on return.
  if (p.body) p.resp.File = FileBody{std::move(owner), p.offset, p.length};
  return std::move(p.resp);
}

}  // namespace net
