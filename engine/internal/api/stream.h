#pragma once
// The fan-out behind the event stream: one hub subscription feeds every open stream, and
// each event is framed once and handed to all the streams that take it in one broadcast.
// Streams hold no thread while idle; a stream whose client lags far behind misses events
// until it catches up, as a full subscription queue would.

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
  // unchanged) or nullptr to skip it. Runs on a publishing task; it must not block.
  using Filter = std::function<events::EventPtr(const events::EventPtr&)>;

  static constexpr std::chrono::milliseconds kPing{15000};
  // Unsent bytes above which a stream misses events.
  static constexpr size_t kLagLimit = 1u << 20;

  // Subscribes to every event of the hub; ping is the keep-alive period of each stream.
  static std::shared_ptr<Streams> New(events::Hub& hub, std::chrono::milliseconds ping = kPing);
  Streams(Private, std::chrono::milliseconds ping) : ping_(ping) {}
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Starts one stream: sends opening, then every event of the project (every project when
  // empty; events without a project always) that filter keeps (all when it is empty), and
  // ": ping" every period, until the sink closes.
  void Open(std::shared_ptr<net::Sink> sink, std::string project, Filter filter, std::string opening);
  // Streams open now.
  size_t Count() const;

 private:
  struct Entry {
    std::shared_ptr<net::Sink> sink;
    Filter filter;
  };
  using Group = std::map<uint64_t, std::shared_ptr<const Entry>>;

  void kick();
  void deliver(const events::EventPtr& ev);
  void close(const std::string& project, uint64_t id);

  const std::chrono::milliseconds ping_;
  events::Subscription sub_;
  std::atomic<int> kicks_{0};

  mutable std::mutex mu_;  // groups_ and next_
  std::map<std::string, Group, std::less<>> groups_;  // by project filter ("" for all)
  uint64_t next_ = 0;
};

}  // namespace api
