// The server's life: one event loop per I/O thread, the acceptor that hands connections to
// the loops in turn, start-up and the bounded shutdown.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "net/internal.h"
#include "net/server_internal.h"

namespace net {

constexpr base::ErrorId ErrServerClosed{"server closed"};

namespace {

using internal::Loop;
using internal::Session;
namespace asio = internal::asio;
using internal::tcp;

constexpr auto kDestroyWait = std::chrono::seconds(5);
// Connections taken from the listen queue on one turn of the first loop.
constexpr int kAcceptBatch = 128;
constexpr std::string_view kFull =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 27\r\n"
    "Connection: close\r\n\r\n503 too many open connections";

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
  auto shortest = std::min({o.HeaderTimeout, o.IdleTimeout, o.BodyTimeout, o.WriteTimeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

}  // namespace

namespace internal {

Loop::Loop(Server::Core* c, int i) : core(c), index(i) {}

void Loop::Run() {
  std::string name = fmt::format("net io {}", index);
  pthread_setname_np(pthread_self(), name.c_str());
  while (true) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      base::Logf("[net] I/O thread: {}", e.what());
    }
  }
  if (core->running.fetch_sub(1) == 1) core->Notify();
}

void Loop::Add(std::shared_ptr<Conn> c) {
  c->index = conns.size();
  conns.push_back(std::move(c));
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
    if (ec) return;
    auto now = Clock::now();
    for (size_t i = conns.size(); i-- > 0;) {
      if (i < conns.size()) {
        auto c = conns[i];
        c->CheckDeadline(now);
      }
    }
    if (!core->stopping.load() || !conns.empty()) ArmSweep();
  });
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
    : routes(std::move(r)), opts(o), workers(o.MaxWorkers, o.WorkerIdle) {
  if (opts.IOThreads <= 0) opts.IOThreads = DefaultIOThreads();
  for (int i = 0; i < opts.IOThreads; ++i) {
    loops.push_back(std::make_unique<Loop>(this, i));
    loops.back()->sweep_period = SweepPeriod(opts);
  }
}

void Server::Core::Admit(Loop& target, tcp::socket sock) {
  int fd = sock.native_handle();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // children (ffmpeg) must not keep it
  if (conns.load() >= opts.MaxConnections || stopping.load()) {
    // Answered at once and closed: a full server spends no more on the connection.
    (void)::send(fd, kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    boost::system::error_code ignore;
    sock.close(ignore);
    return;
  }
  conns.fetch_add(1);
  boost::system::error_code ignore;
  sock.set_option(tcp::no_delay(true), ignore);
  bool posted = Post(target, [self = shared_from_this(), &target, sock = std::move(sock)]() mutable {
    auto s = std::make_shared<Session>(self, &target, std::move(sock));
    target.Add(s);
    s->Start();
  });
  if (!posted && conns.fetch_sub(1) == 1) Notify();
}

void Server::Core::Accept() {
  Loop& target = *loops[next_loop++ % loops.size()];
  acceptor->async_accept(target.io, [self = shared_from_this(), &target](boost::system::error_code ec,
                                                                          tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
      base::Logf("[net] accept: {}", ec.message());
      // Out of descriptors or a similar pause: try again shortly.
      self->accept_retry->expires_after(std::chrono::milliseconds(50));
      self->accept_retry->async_wait([self](boost::system::error_code ec2) {
        if (!ec2 && self->acceptor->is_open()) self->Accept();
      });
      return;
    }
    self->Admit(target, std::move(sock));
    // One accept per turn of the first loop would leave a backlog waiting behind every
    // busy connection of that loop once per accept: take what is queued now, up to a batch.
    auto proto = self->acceptor->local_endpoint(ec).protocol();
    for (int i = 1; !ec && i < kAcceptBatch; ++i) {
      int fd = ::accept4(self->acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;  // drained, or an error the next asynchronous accept reports
      Loop& next = *self->loops[self->next_loop++ % self->loops.size()];
      tcp::socket s(next.io);
      s.assign(proto, fd, ec);
      if (ec) {
        ::close(fd);
        break;
      }
      self->Admit(next, std::move(s));
    }
    self->Accept();
  });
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

}  // namespace net
