// What requests may hold of the server's memory: bodies charged as their bytes arrive, heads
// that grow past a first piece charged alike, each client address held to a share, and heads
// or bodies that stop arriving answered 408.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/server.h"
#include "net/test_helpers.h"
#include "testing/eventually.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using nettest::RawConn;

// Two clients on one machine: the one that holds on, and everyone else.
constexpr const char* kGreedy = "127.0.0.2";
constexpr const char* kOther = "127.0.0.3";

std::string Upload(size_t length, std::string_view sent) {
  return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(sent);
}

// A budget of 256 KiB, a share of 64 KiB for each address (a quarter), bodies up to 64 KiB.
ServerOptions SmallBudget() {
  ServerOptions o;
  o.BodyBudget = 256 << 10;
  o.BodyLimit = 64 << 10;
  return o;
}

std::unique_ptr<Server> UploadServer(ServerOptions o) {
  Router r;
  r.Inline("POST", "/up", [](Request& req) { return Response::Text(200, "got " + std::to_string(req.Body.size())); });
  r.Inline("GET", "/", [](Request&) { return Response::Text(200, "ok"); });
  return nettest::StartServer(r, o);
}

// The reply to a whole request sent from an address.
std::string Ask(const Server& srv, const char* from, const std::string& raw, std::string_view until) {
  RawConn c(nettest::PortOf(srv), from);
  EXPECT_TRUE(c.connected()) << from;
  c.Send(raw);
  return c.ReadUntil(until);
}

// Connections from one address, each sending what it is given; Refused reads what came back.
struct Greedy {
  std::vector<std::unique_ptr<RawConn>> conns;
  std::vector<std::string> got;

  Greedy(const Server& srv, int n, const std::string& raw) : got(n) {
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<RawConn>(nettest::PortOf(srv), kGreedy));
      EXPECT_TRUE(conns.back()->Send(raw)) << i;
    }
  }
  // How many were answered 503 so far.
  int Refused() {
    int n = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      conns[i]->ReadSome(&got[i], 10ms);
      n += got[i].starts_with("HTTP/1.1 503 ");
    }
    return n;
  }
};

// Many bodies announced at the limit and trickling in hold next to nothing: whoever sends,
// the same address included, is served.
TEST(RequestBudget, AnnouncedLengthsHoldNothing) {
  auto srv = UploadServer(SmallBudget());
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConn>(nettest::PortOf(*srv), kGreedy));
    ASSERT_TRUE(slow.back()->Send(Upload(64 << 10, "{")));
  }
  for (const char* from : {kOther, kGreedy}) {
    std::string got = Ask(*srv, from, Upload(2, "{}"), "got 2");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << from << ": " << got.substr(0, 120);
  }
}

// Bodies that arrive and then stall: one address holds its share and no more, its further
// uploads are refused, and another address's uploads are served all the while.
TEST(RequestBudget, OneAddressHoldsOnlyItsShare) {
  auto srv = UploadServer(SmallBudget());
  constexpr int kStalled = 4;
  auto stalled = std::make_unique<Greedy>(*srv, kStalled, Upload(60 << 10, std::string(30 << 10, 'g')));
  // Two such bodies fill the share; the others are answered 503 once they would pass it.
  ASSERT_TRUE(testkit::Eventually([&] { return stalled->Refused() >= kStalled - 2; }));
  for (const auto& g : stalled->got) {
    if (g.empty()) continue;
    EXPECT_NE(g.find("\r\nRetry-After: 1\r\n"), std::string::npos) << g;
  }

  std::string other = Ask(*srv, kOther, Upload(60 << 10, std::string(60 << 10, 'o')), "got ");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200 ")) << other.substr(0, 120);
  EXPECT_NE(other.find("got 61440"), std::string::npos) << other.substr(0, 200);
  std::string same = Ask(*srv, kGreedy, Upload(60 << 10, std::string(60 << 10, 's')), "\r\n\r\n");
  EXPECT_TRUE(same.starts_with("HTTP/1.1 503 ")) << same.substr(0, 120);

  // Once the stalled bodies are let go, the address has its share back.
  stalled.reset();
  EXPECT_TRUE(testkit::Eventually([&] {
    return Ask(*srv, kGreedy, Upload(60 << 10, std::string(60 << 10, 's')), "got ").starts_with("HTTP/1.1 200 ");
  }));
}

// Heads that never end cost the address that sends them: past a first piece each, what they
// hold is charged, so the flood's connections are refused while other clients' requests,
// long heads included, are served.
TEST(RequestBudget, AFloodOfUnfinishedHeadsCostsTheFlooder) {
  auto srv = UploadServer(SmallBudget());
  const std::string field = "X-Fill: " + std::string(4000, 'f') + "\r\n";
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < (40 << 10)) head += field;
  constexpr int kFlood = 8;
  Greedy flood(*srv, kFlood, head);  // never the blank line
  // The share holds one or two such heads, whichever arrive first.
  ASSERT_TRUE(testkit::Eventually([&] { return flood.Refused() >= kFlood - 2; }));

  std::string small = Ask(*srv, kOther, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "ok");
  EXPECT_TRUE(small.starts_with("HTTP/1.1 200 ")) << small.substr(0, 120);
  std::string cookie = "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(20 << 10, 'c') + "\r\n\r\n";
  std::string long_head = Ask(*srv, kOther, cookie, "ok");
  EXPECT_TRUE(long_head.starts_with("HTTP/1.1 200 ")) << long_head.substr(0, 120);
}

// A head or body that stops arriving is answered 408; a connection that never sent a byte,
// or waits between requests, is closed without a word.
TEST(RequestBudget, WhatStopsArrivingIsAnswered408) {
  ServerOptions o;
  o.HeaderTimeout = 200ms;
  o.IdleTimeout = 200ms;
  o.BodyIdleTimeout = 200ms;
  auto srv = UploadServer(o);
  struct Case {
    std::string name, raw, want;  // want: the start of the reply ("" for none)
  } cases[] = {
      {"a head cut short", "GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 "},
      {"a request line cut short", "GET /som", "HTTP/1.1 408 "},
      {"a body cut short", Upload(10, "abc"), "HTTP/1.1 408 "},
      {"nothing at all", "", ""},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    RawConn conn(nettest::PortOf(*srv));
    ASSERT_TRUE(conn.connected());
    if (!c.raw.empty()) conn.Send(c.raw);
    std::string got;
    EXPECT_TRUE(conn.WaitClosed(&got)) << c.name;
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    }
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << c.name << ": one reply only";
  }
}

}  // namespace
}  // namespace net
