#pragma once
// The server's parts as its files share them: the event loops and the acceptor
// (lifecycle.cpp), the HTTP session of a connection, one coroutine from its first byte to
// its close (session.cpp), the writing of replies (reply.cpp), and the stream session a
// connection becomes when its reply is a stream (stream.cpp).
//
// Each connection belongs to one event loop, whose single thread runs everything of it;
// other threads reach a connection only through Core::Post or a stream's queue.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "base/cancel.h"
#include "net/parse.h"
#include "net/server.h"
#include "net/workers.h"

namespace net {

struct RequestAccess {
  // The token of the blocking route running req; one that never fires elsewhere.
  static const base::Token& Token(const Request& req) {
    static const base::Token never;
    return req.token_ ? *req.token_ : never;
  }
  static void SetToken(Request& req, const base::Token* tok) { req.token_ = tok; }
};

struct RouterAccess {
  static const std::shared_ptr<Router::Table>& TableOf(const Router& r) { return r.t_; }
};

namespace internal {

namespace asio = boost::asio;

// How long a lingering close reads what the client still sends before it ends.
inline constexpr auto kLingerWait = std::chrono::milliseconds(500);
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a request matched: the handler inside its middleware and where it runs.
struct Routed {
  const Handler* handler = nullptr;
  bool blocking = false;
  size_t body_limit = 0;  // 0: the server's
  bool cut_body = false;
};

// A router's routes with their middleware applied, fixed for the server's life.
class RouteTable {
 public:
  explicit RouteTable(const Router& r);
  // Fills req.Params for the route it finds.
  Routed Match(Request& req) const;
  // The reply to a request refused before routing.
  Response ServerError(int status, std::string_view raw_path) const;

 private:
  std::shared_ptr<Router::Table> t_;
  Handler not_found_;
  Handler not_allowed_;
};

// The "Date" header value of this second, kept per thread.
std::string_view DateNow();

// What requests hold in memory, over every connection and per client address: the bodies as
// their bytes arrive, and what a connection's read buffer grows past its first piece (an
// unfinished head, a pipelined backlog). No address holds more than its share, so a peer that
// sends slowly, or never finishes a head, holds up its own requests and not the others'. A
// body is charged to the client its request is from (behind a local proxy, the one the proxy
// forwards), a read buffer to the socket's peer.
class RequestBudget {
 public:
  struct Peer {
    std::atomic<size_t> held{0};
    std::string key;  // KeyOf the client
  };
  RequestBudget(size_t total, size_t share) : total_(total), share_(share) {}
  // The key of a client: of the socket's peer, or of the client a request names
  // (Request::Client), the same for one address either way; a text that is no address is a
  // key of its own.
  static std::string KeyOf(const asio::ip::address& a);
  static std::string KeyOf(std::string_view client);
  // The part of a client, shared by its connections and requests while they hold it.
  std::shared_ptr<Peer> Join(std::string key);
  // Takes n more bytes for peer; false when they would pass its share or the total.
  bool Take(Peer& p, size_t n);
  void Give(Peer& p, size_t n) noexcept;
  size_t Held() const { return held_.load(); }

 private:
  void Leave(Peer* p) noexcept;
  const size_t total_;
  const size_t share_;
  std::atomic<size_t> held_{0};
  std::mutex mu_;  // taken when a connection opens or closes, never per read
  std::unordered_map<std::string, std::weak_ptr<Peer>> peers_;
};

// A connection as its loop holds it: the HTTP session, or the stream session it became.
class Conn {
 public:
  virtual ~Conn() = default;
  // The server stops: an idle connection closes, one in progress finishes first.
  virtual void BeginShutdown() = 0;
  virtual void CloseNow() = 0;
  virtual void CheckDeadline(Clock::time_point now) = 0;
  // Since when a keep-alive connection has waited for its next request; max while it has
  // a request in hand (or is no such connection).
  virtual Clock::time_point IdleSince() const { return Clock::time_point::max(); }
  size_t index = 0;  // in the loop's list
};

class StreamSession;
struct Loop;

// The next n accepts fail as when the process is out of descriptors (the connection stays
// queued).
void FailAcceptsForTesting(int n);

// A connection over the cap (ServerOptions::MaxRefusing of them at once): the 503 is sent at
// once, then what the client sends is read and dropped for a moment (kLingerWait, at most
// kRefusalBytes) before the close, so that its request is not met by a reset that loses the
// reply.
inline constexpr size_t kRefusalBytes = 64 * 1024;
class Refusal : public Conn, public std::enable_shared_from_this<Refusal> {
 public:
  Refusal(std::shared_ptr<Server::Core> core, Loop* loop, tcp::socket sock);
  void Start();
  void BeginShutdown() override { CloseNow(); }
  void CloseNow() override;
  void CheckDeadline(Clock::time_point now) override;

 private:
  void Read();
  std::shared_ptr<Server::Core> core_;
  Loop* const loop_;
  tcp::socket sock_;
  Clock::time_point deadline_ = Clock::time_point::max();
  size_t read_ = 0;
  bool closed_ = false;
};

// One I/O thread with an event loop of its own.
struct Loop {
  Loop(Server::Core* core, int index);

  Server::Core* const core;
  const int index;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::steady_timer sweep{io};
  std::chrono::milliseconds sweep_period{250};
  bool sweep_armed = false;
  std::thread thread;
  // Every open connection of this loop; one leaves when it closes.
  std::vector<std::shared_ptr<Conn>> conns;
  // Of them, keep-alive connections waiting between requests (read by the acceptor, which
  // hands a connection at the cap to a loop that has one).
  std::atomic<int> idle{0};
  // Reads whose bytes are dropped (streams, lingering connections) land here.
  std::array<char, 4096> scratch{};
  // The buffer list a stream's write is put together in.
  std::vector<asio::const_buffer> bufs;

  // Streams with queued chunks, written on one wake-up of the loop.
  std::mutex ready_mu;
  std::vector<std::shared_ptr<StreamSession>> ready;
  bool wake_posted = false;

  void Run();
  void Add(std::shared_ptr<Conn> c);
  // The keep-alive connection that has waited longest for its next request, if any.
  Conn* LongestIdle() const;
  void Remove(Conn* c);
  // The stream session takes the place of the session it came from.
  void Replace(Conn* old, std::shared_ptr<Conn> c);
  void ArmSweep();
  // After a handler failed: asks again for what it may have left unasked.
  void Rearm();
  // Any thread: the streams have chunks to write.
  void Ready(std::span<std::shared_ptr<StreamSession>> batch);
  void Drain();
};

// Tries to send bufs (at most limit bytes of them) at once without waiting; the bytes sent,
// or -1 when the connection failed. What was not sent is left in *rest.
ssize_t SendNow(tcp::socket& sock, std::span<const asio::const_buffer> bufs, std::vector<asio::const_buffer>* rest,
                size_t limit = SIZE_MAX);

// The head of a reply. keep_alive is cleared when the handler asked to close.
void BuildHead(std::string& out, int status, const Headers& h, std::optional<uint64_t> length, bool stream,
               int version, bool* keep_alive);

class StreamSession;
// Runs a stream's producer with its sink; one that throws ends the stream.
void RunProducer(StreamFn producer, const std::shared_ptr<StreamSession>& s);

// A connection whose reply is a stream: the response head, then the chunks that producers
// queue from any thread, written by the loop when it is woken, until the stream closes.
// What the client sends is read and dropped; its leaving ends the stream. It is the Sink.
class StreamSession : public Conn, public Sink, public std::enable_shared_from_this<StreamSession> {
 public:
  // head: the response head; chunked unless the request was HTTP/1.0.
  StreamSession(std::shared_ptr<Server::Core> core, Loop* loop, std::string head, bool chunked);

  // On the loop: takes over the connection from its session and starts writing.
  void Start(tcp::socket sock);
  // The stream never starts (its loop is gone): callbacks run, sends fail.
  void Abandon() { MarkClosed(); }
  void BeginShutdown() override { Close(); }
  void CloseNow() override;
  void CheckDeadline(Clock::time_point now) override;
  // Writes what is queued; a failure (out of memory) ends the stream.
  void Pump() noexcept;
  Loop* loop() const { return loop_; }

  bool Send(const Chunk& chunk) override;
  bool Closed() const override;
  void OnClose(std::function<void()> fn) override;
  void Close() override;
  void Every(std::chrono::milliseconds period, std::function<void()> fn) override;
  size_t Pending() const override;
  void OnDrained(std::function<void()> fn) override;

  // Queues chunk; true when the loop must be woken to write it.
  bool Enqueue(const Chunk& chunk, bool* accepted);

 private:
  struct Ticker {
    asio::steady_timer timer;
    std::chrono::milliseconds period;
    std::function<void()> fn;
  };
  void MarkClosed();
  // Closes with a reset: the client is not reading what was written.
  void Reset();
  void PumpSome();
  void Written(size_t n);
  void ReadAndDrop();
  void WriteRest(bool last);
  void AddTicker(std::chrono::milliseconds period, std::function<void()> fn);
  void ArmTicker(Ticker* t);

  const std::shared_ptr<Server::Core> core_;
  Loop* const loop_;
  const std::string head_;
  const bool chunked_;

  // The loop's alone.
  std::optional<tcp::socket> sock_;
  bool started_ = false;
  bool done_ = false;  // closed on the loop
  bool head_sent_ = false;
  bool writing_ = false;
  bool drained_due_ = false;  // bytes went out since the drained callback last ran
  Clock::time_point deadline_ = Clock::time_point::max();
  std::vector<Chunk> taken_;  // chunks being written
  size_t taken_bytes_ = 0;
  std::vector<asio::const_buffer> rest_;
  std::vector<std::unique_ptr<Ticker>> tickers_;

  // Shared with producers.
  mutable std::mutex mu_;
  std::vector<Chunk> queue_;
  size_t pending_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  bool scheduled_ = false;
  bool fired_ = false;
  std::vector<std::function<void()>> on_close_;
  std::shared_ptr<const std::function<void()>> on_drained_;
};

// One connection's HTTP life, read top to bottom in Run: read a head strictly, read its
// body within the route's limit, run the route inline or on a worker, write the reply,
// and go on with the next request, until the connection ends or becomes a stream.
class Session : public Conn, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Core> core, Loop* loop, tcp::socket sock);

  ~Session() override {
    Give(body_peer_.get(), &body_held_);
    Give(peer_.get(), &buf_held_);
  }

  void Start();
  void BeginShutdown() override;
  void CloseNow() override;
  void CheckDeadline(Clock::time_point now) override;
  Clock::time_point IdleSince() const override { return idle_ && !closed_ ? idle_since_ : Clock::time_point::max(); }
  // Counted in the loop's idle connections while waiting between requests.
  void SetIdle(bool idle);
  // The connection failed inside (out of memory): a request not yet answered at all gets a
  // 503 made of bytes that need no memory, then the connection closes. Allocates nothing.
  void Abort() noexcept;

 private:
  // What a read brought: bytes, the end of the connection, a head or body that stopped
  // arriving (answered 408), or no room in the budget for the buffer to grow (503).
  enum class Filled { Got, Ended, Stalled, Full };
  asio::awaitable<void> Run(std::shared_ptr<Session> self);
  // Ends the connection when the coroutine's frame ends, however it ends. A named type: the
  // frame keeps it as a field.
  struct EndGuard {
    Session* s;
    ~EndGuard() { s->Abort(); }
  };
  // On the loop: the worker left the route's result in worker_resp_ (and worker_stream_).
  void Finished();
  // Reads more into the buffer.
  asio::awaitable<Filled> Fill();
  // The route on a worker (or a reply's work, after its wait on the loop); the client is
  // watched meanwhile, and its leaving fires the token.
  asio::awaitable<Response> RunBlocking(std::shared_ptr<Later> later = nullptr);
  class Waker;
  // Any thread: the wait of later_ is over, with an answer or to run its work.
  void Woken(std::optional<Response> answer);
  void WatchClient();
  void StopWatching();
  // The route's run is over: the watch on the client stops and the request's token goes.
  void EndRun();
  // Writes a reply; false once the connection ended.
  asio::awaitable<bool> Reply(Response resp);
  // Sends bufs, waiting for what the socket does not take at once; false on a failure.
  asio::awaitable<bool> Write(std::span<const asio::const_buffer> bufs);
  // Ends the connection after its last reply (reading a moment first when the request was
  // not read whole, so that the reply is not lost to a reset).
  asio::awaitable<void> Linger();
  // The reply is a stream: the stream session takes the connection over, and producer
  // (unless it ran already) gets its sink.
  void BecomeStream(std::shared_ptr<StreamSession> stream, StreamFn producer);
  std::shared_ptr<StreamSession> NewStream(const Response& resp);
  // Answers a request refused before it was read whole with the router's error reply, then
  // ends the connection (lingering).
  // rest: the bytes the client still declared it sends. A 503 says when to try again.
  asio::awaitable<void> Refuse(int status, std::string_view raw_path, uint64_t rest = 0);
  // Answers what a failed read calls for; the connection ends either way.
  asio::awaitable<void> Unfilled(Filled f, std::string_view raw_path);
  // Takes n more bytes of p's part of the request budget into *held; false when they would
  // pass it.
  bool Hold(RequestBudget::Peer* p, size_t n, size_t* held);
  void Give(RequestBudget::Peer* p, size_t* held) noexcept;
  // The part the request's body is charged to: its client's, until ReleaseBody.
  void JoinBody();
  // Room in the body for more bytes, charged before it is taken; most: the most the body
  // can still become. False when the budget has no room for it.
  bool BodyRoom(size_t more, size_t most);
  void ReleaseBody();
  // The read buffer at n bytes, its growth past the first piece charged; false when the
  // budget has no room for it.
  bool GrowBuffer(size_t n);
  // Between requests: a buffer grown large for a head goes back to one piece.
  void ShrinkBuffer();
  // While a body is read: its whole deadline, or sooner when nothing arrives for a while.
  void BodyDeadline();
  // The body was cut at the route's limit: what follows is never parsed, so the connection
  // ends (lingering) after the reply. rest: the bytes the client still declared it sends.
  void CutRest(uint64_t rest = 0);
  void SetDeadline(std::chrono::milliseconds d);
  std::string_view Buffered() const { return {buf_.data() + begin_, end_ - begin_}; }

  std::shared_ptr<Server::Core> core_;
  Loop* const loop_;
  tcp::socket sock_;
  std::string remote_;

  Clock::time_point deadline_ = Clock::time_point::max();
  bool closed_ = false;
  bool waiting_request_ = true;  // between requests or inside a head: shutdown closes at once
  bool client_gone_ = false;
  bool keep_alive_ = true;
  bool shutting_ = false;
  bool head_req_ = false;
  bool unread_ = false;  // the request was refused before it was read whole
  bool replying_ = false;  // bytes of the current request's reply may have been sent
  int version_ = 11;
  uint64_t linger_rest_ = 0;  // a cut body's declared rest, drained while lingering
  std::shared_ptr<RequestBudget::Peer> peer_;  // the socket's peer
  std::shared_ptr<RequestBudget::Peer> body_peer_;  // the client of the body being held
  size_t body_held_ = 0;  // of body_peer_'s part, for the body
  size_t buf_held_ = 0;   // of peer_'s part, for the read buffer past its first piece
  bool reading_head_ = false;  // bytes of a head have arrived, not yet all of it
  bool reading_body_ = false;
  bool stalled_ = false;  // the head's or body's deadline passed: the read was cancelled for a 408
  Clock::time_point body_end_{};
  bool idle_ = false;  // a keep-alive connection between requests, nothing buffered
  Clock::time_point idle_since_{};

  // Bytes read and not yet taken: buf_[begin_, end_).
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;

  HeadScan scan_;
  Head head_;
  Request req_;
  Routed route_;
  std::optional<base::CancelSource> cancel_;
  // A blocking route's result, and the timer whose cancelling wakes Run for it.
  std::optional<Response> done_;
  std::shared_ptr<StreamSession> done_stream_;
  std::optional<asio::steady_timer> wake_;
  bool watching_ = false;  // the socket is watched while the route runs (or waits)
  // A reply waits on the loop; its wait is over, with its answer when it is not to run.
  bool parked_ = false;
  bool woken_ = false;
  std::optional<Response> answer_;
  // Written by the worker before it posts Finished, read only there.
  Response worker_resp_;
  std::shared_ptr<StreamSession> worker_stream_;
  // The worker could not hand its result back (memory never came back): the sweep ends
  // the connection.
  std::atomic<bool> worker_lost_{false};

  std::string out_head_;
  std::vector<char> file_buf_;
  std::vector<asio::const_buffer> rest_;  // what a write still has to send
};

}  // namespace internal

struct Server::Core : std::enable_shared_from_this<Core> {
  enum class State { New, Serving, Stopping, Stopped };

  Core(internal::RouteTable r, ServerOptions o);

  internal::RouteTable routes;
  ServerOptions opts;
  std::vector<std::unique_ptr<internal::Loop>> loops;
  std::unique_ptr<internal::tcp::acceptor> acceptor;  // on the first loop
  std::unique_ptr<internal::asio::steady_timer> accept_retry;
  size_t next_loop = 0;
  // The first loop's alone: an accept (or the pause before one) is pending, and the pause
  // after the last failed accept.
  bool accept_armed = false;
  uint64_t accept_gen = 0;  // accepts asked for before the last RestartAccept are stale
  std::chrono::milliseconds accept_pause{0};
  base::CancelSource root;
  internal::Workers workers;

  std::atomic<int> conns{0};
  internal::RequestBudget budget;  // ServerOptions::BodyBudget
  std::atomic<int> refusing{0};  // Refusal connections open
  std::atomic<int> handlers{0};  // blocking handlers in progress
  std::atomic<int> running{0};   // loop threads running
  std::atomic<bool> stopping{false};
  std::atomic<bool> io_open{true};
  std::atomic<int> posting{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  State state = State::New;
  std::string addr;

  // Runs fn on the loop unless its thread is gone; false when refused.
  // Throws when there is no memory for it (the count is kept right).
  template <class F>
  bool Post(internal::Loop& l, F&& fn) {
    posting.fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{posting};
    bool open = io_open.load();
    if (open) internal::asio::post(l.io, std::forward<F>(fn));
    return open;
  }
  // Wakes whoever waits for a count to reach zero.
  void Notify() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  void Accept();
  void Accepted(internal::Loop& target, boost::system::error_code ec, internal::tcp::socket sock);
  // Asks for the next accept when none is pending (one could not be asked for).
  void KeepAccepting();
  // Gives up the accept in flight and asks anew (after a failure inside the first loop).
  void RestartAccept();
  // Hands an accepted connection to target, or refuses it when the server is full or stopping.
  void Admit(internal::Loop& target, internal::tcp::socket sock);
  // At the cap: the connection goes to a loop with an idle keep-alive connection when one has
  // it, else it is refused.
  void AdmitAtCap(internal::Loop& target, internal::tcp::socket sock);
  // On target's loop: the idle connection that waited longest gives way, or the connection is
  // refused (lingering while few refusals do).
  void GiveWayOrRefuse(internal::Loop& target, internal::tcp::socket sock);
  // On target's loop: the session of a connection already counted in conns.
  void Open(internal::Loop& target, internal::tcp::socket sock);
};

}  // namespace net
