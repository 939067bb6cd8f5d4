#pragma once
// The fan-out behind the event stream: each open stream holds its own hub subscription, and
// its connection is handed only what the client takes. While the client is still reading
// what it got, events wait in the subscription's queue; past that queue's bound (256 events,
// 1 MiB) they are lost for this stream alone, and the next record event brings it up to
// date. A stream's backlog is thus at most two such bounds: the queue's and what its
// connection was handed at once. Streams hold no thread while idle, and each published event
// is framed once (kept with the event) and its bytes shared by every stream that sends it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "events/events.h"
#include "net/server.h"

namespace api {

class Streams : public std::enable_shared_from_this<Streams> {
  struct Private {};

 public:
  // Narrows one event for one stream: the event to send (the same pointer when it is sent
  // unchanged) or nullptr to skip it. Runs on a publishing task or on the stream's I/O
  // thread; it must not block.
  using Filter = std::function<events::EventPtr(const events::EventPtr&)>;

  static constexpr std::chrono::milliseconds kPing{15000};

  // Streams over hub's events; ping is the keep-alive period of each stream.
  static std::shared_ptr<Streams> New(events::Hub& hub, std::chrono::milliseconds ping = kPing);
  Streams(Private, events::Hub& hub, std::chrono::milliseconds ping) : hub_(hub), ping_(ping) {}
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Starts one stream: sends opening, then every event of the project (every project when
  // empty; events without a project always) that filter keeps (all when it is empty), and
  // ": ping" every period when nothing waits to be written, until the sink closes.
  void Open(std::shared_ptr<net::Sink> sink, std::string project, Filter filter, std::string opening);
  // Streams open now.
  size_t Count() const;

 private:
  struct Entry {
    std::shared_ptr<net::Sink> sink;
    Filter filter;
    events::Subscription sub;
    std::atomic<int> pulls{0};
  };

  static void pull(Entry& e);
  void close(uint64_t id);

  events::Hub& hub_;
  const std::chrono::milliseconds ping_;

  // Streams closed since the memory of a burst was last given back, after which it is again
  // once no more than half of the most open since then are left.
  static constexpr size_t kTrimAfter = 64;

  mutable std::mutex mu_;  // open_, next_, high_ and closedSince_
  std::map<uint64_t, std::shared_ptr<Entry>> open_;
  uint64_t next_ = 0;
  size_t high_ = 0;
  size_t closedSince_ = 0;
};

}  // namespace api
