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

}  // namespace

std::shared_ptr<Streams> Streams::New(events::Hub& hub, std::chrono::milliseconds ping) {
  auto s = std::make_shared<Streams>(Private{}, ping);
  s->sub_ = hub.Subscribe("");
  s->sub_.Events->SetNotify([w = std::weak_ptr<Streams>(s)] {
    if (auto self = w.lock()) self->kick();
  });
  s->kick();  // whatever came before the notification was set
  return s;
}

Streams::~Streams() {
  if (sub_.Unsubscribe) sub_.Unsubscribe();
}

// Publishers call this after each event; one of them at a time drains the queue, so the
// streams get events in the order the hub queued them.
void Streams::kick() {
  if (kicks_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  do {
    while (events::EventPtr ev = sub_.Events->TryReceive()) deliver(ev);
  } while (kicks_.fetch_sub(1, std::memory_order_acq_rel) != 1);
}

void Streams::deliver(const events::EventPtr& ev) {
  std::vector<std::shared_ptr<const Entry>> takers;
  {
    std::lock_guard lk(mu_);
    auto add = [&](const Group& g) {
      for (const auto& [id, e] : g) takers.push_back(e);
    };
    if (ev->ProjectID.empty()) {
      for (const auto& [project, g] : groups_) add(g);
    } else {
      if (auto it = groups_.find(""); it != groups_.end()) add(it->second);
      if (auto it = groups_.find(ev->ProjectID); it != groups_.end()) add(it->second);
    }
  }
  if (takers.empty()) return;

  std::vector<std::shared_ptr<net::Sink>> same;
  same.reserve(takers.size());
  for (const auto& e : takers) {
    if (e->sink->Pending() > kLagLimit) continue;
    if (!e->filter) {
      same.push_back(e->sink);
      continue;
    }
    events::EventPtr out = e->filter(ev);
    if (!out) continue;
    if (out == ev) {
      same.push_back(e->sink);
    } else if (std::string own = frame(*out); !own.empty()) {
      e->sink->Send(net::Chunk(own));
    }
  }
  if (same.empty()) return;
  std::string framed = frame(*ev);
  if (framed.empty()) return;
  net::Broadcast(same, net::Chunk(framed));
}

void Streams::Open(std::shared_ptr<net::Sink> sink, std::string project, Filter filter, std::string opening) {
  if (!sink->Send(opening)) return;
  std::weak_ptr<net::Sink> weakSink = sink;
  sink->Every(ping_, [weakSink] {
    if (auto s = weakSink.lock()) s->Send(pingChunk());
  });
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++next_;
    groups_[project].emplace(id, std::make_shared<const Entry>(Entry{sink, std::move(filter)}));
  }
  // Runs at once when the stream closed meanwhile.
  sink->OnClose([w = weak_from_this(), project = std::move(project), id] {
    if (auto self = w.lock()) self->close(project, id);
  });
}

void Streams::close(const std::string& project, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = groups_.find(project);
  if (it == groups_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) groups_.erase(it);
}

size_t Streams::Count() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [project, g] : groups_) n += g.size();
  return n;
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
