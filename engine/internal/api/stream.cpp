// The event stream: the retry line, the first statistics event, every event of the hub
// that the stream's project filter (and, online, its owner) admits, and the keep-alive
// pings. The handler runs inline: it only reads memory and hands the sink to the fan-out.

#include "api/stream.h"

#include <utility>
#include <vector>

#include "api/reply.h"
#include "api/server.h"
#include "store/store.h"

namespace api {
namespace {

const net::Chunk& pingChunk() {
  static const net::Chunk kPingChunk(": ping\n\n");
  return kPingChunk;
}

// "data: <event>" and the empty line; empty when the event cannot be encoded.
std::string frame(const events::Event& ev) {
  auto json = events::Encode(ev);
  if (!json) return {};
  std::string out;
  out.reserve(json->size() + 8);
  out += "data: ";
  out += *json;
  out += "\n\n";
  return out;
}

// The chunk of one event, framed on the first stream that sends it unchanged; the streams
// after it on the same thread (a publisher notifying every subscriber) share that chunk.
net::Chunk chunkOf(const events::EventPtr& ev) {
  thread_local events::EventPtr last;
  thread_local net::Chunk chunk;
  if (last != ev) {
    std::string framed = frame(*ev);
    chunk = framed.empty() ? net::Chunk() : net::Chunk(framed);
    last = ev;
  }
  return chunk;
}

}  // namespace

std::shared_ptr<Streams> Streams::New(events::Hub& hub, std::chrono::milliseconds ping) {
  return std::make_shared<Streams>(Private{}, hub, ping);
}

Streams::~Streams() {
  std::map<uint64_t, std::shared_ptr<Entry>> open;
  {
    std::lock_guard lk(mu_);
    open.swap(open_);
  }
  for (auto& [id, e] : open) e->sub.Unsubscribe();
}

// Runs after every event queued for the stream and after the connection wrote what it had;
// one caller at a time takes the queue, so the stream's events keep the hub's order. The
// connection is handed events only once it has written the last ones: until then they wait
// in the subscription's queue, which alone decides what a slow stream loses.
void Streams::pull(Entry& e) {
  if (e.pulls.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  do {
    while (e.sink->Pending() == 0) {
      bool took = false;
      while (events::EventPtr ev = e.sub.Events->TryReceive()) {
        took = true;
        events::EventPtr out = e.filter ? e.filter(ev) : ev;
        if (!out) continue;
        if (out == ev) {
          if (net::Chunk c = chunkOf(ev); !c.Empty()) e.sink->Send(c);
        } else if (std::string own = frame(*out); !own.empty()) {
          e.sink->Send(net::Chunk(own));
        }
      }
      if (!took) break;
    }
  } while (e.pulls.fetch_sub(1, std::memory_order_acq_rel) != 1);
}

void Streams::Open(std::shared_ptr<net::Sink> sink, std::string project, Filter filter, std::string opening) {
  if (!sink->Send(opening)) return;
  std::weak_ptr<net::Sink> weakSink = sink;
  sink->Every(ping_, [weakSink] {
    // A client still reading what it got has no need of a keep-alive.
    if (auto s = weakSink.lock(); s && s->Pending() == 0) s->Send(pingChunk());
  });
  auto e = std::make_shared<Entry>();
  e->sink = sink;
  e->filter = std::move(filter);
  e->sub = hub_.Subscribe(std::move(project));
  std::weak_ptr<Entry> weak = e;
  auto again = [weak] {
    if (auto entry = weak.lock()) pull(*entry);
  };
  e->sub.Events->SetNotify(again);
  sink->OnDrained(again);
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++next_;
    open_.emplace(id, e);
  }
  pull(*e);  // whatever came before the notification was set
  // Runs at once when the stream closed meanwhile.
  sink->OnClose([w = weak_from_this(), id] {
    if (auto self = w.lock()) self->close(id);
  });
}

void Streams::close(uint64_t id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    e = std::move(it->second);
    open_.erase(it);
  }
  e->sub.Unsubscribe();
}

size_t Streams::Count() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

// ----- the handler -----

Streams::Filter Server::eventFilter(const net::Request& req) const {
  if (!cfg_.SaaS()) return {};
  // The requester as the gate left it, kept for the life of the connection.
  auto who = std::make_shared<const net::Request>(req);
  auto cache = std::make_shared<std::map<std::string, bool, std::less<>>>();
  auto mu = std::make_shared<std::mutex>();
  std::weak_ptr<const Server> self = weak_from_this();
  return [self, who, cache, mu](const events::EventPtr& ev) -> events::EventPtr {
    auto s = self.lock();
    if (!s) return nullptr;
    if (!ev->ProjectID.empty()) {
      {
        std::lock_guard lk(*mu);
        if (auto it = cache->find(ev->ProjectID); it != cache->end()) return it->second ? ev : nullptr;
      }
      bool yes = s->ownProject(*who, ev->ProjectID).has_value();
      std::lock_guard lk(*mu);
      cache->emplace(ev->ProjectID, yes);
      return yes ? ev : nullptr;
    }
    if (ev->Data.As<pipeline::Stats>()) {
      return std::make_shared<const events::Event>(
          events::Event{ev->Type, "", events::Payload::Of(s->ownStats(*who))});
    }
    if (const auto* h = ev->Data.As<store::Hit>()) return s->visibleHit(*who, *h) ? ev : nullptr;
    return nullptr;
  };
}

net::Response Server::stream(net::Request& req) const {
  std::string project = req.Query("project");
  if (cfg_.SaaS() && !project.empty() && !ownProject(req, project)) return writeErr(404, "未找到项目");

  std::string opening = "retry: 2000\n\n";
  opening += frame(events::Event{"stats", "", events::Payload::Of(ownStats(req))});
  net::Headers h{{"Content-Type", "text/event-stream"},
                 {"Cache-Control", "no-cache"},
                 {"Connection", "keep-alive"},
                 {"X-Accel-Buffering", "no"}};
  return net::Response::Streaming(
      [streams = streams_, project = std::move(project), filter = eventFilter(req),
       opening = std::move(opening)](std::shared_ptr<net::Sink> sink) mutable {
        streams->Open(std::move(sink), std::move(project), std::move(filter), std::move(opening));
      },
      std::move(h));
}

}  // namespace api
