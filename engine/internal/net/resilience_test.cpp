// The server when its surroundings fail: too few descriptors, too many connections, too
// little memory; and request lines of a later HTTP/1.x.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/memory.h"
#include "base/scope.h"
#include "net/client.h"
#include "net/server.h"
#include "net/server_internal.h"
#include "net/test_helpers.h"
#include "testing/eventually.h"

// ----- allocation failures on the server's own threads, on demand

namespace {

// Every nth allocation on a server thread (an I/O loop or a worker) fails; 0: none.
std::atomic<int> failEvery{0};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> failed{0};

bool onServerThread() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  std::string_view n(name);
  return n.starts_with("net io") || n.starts_with("net worker");
}

// The nth try finds no memory. Outside an unwinding that is memory gone: the try after the
// reserve's piece fails too and the caller gets std::bad_alloc. While a failure unwinds (Asio's
// coroutines post their own clean-up from a destructor, where a second failure ends any
// process) only the program's reserve spares it: a piece for each, 16 of them, taken again by
// the server's sweep.
thread_local size_t gone = 0;  // the size of this thread's allocation that found memory gone
bool noMemory(size_t n) {
  if (std::exchange(gone, 0) == n) return true;
  if (int every = failEvery.load(std::memory_order_relaxed); every > 0 && onServerThread()) {
    if (allocations.fetch_add(1) % static_cast<uint64_t>(every) == 0) {
      failed.fetch_add(1);
      if (std::uncaught_exceptions() == 0) gone = n;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace net {
namespace {

using namespace std::chrono_literals;
using nettest::RawConn;

// Reads from conn until the peer closes; what arrived, and whether it closed cleanly
// (false: a reset, or still open after the ceiling).
struct Ending {
  std::string got;
  bool clean = false;
};
Ending readToEnd(RawConn& conn) {
  Ending e;
  e.clean = conn.WaitClosed(&e.got);
  return e;
}

// Whether the server answers a plain GET with 200 (soon: closes of earlier clients are
// still being taken in).
bool eventuallyServed(Client& c, const Server& srv, std::string_view path = "/") {
  return testkit::Eventually([&] {
    auto r = c.Get({}, nettest::URL(srv, path));
    return r && r->Status == 200;
  });
}

TEST(Resilience, LaterMinorVersionsAreServedAsHttp11) {
  auto srv = nettest::StartServer([](Request& r) { return Response::Text(200, "v" + std::to_string(r.Version)); });
  struct Case {
    std::string version;
    std::string want;  // the start of the reply
    bool keeps;        // a second request on the connection is answered too
  } cases[] = {
      {"HTTP/1.2", "HTTP/1.1 200 ", true},
      {"HTTP/1.9", "HTTP/1.1 200 ", true},
      {"HTTP/1.0", "HTTP/1.1 200 ", false},
      {"HTTP/2.0", "HTTP/1.1 505 ", false},
      {"HTTP/0.9", "HTTP/1.1 505 ", false},
      {"HTTP/1.10", "HTTP/1.1 400 ", false},
  };
  for (const auto& c : cases) {
    RawConn conn(nettest::PortOf(*srv));
    ASSERT_TRUE(conn.connected());
    conn.Send("GET /a " + c.version + "\r\nHost: x\r\n\r\n");
    std::string got = conn.ReadUntil(c.keeps ? "v11" : "\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.want)) << c.version << ": " << got;
    if (!c.keeps) continue;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << c.version;
    conn.Send("GET /b " + c.version + "\r\nHost: x\r\n\r\n");
    std::string second = conn.ReadUntil("v11");
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 ")) << c.version << ": " << second;
  }
}

// Connections over the cap are answered at once, and their request (sent before the
// server got to them, with a body it never reads) does not turn the close into a reset
// that loses the reply; the server serves normally once they are gone.
TEST(Resilience, OverTheCapEveryClientReadsItsRefusal) {
  ServerOptions opts;
  opts.MaxConnections = 4;
  opts.MaxRefusing = 64;
  auto srv = nettest::StartServer([](Request&) { return Response::Text(200, "ok"); }, opts);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < opts.MaxConnections; ++i) {
    held.push_back(std::make_unique<RawConn>(nettest::PortOf(*srv)));
    // With the start of a next request behind it: never idle, so no place is given up.
    held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n");
    ASSERT_NE(held.back()->ReadUntil("ok").find("200 OK"), std::string::npos);
  }
  const std::string request =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 32768\r\n\r\n" + std::string(32768, 'b');
  std::vector<std::unique_ptr<RawConn>> over;
  for (int i = 0; i < 32; ++i) {
    over.push_back(std::make_unique<RawConn>(nettest::PortOf(*srv)));
    over.back()->Send(request);
  }
  for (size_t i = 0; i < over.size(); ++i) {
    Ending e = readToEnd(*over[i]);
    EXPECT_TRUE(e.clean) << i;
    EXPECT_TRUE(e.got.starts_with("HTTP/1.1 503 ")) << i << ": " << e.got;
    EXPECT_TRUE(e.got.ends_with("\r\nContent-Length: 29\r\nConnection: close\r\n\r\n503 too many open connections"))
        << i << ": " << e.got;
  }
  held.clear();
  over.clear();
  Client c;
  auto ok = eventuallyServed(c, *srv);
  EXPECT_TRUE(ok) << "the server did not serve again once the clients left";
}

// At the cap, keep-alive connections waiting between requests give their places up to new
// clients, the one idle longest first; a connection in the middle of a request keeps its own.
TEST(Resilience, AtTheCapIdleConnectionsGiveWayToNewOnes) {
  ServerOptions opts;
  opts.MaxConnections = 3;
  opts.IOThreads = 1;
  auto srv = nettest::StartServer([](Request& req) { return Response::Text(200, "ok " + req.Path); }, opts);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < opts.MaxConnections; ++i) {
    held.push_back(std::make_unique<RawConn>(nettest::PortOf(*srv)));
    held.back()->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(held.back()->ReadUntil("ok /held").find("200 OK"), std::string::npos) << i;
    std::this_thread::sleep_for(20ms);  // so that their idle times differ
  }
  held[1]->Send("GET /busy HTTP/1.1\r\n");  // a request under way
  std::vector<std::unique_ptr<RawConn>> fresh;
  for (int i = 0; i < 2; ++i) {
    fresh.push_back(std::make_unique<RawConn>(nettest::PortOf(*srv)));
    // With the start of a next request behind it, so it keeps its place.
    fresh.back()->Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n");
    std::string got = fresh.back()->ReadUntil("ok /new");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << i << ": " << got;
  }
  std::string ignore;
  EXPECT_TRUE(held[0]->WaitClosed(&ignore)) << "the longest idle gives way first";
  EXPECT_TRUE(held[2]->WaitClosed(&ignore));
  // The one in the middle of a request is still served.
  held[1]->Send("Host: x\r\n\r\nGET /next HTTP/1.1\r\n");
  EXPECT_NE(held[1]->ReadUntil("ok /busy").find("ok /busy"), std::string::npos);
  // No idle connection left: the next client is refused.
  RawConn over(nettest::PortOf(*srv));
  over.Send("GET /over HTTP/1.1\r\nHost: x\r\n\r\n");
  Ending e = readToEnd(over);
  EXPECT_TRUE(e.got.starts_with("HTTP/1.1 503 ")) << e.got;
}

// The bodies held in memory at once have a budget: an upload whose bytes would pass it is
// refused as they arrive (503, Retry-After) while the others are served, and the budget is
// whole again once they are answered. A body that stops arriving is answered 408.
TEST(Resilience, RequestBodiesStayWithinTheirBudget) {
  ServerOptions opts;
  opts.BodyBudget = 1u << 20;
  opts.BodyIdleTimeout = 300ms;
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  Router r;
  r.Blocking("POST", "/upload", [&](Request& req, const base::Token&) {
    ++holding;
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return Response::Text(200, "got " + std::to_string(req.Body.size()));
  });
  auto srv = nettest::StartServer(r, opts);
  const std::string body(400 << 10, 'u');
  const std::string upload =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConn>(nettest::PortOf(*srv)));
    ASSERT_TRUE(held.back()->Send(upload));
  }
  ASSERT_TRUE(testkit::Eventually([&] { return holding.load() == 2; }));
  RawConn over(nettest::PortOf(*srv));
  over.Send(upload);
  Ending e = readToEnd(over);
  EXPECT_TRUE(e.got.starts_with("HTTP/1.1 503 ")) << e.got.substr(0, 200);
  EXPECT_NE(e.got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << e.got.substr(0, 200);
  EXPECT_EQ(holding.load(), 2) << "the refused body reached no handler";

  release = true;
  for (auto& c : held) {
    std::string got = c->ReadUntil("got ");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  }
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto got = c.Post({}, nettest::URL(*srv, "/upload"), body);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Status, 200) << i;
  }

  RawConn stalled(nettest::PortOf(*srv));
  stalled.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  Ending s = readToEnd(stalled);
  EXPECT_TRUE(s.got.starts_with("HTTP/1.1 408 ")) << s.got;
}

// Allocations on the server's threads fail one in a few while clients keep asking, inline
// routes, blocking routes and streams alike: each request is answered (its reply, or a 503)
// or its connection ends; the process stays up, and once memory is back every request is
// served and every connection the server held is closed.
TEST(Resilience, AllocationFailuresEndConnectionsNotTheProcess) {
  ServerOptions opts;
  opts.IOThreads = 2;
  // A sweep every 25 ms, so the reserve is taken again often enough for clients to be served
  // between failures.
  opts.HeaderTimeout = 100ms;
  Router r;
  r.Inline("GET", "/inline", [](Request& req) { return Response::Text(200, "inline " + req.Path + std::string(2000, 'i')); });
  r.Blocking("GET", "/blocking", [](Request& req, const base::Token&) {
    return Response::Text(200, "blocking " + req.Path + std::string(2000, 'b'));
  });
  r.Inline("GET", "/stream", [](Request&) {
    return Response::Streaming([](std::shared_ptr<Sink> s) {
      s->Send("data: one\n\n");
      std::weak_ptr<Sink> weak = s;
      s->Every(5ms, [weak] {
        if (auto s = weak.lock()) s->Send(": ping\n\n");
      });
    });
  });
  ASSERT_TRUE(base::HoldMemoryReserve(base::kMemoryReserve));
  base::SetNoMemoryForTesting(noMemory);
  DEFER({
    base::SetNoMemoryForTesting(nullptr);
    (void)base::RefillMemoryReserve();
  });
  auto srv = nettest::StartServer(r, opts);

  int answered = 0, refused = 0, ended = 0;
  std::vector<std::unique_ptr<RawConn>> streams;
  {
    failed = 0;
    failEvery = 23;
    DEFER(failEvery = 0);
    for (int i = 0; i < 300; ++i) {
      const char* path = i % 3 == 0 ? "/inline" : i % 3 == 1 ? "/blocking" : "/stream";
      auto conn = std::make_unique<RawConn>(nettest::PortOf(*srv));
      ASSERT_TRUE(conn->connected());
      conn->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string got = conn->ReadUntil(i % 3 == 2 ? "data: one" : "\r\n\r\n", 20s);
      if (got.starts_with("HTTP/1.1 503 ")) {
        ++refused;
        // Refused while the reserve is spent: the next client comes once the sweep took it
        // again, as memory comes back between failures.
        ASSERT_TRUE(testkit::Eventually([] { return !base::MemoryLow(); }));
      } else if (got.starts_with("HTTP/1.1 200 ")) {
        ++answered;
      } else {
        // Nothing at all: the connection must have ended, not be left hanging.
        EXPECT_TRUE(conn->WaitClosed(&got, 20s)) << path << " #" << i << " neither answered nor closed";
        ++ended;
      }
      if (i % 3 == 2 && streams.size() < 20) streams.push_back(std::move(conn));
    }
  }
  EXPECT_GT(failed.load(), 0u);
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused + ended, 0);
  std::printf("under failing allocations: %d answered, %d refused with 503, %d ended; %llu allocations failed\n",
              answered, refused, ended, static_cast<unsigned long long>(failed.load()));

  streams.clear();
  // The server's sweep takes the reserve again now that memory is back.
  ASSERT_TRUE(testkit::Eventually([] { return !base::MemoryLow(); }));
  {
    Client c;
    for (const char* path : {"/inline", "/blocking"}) {
      for (int i = 0; i < 20; ++i) {
        auto got = c.Get({}, nettest::URL(*srv, path));
        ASSERT_TRUE(got.has_value()) << path << ": " << got.error().Message();
        EXPECT_EQ(got->Status, 200) << path;
      }
    }
  }
  // Every connection of the server, those that failed included, is gone: the shutdown
  // finds none left to wait for.
  EXPECT_FALSE(srv->Shutdown(10s));
}

// Out of descriptors, the server cannot take a new connection: it waits (longer each time)
// and meanwhile serves the connections it has; then the waiting client is served.
TEST(Resilience, OutOfDescriptorsOpenConnectionsAreServedAndAcceptingResumes) {
  ServerOptions opts;
  opts.IOThreads = 1;
  auto srv = nettest::StartServer([](Request& req) { return Response::Text(200, "ok " + req.Path); }, opts);
  RawConn open(nettest::PortOf(*srv));
  open.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(open.ReadUntil("ok /first").find("ok /first"), std::string::npos);

  // The accept already asked for takes the next connection; the seven after it fail, as
  // accept(2) does when no descriptor is left (at 5, 10, ... 320 ms apart).
  internal::FailAcceptsForTesting(7);
  DEFER(internal::FailAcceptsForTesting(0));
  RawConn taken(nettest::PortOf(*srv));
  taken.Send("GET /taken HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(taken.ReadUntil("ok /taken").find("ok /taken"), std::string::npos);
  RawConn waiting(nettest::PortOf(*srv));
  ASSERT_TRUE(waiting.connected());
  waiting.Send("GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 5; ++i) {
    std::string path = "/open" + std::to_string(i);
    for (RawConn* c : {&open, &taken}) {
      c->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(c->ReadUntil("ok " + path).find("ok " + path), std::string::npos) << i;
    }
  }
  std::string got = waiting.ReadUntil("ok /waiting", 30s);
  EXPECT_NE(got.find("ok /waiting"), std::string::npos) << got;
}

}  // namespace
}  // namespace net
