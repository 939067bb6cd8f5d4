// The HTTP session of one connection, one coroutine from the first byte to the close:
// heads and bodies read with deadlines, refusing what could be read two ways, the route run
// inline or on a worker, the reply, and the next request; a stream reply hands the
// connection to its stream session.

#include <sys/socket.h>

#include <fmt/format.h>

#include "base/log.h"
#include "net/internal.h"
#include "net/server_internal.h"

namespace net::internal {

namespace {

constexpr size_t kReadPiece = 4 * 1024;
// While a request is handled, what the client sends next is kept up to this much.
constexpr size_t kAheadLimit = 64 * 1024;
// A body's copy keeps its memory for the next request only when it is this small.
constexpr size_t kKeepBody = 64 * 1024;
// A read buffer grown past this (for a long head) goes back to one piece between requests.
constexpr size_t kKeepBuffer = 16 * 1024;
constexpr size_t kLingerBytes = 1u << 20;
// A cut body's declared rest is drained up to this much, so a client still sending it reads
// the reply instead of losing it to a reset.
constexpr uint64_t kCutDrainBytes = 32u << 20;
// Requests (heads and bodies) one connection reads and answers on one turn of its loop.
constexpr int kTurnSteps = 16;

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Decodes a raw path; a NUL (which no file name or route can hold) or a bad escape fails.
bool DecodePath(std::string_view raw, std::string* out) {
  out->clear();
  if (raw.find('%') == std::string_view::npos) {
    out->assign(raw);
    return true;
  }
  auto d = PercentDecode(raw, false);
  if (!d || d->find('\0') != std::string::npos) return false;
  *out = std::move(*d);
  return true;
}

constexpr std::string_view kUnavailableBody = "503 Service Unavailable";
// The reply to a request its connection had no memory for, made without memory (the type
// header would need some).
constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
// How often, and how long apart, a worker tries to hand its result back while memory is short.
constexpr int kHandBackTries = 100;
constexpr auto kHandBackPause = std::chrono::milliseconds(10);

// A 503 that allocates nothing.
Response Unavailable() noexcept {
  Response r;
  r.Status = 503;
  r.View = kUnavailableBody;
  return r;
}

// Runs a handler; one that throws is answered 500, one that ran out of memory 503.
template <class H>
Response Call(const H& h, Request& req) noexcept {
  try {
    return h(req);
  } catch (const std::bad_alloc&) {
    base::Logf("[net] handler {} {}: out of memory", req.Method, req.Path);
    return Unavailable();
  } catch (const std::exception& e) {
    base::Logf("[net] handler {} {}: {}", req.Method, req.Path, e.what());
  } catch (...) {
    base::Logf("[net] handler {} {} failed", req.Method, req.Path);
  }
  try {
    return Response::Standard(500);
  } catch (...) {
    return Unavailable();
  }
}

// The reply of a route that waited, as its middleware finishes it.
Response Finish(const Later& later, Response resp) noexcept {
  if (!later.Finish) return resp;
  try {
    return later.Finish(std::move(resp));
  } catch (...) {
    return Unavailable();
  }
}

// The raw path of the request line at the start of buf, as far as it arrived.
std::string_view RequestLinePath(std::string_view buf) {
  buf = buf.substr(0, buf.find('\n'));
  size_t sp = buf.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view target = buf.substr(sp + 1);
  size_t end = target.find_first_of(" ?\r\n");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

}  // namespace

Session::Session(std::shared_ptr<Server::Core> core, Loop* loop, tcp::socket sock)
    : core_(std::move(core)), loop_(loop), sock_(std::move(sock)) {}

void Session::Start() {
  if (core_->stopping.load()) return CloseNow();
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
  peer_ = core_->budget.Join(RequestBudget::KeyOf(ec ? asio::ip::address() : ep.address()));
  // Set before the coroutine exists: one that never gets to run still ends in time.
  SetDeadline(core_->opts.HeaderTimeout);
  // What escapes the coroutine (out of memory in the middle of a request) ends this
  // connection alone.
  asio::co_spawn(loop_->io, Run(shared_from_this()), [self = shared_from_this()](std::exception_ptr e) {
    if (e) self->Abort();
  });
}

void Session::Abort() noexcept {
  if (closed_) return;
  if (!replying_) {
    (void)::send(sock_.native_handle(), kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  CloseNow();
}

// self keeps the session alive for as long as it runs.
asio::awaitable<void> Session::Run([[maybe_unused]] std::shared_ptr<Session> self) {
  // However the coroutine ends, the connection ends with it. Asio starts an operation only
  // after the coroutine has suspended, so an operation that cannot be started for want of
  // memory throws past the coroutine, which is then never resumed and only destroyed: its
  // end is the one place every such path passes (and a blocking route's wait has no
  // deadline the sweep would keep).
  EndGuard end{this};
  // Requests read and answered without waiting since the loop's other connections last had
  // a turn: a client that sends requests back to back then waits behind them (and behind
  // those the loop has yet to accept) before the rest is read.
  int steps = 0;
  SetDeadline(core_->opts.HeaderTimeout);
  bool first = true;
  while (!closed_) {
    // ----- the head
    waiting_request_ = true;
    replying_ = false;
    if (!first) {
      ShrinkBuffer();
      bool idle = begin_ == end_;
      SetDeadline(idle ? core_->opts.IdleTimeout : core_->opts.HeaderTimeout);
      // Between requests with nothing read: a place a full server may take back.
      SetIdle(idle);
      idle_since_ = Clock::now();
    }
    first = false;
    HeadScan& scan = scan_;
    scan = {};
    internal::Head& head = head_;  // kept: its field list keeps its room for the next request
    int r = 0;
    while (true) {
      if (scan.line == 0) {
        // Empty lines before a request line are allowed, and skipped.
        size_t blank = LeadingBlankLines(Buffered());
        if (blank > 0) {
          begin_ += blank;
          scan = {};
        }
      }
      r = ParseHead(Buffered(), core_->opts.HeaderLimit, &scan, &head);
      if (r != 0) break;
      bool idle = begin_ == end_;
      reading_head_ = !idle;
      if (Filled f = co_await Fill(); f != Filled::Got) {
        co_return co_await Unfilled(f, RequestLinePath(Buffered()));
      }
      reading_head_ = false;
      SetIdle(false);
      steps = 0;
      if (idle && begin_ != end_) SetDeadline(core_->opts.HeaderTimeout);
    }
    waiting_request_ = false;
    SetIdle(false);
    if (r > 0) {
      co_return co_await Refuse(r, RequestLinePath(Buffered()));
    }
    version_ = head.version;
    head_req_ = false;
    Target t;
    Request& q = req_;
    if (SplitTarget(head.method, head.target, &t) != 0) {
      co_return co_await Refuse(400, RequestLinePath(Buffered()));
    }
    q.Method.assign(head.method);
    q.Target.assign(head.target);
    q.RawPath.assign(t.path);
    q.RawQuery.assign(t.query);
    q.Version = version_;
    q.RemoteAddr = remote_;
    if (!DecodePath(t.path, &q.Path)) {
      co_return co_await Refuse(400, t.path);
    }
    q.Header.Clear();  // a connection's next request reuses the list
    for (const auto& [k, v] : head.fields) q.Header.Add(k, v);
    // An absolute target names the host itself, whatever the Host field says.
    if (!t.authority.empty()) q.Header.Set("Host", t.authority);
    if (q.Body.capacity() > kKeepBody) q.Body = std::string();
    q.Body.clear();
    q.Params.clear();
    q.Values.clear();
    begin_ += head.length;  // head's views are not used past this point

    keep_alive_ = head.keep_alive && !shutting_;
    head_req_ = q.Method == "HEAD";
    route_ = core_->routes.Match(q);

    // ----- the body
    size_t limit = route_.body_limit ? route_.body_limit : core_->opts.BodyLimit;
    uint64_t left = head.content_length;
    if (head.has_length && head.content_length > limit) {
      if (!route_.cut_body) {
        co_return co_await Refuse(413, q.RawPath);
      }
      // The handler gets the first limit bytes; the connection ends after the reply.
      left = limit;
      CutRest(head.content_length - limit);
    }
    if (head.chunked || left > 0) {
      ++steps;  // a body counts as a step of its own
      // Held in memory until the reply, and charged to the budget as its bytes arrive: a
      // length only announced holds nothing.
      JoinBody();
      reading_body_ = true;
      body_end_ = Clock::now() + core_->opts.BodyTimeout;
      BodyDeadline();
      if (head.expect_continue && begin_ == end_) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::array<asio::const_buffer, 1> b{asio::buffer(kContinue.data(), kContinue.size())};
        if (!co_await Write(b)) co_return;
      }
      ChunkedReader chunked(route_.cut_body);
      while (true) {
        std::string_view in = Buffered();
        if (head.chunked) {
          // What arrived holds at most this much more of the body.
          if (!BodyRoom(std::min(in.size(), limit - q.Body.size()), limit)) {
            co_return co_await Refuse(503, q.RawPath);
          }
          size_t used = 0;
          int cr = chunked.Feed(in, limit, &q.Body, &used);
          begin_ += used;
          if (cr > 0) {
            co_return co_await Refuse(cr, q.RawPath);
          }
          if (chunked.Cut()) CutRest();
          if (cr < 0) break;
        } else {
          size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
          if (!BodyRoom(n, q.Body.size() + static_cast<size_t>(left))) {
            co_return co_await Refuse(503, q.RawPath, left);
          }
          q.Body.append(in.data(), n);
          begin_ += n;
          left -= n;
          if (left == 0) break;
        }
        if (Filled f = co_await Fill(); f != Filled::Got) co_return co_await Unfilled(f, q.RawPath);
        BodyDeadline();
        steps = 0;
      }
      reading_body_ = false;
    }

    // ----- the route
    Response resp;
    std::shared_ptr<Later> later;
    if (!route_.blocking) {
      resp = Call(*route_.handler, q);
      if (resp.Stream && !head_req_) {
        // An inline route's producer runs now, on this loop.
        BecomeStream(NewStream(resp), std::move(resp.Stream));
        co_return;
      }
      later = std::move(resp.Deferred);
    }
    if (route_.blocking || later) {
      resp = co_await RunBlocking(std::move(later));
      steps = 0;
      if (closed_) co_return;
      if (auto stream = std::move(done_stream_)) {
        // Its producer has run on the worker.
        if (client_gone_) {
          stream->Abandon();
          CloseNow();
        } else {
          BecomeStream(std::move(stream), nullptr);
        }
        co_return;
      }
    }

    // ----- the reply
    // The route is done with the body: its bytes and their charge go before the reply is
    // written, so a client that has read the reply finds its share free again.
    ReleaseBody();
    const bool replied = co_await Reply(std::move(resp));
    if (!replied) co_return;
    if (!keep_alive_ || shutting_ || client_gone_) {
      co_await Linger();
      co_return;
    }
    if (++steps >= kTurnSteps) {
      co_await asio::post(loop_->io.get_executor(), asio::use_awaitable);
      steps = 0;
      if (closed_) co_return;
    }
  }
}

asio::awaitable<Session::Filled> Session::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < kReadPiece / 4) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < kReadPiece / 4 && !GrowBuffer(std::max(buf_.size() * 2, end_ + kReadPiece))) {
      co_return Filled::Full;
    }
  }
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                asio::as_tuple(asio::use_awaitable));
  if (closed_) co_return Filled::Ended;
  if (ec) {
    if (stalled_) co_return Filled::Stalled;
    // The client went away or shut its side, with no request in progress.
    client_gone_ = true;
    CloseNow();
    co_return Filled::Ended;
  }
  end_ += n;
  co_return Filled::Got;
}

asio::awaitable<void> Session::Unfilled(Filled f, std::string_view raw_path) {
  if (closed_ || f == Filled::Ended) co_return;
  co_await Refuse(f == Filled::Stalled ? 408 : 503, raw_path);
}

// Ends a session's wait from any thread: the end is posted to the session's loop.
class Session::Waker : public net::Waker {
 public:
  Waker(std::weak_ptr<Session> s, base::Token tok) : s_(std::move(s)), tok_(std::move(tok)) {}
  void Go() override { end(std::nullopt); }
  void Answer(Response resp) override { end(std::move(resp)); }
  const base::Token& Token() const override { return tok_; }

 private:
  void end(std::optional<Response> resp) {
    if (ended_.exchange(true)) return;
    if (auto s = s_.lock()) s->Woken(std::move(resp));
  }
  const std::weak_ptr<Session> s_;
  const base::Token tok_;
  std::atomic<bool> ended_{false};
};

void Session::Woken(std::optional<Response> answer) {
  try {
    core_->Post(*loop_, [self = shared_from_this(), answer = std::move(answer)]() mutable {
      if (self->closed_) return;
      self->answer_ = std::move(answer);
      self->woken_ = true;
      if (self->wake_) self->wake_->cancel();
    });
  } catch (...) {
    worker_lost_ = true;  // no memory to wake it: the sweep ends the connection
  }
}

// The worker runs the route and hands the reply back to the loop. The session's request is
// the worker's alone until then; the loop meanwhile only watches the socket. A reply that
// waits first (later) waits here on the loop, the client watched as well, and takes a worker
// only once woken.
asio::awaitable<Response> Session::RunBlocking(std::shared_ptr<Later> later) {
  cancel_.emplace(base::WithCancel(core_->root.token()));
  RequestAccess::SetToken(req_, &cancel_->token());
  deadline_ = Clock::time_point::max();
  done_.reset();
  done_stream_.reset();
  if (!wake_) wake_.emplace(loop_->io);
  wake_->expires_at(asio::steady_timer::time_point::max());
  worker_lost_ = false;
  if (later) {
    woken_ = false;
    answer_.reset();
    watching_ = true;
    parked_ = true;
    WatchClient();
    later->Wait(std::make_shared<Waker>(weak_from_this(), cancel_->token()));
    while (!woken_ && !closed_) {
      (void)co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    parked_ = false;
    if (closed_) co_return Response();
    deadline_ = Clock::time_point::max();
    if (answer_) {
      EndRun();
      Response resp = Finish(*later, std::move(*answer_));
      answer_.reset();
      co_return resp;
    }
  }
  auto err = core_->workers.Submit([self = shared_from_this(), later] {
    self->core_->handlers.fetch_add(1);
    Response resp;
    if (later) {
      resp = Finish(*later, Call([&](Request& req) { return later->Then(req, RequestAccess::Token(req)); }, self->req_));
    } else {
      resp = Call(*self->route_.handler, self->req_);
    }
    std::shared_ptr<StreamSession> stream;
    StreamFn producer;
    if (resp.Stream && !self->head_req_) {
      try {
        stream = self->NewStream(resp);
        producer = std::move(resp.Stream);
      } catch (...) {
        resp = Unavailable();
      }
    }
    // The result stays in the session; the loop is only told. A post that finds no memory
    // is tried again a while, as this thread may wait.
    self->worker_resp_ = std::move(resp);
    self->worker_stream_ = stream;
    bool posted = false;
    bool lost = true;
    for (int i = 0; i < kHandBackTries && lost; ++i) {
      try {
        posted = self->core_->Post(*self->loop_, [self] { self->Finished(); });
        lost = false;
      } catch (...) {
        std::this_thread::sleep_for(kHandBackPause);
      }
    }
    if (lost) self->worker_lost_ = true;
    if (!posted) {
      if (stream) stream->Abandon();
    } else if (producer) {
      RunProducer(std::move(producer), stream);
    }
    if (self->core_->handlers.fetch_sub(1) == 1) self->core_->Notify();
  });
  if (err) {
    if (!base::Is(err, ErrWorkersBusy)) base::Logf("[net] {} {}: {}", req_.Method, req_.Path, err.Message());
    EndRun();
    Response busy = core_->routes.ServerError(503, req_.RawPath);
    busy.Header.Set("Retry-After", "1");
    co_return later ? Finish(*later, std::move(busy)) : busy;
  }
  if (!watching_) {
    watching_ = true;
    WatchClient();
  }
  while (!done_ && !closed_) {
    (void)co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Closed while the route still runs: the request and its token stay the worker's.
  if (!done_) {
    watching_ = false;
    co_return Response();
  }
  EndRun();
  Response resp = std::move(*done_);
  done_.reset();
  co_return resp;
}

void Session::Finished() {
  if (closed_) {
    if (worker_stream_) worker_stream_->Abandon();
    worker_stream_.reset();
    return;
  }
  done_ = std::move(worker_resp_);
  done_stream_ = std::move(worker_stream_);
  if (wake_) wake_->cancel();
}

// While a blocking route runs: a client that leaves fires the request's token; what it
// sends meanwhile is kept for after this reply, up to a limit.
void Session::WatchClient() {
  auto gone = [this] {
    // The client went away or shut its side: cancel what runs for it. The reply is still
    // written (a half-closed client reads it); the connection then ends.
    client_gone_ = true;
    keep_alive_ = false;
    if (cancel_) cancel_->Cancel();
    // A wait whose token fired is ended by whoever holds its waker; should nobody, the
    // connection still ends in time.
    if (parked_) deadline_ = Clock::now() + core_->opts.WriteTimeout;
  };
  try {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone](const boost::system::error_code& ec) {
      if (ec || self->closed_ || !self->watching_) return;
      try {
        if (self->begin_ == self->end_) self->begin_ = self->end_ = 0;
        if (self->end_ - self->begin_ >= kAheadLimit) return;  // enough kept; the reply comes first
        // No room in the budget for more: as when enough is kept.
        if (self->buf_.size() - self->end_ < kReadPiece && !self->GrowBuffer(self->end_ + kReadPiece)) return;
        ssize_t n = ::recv(self->sock_.native_handle(), self->buf_.data() + self->end_, self->buf_.size() - self->end_,
                           MSG_DONTWAIT);
        if (n > 0) {
          self->end_ += static_cast<size_t>(n);
          return self->WatchClient();
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->WatchClient();
      } catch (...) {
        // No memory to keep watching: the work for this connection ends with it.
      }
      gone();
    });
  } catch (...) {
    gone();
  }
}

void Session::StopWatching() {
  if (!watching_) return;
  watching_ = false;
  boost::system::error_code ignore;
  sock_.cancel(ignore);
}

void Session::EndRun() {
  StopWatching();
  RequestAccess::SetToken(req_, nullptr);
  cancel_.reset();
}

asio::awaitable<void> Session::Linger() {
  if (closed_) co_return;
  if (!unread_) co_return CloseNow();
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return CloseNow();
  buf_ = {};
  Give(peer_.get(), &buf_held_);
  begin_ = end_ = 0;
  deadline_ = Clock::now() + kLingerWait;
  // A client still sending a cut body keeps the connection for another moment each time.
  const uint64_t most = std::max<uint64_t>(kLingerBytes, std::min(linger_rest_, kCutDrainBytes));
  uint64_t read = 0;
  while (!closed_) {
    auto [err, n] = co_await sock_.async_read_some(asio::buffer(loop_->scratch), asio::as_tuple(asio::use_awaitable));
    if (err || closed_) break;
    read += n;
    if (read > most) break;
    if (linger_rest_ > 0) deadline_ = Clock::now() + kLingerWait;
  }
  CloseNow();
}

std::shared_ptr<StreamSession> Session::NewStream(const Response& resp) {
  std::string head;
  bool keep = false;
  BuildHead(head, resp.Status, resp.Header, std::nullopt, true, version_, &keep);
  return std::make_shared<StreamSession>(core_, loop_, std::move(head), version_ >= 11);
}

// The connection is a stream from here on; it ends with the stream.
void Session::BecomeStream(std::shared_ptr<StreamSession> stream, StreamFn producer) {
  closed_ = true;  // the stream session counts and closes the connection now
  deadline_ = Clock::time_point::max();
  loop_->Replace(this, stream);
  stream->Start(std::move(sock_));
  if (producer) RunProducer(std::move(producer), stream);
  if (core_->stopping.load()) stream->Close();
  stream->Pump();
}

asio::awaitable<void> Session::Refuse(int status, std::string_view raw_path, uint64_t rest) {
  keep_alive_ = false;
  unread_ = true;
  head_req_ = false;
  reading_head_ = false;
  reading_body_ = false;
  linger_rest_ = std::max(linger_rest_, rest);
  // The reply is made before anything can move the bytes raw_path views.
  Response resp = core_->routes.ServerError(status, raw_path);
  if (status == 503) resp.Header.Set("Retry-After", "1");
  ReleaseBody();
  if (co_await Reply(std::move(resp))) co_await Linger();
}

bool Session::Hold(RequestBudget::Peer* p, size_t n, size_t* held) {
  if (!p || !core_->budget.Take(*p, n)) return false;
  *held += n;
  return true;
}

void Session::Give(RequestBudget::Peer* p, size_t* held) noexcept {
  if (p) core_->budget.Give(*p, *held);
  *held = 0;
}

// Behind a local proxy every user is the proxy's address: their bodies go to their own
// shares, decided as the login limiter decides who a request is from, so neither one user
// nor the proxy's one share holds up the others' uploads. A peer's own requests take no lock.
void Session::JoinBody() {
  ReleaseBody();
  std::string key = RequestBudget::KeyOf(req_.Client());
  body_peer_ = peer_ && peer_->key == key ? peer_ : core_->budget.Join(std::move(key));
}

bool Session::BodyRoom(size_t more, size_t most) {
  std::string& b = req_.Body;
  size_t need = b.size() + more;
  if (need <= body_held_) return true;
  // Grown as a string grows, by doubling, but never past what the body can still become;
  // a body that trickles in holds only its bytes.
  size_t room = std::max(need, std::min(2 * body_held_, most));
  if (!Hold(body_peer_.get(), room - body_held_, &body_held_)) return false;
  if (b.capacity() < room) b.reserve(room);
  return true;
}

void Session::ReleaseBody() {
  Give(body_peer_.get(), &body_held_);
  body_peer_.reset();
  // A large body's memory goes with its charge.
  if (req_.Body.capacity() > kKeepBody) req_.Body = std::string();
}

bool Session::GrowBuffer(size_t n) {
  if (n <= buf_.capacity()) {
    buf_.resize(n);
    return true;
  }
  // The first piece is every connection's own; only a buffer grown past it is charged.
  size_t room = std::max(n, 2 * buf_.capacity());
  size_t charge = room > kReadPiece ? room - kReadPiece : 0;
  if (charge > buf_held_ && !Hold(peer_.get(), charge - buf_held_, &buf_held_)) return false;
  buf_.reserve(room);
  buf_.resize(n);
  return true;
}

void Session::ShrinkBuffer() {
  if (buf_.capacity() <= kKeepBuffer || end_ - begin_ > kReadPiece) return;
  std::vector<char> small(kReadPiece);
  std::memcpy(small.data(), buf_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buf_.swap(small);
  Give(peer_.get(), &buf_held_);
}

void Session::BodyDeadline() { deadline_ = std::min(body_end_, Clock::now() + core_->opts.BodyIdleTimeout); }

void Session::CutRest(uint64_t rest) {
  keep_alive_ = false;
  unread_ = true;
  linger_rest_ = std::max(linger_rest_, rest);
}

void Session::SetDeadline(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

void Session::SetIdle(bool idle) {
  if (idle == idle_) return;
  idle_ = idle;
  loop_->idle.fetch_add(idle ? 1 : -1);
}

void Session::CheckDeadline(Clock::time_point now) {
  if (closed_) return;
  if (worker_lost_.load()) {
    if (worker_stream_) worker_stream_->Abandon();
    worker_stream_.reset();
    return Abort();
  }
  if (now < deadline_) return;
  if (reading_body_ || reading_head_) {
    // The head or body stopped arriving: the read is cancelled and the request answered 408.
    reading_body_ = false;
    reading_head_ = false;
    stalled_ = true;
    deadline_ = now + core_->opts.WriteTimeout;
    boost::system::error_code ec;
    sock_.cancel(ec);
    return;
  }
  CloseNow();
}

void Session::BeginShutdown() {
  shutting_ = true;
  keep_alive_ = false;
  // A request in progress finishes, then the connection closes.
  if (waiting_request_) CloseNow();
}

void Session::CloseNow() {
  if (closed_) return;
  SetIdle(false);
  closed_ = true;
  if (cancel_) cancel_->Cancel();
  if (wake_) wake_->cancel();
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  auto keep = shared_from_this();  // the loop's list may hold the last reference
  loop_->Remove(this);
  if (core_->conns.fetch_sub(1) == 1) core_->Notify();
}

}  // namespace net::internal
