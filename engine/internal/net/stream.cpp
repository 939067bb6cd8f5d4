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

size_t Broadcast(std::span<const std::shared_ptr<Sink>> sinks, const Chunk& chunk) {
  // Streams of this server are queued first and their loops woken once per batch. A loop
  // gets its batch as soon as that is full, so that it writes while the rest are queued.
  static constexpr size_t kBatch = 64;
  std::vector<std::pair<internal::Loop*, std::vector<std::shared_ptr<internal::Session>>>> wake;
  size_t took = 0;
  for (const auto& sink : sinks) {
    if (!sink) continue;
    auto* ours = dynamic_cast<internal::Session::Stream*>(sink.get());
    if (!ours) {
      took += sink->Send(chunk) ? 1 : 0;
      continue;
    }
    bool accepted = false;
    if (ours->Enqueue(chunk, &accepted)) {
      internal::Loop* loop = ours->session()->loop();
      auto it = std::find_if(wake.begin(), wake.end(), [&](const auto& w) { return w.first == loop; });
      if (it == wake.end()) {
        it = wake.insert(wake.end(), {loop, {}});
        it->second.reserve(kBatch);
      }
      // The sink shares the session's ownership: the session's own pointer is made from it.
      it->second.push_back(std::shared_ptr<internal::Session>(sink, ours->session()));
      if (it->second.size() == kBatch) {
        loop->Ready(it->second);
        it->second.clear();
      }
    }
    took += accepted ? 1 : 0;
  }
  for (auto& [loop, batch] : wake) {
    if (!batch.empty()) loop->Ready(batch);
  }
  return took;
}

namespace internal {

// ----- the sink, on any thread

bool Session::Stream::Enqueue(const Chunk& chunk, bool* accepted) {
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
    size_t size = s_->stream_chunked_ ? chunk.Framed().size() : chunk.Data().size();
    if (pending_ + size > s_->core_->opts.StreamQueueLimit) {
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
    s_->core_->Post(*s_->loop_, [self = s_->shared_from_this()] { self->CloseNow(); });
  }
  return wake;
}

bool Session::Stream::Send(const Chunk& chunk) {
  bool accepted = false;
  if (Enqueue(chunk, &accepted)) {
    std::shared_ptr<Session> one[] = {s_->shared_from_this()};
    s_->loop_->Ready(one);
  }
  return accepted;
}

bool Session::Stream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_ || close_requested_;
}

void Session::Stream::OnClose(std::function<void()> fn) {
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

void Session::Stream::Close() {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || close_requested_) return;
    close_requested_ = true;
    wake = !scheduled_;
    scheduled_ = true;
  }
  if (wake) {
    std::shared_ptr<Session> one[] = {s_->shared_from_this()};
    s_->loop_->Ready(one);
  }
}

void Session::Stream::Every(std::chrono::milliseconds period, std::function<void()> fn) {
  if (!fn || period.count() <= 0) return;
  s_->core_->Post(*s_->loop_, [self = s_->shared_from_this(), period, fn = std::move(fn)]() mutable {
    self->AddTicker(period, std::move(fn));
  });
}

void Session::Stream::Written(size_t n) {
  std::lock_guard lk(mu_);
  pending_ -= std::min(pending_, n);
}

void Session::Stream::OnDrained(std::function<void()> fn) {
  auto p = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  std::lock_guard lk(mu_);
  if (!closed_) on_drained_ = std::move(p);
}

size_t Session::Stream::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

// The stream is over: later sends fail, callbacks run once (here, outside the lock).
void Session::Stream::MarkClosed() {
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

// ----- the session side

// Sets the stream up before its producer runs (on the route's thread): the head goes first.
void Session::PrepareStream(const Response& resp) {
  stream_chunked_ = version_ >= 11;
  BuildHead(out_head_, resp.Status, resp.Header, std::nullopt, true);
}

// On the loop: the connection is a stream from here on. An inline route's producer runs now.
void Session::StartStream() {
  st_ = St::Streaming;
  keep_alive_ = false;  // a stream ends with its connection
  deadline_ = Clock::time_point::max();
  stream_head_sent_ = false;
  req_ = Request();  // what the request held is not needed any more
  req_.RemoteAddr = remote_;
  ReleaseBuffer();
  Read();  // whatever the client sends now is read and dropped; its leaving ends the stream
  if (producer_) {
    auto producer = std::move(producer_);
    producer_ = nullptr;
    try {
      producer(SinkPtr());
    } catch (const std::exception& e) {
      base::Logf("[net] stream producer: {}", e.what());
      stream_.Close();
    } catch (...) {
      stream_.Close();
    }
  }
  if (shutting_) stream_.Close();
  Pump();
}

void Session::Pump() {
  if (st_ != St::Streaming || writing_) return;
  auto& bufs = loop_->bufs;  // the loop's: a write copies what it still needs
  while (st_ == St::Streaming) {
    bool finish = false;
    taken_.clear();
    {
      std::lock_guard lk(stream_.mu_);
      taken_.swap(stream_.queue_);
      stream_.scheduled_ = false;
      finish = taken_.empty() && stream_.close_requested_;
    }
    bufs.clear();
    if (!stream_head_sent_) {
      bufs.push_back(asio::buffer(out_head_));
      stream_head_sent_ = true;
    }
    taken_bytes_ = 0;
    for (const auto& c : taken_) {
      std::string_view b = stream_chunked_ ? c.Framed() : c.Data();
      bufs.push_back(asio::buffer(b.data(), b.size()));
      taken_bytes_ += b.size();
    }
    if (finish) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      if (stream_chunked_) bufs.push_back(asio::buffer(kLast.data(), kLast.size()));
      if (bufs.empty() || Write(bufs, After::End)) Linger();
      return;
    }
    if (bufs.empty()) {
      if (!drained_due_) return;
      drained_due_ = false;
      std::shared_ptr<const std::function<void()>> fn;
      {
        std::lock_guard lk(stream_.mu_);
        if (stream_.pending_ == 0) fn = stream_.on_drained_;
      }
      if (!fn) return;
      try {
        (*fn)();  // what it queues is taken on the next round
      } catch (...) {
        base::Logf("[net] stream drained callback failed");
      }
      continue;
    }
    if (!Write(bufs, After::Pump)) return;  // its completion accounts for it and pumps again
    stream_.Written(taken_bytes_);
    drained_due_ = true;
  }
}

void Session::AddTicker(std::chrono::milliseconds period, std::function<void()> fn) {
  if (st_ == St::Closed) return;
  tickers_.push_back(std::make_unique<Ticker>(Ticker{asio::steady_timer(loop_->io), period, std::move(fn)}));
  ArmTicker(tickers_.back().get());
}

void Session::ArmTicker(Ticker* t) {
  t->timer.expires_after(t->period);
  t->timer.async_wait([self = shared_from_this(), t](const boost::system::error_code& ec) {
    if (ec || self->st_ == St::Closed) return;
    try {
      t->fn();
    } catch (...) {
      base::Logf("[net] stream ticker failed");
    }
    self->ArmTicker(t);
  });
}

}  // namespace internal
}  // namespace net
