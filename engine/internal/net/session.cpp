// One session per connection: reading heads and bodies with deadlines, refusing what could
// be read two ways, routing, and running the route inline or on a worker.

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

// Runs a handler; one that throws is answered 500.
Response Call(const Handler& h, Request& req) {
  try {
    return h(req);
  } catch (const std::exception& e) {
    base::Logf("[net] handler {} {}: {}", req.Method, req.Path, e.what());
  } catch (...) {
    base::Logf("[net] handler {} {} failed", req.Method, req.Path);
  }
  return Response::Standard(500);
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
  req_.RemoteAddr = remote_;
  SetDeadline(core_->opts.HeaderTimeout);
  Read();
}

void Session::SetDeadline(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

void Session::CheckDeadline(Clock::time_point now) {
  if (st_ != St::Closed && now >= deadline_) CloseNow();
}

void Session::ReleaseBuffer() {
  if (reading_) return;  // a read may still land in it
  buf_ = {};
  begin_ = end_ = 0;
}

// Keeps one read open: into the buffer while requests are read (or the next one may
// arrive), into the loop's scratch while a stream or a lingering close drops what comes.
void Session::Read() {
  if (reading_ || st_ == St::Closed) return;
  asio::mutable_buffer into;
  if (st_ == St::Streaming || st_ == St::Linger) {
    into = asio::buffer(loop_->scratch);
  } else {
    if (begin_ == end_) begin_ = end_ = 0;
    if ((st_ == St::Handling || st_ == St::Writing) && end_ - begin_ >= kAheadLimit) return;
    if (buf_.size() - end_ < kReadPiece / 4) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (buf_.size() - end_ < kReadPiece / 4) buf_.resize(std::max(buf_.size() * 2, end_ + kReadPiece));
    }
    into = asio::buffer(buf_.data() + end_, buf_.size() - end_);
  }
  reading_ = true;
  sock_.async_read_some(into, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
    self->OnRead(ec, n);
  });
}

void Session::OnRead(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (st_ == St::Closed) return;
  if (ec) {
    // The client went away or shut its side: cancel what runs for it. A reply in progress
    // is still written (a half-closed client reads it); the connection then ends.
    client_gone_ = true;
    if (cancel_) cancel_->Cancel();
    if (st_ == St::Handling || st_ == St::Writing) {
      keep_alive_ = false;
      return;
    }
    return CloseNow();
  }
  switch (st_) {
    case St::Streaming:
      ReleaseBuffer();
      return Read();
    case St::Linger:
      ReleaseBuffer();
      linger_read_ += n;
      if (linger_read_ > std::max<uint64_t>(kLingerBytes, std::min(linger_rest_, kCutDrainBytes))) return CloseNow();
      // A client still sending keeps the connection for another moment.
      if (linger_rest_ > 0) deadline_ = Clock::now() + kLingerWait;
      return Read();
    default:
      break;
  }
  end_ += n;
  if (st_ == St::Read && idle_ && n > 0) {
    idle_ = false;
    SetDeadline(core_->opts.HeaderTimeout);
  }
  if (st_ == St::Handling || st_ == St::Writing) return Read();  // kept for after this reply
  Drive();
}

// Reads and answers requests for as long as each step completes at once, up to a turn's
// share: a client that sends requests back to back then waits behind the loop's other
// connections (and those it has yet to accept) before the rest is read.
void Session::Drive() {
  for (int steps = 0; steps < kTurnSteps; ++steps) {
    bool more = false;
    if (st_ == St::Read) more = ReadHead();
    else if (st_ == St::Body) more = ReadBody();
    if (!more) return;
  }
  if (resume_posted_) return;
  resume_posted_ = core_->Post(*loop_, [self = shared_from_this()] {
    self->resume_posted_ = false;
    self->Drive();
  });
}

bool Session::ReadHead() {
  if (scan_.line == 0) {
    // Empty lines before a request line are allowed, and skipped.
    size_t blank = LeadingBlankLines(Buffered());
    if (blank > 0) {
      begin_ += blank;
      scan_ = {};
    }
  }
  int r = ParseHead(Buffered(), core_->opts.HeaderLimit, &scan_, &head_);
  if (r == 0) {
    Read();
    return false;
  }
  scan_ = {};
  if (r > 0) {
    Reject(r, RequestLinePath(Buffered()));
    return false;
  }
  return OnHead();
}

bool Session::OnHead() {
  version_ = head_.version;
  head_req_ = false;
  Target t;
  if (SplitTarget(head_.method, head_.target, &t) != 0) {
    Reject(400, RequestLinePath(Buffered()));
    return false;
  }
  Request& q = req_;
  q.Method.assign(head_.method);
  q.Target.assign(head_.target);
  q.RawPath.assign(t.path);
  q.RawQuery.assign(t.query);
  q.Version = version_;
  if (!DecodePath(t.path, &q.Path)) {
    Reject(400, t.path);
    return false;
  }
  q.Header.Clear();  // a connection's next request reuses the list
  for (const auto& [k, v] : head_.fields) q.Header.Add(k, v);
  // An absolute target names the host itself, whatever the Host field says.
  if (!t.authority.empty()) q.Header.Set("Host", t.authority);
  if (q.Body.capacity() > kKeepBody) q.Body = std::string();
  q.Body.clear();
  q.Params.clear();
  q.Values.clear();
  begin_ += head_.length;  // head_'s views are not used past this point

  keep_alive_ = head_.keep_alive && !shutting_;
  head_req_ = q.Method == "HEAD";
  route_ = core_->routes.Match(q);
  limit_ = route_.body_limit ? route_.body_limit : core_->opts.BodyLimit;
  body_chunked_ = head_.chunked;
  body_left_ = head_.content_length;
  if (head_.has_length && head_.content_length > limit_) {
    if (!route_.cut_body) {
      Reject(413, q.RawPath);
      return false;
    }
    // The handler gets the first limit_ bytes; the connection ends after the reply.
    body_left_ = limit_;
    CutRest(head_.content_length - limit_);
  }
  if (!body_chunked_ && body_left_ == 0) return Dispatch();
  st_ = St::Body;
  chunked_ = ChunkedReader(route_.cut_body);
  SetDeadline(core_->opts.BodyTimeout);
  if (head_.expect_continue && begin_ == end_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::array<asio::const_buffer, 1> b{asio::buffer(kContinue.data(), kContinue.size())};
    return Write(b, After::Body);
  }
  return true;
}

bool Session::ReadBody() {
  std::string_view in = Buffered();
  if (body_chunked_) {
    size_t used = 0;
    int r = chunked_.Feed(in, limit_, &req_.Body, &used);
    begin_ += used;
    if (r > 0) {
      Reject(r, req_.RawPath);
      return false;
    }
    if (chunked_.Cut()) CutRest();
    if (r == 0) {
      Read();
      return false;
    }
  } else {
    size_t n = static_cast<size_t>(std::min<uint64_t>(body_left_, in.size()));
    req_.Body.append(in.data(), n);
    begin_ += n;
    body_left_ -= n;
    if (body_left_ > 0) {
      Read();
      return false;
    }
  }
  return Dispatch();
}

bool Session::Dispatch() {
  if (!route_.blocking) {
    return Respond(Call(*route_.handler, req_));
  }
  cancel_.emplace(base::WithCancel(core_->root.token()));
  RequestAccess::SetToken(req_, &cancel_->token());
  st_ = St::Handling;
  deadline_ = Clock::time_point::max();
  auto err = core_->workers.Submit([self = shared_from_this()] { self->RunBlocking(); });
  if (err) {
    if (!base::Is(err, ErrWorkersBusy)) base::Logf("[net] {} {}: {}", req_.Method, req_.Path, err.Message());
    RequestAccess::SetToken(req_, nullptr);
    cancel_.reset();
    return Respond(core_->routes.ServerError(503, req_.RawPath));
  }
  Read();  // notices a client that leaves while its handler runs
  return false;
}

// On a worker: the route, then the reply handed back to the loop. The session's request is
// the worker's alone until then.
void Session::RunBlocking() {
  core_->handlers.fetch_add(1);
  Response resp = Call(*route_.handler, req_);
  bool stream = resp.Stream && !head_req_;
  StreamFn producer;
  if (stream) {
    PrepareStream(resp);
    producer = std::move(resp.Stream);
  }
  auto sink = stream ? SinkPtr() : nullptr;
  bool posted = core_->Post(*loop_, [self = shared_from_this(), resp = std::move(resp), stream]() mutable {
    self->OnBlockingDone(std::move(resp), stream);
  });
  if (!posted) {
    stream_.MarkClosed();
  } else if (producer) {
    try {
      producer(sink);
    } catch (const std::exception& e) {
      base::Logf("[net] stream producer: {}", e.what());
      sink->Close();
    } catch (...) {
      sink->Close();
    }
  }
  if (core_->handlers.fetch_sub(1) == 1) core_->Notify();
}

void Session::OnBlockingDone(Response resp, bool stream) {
  RequestAccess::SetToken(req_, nullptr);
  cancel_.reset();
  if (st_ == St::Closed) return;
  if (stream) {
    if (client_gone_) return CloseNow();
    return StartStream();
  }
  if (Respond(std::move(resp))) Drive();
}

void Session::Reject(int status, std::string_view raw_path) {
  keep_alive_ = false;
  unread_ = true;
  head_req_ = false;
  Respond(core_->routes.ServerError(status, raw_path));
}

void Session::CutRest(uint64_t rest) {
  keep_alive_ = false;
  unread_ = true;
  linger_rest_ = rest;
}

void Session::BeginShutdown() {
  shutting_ = true;
  keep_alive_ = false;
  switch (st_) {
    case St::Read:
      CloseNow();
      break;
    case St::Streaming:
      stream_.Close();
      break;
    default:
      break;  // a request in progress finishes, then the connection closes
  }
}

void Session::CloseNow() {
  if (st_ == St::Closed) return;
  st_ = St::Closed;
  for (auto& t : tickers_) t->timer.cancel();
  if (cancel_) cancel_->Cancel();
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  stream_.MarkClosed();
  producer_ = nullptr;
  auto keep = shared_from_this();  // the loop's list may hold the last reference
  loop_->Remove(this);
  if (core_->conns.fetch_sub(1) == 1) core_->Notify();
}

}  // namespace net::internal
