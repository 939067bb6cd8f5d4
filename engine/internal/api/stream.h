#pragma once
// The fan-out behind the event stream: each open stream holds its own hub subscription, and
// its connection is handed only what the client takes. While the client is still reading
// what it got, events wait in the subscription's queue; past that queue's bound (256 events,
// 1 MiB) they are lost for this stream alone, and the stream ends once it has lost one, so
// that the client, which can no longer be complete, reconnects and reloads. A stream's
// backlog is thus at most two such bounds: the queue's and what its connection was handed
// at once. Streams hold no thread while idle, and each published event
// is framed once (kept with the event) and its bytes shared by every stream that sends it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

  // The online session a stream was opened under, which the stream does not outlive. Empty
  // (the desktop edition's streams) holds for ever.
  struct Session {
    std::string Key;        // what End names it by (the session's token hash)
    int64_t ExpiresAt = 0;  // Unix milliseconds; 0 never
    // Whether it still holds (neither signed out nor its user gone); asked at every ping,
    // on a server thread: memory reads only.
    std::function<bool()> Live;
  };

  // Streams over hub's events; ping is the keep-alive period of each stream.
  static std::shared_ptr<Streams> New(events::Hub& hub, std::chrono::milliseconds ping = kPing);
  Streams(Private, events::Hub& hub, std::chrono::milliseconds ping) : hub_(hub), ping_(ping) {}
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Starts one stream: sends opening, then every event of the project (every project when
  // empty; events without a project always) that filter keeps (all when it is empty), and
  // ": ping" every period when nothing waits to be written, until the sink closes, an
  // event is lost for it (the subscription's queue was full), or the session ends: at once on End, before any event once it expired, and by the next ping
  // once Live says no.
  void Open(std::shared_ptr<net::Sink> sink, std::string project, Filter filter, std::string opening,
            Session session);
  void Open(std::shared_ptr<net::Sink> sink, std::string project, Filter filter, std::string opening) {
    Open(std::move(sink), std::move(project), std::move(filter), std::move(opening), Session{});
  }
  // Ends every stream opened under the session (a sign-out); call after the session is gone.
  void End(std::string_view key);
  // Streams open now.
  size_t Count() const;

 private:
  struct Entry {
    std::shared_ptr<net::Sink> sink;
    Filter filter;
    events::Subscription sub;
    std::atomic<int> pulls{0};
    Session session;
    std::atomic<bool> ended{false};
  };

  static void pull(Entry& e);
  // Whether the stream's session still lets it send; live also asks Session::Live.
  static bool holds(const Entry& e, bool live);
  // Sends nothing more and closes the connection once what it was handed is written.
  static void end(Entry& e);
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
