// Streamed responses: chunks framed once and shared, a queue per stream that producers
// fill from any thread, and the loop writing what is queued when it is woken.

#include <fmt/format.h>

#include "base/log.h"
#include "net/server_internal.h"

namespace net {

Chunk::Chunk(std::string_view data) : size_(data.size()) {
  if (data.empty()) return;
  auto framed = std::make_shared<std::string>();
  framed->reserve(data.size() + 20);
  fmt::format_to(std::back_inserter(*framed), "{:x}\r\n", data.size());
  head_ = framed->size();
  framed->append(data);
  framed->append("\r\n");
  bytes_ = std::move(framed);
}

namespace internal {

void RunProducer(StreamFn producer, const std::shared_ptr<StreamSession>& s) {
  try {
    producer(s);
  } catch (const std::exception& e) {
    base::Logf("[net] stream producer: {}", e.what());
    s->Close();
  } catch (...) {
    s->Close();
  }
}

StreamSession::StreamSession(std::shared_ptr<Server::Core> core, Loop* loop, std::string head, bool chunked)
    : core_(std::move(core)), loop_(loop), head_(std::move(head)), chunked_(chunked) {}

// ----- the sink, on any thread

bool StreamSession::Enqueue(const Chunk& chunk, bool* accepted) {
  *accepted = false;
  if (chunk.Empty()) {
    *accepted = !Closed();
    return false;
  }
  bool over = false;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || close_requested_) return false;
    size_t size = chunked_ ? chunk.Framed().size() : chunk.Data().size();
    if (pending_ + size > core_->opts.StreamQueueLimit) {
      closed_ = true;  // the client does not keep up: it counts as gone
      over = true;
    } else {
      queue_.push_back(chunk);
      pending_ += size;
      wake = !scheduled_;
      scheduled_ = true;
      *accepted = true;
    }
  }
  if (over) {
    core_->Post(*loop_, [self = shared_from_this()] { self->Reset(); });
  }
  return wake;
}

bool StreamSession::Send(const Chunk& chunk) {
  bool accepted = false;
  if (Enqueue(chunk, &accepted)) {
    std::shared_ptr<StreamSession> one[] = {shared_from_this()};
    loop_->Ready(one);
  }
  return accepted;
}

bool StreamSession::Closed() const {
  std::lock_guard lk(mu_);
  return closed_ || close_requested_;
}

void StreamSession::OnClose(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void StreamSession::Close() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || close_requested_) return;
    close_requested_ = true;
    wake = !scheduled_;
    scheduled_ = true;
  }
  if (wake) {
    std::shared_ptr<StreamSession> one[] = {shared_from_this()};
    loop_->Ready(one);
  }
}

void StreamSession::Every(std::chrono::milliseconds period, std::function<void()> fn) {
  if (!fn || period.count() <= 0) return;
  core_->Post(*loop_, [self = shared_from_this(), period, fn = std::move(fn)]() mutable {
    self->AddTicker(period, std::move(fn));
  });
}

void StreamSession::OnDrained(std::function<void()> fn) {
  auto p = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  std::lock_guard lk(mu_);
  if (!closed_) on_drained_ = std::move(p);
}

void StreamSession::Written(size_t n) {
  std::lock_guard lk(mu_);
  pending_ -= std::min(pending_, n);
}

size_t StreamSession::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

// The stream is over: later sends fail, callbacks run once (here, outside the lock).
void StreamSession::MarkClosed() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
    pending_ = 0;
    on_drained_ = nullptr;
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

// ----- the connection, on its loop

void StreamSession::Start(tcp::socket sock) {
  sock_.emplace(std::move(sock));
  started_ = true;
  ReadAndDrop();
}

// Whatever the client sends now is read and dropped; its leaving ends the stream.
// Every handler of a stream ends the stream, and only it, when it runs out of memory.
void StreamSession::ReadAndDrop() {
  try {
    sock_->async_read_some(asio::buffer(loop_->scratch), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                     size_t) {
      if (self->done_) return;
      if (ec) return self->CloseNow();
      self->ReadAndDrop();
    });
  } catch (...) {
    CloseNow();
  }
}

void StreamSession::Pump() noexcept {
  try {
    PumpSome();
  } catch (...) {
    CloseNow();
  }
}

void StreamSession::PumpSome() {
  if (!started_ || done_ || writing_) return;
  auto& bufs = loop_->bufs;  // the loop's: a write copies what it still needs
  while (!done_) {
    bool finish = false;
    bool gone = false;
    taken_.clear();
    {
      std::lock_guard lk(mu_);
      taken_.swap(queue_);
      scheduled_ = false;
      finish = taken_.empty() && close_requested_;
      gone = closed_;  // the client let too much pile up
    }
    if (gone) return Reset();
    bufs.clear();
    if (!head_sent_) {
      bufs.push_back(asio::buffer(head_));
      head_sent_ = true;
    }
    taken_bytes_ = 0;
    for (const auto& c : taken_) {
      std::string_view b = chunked_ ? c.Framed() : c.Data();
      bufs.push_back(asio::buffer(b.data(), b.size()));
      taken_bytes_ += b.size();
    }
    if (finish) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      if (chunked_) bufs.push_back(asio::buffer(kLast.data(), kLast.size()));
      if (!bufs.empty() && SendNow(*sock_, bufs, &rest_) >= 0 && !rest_.empty()) return WriteRest(true);
      return CloseNow();
    }
    if (bufs.empty()) {
      if (!drained_due_) return;
      drained_due_ = false;
      std::shared_ptr<const std::function<void()>> fn;
      {
        std::lock_guard lk(mu_);
        if (pending_ == 0) fn = on_drained_;
      }
      if (!fn) return;
      try {
        (*fn)();  // what it queues is taken on the next round
      } catch (...) {
        base::Logf("[net] stream drained callback failed");
      }
      continue;
    }
    if (SendNow(*sock_, bufs, &rest_) < 0) return CloseNow();
    if (!rest_.empty()) return WriteRest(false);
    Written(taken_bytes_);
    drained_due_ = true;
  }
}

// What the socket did not take at once; the stream goes on (or, last, ends) after it.
void StreamSession::WriteRest(bool last) {
  writing_ = true;
  deadline_ = Clock::now() + core_->opts.WriteTimeout;
  // The handler is made before the write counts as started (a failure here is Pump's).
  asio::async_write(*sock_, rest_, [self = shared_from_this(), last](const boost::system::error_code& ec, size_t) {
    self->writing_ = false;
    self->deadline_ = Clock::time_point::max();
    if (ec || self->done_ || last) return self->CloseNow();
    self->Written(self->taken_bytes_);
    self->drained_due_ = true;
    self->Pump();
  });
}

void StreamSession::CheckDeadline(Clock::time_point now) {
  if (started_ && !done_ && now >= deadline_) Reset();
}

// A client that stopped reading: a FIN would wait behind the bytes its full window refuses,
// and once the kernel gives the orphaned socket up it never arrives, so the client would see
// neither data nor an end. A reset needs no window: it sees the end however long it stalls.
void StreamSession::Reset() {
  if (done_ || !started_) return;
  boost::system::error_code ec;
  sock_->set_option(asio::socket_base::linger(true, 0), ec);
  CloseNow();
}

void StreamSession::CloseNow() {
  if (done_ || !started_) return;
  done_ = true;
  for (auto& t : tickers_) t->timer.cancel();
  boost::system::error_code ec;
  sock_->shutdown(tcp::socket::shutdown_both, ec);
  sock_->close(ec);
  MarkClosed();
  auto keep = shared_from_this();  // the loop's list may hold the last reference
  loop_->Remove(this);
  if (core_->conns.fetch_sub(1) == 1) core_->Notify();
}

void StreamSession::AddTicker(std::chrono::milliseconds period, std::function<void()> fn) {
  if (done_) return;
  try {
    tickers_.push_back(std::make_unique<Ticker>(Ticker{asio::steady_timer(loop_->io), period, std::move(fn)}));
    ArmTicker(tickers_.back().get());
  } catch (...) {
    CloseNow();
  }
}

void StreamSession::ArmTicker(Ticker* t) {
  t->timer.expires_after(t->period);
  t->timer.async_wait([self = shared_from_this(), t](const boost::system::error_code& ec) {
    if (ec || self->done_ || self->Closed()) return;
    try {
      t->fn();
    } catch (...) {
      base::Logf("[net] stream ticker failed");
    }
    try {
      self->ArmTicker(t);
    } catch (...) {
      self->CloseNow();
    }
  });
}

}  // namespace internal
}  // namespace net
