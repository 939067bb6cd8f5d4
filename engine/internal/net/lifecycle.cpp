// The server's life: one event loop per I/O thread, the acceptor that hands connections to
// the loops in turn, start-up and the bounded shutdown.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/memory.h"
#include "net/internal.h"
#include "net/server_internal.h"

namespace net {

constexpr base::ErrorId ErrServerClosed{"server closed"};

namespace {

using internal::Loop;
using internal::Refusal;
using internal::Session;
namespace asio = internal::asio;
using internal::tcp;

constexpr auto kDestroyWait = std::chrono::seconds(5);
// Connections taken from the listen queue on one turn of the first loop.
constexpr int kAcceptBatch = 128;
// A failing accept (out of descriptors) is tried again after a pause that doubles up to a
// second, as Go's accept loop does; the open connections are served meanwhile.
constexpr auto kAcceptFirstPause = std::chrono::milliseconds(5);
constexpr auto kAcceptLongestPause = std::chrono::seconds(1);
// Refusals made of static bytes, one text per cause.
constexpr std::string_view kFull =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\n"
    "Connection: close\r\n\r\n503 too many open connections";
constexpr std::string_view kLow =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\n"
    "Connection: close\r\n\r\n503 server is short of memory";
static_assert(kFull.size() - kFull.find("\r\n\r\n") - 4 == 29 && kLow.size() - kLow.find("\r\n\r\n") - 4 == 29);

// What a refusal made at once reads and drops of the request before it closes.
constexpr size_t kRefuseNowDrain = 64 * 1024;

// Sends a refusal and closes at once, holding nothing. The reply is followed by the end of
// the stream, and what the request sent so far is read first: a close with unread bytes
// would be a reset, which loses the reply.
void RefuseNow(tcp::socket& sock, std::string_view reply = kFull) {
  int fd = sock.native_handle();
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (size_t read = 0; read < kRefuseNowDrain;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    read += static_cast<size_t>(n);
  }
  boost::system::error_code ignore;
  sock.close(ignore);
}

// The socket of descriptor fd on io; on any failure fd is closed, never left behind.
std::optional<tcp::socket> Adopt(asio::io_context& io, const tcp& proto, int fd) noexcept {
  try {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.assign(proto, fd, ec);
    if (!ec) return s;
  } catch (...) {
  }
  ::close(fd);
  return std::nullopt;
}

// A share of the request budget for one address: a quarter, but room for one body of the
// server's limit.
size_t PeerShare(const ServerOptions& o) { return std::max(o.BodyBudget / 4, std::min(o.BodyLimit, o.BodyBudget)); }

// One loop per core the process may run on (taskset, cgroup cpusets), at most 8: more loops
// than cores only take turns on them, and a connection waits while its loop is off.
int DefaultIOThreads() {
  int n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

// A sweep often enough that the shortest time-out is kept to within a quarter of itself.
std::chrono::milliseconds SweepPeriod(const ServerOptions& o) {
  auto shortest = std::min({o.HeaderTimeout, o.IdleTimeout, o.BodyTimeout, o.BodyIdleTimeout, o.WriteTimeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

}  // namespace

namespace internal {

Loop::Loop(Server::Core* c, int i) : core(c), index(i) {}

void Loop::Run() {
  char name[16];
  auto n = fmt::format_to_n(name, sizeof name - 1, "net io {}", index);
  *n.out = '\0';
  pthread_setname_np(pthread_self(), name);
  while (true) {
    // The last resort for what a handler let escape (most catch their own failures and end
    // only their connection): it allocates nothing, so that running out of memory cannot
    // end the process from here, and the loop goes on.
    try {
      io.run();
      break;
    } catch (const std::bad_alloc&) {
      base::LogLine("[net] I/O thread: out of memory");
    } catch (const std::exception& e) {
      char line[512];
      auto r = fmt::format_to_n(line, sizeof line, "[net] I/O thread: {}", e.what());
      base::LogLine(std::string_view(line, std::min(r.size, sizeof line)));
    } catch (...) {
      base::LogLine("[net] I/O thread: unknown exception");
    }
    Rearm();
  }
  if (core->running.fetch_sub(1) == 1) core->Notify();
}

// What a handler that failed may not have asked for again: the loop's sweep, and on the
// first loop the next accept. Memory may take a moment to come back.
void Loop::Rearm() {
  constexpr int kTries = 100;
  bool restarted = false;
  for (int i = 0; i < kTries && !(core->stopping.load() && conns.empty()); ++i) {
    try {
      if (!sweep_armed) ArmSweep();
      if (index == 0 && !restarted) {
        restarted = true;
        core->RestartAccept();
      }
      if (index == 0) core->KeepAccepting();
      if (index != 0 || core->accept_armed || core->stopping.load()) return;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Loop::Add(std::shared_ptr<Conn> c) {
  c->index = conns.size();
  conns.push_back(std::move(c));
}

Conn* Loop::LongestIdle() const {
  Conn* best = nullptr;
  Clock::time_point since = Clock::time_point::max();
  for (const auto& c : conns) {
    if (auto t = c->IdleSince(); t < since) {
      since = t;
      best = c.get();
    }
  }
  return best;
}

void Loop::Remove(Conn* c) {
  size_t i = c->index;
  if (i >= conns.size() || conns[i].get() != c) return;
  if (i + 1 != conns.size()) {
    conns[i] = std::move(conns.back());
    conns[i]->index = i;
  }
  conns.pop_back();
}

void Loop::Replace(Conn* old, std::shared_ptr<Conn> c) {
  size_t i = old->index;
  if (i >= conns.size() || conns[i].get() != old) return Add(std::move(c));
  c->index = i;
  auto keep = std::move(conns[i]);  // the old one may be running now
  conns[i] = std::move(c);
}

// Deadlines are checked by one timer per loop instead of a timer per connection, so a
// request arms and cancels no timer.
void Loop::ArmSweep() {
  sweep.expires_after(sweep_period);
  sweep.async_wait([this](const boost::system::error_code& ec) {
    sweep_armed = false;
    if (ec) return;
    auto now = Clock::now();
    for (size_t i = conns.size(); i-- > 0;) {
      if (i < conns.size()) {
        auto c = conns[i];
        c->CheckDeadline(now);
      }
    }
    // An accept that could not even be asked for (out of memory) is asked for again here,
    // and the memory reserve taken again once there is memory.
    if (index == 0) {
      core->KeepAccepting();
      if (base::MemoryLow()) (void)base::RefillMemoryReserve();
    }
    if (!core->stopping.load() || !conns.empty()) ArmSweep();
  });
  sweep_armed = true;
}

Refusal::Refusal(std::shared_ptr<Server::Core> core, Loop* loop, tcp::socket sock)
    : core_(std::move(core)), loop_(loop), sock_(std::move(sock)) {}

void Refusal::Start() {
  (void)::send(sock_.native_handle(), kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return CloseNow();
  deadline_ = Clock::now() + kLingerWait;
  Read();
}

void Refusal::Read() {
  sock_.async_read_some(asio::buffer(loop_->scratch), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                 size_t n) {
    if (self->closed_) return;
    self->read_ += n;
    if (ec || self->read_ > kRefusalBytes) return self->CloseNow();
    try {
      self->Read();
    } catch (...) {
      self->CloseNow();
    }
  });
}

void Refusal::CheckDeadline(Clock::time_point now) {
  if (now >= deadline_) CloseNow();
}

void Refusal::CloseNow() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  auto keep = shared_from_this();  // the loop's list may hold the last reference
  loop_->Remove(this);
  core_->refusing.fetch_sub(1);
}

void Loop::Ready(std::span<std::shared_ptr<StreamSession>> batch) {
  bool post = false;
  {
    std::lock_guard lk(ready_mu);
    for (auto& s : batch) ready.push_back(std::move(s));
    post = !wake_posted;
    wake_posted = true;
  }
  if (post && !core->Post(*this, [this] { Drain(); })) {
    std::lock_guard lk(ready_mu);
    ready.clear();
  }
}

void Loop::Drain() {
  std::vector<std::shared_ptr<StreamSession>> batch;
  {
    std::lock_guard lk(ready_mu);
    batch.swap(ready);
    wake_posted = false;
  }
  for (auto& s : batch) s->Pump();
}

}  // namespace internal

Server::Core::Core(internal::RouteTable r, ServerOptions o)
    : routes(std::move(r)), opts(o), workers(o.MaxWorkers, o.WorkerIdle), budget(o.BodyBudget, PeerShare(o)) {
  if (opts.IOThreads <= 0) opts.IOThreads = DefaultIOThreads();
  for (int i = 0; i < opts.IOThreads; ++i) {
    loops.push_back(std::make_unique<Loop>(this, i));
    loops.back()->sweep_period = SweepPeriod(opts);
  }
}

void Server::Core::Admit(Loop& target, tcp::socket sock) {
  int fd = sock.native_handle();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // children (ffmpeg) must not keep it
  // Out of memory (the reserve is spent): a new connection would only fail further in.
  if (base::MemoryLow()) return RefuseNow(sock, kLow);
  if (stopping.load()) return RefuseNow(sock);
  if (conns.load() >= opts.MaxConnections) return AdmitAtCap(target, std::move(sock));
  conns.fetch_add(1);
  bool posted = false;
  try {
    posted = Post(target, [self = shared_from_this(), &target, sock = std::move(sock)]() mutable {
      self->Open(target, std::move(sock));
    });
  } catch (...) {
    // Not even the hand-over could be made: the socket went with it, closed.
  }
  if (!posted && conns.fetch_sub(1) == 1) Notify();
}

void Server::Core::AdmitAtCap(Loop& target, tcp::socket sock) {
  // A keep-alive connection waiting between requests gives its place up first, on whichever
  // loop has one: only when there is none is the new client refused.
  Loop* to = &target;
  if (target.idle.load(std::memory_order_relaxed) == 0) {
    for (auto& l : loops) {
      if (l->idle.load(std::memory_order_relaxed) > 0) {
        to = l.get();
        break;
      }
    }
  }
  if (to->idle.load(std::memory_order_relaxed) == 0) {
    // Past a few lingering refusals, the others are answered and closed at once.
    if (refusing.load() >= opts.MaxRefusing) return RefuseNow(sock);
  } else if (to != &target) {
    boost::system::error_code ec;
    auto proto = sock.local_endpoint(ec).protocol();
    if (ec) return RefuseNow(sock);
    int fd = sock.release(ec);
    if (fd < 0 || ec) return RefuseNow(sock);
    auto moved = Adopt(to->io, proto, fd);
    if (!moved) return;
    sock = std::move(*moved);
  }
  try {
    (void)Post(*to, [self = shared_from_this(), &target = *to, sock = std::move(sock)]() mutable {
      self->GiveWayOrRefuse(target, std::move(sock));
    });
  } catch (...) {
    // No memory for the hand-over: the socket went with it, closed.
  }
}

void Server::Core::GiveWayOrRefuse(Loop& target, tcp::socket sock) {
  // The keep-alive connection that waited longest, as it would be closed at its idle
  // time-out anyway.
  if (internal::Conn* idle = target.LongestIdle()) {
    conns.fetch_add(1);
    idle->CloseNow();
    return Open(target, std::move(sock));
  }
  // A full server answers at once and spends no more on the connection than a moment's
  // reading, so that the client sees the 503 instead of a reset.
  if (refusing.fetch_add(1) >= opts.MaxRefusing) {
    refusing.fetch_sub(1);
    return RefuseNow(sock);
  }
  std::shared_ptr<Refusal> r;
  try {
    r = std::make_shared<Refusal>(shared_from_this(), &target, std::move(sock));
    target.Add(r);
    r->Start();
  } catch (...) {
    if (r) return r->CloseNow();
    RefuseNow(sock);
    refusing.fetch_sub(1);
  }
}

void Server::Core::Open(Loop& target, tcp::socket sock) {
  // Memory ran short since the connection was accepted: it would only fail further in, and a
  // coroutine that cannot start is the one failure Asio does not survive.
  if (base::MemoryLow()) {
    RefuseNow(sock, kLow);
    if (conns.fetch_sub(1) == 1) Notify();
    return;
  }
  boost::system::error_code ignore;
  sock.set_option(tcp::no_delay(true), ignore);  // small replies go out without waiting for acks
  std::shared_ptr<Session> s;
  try {
    s = std::make_shared<Session>(shared_from_this(), &target, std::move(sock));
    target.Add(s);
    s->Start();
  } catch (...) {
    // No memory for one more connection: it is refused, the others go on.
    if (s) return s->Abort();
    RefuseNow(sock);
    if (conns.fetch_sub(1) == 1) Notify();
  }
}

namespace internal {
std::atomic<int> failAccepts{0};
void FailAcceptsForTesting(int n) { failAccepts = n; }
}  // namespace internal

void Server::Core::Accept() {
  if (stopping.load() || !acceptor->is_open()) return;
  Loop& target = *loops[next_loop++ % loops.size()];
  for (int left = internal::failAccepts.load(); left > 0;) {
    if (internal::failAccepts.compare_exchange_weak(left, left - 1)) {
      // As the kernel answers when the process is out of descriptors: the connection stays
      // queued.
      return Accepted(target, boost::system::error_code(EMFILE, boost::system::system_category()), tcp::socket(target.io));
    }
  }
  try {
    acceptor->async_accept(target.io, [self = shared_from_this(), &target, gen = accept_gen](
                                          boost::system::error_code ec, tcp::socket sock) {
      if (gen != self->accept_gen) return;  // one given up by RestartAccept
      self->accept_armed = false;
      self->Accepted(target, ec, std::move(sock));
    });
    accept_armed = true;
  } catch (...) {
    // Out of memory: the first loop's sweep asks again.
  }
}

void Server::Core::KeepAccepting() {
  if (!accept_armed && !stopping.load() && acceptor && acceptor->is_open()) Accept();
}

void Server::Core::RestartAccept() {
  if (stopping.load() || !acceptor || !acceptor->is_open()) return;
  // The accept in flight may be the one that failed inside, and then it never completes:
  // it is given up, whatever it was, and asked for anew.
  ++accept_gen;
  boost::system::error_code ec;
  acceptor->cancel(ec);
  accept_retry->cancel();
  accept_armed = false;
  Accept();
}

void Server::Core::Accepted(Loop& target, boost::system::error_code ec, tcp::socket sock) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    // Out of descriptors or a similar pause: wait, longer each time while it lasts.
    accept_pause = accept_pause.count() == 0 ? kAcceptFirstPause : std::min<std::chrono::milliseconds>(accept_pause * 2, kAcceptLongestPause);
    base::Logf("[net] accept: {}; retrying in {}ms", ec.message(), accept_pause.count());
    try {
      accept_retry->expires_after(accept_pause);
      accept_retry->async_wait([self = shared_from_this(), gen = accept_gen](boost::system::error_code ec2) {
        if (gen != self->accept_gen) return;
        self->accept_armed = false;
        if (!ec2) self->Accept();
      });
      accept_armed = true;
    } catch (...) {
    }
    return;
  }
  accept_pause = std::chrono::milliseconds(0);
  try {
    Admit(target, std::move(sock));
    // One accept per turn of the first loop would leave a backlog waiting behind every
    // busy connection of that loop once per accept: take what is queued now, up to a batch.
    auto proto = acceptor->local_endpoint(ec).protocol();
    for (int i = 1; !ec && i < kAcceptBatch; ++i) {
      int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;  // drained, or an error the next asynchronous accept reports
      Loop& next = *loops[next_loop++ % loops.size()];
      auto s = Adopt(next.io, proto, fd);
      if (!s) break;
      Admit(next, std::move(*s));
    }
  } catch (...) {
    // Out of memory: what was taken and not admitted is closed with its socket.
  }
  Accept();
}

Server::Server(Router r, ServerOptions opts)
    : core_(std::make_shared<Core>(internal::RouteTable(r), opts)) {}

namespace {
Router OneRoute(BlockingHandler h) {
  Router r;
  r.Blocking("", "/", std::move(h));
  return r;
}
}  // namespace

Server::Server(BlockingHandler h, ServerOptions opts) : Server(OneRoute(std::move(h)), opts) {}

Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
  // Handlers may hold references into their owners; give those whose token fired a moment
  // to return before the owners go away.
  std::unique_lock lk(core_->mu);
  core_->cv.wait_for(lk, kDestroyWait, [&] { return core_->handlers.load() == 0; });
}

base::Error Server::Start(Listener l) {
  auto& c = *core_;
  {
    std::lock_guard lk(c.mu);
    if (c.state != Core::State::New) return ErrServerClosed;
    c.state = Core::State::Serving;
    c.addr = l.Addr();
  }
  internal::IgnoreSigpipe();
  auto fail = [&](std::string why) {
    std::lock_guard lk(c.mu);
    c.state = Core::State::Stopped;
    c.io_open = false;
    c.stopping = true;
    c.cv.notify_all();
    return base::Errorf("serve {}: {}", l.Addr(), why);
  };
  int fd = l.Release();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  Loop& first = *c.loops.front();
  c.acceptor = std::make_unique<tcp::acceptor>(first.io);
  c.accept_retry = std::make_unique<asio::steady_timer>(first.io);
  boost::system::error_code ec;
  c.acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec.message());
  }
  for (auto& loop : c.loops) {
    loop->work.emplace(loop->io.get_executor());
    loop->ArmSweep();
  }
  for (auto& loop : c.loops) {
    c.running.fetch_add(1);
    try {
      loop->thread = std::thread([l = loop.get()] { l->Run(); });
    } catch (const std::system_error& e) {
      c.running.fetch_sub(1);
      // The loops that did start end at once: nothing was accepted yet.
      for (auto& other : c.loops) {
        other->work.reset();
        other->io.stop();
        if (other->thread.joinable()) other->thread.join();
      }
      c.acceptor->close(ec);
      return fail(fmt::format("start an I/O thread: {}", e.what()));
    }
  }
  asio::post(first.io, [c = core_] { c->Accept(); });
  return {};
}

base::Error Server::Serve(Listener l) {
  TRY(Start(std::move(l)));
  std::unique_lock lk(core_->mu);
  core_->cv.wait(lk, [&] { return core_->state == Core::State::Stopped; });
  return {};
}

namespace {

// Runs fn(connection) for every open connection, on each one's own loop.
template <class F>
void EachSession(Server::Core& c, F fn) {
  for (auto& loop : c.loops) {
    c.Post(*loop, [l = loop.get(), fn] {
      auto open = l->conns;  // closing changes the list
      for (auto& s : open) fn(*s);
    });
  }
}

}  // namespace

base::Error Server::Shutdown(std::chrono::milliseconds limit) {
  auto& c = *core_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock lk(c.mu);
    if (c.state == Core::State::New) {
      c.state = Core::State::Stopped;
      c.io_open = false;
      c.stopping = true;
      c.cv.notify_all();
      return {};
    }
    if (c.state != Core::State::Serving) {
      // Another caller is shutting down: wait for it.
      c.cv.wait(lk, [&] { return c.state == Core::State::Stopped; });
      return {};
    }
    c.state = Core::State::Stopping;
  }
  c.stopping = true;
  c.Post(*c.loops.front(), [core = core_] {
    boost::system::error_code ec;
    core->acceptor->close(ec);
    core->accept_retry->cancel();
  });
  c.root.Cancel();
  EachSession(c, [](internal::Conn& s) { s.BeginShutdown(); });

  base::Error result;
  {
    std::unique_lock lk(c.mu);
    if (!c.cv.wait_until(lk, deadline, [&] { return c.conns.load() == 0; })) {
      result = base::Wrap(base::ErrDeadline, "shutdown: {}");
    }
  }
  if (result) {
    EachSession(c, [](internal::Conn& s) { s.CloseNow(); });
    // Closing is immediate on the loops; allow them a moment to run it.
    std::unique_lock lk(c.mu);
    c.cv.wait_for(lk, std::chrono::seconds(1), [&] { return c.conns.load() == 0; });
  }
  for (auto& loop : c.loops) {
    c.Post(*loop, [l = loop.get()] { l->sweep.cancel(); });
    loop->work.reset();
  }
  {
    std::unique_lock lk(c.mu);
    if (!c.cv.wait_for(lk, std::chrono::seconds(1), [&] { return c.running.load() == 0; })) {
      lk.unlock();
      for (auto& loop : c.loops) loop->io.stop();
    }
  }
  for (auto& loop : c.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // From here on nothing reaches the loops; run what is still queued (completions of
  // closed sockets) so that no session stays behind.
  c.io_open = false;
  while (c.posting.load() != 0) std::this_thread::yield();
  for (auto& loop : c.loops) {
    loop->io.restart();
    loop->io.poll();
    for (auto open = loop->conns; auto& s : open) s->CloseNow();
    loop->io.poll();
    loop->conns.clear();
    std::lock_guard lk(loop->ready_mu);
    loop->ready.clear();
  }
  {
    std::lock_guard lk(c.mu);
    c.state = Core::State::Stopped;
    c.cv.notify_all();
  }
  return result;
}

std::string Server::Addr() const {
  std::lock_guard lk(core_->mu);
  return core_->state == Core::State::New ? std::string() : core_->addr;
}

int Server::IdleWorkersForTesting() const { return core_->workers.Idle(); }

}  // namespace net
