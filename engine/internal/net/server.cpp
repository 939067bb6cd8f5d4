// The connection side of the server: accepting, one session per connection reading with
// deadlines on the stream, handlers on the elastic worker set, replies written from
// memory, files or streams, and a bounded shutdown.
//
// Every session method runs on the session's strand; other threads reach it only through
// Core::Post, which refuses once the I/O threads are gone.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/scope.h"
#include "base/utf8.h"
#include "net/internal.h"
#include "net/server.h"
#include "net/workers.h"

namespace net {

// Returned by Start unless the server is still new, so one Server can be started only once, even
// after a Shutdown.
constexpr base::ErrorId ErrServerClosed{"server closed"};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::any_io_executor;  // a strand of the io_context

// The most that one step of a file reply reads into memory, whatever the size of the file.
constexpr size_t kFilePiece = 256 * 1024;
constexpr size_t kWatchPiece = 4096;
// A lingering connection ends at this time or after kLingerBytes, whichever comes first, so a
// client that keeps sending cannot hold it open.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1u << 20;
constexpr auto kDestroyWait = std::chrono::seconds(5);

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    // The brackets keep the port's colon apart from those of the address.
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Replies with these statuses end at the header: WriteResponse sends neither body nor
// Content-Length for them.
bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The target's path part and query; nullopt when the target is of no form we serve.
std::optional<std::string_view> TargetPath(std::string_view target, std::string_view* query) {
  *query = {};
  if (target == "*") return target;
  if (!target.starts_with('/')) {
    // Absolute form, as sent to proxies: drop scheme and authority.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    auto cut = rest.find_first_of("/?");
    target = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  }
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    *query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (target.empty()) return std::string_view("/");
  return target;
}

class Session;

}  // namespace

struct Server::Core : std::enable_shared_from_this<Core> {
  // The state only moves forward, and a server that was never started goes from New straight to
  // Stopped. It is read and changed under mu.
  enum class State { New, Serving, Stopping, Stopped };

  Core(Handler h, ServerOptions o) : handler(std::move(h)), opts(o), workers(o.WorkerIdle) {
    if (opts.IOThreads <= 0) opts.IOThreads = 2;
  }

  Handler handler;
  ServerOptions opts;
  asio::io_context io;
  // Keeps the I/O threads inside run() while nothing is pending; Shutdown drops it so that they
  // can return.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_retry;
  std::vector<std::thread> threads;
  // The parent of each request's cancel source, so one Cancel in Shutdown reaches all running
  // handlers.
  base::CancelSource root;
  internal::Workers workers;

  // Guards the fields below it. Session destructors may take it through Forget, so the last
  // reference to a session must not be dropped while it is held.
  mutable std::mutex mu;
  // Shared by waits for different things (no sessions, no threads, no handlers, state Stopped), so
  // it is notified with notify_all and each wait has its own condition.
  std::condition_variable cv;
  // Weak, so this list keeps no connection alive; the pending operations hold the strong
  // references.
  std::map<uint64_t, std::weak_ptr<Session>> sessions;
  uint64_t next_id = 1;
  State state = State::New;
  bool io_open = true;  // false once the I/O threads are gone: posts are refused
  int running_threads = 0;
  int handlers = 0;  // handler calls in progress
  std::string addr;

  // Runs fn on ex unless the I/O threads are gone; false when refused.
  template <class Ex, class F>
  bool Post(const Ex& ex, F&& fn) {
    // Holding the lock over both the check and the post means that io_open cannot turn false in
    // between, so what is accepted here is still run, at the latest by the final poll in Shutdown.
    // asio::post never runs fn inside the call, so fn may itself take mu.
    std::lock_guard lk(mu);
    if (!io_open) return false;
    asio::post(ex, std::forward<F>(fn));
    return true;
  }

  void Forget(uint64_t id) {
    std::lock_guard lk(mu);
    // Erasing an id twice does no harm. The last session to go wakes Shutdown.
    sessions.erase(id);
    if (sessions.empty()) cv.notify_all();
  }

  void Accept();
  void RunIO();
};

namespace {

using Core = Server::Core;

// The sink of one streamed response. Chunks wait in the queue until the session's strand
// writes them; the first entry is the response header, put there by the session.
class StreamSink : public Sink {
 public:
  // The session is held weakly: a producer may keep its sink for long without keeping the
  // connection alive.
  StreamSink(std::shared_ptr<Core> core, std::weak_ptr<Session> session, Strand strand, bool chunked,
             size_t limit)
      : core_(std::move(core)), session_(std::move(session)), strand_(std::move(strand)), chunked_(chunked),
        limit_(limit) {}

  bool Send(std::string chunk) override;
  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_ || close_requested_ || session_.expired();
  }
  void OnClose(std::function<void()> fn) override {
    if (!fn) return;
    {
      std::lock_guard lk(mu_);
      // Tests fired_ and not closed_: after an overflow the stream is closed but its callbacks
      // have not run yet, so one added then is still called. A callback that comes too late runs
      // at once on the caller's thread, outside the lock, as it may use the sink.
      if (!fired_ && !session_.expired()) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  void Close() override;
  void Every(std::chrono::milliseconds period, std::function<void()> fn) override;
  size_t Pending() const override {
    std::lock_guard lk(mu_);
    return pending_;
  }

  // Session side (strand).
  void PushHead(std::string head) {
    std::lock_guard lk(mu_);
    // The producer may have queued chunks before the strand got here, so the header goes to the
    // front. It is counted because Written later subtracts its bytes too.
    pending_ += head.size();
    queue_.push_front(std::move(head));
  }
  // Moves the queued chunks out; *finish tells that Close was asked and all is taken.
  std::vector<std::string> Take(bool* finish) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    // The flag falls only when nothing was left to take. Until then each finished write pumps
    // again by itself, and Send need not post.
    if (out.empty()) pump_posted_ = false;
    *finish = out.empty() && close_requested_;
    return out;
  }
  void Written(size_t n) {
    std::lock_guard lk(mu_);
    // Pending covers bytes already taken but not yet written, so the limit counts those in flight
    // as well. The minimum guards against a wrap below zero after MarkClosed has reset the count.
    pending_ -= std::min(pending_, n);
  }
  bool chunked() const { return chunked_; }
  // The stream is over: later sends fail, callbacks run once (here, outside the lock).
  void MarkClosed() {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      queue_.clear();
      pending_ = 0;
      // Close and the session's destructor may both end up here; the callbacks are taken out once
      // and run without the lock, so they can call back into the sink.
      if (fired_) return;
      fired_ = true;
      cbs.swap(on_close_);
    }
    for (auto& f : cbs) {
      try {
        f();
      } catch (const std::exception& e) {
        base::Logf("[net] stream close callback: {}", e.what());
      } catch (...) {
        base::Logf("[net] stream close callback failed");
      }
    }
  }

 private:
  void SchedulePump();
  void Abort();

  std::shared_ptr<Core> core_;
  std::weak_ptr<Session> session_;
  Strand strand_;
  const bool chunked_;
  const size_t limit_;

  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  size_t pending_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  bool pump_posted_ = false;
  bool fired_ = false;
  std::vector<std::function<void()>> on_close_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A plain request goes Header, Body (when it has one), Handling, Writing, then Idle or back to
  // Header. A stream goes from Handling to Streaming. Linger and Closed end the connection.
  enum class St { Header, Body, Handling, Writing, Idle, Streaming, Linger, Closed };
  struct Ticker {
    asio::steady_timer timer;
    std::chrono::milliseconds period;
    std::function<void()> fn;
  };

  Session(std::shared_ptr<Core> core, tcp::socket sock, uint64_t id)
      : core_(std::move(core)),
        stream_(std::move(sock)),
        idle_timer_(stream_.get_executor()),
        linger_timer_(stream_.get_executor()),
        id_(id) {}

  ~Session() {
    // Close already did this work. The rest is for a session whose last reference went away
    // without Close, so that stream callbacks still fire and Shutdown does not wait for it.
    if (st_ == St::Closed) return;
    if (sink_) sink_->MarkClosed();
    core_->Forget(id_);
  }

  // The socket was accepted onto a strand of its own, so its executor is what keeps the session's
  // steps from overlapping.
  Strand strand() { return stream_.get_executor(); }

  void Start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
    StartHeader();
  }

  void BeginShutdown() {
    shutting_ = true;
    keep_alive_ = false;
    switch (st_) {
      case St::Idle:
      // No request has been handed over yet in these two states, so nothing is lost by closing at
      // once.
      case St::Header:
        Close();
        break;
      case St::Streaming:
        // Chunks already queued are still written; the session closes after the last one.
        if (sink_) sink_->Close();
        break;
      default:
        break;  // a request in progress finishes, then the connection closes
    }
  }

  void Close();
  void Pump();
  void AddTicker(std::chrono::milliseconds period, std::function<void()> fn);

 private:
  void StartHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Dispatch();
  void RunHandler(std::shared_ptr<Request> req, bool head);
  void OnResponse(std::shared_ptr<Response> resp);
  void OnStream(std::shared_ptr<StreamSink> sink, int status, Headers headers);
  void Reject(int status);
  void WriteResponse(Response& resp);
  void WriteFilePiece();
  void FinishResponse();
  void StartWatch();
  void OnWatch(beast::error_code ec, size_t n);
  void ArmIdle();
  void ArmTicker(Ticker* t);
  void Linger();
  std::string Head(int status, const Headers& h, std::optional<uint64_t> length, bool stream);

  // Only the buffer descriptions are copied, so the bytes must stay in place until the completion
  // runs; Pump captures its chunks for that reason. The completion holds the session, which is why
  // then may capture a bare this. It is skipped after an error or a Close.
  template <class Buffers, class Then>
  void Write(const Buffers& bufs, Then then) {
    stream_.expires_after(core_->opts.WriteTimeout);
    writing_ = true;
    asio::async_write(stream_, bufs,
                      [self = shared_from_this(), then = std::move(then)](beast::error_code ec, size_t n) mutable {
                        // Cleared before then runs, because then may start the next write and Pump
                        // refuses while the flag is set.
                        self->writing_ = false;
                        if (ec || self->st_ == St::Closed) {
                          self->Close();
                          return;
                        }
                        then(n);
                      });
  }

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  // Kept across requests: bytes read past the end of one request are the beginning of the next.
  beast::flat_buffer buf_;
  // A parser serves a single message, so each request gets a new one.
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer idle_timer_;
  asio::steady_timer linger_timer_;
  const uint64_t id_;
  std::string remote_;

  St st_ = St::Header;
  // A read into buf_ is under way; a second read, by the parser or another watch, must not start
  // beside it.
  bool watching_ = false;
  bool writing_ = false;
  bool client_gone_ = false;
  bool keep_alive_ = true;
  bool shutting_ = false;
  bool head_ = false;
  bool unread_ = false;  // the request was refused before it was read whole
  int version_ = 11;
  size_t linger_read_ = 0;
  std::optional<base::CancelSource> cancel_;
  std::shared_ptr<StreamSink> sink_;
  // Boxed, because each pending wait keeps a plain pointer to its Ticker and the vector may move
  // its elements when it grows.
  std::vector<std::unique_ptr<Ticker>> tickers_;

  // The reply being written.
  std::string out_head_;
  std::shared_ptr<Response> out_;
  uint64_t file_sent_ = 0;
  std::vector<char> file_buf_;
};

// ----- StreamSink

bool StreamSink::Send(std::string chunk) {
  // An empty chunk would be written as "0" and so end a chunked body early; it only reports
  // whether the stream is open.
  if (chunk.empty()) return !Closed();
  std::string framed;
  if (chunked_) {
    // The size is in hex: 26 bytes are framed as "1a", a line break, the data and another line
    // break. The framing counts towards the limit.
    framed = fmt::format("{:x}\r\n", chunk.size());
    framed += chunk;
    framed += "\r\n";
  } else {
    framed = std::move(chunk);
  }
  bool over = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || close_requested_) return false;
    if (pending_ + framed.size() > limit_) {
      closed_ = true;  // the client does not keep up: it counts as gone
      over = true;
    } else {
      pending_ += framed.size();
      queue_.push_back(std::move(framed));
    }
  }
  if (over) {
    // Posted after the lock is released; closing the session on its strand then runs the
    // callbacks.
    Abort();
    return false;
  }
  SchedulePump();
  return true;
}

void StreamSink::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_ || close_requested_) return;
    close_requested_ = true;
  }
  SchedulePump();
}

void StreamSink::SchedulePump() {
  {
    std::lock_guard lk(mu_);
    // Many sends in a row cost one post, since a pump takes everything that is queued by then.
    if (pump_posted_) return;
    pump_posted_ = true;
  }
  core_->Post(strand_, [w = session_] {
    if (auto s = w.lock()) s->Pump();
  });
}

void StreamSink::Abort() {
  core_->Post(strand_, [w = session_] {
    if (auto s = w.lock()) s->Close();
  });
}

void StreamSink::Every(std::chrono::milliseconds period, std::function<void()> fn) {
  if (!fn || period.count() <= 0) return;
  // Tickers belong to the session, so they stop with the connection. The post lands after
  // OnStream, which was posted before the producer got the sink.
  core_->Post(strand_, [w = session_, period, fn = std::move(fn)]() mutable {
    if (auto s = w.lock()) s->AddTicker(period, std::move(fn));
  });
}

// ----- Session: reading

void Session::StartHeader() {
  st_ = St::Header;
  head_ = false;
  version_ = 11;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(core_->opts.HeaderLimit, UINT32_MAX)));
  parser_->body_limit(core_->opts.BodyLimit);
  stream_.expires_after(core_->opts.HeaderTimeout);
  http::async_read_header(stream_, buf_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

void Session::OnHeader(beast::error_code ec) {
  if (st_ == St::Closed) return;
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return Reject(431);
    if (ec == http::error::body_limit) return Reject(413);
    // End of stream and a partial message mean that the client stopped sending, so no error reply
    // is written. Other parse errors get a 400.
    if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reject(400);
    }
    return Close();  // timeout, end of stream or a socket error
  }
  auto& msg = parser_->get();
  version_ = static_cast<int>(msg.version());
  // An announced length above the limit already failed the header read (body_limit).
  if (parser_->is_done()) return Dispatch();
  auto expect = msg[http::field::expect];
  if (msg.version() >= 11 && base::utf8::EqualFoldASCII(expect, "100-continue")) {
    st_ = St::Writing;
    out_head_ = "HTTP/1.1 100 Continue\r\n\r\n";
    // The client may hold its body back until it sees this line, so reading the body starts only
    // after the write.
    Write(asio::buffer(out_head_), [this](size_t) { ReadBody(); });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  st_ = St::Body;
  stream_.expires_after(core_->opts.BodyTimeout);
  http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Session::OnBody(beast::error_code ec) {
  if (st_ == St::Closed) return;
  if (ec) {
    if (ec == http::error::body_limit) return Reject(413);
    if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reject(400);
    }
    return Close();
  }
  Dispatch();
}

void Session::Dispatch() {
  auto& msg = parser_->get();
  auto req = std::make_shared<Request>();
  req->Method = std::string(msg.method_string());
  req->Target = std::string(msg.target());
  req->Version = static_cast<int>(msg.version());
  version_ = req->Version;
  std::string_view query;
  auto raw_path = TargetPath(req->Target, &query);
  std::optional<std::string> path;
  // Stays empty both for a target of unknown form and for one with broken escapes; both end in the
  // 400 below.
  if (raw_path) path = internal::PercentDecode(*raw_path, false);
  keep_alive_ = msg.keep_alive() && !shutting_;
  if (!path) return Reject(400);
  req->Path = std::move(*path);
  req->RawQuery = std::string(query);
  for (const auto& f : msg) req->Header.Add(std::string(f.name_string()), std::string(f.value()));
  req->Body = std::move(msg.body());
  req->RemoteAddr = remote_;
  head_ = req->Method == "HEAD";
  // The header fields were copied and the body moved out above, so nothing in the request points
  // into the parser any more.
  parser_.reset();

  // Derived from root, so the handler's token fires on Shutdown as well as when the client leaves.
  cancel_.emplace(base::WithCancel(core_->root.token()));
  req->Token = cancel_->token();
  st_ = St::Handling;
  // Watch for the client leaving, unless the next request is already here.
  if (buf_.size() == 0) StartWatch();
  core_->workers.Submit([self = shared_from_this(), req = std::move(req), head = head_]() mutable {
    self->RunHandler(std::move(req), head);
  });
}

// ----- Session: handling (worker thread)

void Session::RunHandler(std::shared_ptr<Request> req, bool head) {
  {
    std::lock_guard lk(core_->mu);
    ++core_->handlers;
  }
  // Runs after the stream producer too, since that is called further down in this function; the
  // server's destructor waits for both.
  DEFER({
    std::lock_guard lk(core_->mu);
    if (--core_->handlers == 0) core_->cv.notify_all();
  });
  auto resp = std::make_shared<Response>();
  try {
    *resp = core_->handler(*req);
  } catch (const std::exception& e) {
    base::Logf("[net] handler {} {}: {}", req->Method, req->Path, e.what());
    *resp = Response::Standard(500);
  } catch (...) {
    base::Logf("[net] handler {} {} failed", req->Method, req->Path);
    *resp = Response::Standard(500);
  }
  // The request is gone before a producer starts, so a producer must not keep references into it.
  req.reset();
  // A HEAD reply carries no body, so its producer is dropped without being called.
  if (!resp->Stream || head) {
    if (resp->Stream) resp->Stream = nullptr;
    core_->Post(strand(), [self = shared_from_this(), resp] { self->OnResponse(resp); });
    return;
  }
  auto sink = std::make_shared<StreamSink>(core_, weak_from_this(), strand(), version_ >= 11,
                                           core_->opts.StreamQueueLimit);
  auto producer = std::move(resp->Stream);
  // Posted before the producer runs: the strand keeps the order of posts, so the pumps and tickers
  // that the producer causes find the session already streaming.
  bool posted = core_->Post(strand(), [self = shared_from_this(), sink, status = resp->Status,
                                       headers = std::move(resp->Header)]() mutable {
    self->OnStream(sink, status, std::move(headers));
  });
  if (!posted) {
    sink->MarkClosed();
    return;
  }
  try {
    producer(sink);
  } catch (const std::exception& e) {
    base::Logf("[net] stream producer: {}", e.what());
    // The status line may be on its way already, so an error reply is no longer possible; the
    // stream just ends.
    sink->Close();
  } catch (...) {
    sink->Close();
  }
}

// ----- Session: writing

std::string Session::Head(int status, const Headers& h, std::optional<uint64_t> length, bool stream) {
  std::string_view reason = StatusText(status);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? "Unknown" : reason);
  bool has_date = false;
  for (const auto& [k, v] : h) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
      base::Logf("[net] dropped a reply header with characters not allowed: {}", base::utf8::Sanitize(k));
      continue;
    }
    // The framing follows from what is really sent, so the handler's own values for these two are
    // dropped and the lines are written below.
    if (base::utf8::EqualFoldASCII(k, "Content-Length") || base::utf8::EqualFoldASCII(k, "Transfer-Encoding")) continue;
    if (base::utf8::EqualFoldASCII(k, "Connection") && !stream) {
      // This must happen before the connection line is chosen below, and FinishResponse reads the
      // same flag to end the connection.
      if (base::utf8::EqualFoldASCII(internal::TrimOWS(v), "close")) keep_alive_ = false;
      continue;
    }
    if (base::utf8::EqualFoldASCII(k, "Date")) has_date = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!has_date) out += fmt::format("Date: {}\r\n", internal::HttpDate(std::time(nullptr)));
  if (stream) {
    // Version 1.0 knows no chunks; there the end of the connection marks the end of the body.
    if (version_ >= 11) out += "Transfer-Encoding: chunked\r\n";
  } else {
    if (length) out += fmt::format("Content-Length: {}\r\n", *length);
    if (!keep_alive_) out += "Connection: close\r\n";
    else if (version_ < 11) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

void Session::Reject(int status) {
  keep_alive_ = false;
  unread_ = true;
  cancel_.reset();
  Response r = Response::Standard(status);
  WriteResponse(r);
}

void Session::OnResponse(std::shared_ptr<Response> resp) {
  if (st_ == St::Closed) return;
  // A client that only shut its sending side still reads the reply; a vanished one makes
  // the write fail, which closes the connection.
  out_ = std::move(resp);
  WriteResponse(*out_);
}

void Session::WriteResponse(Response& resp) {
  st_ = St::Writing;
  // Must come before Head, which turns the flag into the Connection line.
  if (shutting_) keep_alive_ = false;
  // A file wins over a view, and a view over the body string. HEAD still announces the length that
  // GET would have, although nothing follows the header.
  uint64_t length = resp.File ? resp.File->length : resp.View ? resp.View->size() : resp.Body.size();
  bool no_body = NoBodyStatus(resp.Status);
  if (no_body) length = 0;
  out_head_ = Head(resp.Status, resp.Header, no_body ? std::nullopt : std::optional<uint64_t>(length), false);
  if (head_ || no_body) {
    Write(asio::buffer(out_head_), [this](size_t) { FinishResponse(); });
    return;
  }
  if (resp.File) {
    file_sent_ = 0;
    Write(asio::buffer(out_head_), [this](size_t) { WriteFilePiece(); });
    return;
  }
  std::string_view body = resp.View ? *resp.View : std::string_view(resp.Body);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(out_head_), asio::buffer(body.data(), body.size())};
  Write(bufs, [this](size_t) { FinishResponse(); });
}

void Session::WriteFilePiece() {
  const FileBody& f = *out_->File;
  if (file_sent_ >= f.length) return FinishResponse();
  // A file of 600000 bytes goes out in steps of 262144, 262144 and 75712 bytes.
  size_t n = static_cast<size_t>(std::min<uint64_t>(kFilePiece, f.length - file_sent_));
  file_buf_.resize(n);
  // Reading at an explicit offset leaves the descriptor's own position alone, so replies that
  // share one do not disturb each other. A short read is fine, as the next step continues from
  // what was sent.
  ssize_t got = ::pread(*f.fd, file_buf_.data(), n, static_cast<off_t>(f.offset + file_sent_));
  if (got <= 0) {
    base::Logf("[net] file reply cut short after {} bytes", file_sent_);
    // The full length was already announced, so closing is the only way left to tell the client
    // that the body is incomplete.
    return Close();
  }
  Write(asio::buffer(file_buf_.data(), static_cast<size_t>(got)), [this](size_t w) {
    file_sent_ += w;
    WriteFilePiece();
  });
}

void Session::FinishResponse() {
  out_.reset();
  out_head_.clear();
  // Assigning an empty vector frees the memory, which clear() would keep for as long as the
  // connection idles.
  file_buf_ = {};
  cancel_.reset();
  if (!keep_alive_ || shutting_ || client_gone_) return Linger();
  // A pipelined request is parsed at once. If the watch is still reading, the session goes idle
  // instead and OnWatch starts the next header when bytes arrive.
  if (buf_.size() > 0 && !watching_) return StartHeader();
  st_ = St::Idle;
  ArmIdle();
  StartWatch();
}

// ----- Session: streams

void Session::OnStream(std::shared_ptr<StreamSink> sink, int status, Headers headers) {
  if (st_ == St::Closed || client_gone_) {
    sink->MarkClosed();
    if (st_ != St::Closed) Close();
    return;
  }
  // From here the client's leaving reaches the producer through the sink, by failing sends and
  // OnClose, and no longer through the request's token.
  cancel_.reset();
  st_ = St::Streaming;
  sink_ = std::move(sink);
  keep_alive_ = false;  // a stream ends with its connection
  sink_->PushHead(Head(status, headers, std::nullopt, true));
  // A shutdown that began during the handler found no sink to close, so it is done now.
  if (shutting_) sink_->Close();
  Pump();
}

void Session::Pump() {
  // One write at a time keeps the chunks in order; the running write calls back here when it ends.
  if (st_ != St::Streaming || !sink_ || writing_) return;
  bool finish = false;
  // Shared with the completion below, so the strings live until they are written. All queued
  // chunks leave in one gathered write.
  auto chunks = std::make_shared<std::vector<std::string>>(sink_->Take(&finish));
  if (chunks->empty()) {
    if (!finish) return;
    if (!sink_->chunked()) return Close();
    // A chunk of size zero ends a chunked body.
    out_head_ = "0\r\n\r\n";
    Write(asio::buffer(out_head_), [this](size_t) { Linger(); });
    return;
  }
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(chunks->size());
  for (const auto& c : *chunks) bufs.push_back(asio::buffer(c));
  Write(bufs, [this, chunks](size_t n) {
    if (sink_) sink_->Written(n);
    Pump();
  });
}

void Session::AddTicker(std::chrono::milliseconds period, std::function<void()> fn) {
  if (st_ == St::Closed) return;
  tickers_.push_back(std::make_unique<Ticker>(Ticker{asio::steady_timer(stream_.get_executor()), period, std::move(fn)}));
  ArmTicker(tickers_.back().get());
}

void Session::ArmTicker(Ticker* t) {
  t->timer.expires_after(t->period);
  t->timer.async_wait([self = shared_from_this(), t](beast::error_code ec) {
    if (ec || self->st_ == St::Closed) return;
    try {
      t->fn();
    } catch (...) {
      base::Logf("[net] stream ticker failed");
    }
    // Armed again only after fn returned, so calls never overlap and the period runs from the end
    // of one call to the start of the next. As fn runs on the strand, a slow one holds up the
    // connection. An exception does not stop the ticker.
    self->ArmTicker(t);
  });
}

// ----- Session: watching the read side, idling, closing

void Session::StartWatch() {
  if (watching_ || st_ == St::Closed) return;
  stream_.expires_never();
  watching_ = true;
  stream_.async_read_some(buf_.prepare(kWatchPiece), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->OnWatch(ec, n);
  });
}

void Session::OnWatch(beast::error_code ec, size_t n) {
  watching_ = false;
  if (st_ == St::Closed) return;
  if (ec) {
    // The client went away (or shut its side): cancel what runs for it.
    client_gone_ = true;
    if (cancel_) cancel_->Cancel();
    // No reply is being prepared or written in these states, or it is a stream that nobody reads.
    // In the others the reply is still tried, and the connection ends after it.
    if (st_ == St::Idle || st_ == St::Streaming || st_ == St::Linger) return Close();
    keep_alive_ = false;
    return;
  }
  buf_.commit(n);
  switch (st_) {
    case St::Idle:
      // The first bytes of the next request are already in buf_, where the parser picks them up.
      idle_timer_.cancel();
      StartHeader();
      break;
    case St::Streaming:
      // Input during a stream is thrown away; reading goes on only to notice the client leaving.
      buf_.consume(buf_.size());
      StartWatch();
      break;
    case St::Linger:
      buf_.consume(buf_.size());
      linger_read_ += n;
      if (linger_read_ > kLingerBytes) return Close();
      StartWatch();
      break;
    default:
      break;  // a pipelined request waits in the buffer; reading resumes after this reply
  }
}

void Session::ArmIdle() {
  idle_timer_.expires_after(core_->opts.IdleTimeout);
  idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Cancelling cannot call back a completion that is already queued, so the state is checked as
    // well.
    if (!ec && self->st_ == St::Idle) self->Close();
  });
}

// Ends a connection after its last reply. When the request was refused before it was read
// whole (413), the send side closes first and what the client still sends is read for a
// moment, so that the reply is not lost to a reset.
void Session::Linger() {
  if (!unread_) return Close();
  st_ = St::Linger;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  linger_timer_.expires_after(kLinger);
  linger_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->st_ == St::Linger) self->Close();
  });
  buf_.consume(buf_.size());
  StartWatch();
}

void Session::Close() {
  if (st_ == St::Closed) return;
  // Set first: the operations aborted below complete later, see this state and return without
  // touching the session further.
  st_ = St::Closed;
  idle_timer_.cancel();
  linger_timer_.cancel();
  for (auto& t : tickers_) t->timer.cancel();
  if (cancel_) cancel_->Cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  // Moved out before the callbacks run, so the session no longer holds the sink. Forget comes
  // last, as it may let Shutdown go on.
  if (auto s = std::move(sink_)) s->MarkClosed();
  core_->Forget(id_);
}

}  // namespace

// ----- Core

void Server::Core::Accept() {
  // Each connection gets its own strand, so sessions run in parallel across the I/O threads while
  // one session never does.
  acceptor->async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
      base::Logf("[net] accept: {}", ec.message());
      // Out of descriptors or a similar pause: try again shortly.
      self->accept_retry->expires_after(std::chrono::milliseconds(50));
      self->accept_retry->async_wait([self](beast::error_code ec2) {
        if (!ec2 && self->acceptor->is_open()) self->Accept();
      });
      return;
    }
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);  // children (ffmpeg) must not keep it
    beast::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(self->mu);
      // Checked under the lock that also covers the registration: Shutdown either finds the
      // session in its list or has changed the state already, and then the socket is closed here.
      // The accept loop ends with that return.
      if (self->state != State::Serving) {
        sock.close(ignore);
        return;
      }
      uint64_t id = self->next_id++;
      s = std::make_shared<Session>(self, std::move(sock), id);
      self->sessions[id] = s;
    }
    asio::dispatch(s->strand(), [s] { s->Start(); });
    self->Accept();
  });
}

void Server::Core::RunIO() {
  while (true) {
    try {
      // An exception from a completion leaves run() but does not stop the context, so the thread
      // goes back in instead of being lost. A normal return means no work is left or stop() was
      // called.
      io.run();
      break;
    } catch (const std::exception& e) {
      base::Logf("[net] I/O thread: {}", e.what());
    }
  }
  std::lock_guard lk(mu);
  --running_threads;
  cv.notify_all();
}

Server::Server(Handler h, ServerOptions opts) : core_(std::make_shared<Core>(std::move(h), opts)) {}

Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
  // Handlers may hold references into their owners; give those whose token fired a moment
  // to return before the owners go away.
  std::unique_lock lk(core_->mu);
  core_->cv.wait_for(lk, kDestroyWait, [&] { return core_->handlers == 0; });
}

base::Error Server::Start(Listener l) {
  {
    std::lock_guard lk(core_->mu);
    if (core_->state != Core::State::New) return ErrServerClosed;
    core_->state = Core::State::Serving;
    core_->addr = l.Addr();
  }
  internal::IgnoreSigpipe();
  // The descriptor is now owned here: it is closed by hand when assign fails and belongs to the
  // acceptor afterwards. Its address family tells assign which protocol to use.
  int fd = l.Release();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The acceptor, its retry timer and its close share one strand: with several I/O threads
  // a close posted from Shutdown must not run beside an accept being restarted.
  auto acceptStrand = asio::make_strand(core_->io);
  core_->acceptor = std::make_unique<tcp::acceptor>(acceptStrand);
  core_->accept_retry = std::make_unique<asio::steady_timer>(acceptStrand);
  beast::error_code ec;
  core_->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    std::lock_guard lk(core_->mu);
    // Marked Stopped so that a later Shutdown or a waiting Serve returns and does not wait for
    // threads that never started.
    core_->state = Core::State::Stopped;
    core_->io_open = false;
    core_->cv.notify_all();
    return base::Errorf("serve {}: {}", l.Addr(), ec.message());
  }
  // Must precede the threads, whose run() would return at once with nothing pending.
  core_->work.emplace(core_->io.get_executor());
  {
    std::lock_guard lk(core_->mu);
    // Set before any thread exists, because each one decrements it on leaving.
    core_->running_threads = core_->opts.IOThreads;
  }
  for (int i = 0; i < core_->opts.IOThreads; ++i) {
    // A plain pointer is enough, since Shutdown joins these threads before the server lets go of
    // the core.
    core_->threads.emplace_back([c = core_.get()] { c->RunIO(); });
  }
  asio::post(core_->acceptor->get_executor(), [c = core_] { c->Accept(); });
  return {};
}

base::Error Server::Serve(Listener l) {
  TRY(Start(std::move(l)));
  std::unique_lock lk(core_->mu);
  // Blocks until a Shutdown from another thread has finished completely.
  core_->cv.wait(lk, [&] { return core_->state == Core::State::Stopped; });
  return {};
}

// Goes from gentle to hard: stop accepting, cancel the tokens, let requests finish until the
// limit, then close what is left and stop the threads. It must not be called on an I/O thread, for
// example from a ticker, as it would join itself.
base::Error Server::Shutdown(std::chrono::milliseconds limit) {
  auto& c = *core_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::unique_lock lk(c.mu);
    if (c.state == Core::State::New) {
      c.state = Core::State::Stopped;
      c.io_open = false;
      c.cv.notify_all();
      return {};
    }
    if (c.state != Core::State::Serving) {
      // Another caller is shutting down: wait for it.
      c.cv.wait(lk, [&] { return c.state == Core::State::Stopped; });
      return {};
    }
    c.state = Core::State::Stopping;
    for (auto& [id, w] : c.sessions) {
      // The strong references are collected here and released after the lock, because a session
      // destroyed under it would try to take it again.
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  asio::post(c.acceptor->get_executor(), [core = core_] {
    beast::error_code ec;
    core->acceptor->close(ec);
    core->accept_retry->cancel();
  });
  // Fired before the wait, so that handlers that heed their token can return within the limit.
  c.root.Cancel();
  for (auto& s : open) asio::post(s->strand(), [s] { s->BeginShutdown(); });
  open.clear();

  base::Error result;
  {
    std::unique_lock lk(c.mu);
    // With a limit of zero this only checks whether sessions are open, and if so goes straight on
    // to closing them.
    if (!c.cv.wait_until(lk, deadline, [&] { return c.sessions.empty(); })) {
      result = base::Wrap(base::ErrDeadline, "shutdown: {}");
      for (auto& [id, w] : c.sessions) {
        if (auto s = w.lock()) open.push_back(std::move(s));
      }
    }
  }
  for (auto& s : open) asio::post(s->strand(), [s] { s->Close(); });
  open.clear();
  {
    // Closing is immediate on the strands; allow the I/O threads a moment to run it.
    std::unique_lock lk(c.mu);
    c.cv.wait_for(lk, std::chrono::seconds(1), [&] { return c.sessions.empty(); });
  }
  c.work.reset();
  {
    std::unique_lock lk(c.mu);
    if (!c.cv.wait_for(lk, std::chrono::seconds(1), [&] { return c.running_threads == 0; })) {
      lk.unlock();
      // Drops out of run() even with operations still pending; what was queued is left for the
      // poll below.
      c.io.stop();
    }
  }
  for (auto& t : c.threads) t.join();
  c.threads.clear();
  {
    std::lock_guard lk(c.mu);
    // Only after the joins: until then the threads could still run what workers post.
    c.io_open = false;
  }
  // Run what is still queued (completions of closed sockets) so nothing stays behind.
  c.io.restart();
  c.io.poll();
  {
    std::lock_guard lk(c.mu);
    c.state = Core::State::Stopped;
    c.cv.notify_all();
  }
  return result;
}

std::string Server::Addr() const {
  // Empty before Start; the address stays readable after the server has stopped.
  std::lock_guard lk(core_->mu);
  return core_->state == Core::State::New ? std::string() : core_->addr;
}

}  // namespace net
