#pragma once
// HTTP/1.1 server: listening sockets, routing, middleware, streamed responses and byte or
// file responses with ranges. Owns its sockets and threads and knows nothing of the engine;
// handlers see only the Request view and Response value below, never Beast or Asio types.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "net/headers.h"

namespace net {

// Binding an address that another socket listens on.
extern const base::ErrorId ErrAddrInUse;
// Serve or Start on a server that is serving or was shut down.
extern const base::ErrorId ErrServerClosed;

// ---------------------------------------------------------------------------------------
// Requests

// One request as a handler sees it. The server fills every field; tests may build one
// with Request::Make and call a handler directly.
struct Request {
  std::string Method;      // as sent, e.g. "GET"
  std::string Target;      // the raw request target, e.g. "/api/x%20y?a=1"
  std::string Path;        // percent-decoded path, not cleaned ("/api/x y")
  std::string RawQuery;    // the part after "?", undecoded ("a=1")
  Headers Header;
  std::string Body;        // the whole body, already read (at most the body limit)
  std::string RemoteAddr;  // "ip:port" of the peer ("[::1]:5000" for IPv6)
  int Version = 11;        // 10 or 11
  // Fires when the client goes away or the server shuts down.
  base::Token Token;
  // Named path parameters of the matched route ("{id}" → Params["id"]).
  std::map<std::string, std::string, std::less<>> Params;
  // Values that middleware hands down to handlers (the signed-in user, for instance).
  std::map<std::string, std::any, std::less<>> Values;

  // A request for tests: Target is split into Path and RawQuery; no token, no peer.
  static Request Make(std::string method, std::string target, std::string body = "");

  // The first value of a query parameter, decoded ("+" is a blank), "" when absent.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The first value of a header, "" when absent; names ignore letter case.
  std::string HeaderValue(std::string_view name) const { return Header.Get(name); }
  // The value of a cookie from the "Cookie" headers, without surrounding quotes.
  std::optional<std::string> Cookie(std::string_view name) const;
  // A named path parameter, "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  // The "Host" header (HTTP/1.1 requires it), "" when absent.
  std::string Host() const { return Header.Get("Host"); }

  template <class T>
  const T* Value(std::string_view key) const {
    auto it = Values.find(key);
    return it == Values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

// ---------------------------------------------------------------------------------------
// Streams

// The write side of a streamed response, shared between the producer and the connection.
// Every member is thread-safe and none blocks on the network: Send queues the bytes and
// the connection writes them asynchronously, so an idle stream holds no thread.
class Sink {
 public:
  virtual ~Sink() = default;
  // Queues one chunk; false (and nothing queued) once the stream is closed. A client that
  // lets more than the queue limit pile up is disconnected.
  virtual bool Send(std::string chunk) = 0;
  // True once the client went away, the server shut down, or Close was called.
  virtual bool Closed() const = 0;
  // Runs fn once when the stream closes for any reason; at once (on this thread) when it
  // already has. Runs on a server thread: keep it short and never block in it.
  virtual void OnClose(std::function<void()> fn) = 0;
  // Ends the response after the queued chunks are written; the connection is then closed.
  virtual void Close() = 0;
  // Runs fn every period on the connection's own timer until the stream closes, e.g. to
  // Send a keep-alive comment. fn runs on a server thread and must not block.
  virtual void Every(std::chrono::milliseconds period, std::function<void()> fn) = 0;
  // Bytes queued but not yet written.
  virtual size_t Pending() const = 0;
};

// Called once with the stream's sink, on a worker thread, right after the handler
// returned; it may keep the sink and return at once.
using StreamFn = std::function<void(std::shared_ptr<Sink>)>;

// ---------------------------------------------------------------------------------------
// Responses

// A read-only open file served in pieces without loading it whole.
struct FileBody {
  std::shared_ptr<const int> fd;  // owns the descriptor
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What a handler returns. The body is one of: Body (bytes in memory), a view of bytes
// that outlive the server (embedded files), a file, or a stream.
struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;
  std::optional<std::string_view> View;  // when set, sent instead of Body; must stay valid
  std::optional<FileBody> File;          // when set, sent instead of Body
  StreamFn Stream;                       // when set, a streamed (chunked) response

  // "text/plain; charset=utf-8".
  static Response Text(int status, std::string text);
  // "application/json; charset=utf-8" with an already encoded body.
  static Response JSON(int status, std::string json);
  // A redirect with a "Location" header and a short text body.
  static Response Redirect(int status, std::string location);
  // The plain status reply: 404 → "404 page not found", 405 → "405 method not allowed",
  // otherwise the reason phrase.
  static Response Standard(int status);
  // A streamed response of status 200; the producer gets the sink once headers are set.
  static Response Streaming(StreamFn producer, Headers headers = {});
};

// The reason phrase of a status ("Not Found"), "" for unknown ones.
std::string_view StatusText(int status);

// Bytes that outlive the server (an embedded file), answered with single-range support:
// 200 with the whole content, 206 with "Content-Range" for a satisfiable "Range", 416 with
// "Content-Range: bytes */size" for an unsatisfiable one; "Accept-Ranges: bytes" always.
// A "Range" header that does not parse, or asks for several ranges, is ignored (200).
// An empty content_type leaves "Content-Type" unset.
Response ServeBytes(const Request& req, std::string_view data, std::string content_type);
// A file from disk with the same range rules, plus "Last-Modified" and "If-Modified-Since"
// (304). A missing file or a folder gets the plain 404 reply; the type comes from the
// extension (ContentTypeFor) when content_type is empty.
Response ServeFile(const Request& req, const std::string& path, std::string content_type = "");

// Parses one "Range" header against a content size. nullopt: no usable range (serve all);
// a range with first > last: unsatisfiable (416). Exposed for tests and other servers.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
std::optional<ByteRange> ParseRange(std::string_view header, uint64_t size);

// Content type by file extension (".mp4" → "video/mp4"), "application/octet-stream" for
// unknown ones. RegisterContentType adds or replaces one entry (ext with its dot).
std::string ContentTypeFor(std::string_view path);
void RegisterContentType(std::string ext, std::string content_type);

// Collapses repeated "/", resolves "." and ".." (never above the root) and keeps a
// trailing "/"; the result begins with "/".
std::string CleanPath(std::string_view path);

// ---------------------------------------------------------------------------------------
// Handlers, middleware and routing

using Handler = std::function<Response(Request&)>;
// Wraps a handler in another (access log, gate, guards).
using Middleware = std::function<Handler(Handler next)>;

// Wraps h in the middleware, the first of the list outermost.
Handler Chain(Handler h, std::vector<Middleware> outer_first);
// Removes prefix from Request::Path before h runs; a path without it gets not_found
// (the plain 404 reply when empty).
Handler StripPrefix(std::string prefix, Handler h, Handler not_found = {});

// Routes by method and path pattern. Patterns:
//   "/api/projects/{id}/episodes/{eid}"  exact; "{name}" matches one non-empty segment
//   "/media/"                            the subtree: the path itself and all below it
//   "/"                                  the catch-all subtree
// The most specific matching pattern wins: an exact pattern beats a subtree, a literal
// segment beats a wildcard at the first place they differ, and a longer subtree beats a
// shorter one. A pattern that matches the path but not the method is skipped in favour of
// a less specific one that takes the method; when none does, the 405 handler answers
// (with "Allow"), and when no pattern matches the path, the 404 handler.
class Router {
 public:
  Router();
  // method: "GET" (which also answers HEAD), "POST", ...; "" takes every method.
  // A second registration of the same method and pattern replaces the first.
  void Handle(std::string method, std::string pattern, Handler h);
  void NotFound(Handler h);          // default: Response::Standard(404)
  void MethodNotAllowed(Handler h);  // default: Response::Standard(405); "Allow" set before
  // Matches req, fills req.Params and runs the chosen handler.
  Response Serve(Request& req) const;
  // A handler that serves through this router; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
  Handler not_found_;
  Handler not_allowed_;
};

// ---------------------------------------------------------------------------------------
// Listening and serving

// A bound, listening TCP socket. Bind first, serve later: start-up binds before it builds
// the rest of the program. Move-only; closes the socket unless a server took it.
class Listener {
 public:
  // addr: "host:port", "[::1]:port" or ":port" (every interface); port 0 picks a free one.
  // A host name is resolved and its first address bound. An address in use fails with
  // ErrAddrInUse ("listen 127.0.0.1:7788: address already in use").
  static base::Result<Listener> Listen(std::string_view addr);

  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address with the actual port ("127.0.0.1:54321", "[::1]:9000").
  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

  // Hands the descriptor over (for the server); the Listener is then empty.
  int Release();

 private:
  Listener(int fd, std::string addr, uint16_t port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int fd_ = -1;
  std::string addr_;
  uint16_t port_ = 0;
};

struct ServerOptions {
  // The whole request header must arrive within this time from its first byte.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(10);
  // A keep-alive connection may wait this long for the first byte of its next request.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);
  // The body must arrive within this time after the header.
  std::chrono::milliseconds BodyTimeout = std::chrono::minutes(5);
  // Each write of a response piece must finish within this time.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(60);
  // Bodies above this many bytes are answered 413 without being read.
  size_t BodyLimit = 32u << 20;
  // Request line plus headers above this many bytes are answered 431.
  size_t HeaderLimit = 1u << 20;
  // Threads doing socket I/O; handlers never run on them. 0: two.
  int IOThreads = 0;
  // A handler thread idle this long ends (the set of handler threads is elastic).
  std::chrono::milliseconds WorkerIdle = std::chrono::seconds(30);
  // Bytes a stream may have queued before its client counts as gone.
  size_t StreamQueueLimit = 16u << 20;
};

// Serves one handler on a listener. Each request runs on a handler thread of its own
// choosing (the set grows when all are busy and shrinks when idle), so handlers may block.
class Server {
 public:
  explicit Server(Handler h, ServerOptions opts = {});
  // Shuts down at once when still serving, then waits up to five seconds for handlers in
  // progress (their tokens have fired) to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on background threads and returns at once.
  base::Error Start(Listener l);
  // Serves until Shutdown: returns empty after a shutdown, else the failure.
  base::Error Serve(Listener l);
  // Stops accepting, closes idle connections and open streams at once, fires the token of
  // every request and waits up to limit for handlers in progress to finish and their
  // replies to be written; then closes every connection. Returns ErrDeadline when the
  // limit was reached with work still open, else empty. Safe to call more than once.
  base::Error Shutdown(std::chrono::milliseconds limit);

  // The listening address once started ("127.0.0.1:54321"), "" before.
  std::string Addr() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace net
