// What requests may hold of the server's memory: bodies charged as their bytes arrive, heads
// that grow past a first piece charged alike, each client address held to a share, and heads
// or bodies that stop arriving answered 408.

#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <memory>
#include <span>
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

// fields: more header lines, each ending in CRLF.
std::string Upload(size_t length, std::string_view sent, std::string_view fields = "") {
  return "POST /up HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n" + std::string(sent);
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

  Greedy(const Server& srv, int n, const std::string& raw, const char* from = kGreedy) : got(n) {
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<RawConn>(nettest::PortOf(srv), from));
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

// A stalled body from `from` that holds nearly all its client's share (fields name the
// client), sent anew until it stays: held once the same client's next small body finds no
// room. A probe that raced it for the share may have had it refused instead. Null when it
// never stayed.
std::unique_ptr<RawConn> HoldShare(const Server& srv, const char* from, char fill, const std::string& fields = "") {
  std::unique_ptr<RawConn> held;
  std::string refused;
  auto send = [&] {
    held = std::make_unique<RawConn>(nettest::PortOf(srv), from);
    refused.clear();
    EXPECT_TRUE(held->Send(Upload(64 << 10, std::string(63 << 10, fill), fields))) << from;
  };
  send();
  bool stayed = testkit::Eventually([&] {
    held->ReadSome(&refused, 1ms);
    if (!refused.empty()) {
      send();
      return false;
    }
    return Ask(srv, from, Upload(8 << 10, std::string(8 << 10, 'p'), fields), "\r\n\r\n").starts_with("HTTP/1.1 503 ");
  });
  return stayed ? std::move(held) : nullptr;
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
  // Racing for the share, every one of them may have been refused. One body that holds
  // nearly all of it is sent instead, anew until it stays.
  stalled.reset();
  std::unique_ptr<RawConn> held = HoldShare(*srv, kGreedy, 'h');
  ASSERT_TRUE(held);

  std::string other = Ask(*srv, kOther, Upload(60 << 10, std::string(60 << 10, 'o')), "got ");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200 ")) << other.substr(0, 120);
  EXPECT_NE(other.find("got 61440"), std::string::npos) << other.substr(0, 200);
  std::string same = Ask(*srv, kGreedy, Upload(60 << 10, std::string(60 << 10, 's')), "\r\n\r\n");
  EXPECT_TRUE(same.starts_with("HTTP/1.1 503 ")) << same.substr(0, 120);
  EXPECT_NE(same.find("\r\nRetry-After: 1\r\n"), std::string::npos) << same.substr(0, 200);

  // Once the held body is let go, the address has its share back.
  held.reset();
  EXPECT_TRUE(testkit::Eventually([&] {
    return Ask(*srv, kGreedy, Upload(60 << 10, std::string(60 << 10, 's')), "got ").starts_with("HTTP/1.1 200 ");
  }));
}

// A local address of this machine that is not loopback, "" when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  for (ifaddrs* i = all; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// One forwarded client holds its whole share with a stalled body sent through a peer; then
// each case's 60 KiB upload, sent through the same peer, is served or refused.
struct ForwardedCase {
  std::string name, fields;
  bool served;
};
void HoldForwardedShare(const char* peer, std::span<const ForwardedCase> cases) {
  auto srv = UploadServer(SmallBudget());
  const std::string held = "X-Forwarded-For: 198.51.100.1, 192.0.2.10\r\n";
  std::unique_ptr<RawConn> stalled = HoldShare(*srv, peer, 'g', held);
  ASSERT_TRUE(stalled) << peer;
  for (const auto& c : cases) {
    std::string got = Ask(*srv, peer, Upload(60 << 10, std::string(60 << 10, 'u'), c.fields), "\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.served ? "HTTP/1.1 200 " : "HTTP/1.1 503 ")) << peer << ", " << c.name << ": "
                                                                               << got.substr(0, 120);
  }
}

// Behind a local proxy every user's body is charged to that user's share, decided as the
// login limiter decides who a request is from: one user holding its share refuses its own
// further bodies, not another user's, nor the proxy's own.
TEST(RequestBudget, ForwardedClientsHaveSharesOfTheirOwn) {
  const ForwardedCase cases[] = {
      {"the same client", "X-Forwarded-For: 192.0.2.10\r\n", false},
      {"the same client, IPv4-mapped", "X-Forwarded-For: 203.0.113.5, ::ffff:192.0.2.10\r\n", false},
      {"the same client last of several lines", "X-Forwarded-For: 192.0.2.11\r\nX-Forwarded-For: 192.0.2.10\r\n", false},
      {"the same client in X-Real-IP", "X-Real-IP: 192.0.2.10\r\n", false},
      {"another client", "X-Forwarded-For: 192.0.2.11\r\n", true},
      {"another client last, the held one before it", "X-Forwarded-For: 192.0.2.10, 192.0.2.11\r\n", true},
      {"another client in IPv6", "X-Forwarded-For: 2001:db8::10\r\n", true},
      {"X-Forwarded-For over X-Real-IP", "X-Real-IP: 192.0.2.10\r\nX-Forwarded-For: 192.0.2.12\r\n", true},
      {"the proxy itself", "", true},
      {"a last entry that is no address: the proxy", "X-Forwarded-For: 192.0.2.10, unknown\r\n", true},
  };
  HoldForwardedShare(kGreedy, cases);
}

// A peer that is no local proxy cannot pick its share with the forwarding headers: whatever
// it names, its bodies are its own address's.
TEST(RequestBudget, OnlyALoopbackPeerForwards) {
  std::string peer = NonLoopbackAddress();
  if (peer.empty()) GTEST_SKIP() << "no address but loopback";
  const ForwardedCase cases[] = {
      {"another client", "X-Forwarded-For: 192.0.2.11\r\n", false},
      {"another client in X-Real-IP", "X-Real-IP: 192.0.2.11\r\n", false},
      {"no header", "", false},
  };
  HoldForwardedShare(peer.c_str(), cases);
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
