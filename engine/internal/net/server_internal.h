#pragma once
// The server's parts as its files share them: the event loops and the acceptor
// (lifecycle.cpp), one session per connection reading and dispatching (session.cpp), the
// replies it writes (reply.cpp) and streamed responses (stream.cpp).
//
// Each connection belongs to one event loop, whose single thread runs every session method;
// other threads reach a session only through Core::Post or a sink's queue.

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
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

class Session;

// One I/O thread with an event loop of its own.
struct Loop {
  Loop(Server::Core* core, int index);

  Server::Core* const core;
  const int index;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::steady_timer sweep{io};
  std::chrono::milliseconds sweep_period{250};
  std::thread thread;
  // Every open session of this loop; a session leaves when it closes.
  std::vector<std::shared_ptr<Session>> sessions;
  // Reads whose bytes are dropped (streams, lingering connections) land here.
  std::array<char, 4096> scratch{};
  // The buffer list a stream's write is put together in.
  std::vector<asio::const_buffer> bufs;

  // Streams with queued chunks, written on one wake-up of the loop.
  std::mutex ready_mu;
  std::vector<std::shared_ptr<Session>> ready;
  bool wake_posted = false;

  void Run();
  void Add(std::shared_ptr<Session> s);
  void Remove(Session* s);
  void ArmSweep();
  // Any thread: the sessions have chunks to write.
  void Ready(std::span<std::shared_ptr<Session>> batch);
  void Drain();
};

// One connection: reads requests strictly, runs inline routes at once and blocking ones on
// a worker, writes replies, files and streams, and closes on every way out.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Core> core, Loop* loop, tcp::socket sock);

  void Start();
  void BeginShutdown();
  void CloseNow();
  void CheckDeadline(Clock::time_point now);
  void Pump();
  Loop* loop() const { return loop_; }
  size_t index = 0;  // in the loop's list

  // The sink of this connection's stream; shares the session's lifetime.
  class Stream : public Sink {
   public:
    explicit Stream(Session* s) : s_(s) {}
    bool Send(const Chunk& chunk) override;
    bool Closed() const override;
    void OnClose(std::function<void()> fn) override;
    void Close() override;
    void Every(std::chrono::milliseconds period, std::function<void()> fn) override;
    size_t Pending() const override;
    void OnDrained(std::function<void()> fn) override;

    // Queues chunk; true when the session must be woken to write it.
    bool Enqueue(const Chunk& chunk, bool* accepted);
    Session* session() const { return s_; }
    void Written(size_t n);

   private:
    friend class Session;
    void MarkClosed();

    Session* const s_;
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

 private:
  enum class St { Read, Body, Handling, Writing, Streaming, Linger, Closed };
  // What follows a write.
  enum class After { Finish, Body, File, Pump, End };
  struct Ticker {
    asio::steady_timer timer;
    std::chrono::milliseconds period;
    std::function<void()> fn;
  };

  // session.cpp
  void Read();
  void OnRead(const boost::system::error_code& ec, size_t n);
  void Drive();
  bool ReadHead();
  bool OnHead();
  bool ReadBody();
  bool Dispatch();
  void RunBlocking();
  void OnBlockingDone(Response resp, bool stream);
  void Reject(int status, std::string_view raw_path);
  // The body was cut at the route's limit: what follows is never parsed, so the connection
  // ends (lingering) after the reply. rest: the bytes the client still declared it sends.
  void CutRest(uint64_t rest = 0);
  void SetDeadline(std::chrono::milliseconds d);
  std::string_view Buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void ReleaseBuffer();

  // reply.cpp
  bool Respond(Response resp);
  void BuildHead(std::string& out, int status, const Headers& h, std::optional<uint64_t> length, bool stream);
  bool Write(std::span<const asio::const_buffer> bufs, After then);
  bool Step(After then);
  bool WriteFile();
  bool FinishResponse();
  void Linger();

  // stream.cpp
  void PrepareStream(const Response& resp);
  void StartStream();
  void AddTicker(std::chrono::milliseconds period, std::function<void()> fn);
  void ArmTicker(Ticker* t);
  std::shared_ptr<Sink> SinkPtr() { return std::shared_ptr<Sink>(shared_from_this(), &stream_); }

  std::shared_ptr<Server::Core> core_;
  Loop* const loop_;
  tcp::socket sock_;
  std::string remote_;

  St st_ = St::Read;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool idle_ = false;  // waiting for the first byte of the next request
  bool reading_ = false;
  bool resume_posted_ = false;  // a turn's share ran out; Drive goes on from the loop's queue
  bool writing_ = false;
  bool client_gone_ = false;
  bool keep_alive_ = true;
  bool shutting_ = false;
  bool head_req_ = false;
  bool unread_ = false;  // the request was refused before it was read whole
  int version_ = 11;
  size_t linger_read_ = 0;
  uint64_t linger_rest_ = 0;  // a cut body's declared rest, drained while lingering

  // Bytes read and not yet taken: buf_[begin_, end_).
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  internal::HeadScan scan_;
  internal::Head head_;
  internal::ChunkedReader chunked_;
  bool body_chunked_ = false;
  uint64_t body_left_ = 0;
  size_t limit_ = 0;

  Request req_;
  Routed route_;
  std::optional<base::CancelSource> cancel_;

  // The reply being written.
  Response out_;
  std::string out_head_;
  uint64_t file_sent_ = 0;
  std::vector<char> file_buf_;
  std::vector<asio::const_buffer> rest_;  // what an asynchronous write still has to send

  // The stream, once the reply is one.
  Stream stream_{this};
  bool stream_chunked_ = true;
  bool stream_head_sent_ = false;
  StreamFn producer_;
  std::vector<Chunk> taken_;  // chunks being written
  size_t taken_bytes_ = 0;
  bool drained_due_ = false;  // bytes went out since the drained callback last ran
  std::vector<std::unique_ptr<Ticker>> tickers_;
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
  base::CancelSource root;
  internal::Workers workers;

  std::atomic<int> conns{0};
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
  template <class F>
  bool Post(internal::Loop& l, F&& fn) {
    posting.fetch_add(1);
    bool open = io_open.load();
    if (open) internal::asio::post(l.io, std::forward<F>(fn));
    posting.fetch_sub(1);
    return open;
  }
  // Wakes whoever waits for a count to reach zero.
  void Notify() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  void Accept();
  // Hands an accepted connection to target, or refuses it when the server is full or stopping.
  void Admit(internal::Loop& target, internal::tcp::socket sock);
};

}  // namespace net
