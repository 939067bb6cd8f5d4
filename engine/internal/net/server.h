#pragma once
// HTTP/1.1 server: listening sockets, routing, middleware, streamed responses and byte or
// file responses with ranges. Owns its sockets and threads and knows nothing of the engine;
// handlers see only the Request view and Response value below, never Asio types.
//
// Every route says where it runs. An inline route (Router::Inline) runs on the I/O thread
// that read the request and must never block; its handler gets no token to wait on. A
// blocking route (Router::Blocking) runs on a worker thread and gets the request's token.
// An inline route whose work must first wait for something outside the engine returns
// Response::After: the wait holds no thread, and the work then runs on a worker.

#include <any>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  std::string RawPath;     // the path as sent ("/api/x%20y"); routes match its segments
  std::string Path;        // percent-decoded path, not cleaned ("/api/x y")
  std::string RawQuery;    // the part after "?", undecoded ("a=1")
  Headers Header;
  std::string Body;        // the whole body, already read (at most the body limit)
  std::string RemoteAddr;  // "ip:port" of the peer ("[::1]:5000" for IPv6)
  int Version = 11;        // 10 or 11 (a later HTTP/1.x is read as 11)
  // Named path parameters of the matched route ("{id}" → Params["id"]).
  std::map<std::string, std::string, std::less<>> Params;
  // Values that middleware hands down to handlers (the signed-in user, for instance).
  std::map<std::string, std::any, std::less<>> Values;

  // A request for tests: Target is split into RawPath, Path and RawQuery; no peer.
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
  // The client the request is from, as every per-client limit counts it (the login limiter,
  // the request budget's share of a body). From a loopback peer (a local proxy): the last
  // "X-Forwarded-For" entry, the address the proxy itself appended (the peer when that entry
  // is empty or no bare IPv4 or IPv6 address); without that header "X-Real-IP"; else the
  // peer. From any other peer: the peer's own host, whatever it sends. An IPv4-mapped
  // address is its IPv4 address, an IPv6 one in its canonical form: one client, one text.
  std::string Client() const;
  // The "Host" header (HTTP/1.1 requires exactly one; an absolute target's authority
  // replaces it), "" when absent.
  std::string Host() const { return Header.Get("Host"); }

  template <class T>
  const T* Value(std::string_view key) const {
    auto it = Values.find(key);
    return it == Values.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  friend struct RequestAccess;
  const base::Token* token_ = nullptr;  // set while a blocking route runs
};

// ---------------------------------------------------------------------------------------
// Streams

// One piece of a stream, framed once and shared: sending the same Chunk to many streams
// (an event to every subscriber) copies no bytes per stream.
class Chunk {
 public:
  friend struct ChunkAccess;
  Chunk() = default;
  explicit Chunk(std::string_view data);
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  // The bytes as a chunked body frames them ("<size hex>\r\n" data "\r\n").
  std::string_view Framed() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  // The bytes alone (for HTTP/1.0 streams, which end with the connection).
  std::string_view Data() const { return Framed().substr(head_, size_); }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// The write side of a streamed response, shared between the producer and the connection.
// Every member is thread-safe and none blocks on the network: Send queues the bytes and
// the connection writes them asynchronously, so an idle stream holds no thread. Holding
// the sink keeps the stream's connection state alive; what the client sends after its
// request is read and dropped.
class Sink {
 public:
  virtual ~Sink() = default;
  // Queues one chunk; false (and nothing queued) once the stream is closed. A client that
  // lets more than the queue limit pile up is disconnected. An empty chunk queues nothing.
  virtual bool Send(const Chunk& chunk) = 0;
  bool Send(std::string_view data) { return data.empty() ? !Closed() : Send(Chunk(data)); }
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
  // Runs fn each time what was queued has all been written (Pending back at 0), on a server
  // thread, until the stream closes: a producer that hands the sink only what the client
  // takes refills it from here. Sinks that never hold bytes back need not call it.
  virtual void OnDrained(std::function<void()> fn) { (void)fn; }
};

// Called once with the stream's sink right after the handler returned, on the thread the
// route runs on; it should keep the sink and return at once.
using StreamFn = std::function<void(std::shared_ptr<Sink>)>;

// ---------------------------------------------------------------------------------------
// Responses

struct Response;

// The end of a wait that an inline route's reply started (Response::After). Every member is
// thread-safe; of Go and Answer only the first call counts.
class Waker {
 public:
  virtual ~Waker() = default;
  // The wait is over: the reply's work runs on a worker (503 when every worker is busy).
  virtual void Go() = 0;
  // The wait ends with this reply; the work never runs.
  virtual void Answer(Response resp) = 0;
  // Fires when the client goes away or the server shuts down: whoever holds the waker then
  // ends the wait (the connection ends a while later when nobody does).
  virtual const base::Token& Token() const = 0;
};

// A read-only open file served in pieces without loading it whole.
struct FileBody {
  std::shared_ptr<const int> fd;  // owns the descriptor
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Bytes that many replies share (a cached encoding); owner keeps them alive while a reply
// that holds them is written.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// A reply that waits on the I/O loop before its work takes a worker (for a slot of a bound
// on outside calls), holding no thread meanwhile, as an idle stream holds none.
struct Later {
  // Runs once on the loop, right after the handler returned, and must not block: it hands
  // the waker to whatever ends the wait.
  std::function<void(std::shared_ptr<Waker>)> Wait;
  // Runs on a worker once woken, with the request and its token.
  std::function<Response(Request&, const base::Token&)> Then;
  // Middleware's look at the reply that comes in the end (Then's, the waker's answer, or the
  // 503 of busy workers), on the thread that made it; it must not block. May be empty.
  std::function<Response(Response)> Finish;
};

// What a handler returns. The body is one of: Body (bytes in memory, after Prefix when that
// is set), a view of bytes that outlive the server (embedded files), a file, or a stream.
struct Response {
  int Status = 200;
  Headers Header;
  std::optional<SharedBytes> Prefix;  // sent before Body without a copy; not with View or File
  std::string Body;
  std::optional<std::string_view> View;  // when set, sent instead of Body; must stay valid
  std::optional<FileBody> File;          // when set, sent instead of Body
  StreamFn Stream;                       // when set, a streamed (chunked) response
  std::shared_ptr<Later> Deferred;       // when set (by an inline route), the reply comes later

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
  // A reply made on a worker once wait has woken it (see Later).
  static Response After(std::function<void(std::shared_ptr<Waker>)> wait,
                        std::function<Response(Request&, const base::Token&)> then);
};

// The reason phrase of a status ("Not Found"), "" for unknown ones.
std::string_view StatusText(int status);

// What identifies one version of a served representation: a strong entity tag (quoted,
// e.g. "\"5f2a-1c\"") and the time it last changed, either absent when unknown.
struct Validators {
  std::string ETag;
  std::optional<std::time_t> Modified;
};

// The answer of a GET or HEAD's preconditions (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, then If-Range) against the representation's validators, evaluated in
// the order RFC 9110 gives them: 412, 304, or 0 to serve; *use_range is false when an
// If-Range failed (the whole representation is served). Other methods get 0 and keep their
// range.
int EvaluatePreconditions(const Request& req, const Validators& v, bool* use_range);

// Bytes that outlive the server (an embedded file), answered with single-range support:
// 200 with the whole content, 206 with "Content-Range" for a satisfiable "Range", 416 with
// "Content-Range: bytes */size" for an unsatisfiable one; "Accept-Ranges: bytes" always.
// A "Range" header that does not parse, or asks for several ranges, is ignored (200).
// An empty content_type leaves "Content-Type" unset. With validators, every reply carries
// them ("ETag", "Last-Modified") and conditional requests are answered by them (304, 412).
Response ServeBytes(const Request& req, std::string_view data, std::string content_type, const Validators& v = {});
// A file from disk with the same rules; its validators are its modification time and an
// entity tag made of its size and modification time. A missing file or a folder gets the
// plain 404 reply, a path holding a NUL the plain 400 reply; the type comes from the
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

// A handler that never blocks: no disk or database writes, no network calls, no waits.
// It runs on the I/O thread that read the request (or, in a blocking route's middleware,
// on that route's worker). What must wait and then block, it returns as Response::After.
using Handler = std::function<Response(Request&)>;
// A handler that may block. It runs on a worker thread; tok fires when the client goes
// away or the server shuts down, and every wait it does should take it.
using BlockingHandler = std::function<Response(Request&, const base::Token& tok)>;
// Wraps a handler in another (access log, gate, guards). Middleware runs on the thread of
// the route it wraps, so it never blocks either.
using Middleware = std::function<Handler(Handler next)>;

// Wraps h in the middleware, the first of the list outermost.
Handler Chain(Handler h, std::vector<Middleware> outer_first);
// Removes prefix from Request::Path (and RawPath) before h runs; a path without it gets
// not_found (the plain 404 reply when empty).
Handler StripPrefix(std::string prefix, Handler h, Handler not_found = {});

struct RouteOptions {
  // Bodies above this many bytes are answered 413 before they are read; 0 takes the
  // server's ServerOptions::BodyLimit.
  size_t BodyLimit = 0;
  // A body above BodyLimit is cut instead: the handler gets its first BodyLimit bytes, the
  // rest is never read, and the connection closes after the reply.
  bool CutBody = false;
};

// The reply to a request the server refuses before any route runs (400, 413, 417, 431, 505,
// and 503 when the workers are busy), given its raw path as far as it could be read ("" when
// not even that).
using ServerErrorFn = std::function<Response(int status, std::string_view raw_path)>;

// Routes by method and path pattern, matched on the raw path's segments (so an escaped
// "/" stays inside its segment; parameters and literals compare decoded). Patterns:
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
  void Inline(std::string method, std::string pattern, Handler h, RouteOptions o = {});
  void Blocking(std::string method, std::string pattern, BlockingHandler h, RouteOptions o = {});
  // Wraps every route, the 404 and the 405 handler; the first added runs outermost.
  void Use(Middleware m);
  void NotFound(Handler h);          // default: Response::Standard(404)
  void MethodNotAllowed(Handler h);  // default: Response::Standard(405); "Allow" set before
  void ServerError(ServerErrorFn f);  // default: Response::Standard(status)
  // Matches req and runs the chosen route with its middleware on this thread (a blocking
  // route gets a token that never fires; a reply that waits is waited for here): for tests
  // and for servers of other kinds. A Prefix comes back joined to Body, so the bytes are in
  // one place.
  Response Serve(Request& req) const;
  // The method and pattern of every route, in the order they were registered.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  struct Route;
  struct Table;

 private:
  friend struct RouterAccess;
  std::shared_ptr<Table> t_;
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

// Whether a listen address takes connections on every interface (":7788", "0.0.0.0:7788",
// "[::]:7788").
bool AllInterfaces(std::string_view addr);

struct ServerOptions {
  // The whole request header must arrive within this time from its first byte; one that
  // does not is answered 408 (a connection that sent nothing is closed).
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(10);
  // A keep-alive connection may wait this long for the first byte of its next request.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);
  // The body must arrive within this time after the header.
  std::chrono::milliseconds BodyTimeout = std::chrono::minutes(5);
  // A body that sends nothing for this long is answered 408.
  std::chrono::milliseconds BodyIdleTimeout = std::chrono::seconds(30);
  // Each write of a response piece must finish within this time.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(60);
  // Bodies above this many bytes are answered 413 without being read (per route:
  // RouteOptions::BodyLimit). Memory grows with the bytes that arrive, never with the
  // length a client announces.
  size_t BodyLimit = 4u << 20;
  // Bytes that requests hold in memory at once, over every connection: bodies as their bytes
  // arrive, and a connection's read buffer past its first 4 KiB (a long head). No client
  // address holds more than a quarter of it (at least BodyLimit). A request that would pass
  // either is answered 503 with Retry-After.
  size_t BodyBudget = 64u << 20;
  // Request line plus headers above this many bytes are answered 431, and so is a single
  // header line above 64 KiB.
  size_t HeaderLimit = 1u << 20;
  // Threads doing socket I/O and inline routes, each with its own event loop; accepted
  // connections are spread over them in turn. 0: one per core, at most eight.
  int IOThreads = 0;
  // Blocking routes run on at most this many worker threads; a request that finds them
  // all busy is answered 503 with Retry-After.
  int MaxWorkers = 256;
  // A worker thread idle this long ends.
  std::chrono::milliseconds WorkerIdle = std::chrono::seconds(30);
  // Open connections above this many are answered 503 and closed at once, unless a
  // keep-alive connection waits between requests: the one idle longest is closed instead.
  int MaxConnections = 16384;
  // Of the connections over MaxConnections, this many at once are kept a moment after
  // their 503 to read what the client sent, so that it reads the reply rather than a reset;
  // the others are closed at once.
  int MaxRefusing = 64;
  // Bytes a stream may have queued before its client counts as gone.
  size_t StreamQueueLimit = 16u << 20;
};

// The descriptor budget. Connections must never take the descriptors that the rest of the
// process needs (the store, run work's pipes, gateway calls and downloads, the log): a
// server sized by ConnectionsFor refuses a connection with 503 instead of failing to
// accept it, and keeps serving.
//
// Raises the soft limit on open descriptors to the hard one (as far as the system allows);
// returns the soft limit in force afterwards (0 when it cannot be read).
uint64_t RaiseOpenFileLimit();
struct ConnectionBudget {
  int Connections = 0;  // for ServerOptions::MaxConnections
  int Refusing = 0;     // for ServerOptions::MaxRefusing
};
// The budget under a limit of open descriptors: what is left after a reserve of a quarter
// of the limit (at least kFileReserve, at most half the limit), at most the defaults of
// ServerOptions. A limit of 128 leaves 56 connections, one of 64 leaves 28.
inline constexpr int kFileReserve = 128;
ConnectionBudget ConnectionsFor(uint64_t open_file_limit);

// Serves a router on a listener.
class Server {
 public:
  explicit Server(Router r, ServerOptions opts = {});
  // One blocking handler for every request (a server with no inline routes).
  explicit Server(BlockingHandler h, ServerOptions opts = {});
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

  // Workers waiting for a task. For tests: a worker that has just finished is still busy
  // for a moment after its reply has gone out.
  int IdleWorkersForTesting() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace net
