#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/client.h"
#include "net/server.h"
#include "net/test_helpers.h"
#include "testing/eventually.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using nettest::RawConn;
using nettest::StartServer;

// A one-shot latch for handlers that must wait for the test.
struct Latch {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until opened or the token fires; true when opened.
  bool Wait(const base::Token& tok) {
    std::unique_lock lk(mu);
    tok.Wait(cv, lk, [&] { return open; });
    return open;
  }
};

// Waits (up to a generous limit) for a handler to signal that it runs.
bool WaitEntered(const std::atomic<bool>& entered) {
  return testkit::Eventually([&] { return entered.load(); });
}

TEST(Listener, PortZeroReportsThePortAndABoundAddressCannotBeBoundTwice) {
  auto a = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_NE(a->Port(), 0);
  EXPECT_EQ(a->Addr(), "127.0.0.1:" + std::to_string(a->Port()));

  auto b = Listener::Listen(a->Addr());
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), ErrAddrInUse)) << b.error().Message();
  EXPECT_NE(b.error().Message().find("address already in use"), std::string::npos);

  // The wildcard address on the same port is refused as well.
  auto c = Listener::Listen(":" + std::to_string(a->Port()));
  EXPECT_FALSE(c.has_value());

  // Once the first socket is gone the address is free again.
  std::string addr = a->Addr();
  *a = std::move(*Listener::Listen("127.0.0.1:0"));
  auto d = Listener::Listen(addr);
  EXPECT_TRUE(d.has_value()) << d.error().Message();

  for (std::string bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "::1:80"}) {
    EXPECT_FALSE(Listener::Listen(bad).has_value()) << bad;
  }
}

TEST(Listener, AllInterfacesNamesWildcardHostsOnly) {
  for (const char* a : {":7788", "0.0.0.0:7788", "[::]:7788"}) EXPECT_TRUE(AllInterfaces(a)) << a;
  for (const char* a : {"127.0.0.1:7788", "localhost:7788", "[::1]:7788", "192.168.1.5:80"}) {
    EXPECT_FALSE(AllInterfaces(a)) << a;
  }
}

TEST(Server, ServesOverLoopbackWithKeepAliveAndRequestView) {
  Router r;
  r.Inline("POST", "/echo/{id}", [](Request& req) {
    std::string out = req.Method + " " + req.Path + " id=" + req.Param("id") + " q=" + req.Query("q") +
                      " ua=" + req.HeaderValue("user-agent") + " body=" + req.Body + " peer=" + req.RemoteAddr;
    return Response::Text(201, out);
  });
  auto srv = StartServer(r);

  Client c;
  ClientRequest req;
  req.Method = "POST";
  req.URL = nettest::URL(*srv, "/echo/p%201?q=%E5%89%A7");
  req.Header.Set("User-Agent", "kr-test");
  req.Body = "hello";
  auto first = c.Do(req);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Status, 201);
  EXPECT_EQ(first->Header.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(first->Body.find("POST /echo/p 1 id=p 1 q=剧 ua=kr-test body=hello peer=127.0.0.1:"), std::string::npos)
      << first->Body;

  // The second call reuses the connection: the same client port reaches the handler.
  auto second = c.Do(req);
  ASSERT_TRUE(second.has_value());
  auto peer = [](const std::string& body) { return body.substr(body.find("peer=")); };
  EXPECT_EQ(peer(first->Body), peer(second->Body));

  // Two requests written at once on one raw connection get two replies in order.
  RawConn conn(nettest::PortOf(*srv));
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nA"
                        "POST /echo/b HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nB"));
  std::string both = conn.ReadUntil("id=b");
  ASSERT_NE(both.find("id=a"), std::string::npos);
  ASSERT_NE(both.find("id=b"), std::string::npos) << both;
  EXPECT_LT(both.find("id=a"), both.find("id=b"));
}

TEST(Server, HeaderMustArriveWithinTheWholeHeaderDeadline) {
  ServerOptions opts;
  opts.HeaderTimeout = 300ms;
  std::atomic<int> served{0};
  auto srv = StartServer(
      [&](Request&) {
        ++served;
        return Response::Text(200, "ok");
      },
      opts);

  // Each byte arrives well within the deadline, but the header as a whole never does.
  RawConn drip(nettest::PortOf(*srv));
  ASSERT_TRUE(drip.connected());
  std::string header = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200; ++i) header += "X-Pad: y\r\n";
  bool closed = false;
  std::string got;
  for (char ch : header) {
    if (!drip.Send(std::string_view(&ch, 1)) || !drip.ReadSome(&got, 50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed) << "the server kept a dripping client";
  EXPECT_EQ(served.load(), 0);

  // A prompt client on another connection is unaffected.
  RawConn ok(nettest::PortOf(*srv));
  ASSERT_TRUE(ok.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(ok.ReadUntil("ok").find("200 OK"), std::string::npos);
}

TEST(Server, BodyLimitAnswers413) {
  ServerOptions opts;
  opts.BodyLimit = 1024;
  auto srv = StartServer([](Request& r) { return Response::Text(200, std::to_string(r.Body.size())); }, opts);
  Client c;
  struct Case {
    std::string name;
    size_t size;
    int want;
  } cases[] = {{"empty", 0, 200}, {"at the limit", 1024, 200}, {"over the limit", 64 * 1024, 413}};
  for (const auto& tc : cases) {
    auto resp = c.Post({}, nettest::URL(*srv, "/"), std::string(tc.size, 'x'));
    ASSERT_TRUE(resp.has_value()) << tc.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->Status, tc.want) << tc.name;
    if (tc.want == 200) {
      EXPECT_EQ(resp->Body, std::to_string(tc.size));
    }
  }

  // A chunked body has no announced length; it is cut off while it is read.
  RawConn conn(nettest::PortOf(*srv));
  std::string chunk(800, 'y');
  ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  conn.Send("320\r\n" + chunk + "\r\n320\r\n" + chunk + "\r\n0\r\n\r\n");
  std::string reply;
  EXPECT_TRUE(conn.WaitClosed(&reply));
  EXPECT_NE(reply.find("HTTP/1.1 413"), std::string::npos) << reply;
}

TEST(Server, BadRequestsGetClearStatuses) {
  ServerOptions opts;
  opts.HeaderLimit = 2048;
  auto srv = StartServer([](Request&) { return Response::Text(200, "ok"); }, opts);
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    RawConn conn(nettest::PortOf(*srv));
    conn.Send(c.raw);
    std::string reply;
    EXPECT_TRUE(conn.WaitClosed(&reply)) << c.name;
    EXPECT_TRUE(reply.starts_with(c.want)) << c.name << ": " << reply;
  }
}

// A route that cuts bodies gets the first bytes of any body, read no further, and the
// connection ends after the reply so the unread rest is never taken for a request.
TEST(Server, CutBodyHandsOverTheFirstBytesAndEndsTheConnection) {
  Router r;
  r.Inline("POST", "/cut", [](Request& q) { return Response::Text(201, q.Body.substr(0, 4) + std::to_string(q.Body.size())); },
           RouteOptions{.BodyLimit = 1024, .CutBody = true});
  auto srv = nettest::StartServer(r);
  Client c;
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {{"under the limit", 100}, {"at the limit", 1024}, {"far over the limit", 9u << 20}};
  for (const auto& tc : cases) {
    auto resp = c.Post({}, nettest::URL(*srv, "/cut"), "head" + std::string(tc.size - 4, 'x'));
    ASSERT_TRUE(resp.has_value()) << tc.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->Status, 201) << tc.name;
    EXPECT_EQ(resp->Body, "head" + std::to_string(std::min<size_t>(tc.size, 1024))) << tc.name;
  }

  // Chunked: cut inside a chunk; what follows is never read as a request.
  RawConn conn(nettest::PortOf(*srv));
  std::string chunk(800, 'y');
  ASSERT_TRUE(conn.Send("POST /cut HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  conn.Send("320\r\nhead" + chunk.substr(4) + "\r\n320\r\n" + chunk + "\r\n0\r\n\r\nGET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply;
  EXPECT_TRUE(conn.WaitClosed(&reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 201")) << reply;
  EXPECT_TRUE(reply.ends_with("head1024")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

// Refusals made before a route runs take the router's shape, with the path as far as read.
TEST(Server, RefusalsTakeTheRoutersErrorReply) {
  Router r;
  r.Inline("POST", "/small", [](Request&) { return Response::Text(200, "ok"); }, RouteOptions{.BodyLimit = 16});
  r.ServerError([](int status, std::string_view path) { return Response::Text(status, fmt::format("{} at [{}]", status, path)); });
  ServerOptions opts;
  opts.HeaderLimit = 2048;
  auto srv = nettest::StartServer(r, opts);
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"garbage", "HELLO\r\n\r\n", "400 at []"},
      {"bad escape", "GET /a%zz?q HTTP/1.1\r\nHost: x\r\n\r\n", "400 at [/a%zz]"},
      {"header too large", "GET /api/x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "431 at [/api/x]"},
      {"body too large", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", "413 at [/small]"},
  };
  for (const auto& c : cases) {
    RawConn conn(nettest::PortOf(*srv));
    conn.Send(c.raw);
    std::string reply;
    EXPECT_TRUE(conn.WaitClosed(&reply)) << c.name;
    EXPECT_TRUE(reply.ends_with(c.want)) << c.name << ": " << reply;
  }
}

TEST(Server, BlockingHandlersDoNotStallOtherRequests) {
  ServerOptions opts;
  opts.IOThreads = 1;
  Latch gate;
  std::atomic<int> blocked{0};
  Router r;
  r.Blocking("GET", "/block", [&](Request&, const base::Token& tok) {
    ++blocked;
    gate.Wait(tok);
    return Response::Text(200, "released");
  });
  r.Inline("GET", "/fast", [](Request&) { return Response::Text(200, "fast"); });
  auto srv = StartServer(r, opts);

  constexpr int kBlocked = 24;
  std::vector<std::future<base::Result<ClientResponse>>> slow;
  Client c;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return c.Get({}, nettest::URL(*srv, "/block")); }));
  }
  ASSERT_TRUE(testkit::Eventually([&] { return blocked.load() >= kBlocked; }));

  auto fast = c.Get({}, nettest::URL(*srv, "/fast"));
  ASSERT_TRUE(fast.has_value()) << fast.error().Message();
  EXPECT_EQ(fast->Body, "fast");

  gate.Open();
  for (auto& f : slow) {
    auto resp = f.get();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Body, "released");
  }
}

// A reply that waits (Response::After) holds no worker while it waits: with one worker,
// many wait at once and a blocking route still runs; each then ends as its waker says (run
// on the worker, answered, or gone with its client), and its middleware sees how it ended.
TEST(Server, RepliesThatWaitHoldNoWorkerAndEndAsTheirWakerSays) {
  ServerOptions opts;
  opts.MaxWorkers = 1;
  std::mutex mu;
  std::map<int, std::shared_ptr<Waker>> wakers;  // by the request's n
  Latch hold;
  std::atomic<bool> holding{false};
  Router r;
  r.Inline("GET", "/wait", [&](Request& req) {
    return Response::After(
        [&, n = std::stoi(req.Query("n"))](std::shared_ptr<Waker> w) {
          std::lock_guard lk(mu);
          wakers[n] = std::move(w);
        },
        [](Request& req, const base::Token& tok) {
          return Response::Text(200, fmt::format("ran {} {}", req.Query("n"), tok.Done()));
        });
  });
  r.Blocking("GET", "/hold", [&](Request&, const base::Token& tok) {
    holding = true;
    hold.Wait(tok);
    return Response::Text(200, "held");
  });
  r.Use([](Handler next) -> Handler {
    return [next = std::move(next)](Request& req) {
      Response resp = next(req);
      if (resp.Deferred) {
        resp.Deferred->Finish = [](Response out) {
          out.Header.Set("X-Finished", std::to_string(out.Status));
          return out;
        };
      }
      return resp;
    };
  });
  auto srv = StartServer(r, opts);
  const uint16_t port = nettest::PortOf(*srv);

  constexpr int kWaiting = 40;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kWaiting; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    conns.back()->Send(fmt::format("GET /wait?n={} HTTP/1.1\r\nHost: x\r\n\r\n", i));
  }
  auto waiting = [&] {
    std::lock_guard lk(mu);
    return wakers.size();
  };
  ASSERT_TRUE(testkit::Eventually([&] { return waiting() == kWaiting; }));
  // The one worker is free for a blocking route, and stays the only one the waits may use.
  RawConn held(port);
  held.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitEntered(holding));

  std::map<int, std::shared_ptr<Waker>> w;
  {
    std::lock_guard lk(mu);
    w = wakers;
  }
  // Woken while the worker is taken: refused as busy, with a time to come back.
  w[0]->Go();
  std::string busy = conns[0]->ReadUntil("\r\n\r\n");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
  EXPECT_NE(busy.find("X-Finished: 503\r\n"), std::string::npos) << busy;
  hold.Open();
  EXPECT_NE(held.ReadUntil("held").find("held"), std::string::npos);

  // Answered in its waker's words; the work never runs.
  w[1]->Answer(Response::Text(429, "not now"));
  w[1]->Go();  // only the first call counts
  std::string answered = conns[1]->ReadUntil("not now");
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 429 ")) << answered;
  EXPECT_NE(answered.find("X-Finished: 429\r\n"), std::string::npos) << answered;

  // A client that leaves while it waits fires the wait's token.
  EXPECT_FALSE(w[2]->Token().Done());
  conns[2]->Close();
  EXPECT_TRUE(testkit::Eventually([&] { return w[2]->Token().Done(); }));

  // The rest run on the one worker in turn, from any thread.
  for (int i = 3; i < kWaiting; ++i) {
    ASSERT_TRUE(testkit::Eventually([&] { return srv->IdleWorkersForTesting() == 1; })) << i;
    std::thread([&, i] { w[i]->Go(); }).join();
    std::string ran = conns[i]->ReadUntil(fmt::format("ran {} false", i));
    EXPECT_NE(ran.find(fmt::format("ran {} false", i)), std::string::npos) << i << ": " << ran;
    EXPECT_NE(ran.find("X-Finished: 200\r\n"), std::string::npos) << i;
  }
}

// Clients sending requests back to back keep the only I/O thread busy while a backlog of
// new connections builds up behind a held handler. Once it is let go, the last of the new
// connections is answered within a few turns of the loop: what the busy clients got in the
// meantime is counted, not timed.
TEST(Server, NewConnectionIsAnsweredWhileOthersKeepTheLoopBusy) {
  ServerOptions opts;
  opts.IOThreads = 1;
  std::atomic<int> served{0};
  std::atomic<int> served_at_new{-1};
  std::promise<void> held, release;
  auto released = release.get_future().share();
  Router r;
  r.Inline("GET", "/busy", [&](Request&) {
    served.fetch_add(1);
    return Response::Text(200, "busy");
  });
  r.Inline("GET", "/hold", [&](Request&) {
    held.set_value();
    released.wait();  // the loop stands still while the backlog builds
    return Response::Text(200, "held");
  });
  r.Inline("GET", "/new", [&](Request&) {
    served_at_new = served.load();
    return Response::Text(200, "new one");
  });
  auto srv = StartServer(r, opts);
  uint16_t port = nettest::PortOf(*srv);

  constexpr int kBusy = 4;
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<bool> stop_writing{false}, stop_reading{false};
  std::vector<std::unique_ptr<RawConn>> busy;
  std::vector<std::thread> writers, readers;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(busy.back()->connected());
  }
  for (auto& c : busy) {
    writers.emplace_back([&, conn = c.get()] {
      while (!stop_writing.load() && conn->Send(burst)) {
      }
    });
    readers.emplace_back([&, conn = c.get()] {
      std::string sink;
      while (!stop_reading.load() && conn->ReadSome(&sink, 20ms)) sink.clear();
    });
  }
  ASSERT_TRUE(testkit::Eventually([&] { return served.load() > 1000; }));

  RawConn holder(port);
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  held.get_future().wait();
  constexpr int kBacklog = 100;
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kBacklog; ++i) {
    waiting.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(waiting.back()->connected());
  }
  RawConn last(port);
  ASSERT_TRUE(last.connected());
  ASSERT_TRUE(last.Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));
  int before = served.load();
  release.set_value();

  EXPECT_NE(last.ReadUntil("new one", 60s).find("new one"), std::string::npos);
  EXPECT_NE(holder.ReadUntil("held").find("held"), std::string::npos);
  stop_writing = true;
  for (auto& t : writers) t.join();
  stop_reading = true;
  for (auto& t : readers) t.join();
  ASSERT_GE(served_at_new.load(), before);
  // A few turns' share of each busy client. One accept per turn would give each of them at
  // least one more request for every connection queued ahead of the last.
  EXPECT_LT(served_at_new.load() - before, kBacklog * kBusy);
}

TEST(Server, HandlerTokenFiresWhenTheClientGoesAway) {
  std::promise<base::Error> seen;
  std::atomic<bool> entered{false};
  auto srv = StartServer([&](Request&, const base::Token& tok) {
    entered = true;
    Latch never;
    never.Wait(tok);
    seen.set_value(tok.Err());
    return Response::Text(200, "late");
  });
  {
    RawConn conn(nettest::PortOf(*srv));
    conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitEntered(entered));
  }  // the client vanishes while the handler waits
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(base::IsCancellation(f.get()));
}

// A stream handler like the event stream: a first line, pings from the connection's timer,
// and events pushed from elsewhere through the kept sink.
struct StreamProbe {
  std::mutex mu;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::atomic<int> closed{0};
  std::condition_variable cv;

  Handler handler(std::chrono::milliseconds ping) {
    return [this, ping](Request&) {
      Headers h{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
      return Response::Streaming(
          [this, ping](std::shared_ptr<Sink> sink) {
            sink->Send("retry: 2000\n\n");
            sink->OnClose([this] {
              ++closed;
              cv.notify_all();
            });
            if (ping.count() > 0) {
              std::weak_ptr<Sink> w = sink;
              sink->Every(ping, [w] {
                if (auto s = w.lock()) s->Send(": ping\n\n");
              });
            }
            std::lock_guard lk(mu);
            sinks.push_back(std::move(sink));
            cv.notify_all();
          },
          std::move(h));
    };
  }

  bool WaitSinks(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return sinks.size() >= n; });
  }
  bool WaitClosed(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return closed.load() >= n; });
  }
};

TEST(Server, StreamDeliversChunksPingsAndNoticesADisconnect) {
  StreamProbe probe;
  auto srv = StartServer(probe.handler(20ms));
  RawConn conn(nettest::PortOf(*srv));
  ASSERT_TRUE(conn.Send("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = conn.ReadUntil("retry: 2000");
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  ASSERT_TRUE(probe.WaitSinks(1));
  auto sink = probe.sinks[0];
  EXPECT_TRUE(sink->Send("data: {\"type\":\"stats\"}\n\n"));
  got += conn.ReadUntil("\"stats\"");
  EXPECT_NE(got.find("data: {\"type\":\"stats\"}"), std::string::npos);
  got += conn.ReadUntil(": ping");
  EXPECT_NE(got.find(": ping"), std::string::npos);
  EXPECT_FALSE(sink->Closed());

  conn.Close();
  ASSERT_TRUE(probe.WaitClosed(1));
  EXPECT_TRUE(sink->Closed());
  EXPECT_FALSE(sink->Send("data: late\n\n"));
  // A callback registered after the end runs at once.
  bool late = false;
  sink->OnClose([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(Server, StreamCloseEndsTheResponseCleanly) {
  auto srv = StartServer([](Request&) {
    return Response::Streaming([](std::shared_ptr<Sink> sink) {
      sink->Send("one\n");
      sink->Send("two\n");
      sink->Close();
      EXPECT_FALSE(sink->Send("three\n"));
    });
  });
  Client c;
  auto resp = c.Get({}, nettest::URL(*srv, "/"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Body, "one\ntwo\n");
}

TEST(Server, StreamDrainedCallbackRefillsAfterEachWrite) {
  StreamProbe probe;
  auto srv = StartServer(probe.handler(0ms));
  RawConn conn(nettest::PortOf(*srv));
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = conn.ReadUntil("retry: 2000");
  ASSERT_TRUE(probe.WaitSinks(1));
  auto sink = probe.sinks[0];
  // Each callback finds nothing pending and hands over the next piece, up to the fourth.
  // Only the callbacks and one tick send, all on the stream's loop: the loop may still be
  // about to look for a callback after writing "retry" when this one is registered, and
  // then runs it for that write, which starts the chain as well as the tick's write does.
  struct State {
    std::atomic<int> sent{0};
    std::atomic<bool> idle_at_call{true};
    std::atomic<bool> kicked{false};
  };
  auto state = std::make_shared<State>();
  Sink* raw = sink.get();
  sink->OnDrained([raw, state] {
    if (raw->Pending() != 0) state->idle_at_call = false;
    if (int n = state->sent.fetch_add(1); n <= 3) raw->Send(fmt::format("data: {}\n\n", n));
  });
  sink->Every(1ms, [raw, state] {
    if (!state->kicked.exchange(true)) raw->Send(": go\n\n");
  });
  got += conn.ReadUntil("data: 3");
  size_t at = 0;
  for (int n = 0; n <= 3; ++n) {
    size_t next = got.find(fmt::format("data: {}\n\n", n), at);
    ASSERT_NE(next, std::string::npos) << n << ": " << got;
    at = next;
  }
  EXPECT_TRUE(state->idle_at_call);
}

TEST(Server, SlowStreamReaderIsDisconnectedAtTheQueueLimit) {
  ServerOptions opts;
  opts.StreamQueueLimit = 256 * 1024;
  StreamProbe probe;
  auto srv = StartServer(probe.handler(0ms), opts);
  RawConn conn(nettest::PortOf(*srv));
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(probe.WaitSinks(1));
  auto sink = probe.sinks[0];
  // The client never reads: the socket buffers fill, then the queue, then it is dropped.
  std::string piece(64 * 1024, 'z');
  bool refused = false;
  for (int i = 0; i < 4096 && !refused; ++i) refused = !sink->Send(piece);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(probe.WaitClosed(1));
  EXPECT_LE(sink->Pending(), opts.StreamQueueLimit);
}

TEST(Server, ShutdownEndsWithinTheLimitWithStreamsOpen) {
  StreamProbe probe;
  std::atomic<bool> handler_cancelled{false};
  Router r;
  r.Inline("GET", "/stream", probe.handler(0ms));
  std::atomic<bool> entered{false};
  r.Blocking("GET", "/wait", [&](Request&, const base::Token& tok) {
    entered = true;
    Latch never;
    never.Wait(tok);
    handler_cancelled = tok.Done();
    return Response::Text(200, "bye");
  });
  auto srv = StartServer(r);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(std::make_unique<RawConn>(nettest::PortOf(*srv)));
    conns.back()->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(probe.WaitSinks(5));
  RawConn waiting(nettest::PortOf(*srv));
  waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  RawConn idle(nettest::PortOf(*srv));  // connected, never sends
  ASSERT_TRUE(WaitEntered(entered));

  auto err = srv->Shutdown(5s);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(probe.closed.load(), 5);
  EXPECT_TRUE(handler_cancelled.load());
  std::string rest;
  EXPECT_TRUE(waiting.WaitClosed(&rest));
  EXPECT_NE(rest.find("bye"), std::string::npos);  // the in-flight reply was still written
  EXPECT_TRUE(idle.WaitClosed(&rest));
  for (auto& c : conns) EXPECT_TRUE(c->WaitClosed(&rest));

  // Nothing listens any more, and a second shutdown is harmless.
  RawConn after(nettest::PortOf(*srv));
  EXPECT_FALSE(after.connected());
  EXPECT_FALSE(srv->Shutdown(1s));
}

TEST(Server, ShutdownAbandonsAHandlerThatIgnoresItsToken) {
  auto release = std::make_shared<Latch>();
  auto finished = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto srv = StartServer([release, finished, entered](Request&, const base::Token&) {
    *entered = true;
    release->Wait(base::Token());  // ignores cancellation on purpose
    finished->set_value();
    return Response::Text(200, "too late");
  });
  RawConn conn(nettest::PortOf(*srv));
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitEntered(*entered));

  auto err = srv->Shutdown(200ms);
  EXPECT_TRUE(base::Is(err, base::ErrDeadline)) << err.Message();
  std::string rest;
  EXPECT_TRUE(conn.WaitClosed(&rest));

  // The handler returns after the server stopped: its reply goes nowhere, nothing breaks.
  release->Open();
  EXPECT_EQ(finished->get_future().wait_for(10s), std::future_status::ready);
  srv.reset();
}

TEST(Server, ServeBlocksUntilShutdown) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  Server srv([](Request&, const base::Token&) { return Response::Text(200, "ok"); });
  std::promise<base::Error> served;
  std::thread t([&] { served.set_value(srv.Serve(std::move(*l))); });
  ASSERT_TRUE(testkit::Eventually([&] { return !srv.Addr().empty(); }));
  Client c;
  auto resp = c.Get({}, "http://" + srv.Addr() + "/");
  ASSERT_TRUE(resp.has_value());
  EXPECT_FALSE(srv.Shutdown(2s));
  auto f = served.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  t.join();

  auto again = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(base::Is(srv.Start(std::move(*again)), ErrServerClosed));
}

}  // namespace
}  // namespace net
