// The event stream: the retry line, the first statistics event, every event of the hub
// that the stream's project filter (and, online, its owner) admits, and the keep-alive
// pings. The handler runs inline: it only reads memory and hands the sink to the fan-out.

#include "api/stream.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "api/server.h"
#include "base/task.h"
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

// The chunk of a published event, framed by the first stream that sends it and shared by
// every other: a stream holds a reference to the bytes, never a copy.
net::Chunk chunkOf(const events::Event& ev) {
  return *events::Shared<net::Chunk>(ev, [&] {
    std::string framed = frame(ev);
    return framed.empty() ? net::Chunk() : net::Chunk(framed);
  });
}

// glibc keeps what a burst of streams freed in its arenas; this hands the free pages back.
// One task at a time, a second after the call, so that a whole burst has closed by then.
void trimSoon() {
#if defined(__GLIBC__)
  static std::atomic<bool> due{false};
  if (due.exchange(true)) return;
  base::Error err = base::Go("stream trim", [] {
    (void)base::Token().Sleep(std::chrono::seconds(1));
    due = false;
    malloc_trim(0);
  });
  if (err) due = false;
#endif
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

// Runs after every event queued for the stream, after its first loss and after the
// connection wrote what it had; one caller at a time takes the queue, so the stream's events
// keep the hub's order. The connection is handed events only once it has written the last
// ones: until then they wait in the subscription's queue, which alone decides what a slow
// stream loses. A stream that lost one ends at once, its client still behind: nothing it
// could be sent would make what it shows whole again.
void Streams::pull(Entry& e) {
  if (e.pulls.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  do {
    if (e.sub.Events->Dropped()) end(e);
    while (e.sink->Pending() == 0 && !e.ended.load(std::memory_order_acquire)) {
      bool took = false;
      while (events::EventPtr ev = e.sub.Events->TryReceive()) {
        took = true;
        // What came after a loss would follow a gap.
        if (!holds(e, false) || e.sub.Events->Dropped()) {
          end(e);
          break;
        }
        events::EventPtr out = e.filter ? e.filter(ev) : ev;
        if (!out) continue;
        if (net::Chunk c = chunkOf(*out); !c.Empty()) e.sink->Send(c);
      }
      if (!took) break;
    }
  } while (e.pulls.fetch_sub(1, std::memory_order_acq_rel) != 1);
}

bool Streams::holds(const Entry& e, bool live) {
  if (e.ended.load(std::memory_order_acquire)) return false;
  const Session& s = e.session;
  if (s.ExpiresAt > 0) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    if (now.count() >= s.ExpiresAt) return false;
  }
  return !live || !s.Live || s.Live();
}

void Streams::end(Entry& e) {
  if (!e.ended.exchange(true, std::memory_order_acq_rel)) e.sink->Close();
}

void Streams::Open(std::shared_ptr<net::Sink> sink, std::string project, Filter filter, std::string opening,
                   Session session) {
  if (!sink->Send(opening)) return;
  auto e = std::make_shared<Entry>();
  e->sink = sink;
  e->filter = std::move(filter);
  e->session = std::move(session);
  std::weak_ptr<Entry> weak = e;
  sink->Every(ping_, [weak] {
    auto entry = weak.lock();
    if (!entry) return;
    if (!holds(*entry, true)) return end(*entry);
    // A client still reading what it got has no need of a keep-alive.
    if (entry->sink->Pending() == 0) entry->sink->Send(pingChunk());
  });
  e->sub = hub_.Subscribe(std::move(project));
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
    high_ = std::max(high_, open_.size());
  }
  // A sign-out before the stream was listed above found nothing to end, but its session is
  // gone by now.
  if (!holds(*e, true)) end(*e);
  pull(*e);  // whatever came before the notification was set
  // Runs at once when the stream closed meanwhile.
  sink->OnClose([w = weak_from_this(), id] {
    if (auto self = w.lock()) self->close(id);
  });
}

void Streams::close(uint64_t id) {
  std::shared_ptr<Entry> e;
  bool trim = false;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    e = std::move(it->second);
    open_.erase(it);
    // Most of a burst has closed: what it took goes back to the system.
    if (++closedSince_ >= kTrimAfter && open_.size() <= high_ / 2) {
      trim = true;
      closedSince_ = 0;
      high_ = open_.size();
    }
  }
  e->sub.Unsubscribe();
  e.reset();
  if (trim) trimSoon();
}

void Streams::End(std::string_view key) {
  if (key.empty()) return;
  std::vector<std::shared_ptr<Entry>> ending;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : open_) {
      if (e->session.Key == key) ending.push_back(e);
    }
  }
  for (const auto& e : ending) end(*e);
}

size_t Streams::Count() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

// ----- the handler -----

namespace {

// Whose the project of an event is, looked up by the first stream that filters the event
// and shared by the rest: a stream keeps nothing per project, however many others have.
struct eventOwner {
  std::optional<std::string> id;  // nullopt: the project is gone
};

}  // namespace

Streams::Filter Server::eventFilter(const net::Request& req) const {
  if (!cfg_.SaaS()) return {};
  // The requester as the gate left it, kept for the life of the connection.
  auto who = std::make_shared<const net::Request>(req);
  std::string me = owner(req);
  std::weak_ptr<const Server> self = weak_from_this();
  return [self, who, me](const events::EventPtr& ev) -> events::EventPtr {
    auto s = self.lock();
    if (!s) return nullptr;
    if (!ev->ProjectID.empty()) {
      if (me.empty()) return nullptr;
      auto of = events::Shared<eventOwner>(*ev, [&] { return eventOwner{s->st_->ProjectOwner(ev->ProjectID)}; });
      return of->id == me ? ev : nullptr;
    }
    if (ev->Data.As<pipeline::Stats>()) {
      return std::make_shared<const events::Event>(
          events::Event{ev->Type, "", events::Payload::Of(s->ownStats(*who))});
    }
    if (const auto* h = ev->Data.As<store::Hit>()) return s->visibleHit(*who, *h) ? ev : nullptr;
    return nullptr;
  };
}

Streams::Session Server::streamSession(const net::Request& req) const {
  if (!cfg_.SaaS()) return {};
  std::string hash = sessionHash(req);
  const store::User* u = userFrom(req);
  std::optional<store::Session> s;
  if (!hash.empty()) s = st_->Session(hash);
  if (!u || !s || s->UserID != u->ID) return {hash, 1, [] { return false; }};  // ended on the way here
  std::weak_ptr<const Server> self = weak_from_this();
  return {hash, s->ExpiresAt, [self, hash, id = u->ID] {
            auto srv = self.lock();
            if (!srv) return false;
            auto now = srv->st_->Session(hash);  // gone once signed out or expired
            return now && now->UserID == id && srv->st_->User(id).has_value();
          }};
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
      [streams = streams_, project = std::move(project), filter = eventFilter(req), opening = std::move(opening),
       session = streamSession(req)](std::shared_ptr<net::Sink> sink) mutable {
        streams->Open(std::move(sink), std::move(project), std::move(filter), std::move(opening),
                      std::move(session));
      },
      std::move(h));
}

}  // namespace api
