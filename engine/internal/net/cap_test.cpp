// At the connection cap: an idle keep-alive connection on any loop gives its place up before
// a new client is refused, and a refusal made at once still lets the client read its 503.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/server.h"
#include "net/test_helpers.h"
#include "testing/eventually.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using nettest::RawConn;

// With two loops, connections go to them in turn: the first to one, the second to the
// other, the third to the first again. The first keeps a request under way, the second
// waits idle; the third, on the first's loop, takes the place of the idle one on the other
// loop. No lingering refusal is allowed, so a refusal checked first would turn it away.
TEST(ConnectionCap, AnIdleConnectionOnAnotherLoopGivesWay) {
  ServerOptions opts;
  opts.IOThreads = 2;
  opts.MaxConnections = 2;
  opts.MaxRefusing = 0;
  auto srv = nettest::StartServer([](Request& req) { return Response::Text(200, "ok " + req.Path); }, opts);
  uint16_t port = nettest::PortOf(*srv);

  RawConn busy(port);
  // With the start of a next request behind it: never idle.
  busy.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\nGET /later HTTP/1.1\r\n");
  ASSERT_NE(busy.ReadUntil("ok /busy").find("200 OK"), std::string::npos);
  RawConn idle(port);
  idle.Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadUntil("ok /idle").find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(20ms);  // the reply is read before its loop counts it idle

  RawConn fresh(port);
  fresh.Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = fresh.ReadUntil("ok /new");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  std::string rest;
  EXPECT_TRUE(idle.WaitClosed(&rest)) << "the idle connection gave its place up";
  busy.Send("Host: x\r\n\r\n");
  EXPECT_NE(busy.ReadUntil("ok /later").find("ok /later"), std::string::npos);
}

// What a connection read to its end: the bytes, and whether the end was a reset.
struct End {
  std::string got;
  bool reset = false;
};
End ReadEnd(int fd) {
  End e;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      e.got.append(buf, static_cast<size_t>(n));
      continue;
    }
    e.reset = n < 0;
    return e;
  }
}

// Refused at once, with no lingering allowed, clients whose whole request (and body) waited
// in the queue read their 503 and then the end, not a reset. The loop is held while they
// queue, so that every request has arrived before the server takes its connection.
TEST(ConnectionCap, RefusedAtOnceTheClientReadsItsReply) {
  ServerOptions opts;
  opts.IOThreads = 1;
  opts.MaxConnections = 1;
  opts.MaxRefusing = 0;
  std::promise<void> held, release;
  auto released = release.get_future().share();
  Router r;
  r.Inline("GET", "/hold", [&](Request&) {
    held.set_value();
    released.wait();
    return Response::Text(200, "held");
  });
  auto srv = nettest::StartServer(r, opts);
  uint16_t port = nettest::PortOf(*srv);

  RawConn holder(port);
  holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n");
  held.get_future().wait();
  const std::string request =
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 16384\r\n\r\n" + std::string(16384, 'b');
  std::vector<std::unique_ptr<RawConn>> over;
  for (int i = 0; i < 8; ++i) {
    over.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(over.back()->Send(request));
  }
  release.set_value();
  for (size_t i = 0; i < over.size(); ++i) {
    timeval tv{10, 0};
    ::setsockopt(over[i]->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    End e = ReadEnd(over[i]->fd());
    EXPECT_TRUE(e.got.ends_with("\r\n\r\n503 too many open connections")) << i << ": " << e.got;
    EXPECT_FALSE(e.reset) << i << ": " << std::strerror(errno);
  }
  EXPECT_NE(holder.ReadUntil("held").find("held"), std::string::npos);
}

}  // namespace
}  // namespace net
