// Faults found by speaking HTTP to the server by hand, each over a real loopback socket.

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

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

// What one raw exchange came back with.
struct Exchange {
  std::string reply;
  // Set from WaitClosed, so it stays false when the connection ends in a reset or is still open
  // once that helper gives up waiting.
  bool closed = false;
};

// Sends raw on a fresh connection and reads until the server closes it. This suits exchanges that
// the server itself must end; on a kept-alive reply it would wait out WaitClosed's ceiling and
// come back with closed false.
Exchange Speak(const Server& srv, std::string_view raw) {
  RawConn conn(nettest::PortOf(srv));
  EXPECT_TRUE(conn.connected());
  conn.Send(raw);
  Exchange e;
  e.closed = conn.WaitClosed(&e.reply);
  return e;
}

// Counts status lines by their prefix, stepping one character past each hit. A 400 followed by a
// 200 counts 2, which is how a test sees that bytes behind a refused request were answered as a
// request of their own.
int Replies(std::string_view text) {
  int n = 0;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string_view::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

// A router that echoes what it saw and counts the requests that reached it.
struct Echo {
  // Atomic because handlers raise it on the server's threads while the test reads it from its own.
  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<std::string> paths;

  // The catch-all's lambda captures this, so the Echo must outlive the server; the tests declare
  // it before srv, which is then destroyed first. Only the catch-all raises served. Its empty
  // method and "/" pattern take any request that the narrower routes do not, GET and POST alike.
  Router Make() {
    Router r;
    r.Inline("", "/", [this](Request& req) {
      ++served;
      {
        std::lock_guard lk(mu);
        paths.push_back(req.Path);
      }
      // The blank before "body=" lets a test ask for "host= " and so match an empty host and
      // nothing else.
      return Response::Text(200, "path=" + req.Path + " host=" + req.Host() + " body=" + req.Body);
    });
    r.Inline("POST", "/small", [](Request& req) { return Response::Text(200, std::to_string(req.Body.size())); },
             RouteOptions{.BodyLimit = 1024});
    // With its neighbour below this shows that segments are split before they are decoded:
    // /files/a%2Fmeta is one segment named "a/meta" and lands here, while in /files/b/%6Deta the
    // last segment decodes to "meta" and selects the longer pattern.
    r.Inline("GET", "/files/{name}", [](Request& req) { return Response::Text(200, "file " + req.Param("name")); });
    r.Inline("GET", "/files/{name}/meta", [](Request& req) { return Response::Text(200, "meta " + req.Param("name")); });
    return r;
  }
};

// Puts a complete second request behind every malformed one. The server has to answer once, close,
// and treat nothing after the fault as a request, since it can no longer tell where the next one
// begins.
TEST(Protocol, FramingThatCouldBeReadTwoWaysIsRefusedAndClosed) {
  Echo echo;
  auto srv = StartServer(echo.Make());
  // If the server guessed a framing and read on, this would reach the catch-all, adding a second
  // status line and raising served.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The framing argument brings its own CRLFs; the one added here is the blank line that ends the
  // head. The second request therefore stands exactly where a body would.
  auto post = [&](std::string framing) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + smuggled;
  };
  // Here the head is valid and the fault lies in body, which carries its own last chunk and
  // trailer, so the second request starts right after the chunked framing ends.
  auto chunked = [&](std::string body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body + smuggled;
  };
  // In the NUL case the length 10 is passed explicitly, since a plain literal would be cut at the
  // NUL: six characters up to "a", the NUL, "b" and the CRLF.
  struct Case {
    std::string name, raw;
  } cases[] = {
      {"gzip", post("Transfer-Encoding: gzip\r\n")},
      {"identity", post("Transfer-Encoding: identity\r\n")},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n")},
      {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n")},
      {"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n")},
      {"chunked with a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n")},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled},
      {"two lengths", post("Content-Length: 0\r\nContent-Length: 5\r\n")},
      {"signed length", post("Content-Length: +0\r\n")},
      {"folded header", post("X-A: 1\r\n b\r\n")},
      {"space before colon", post("Content-Length : 0\r\n")},
      {"bare LF in the head", "GET / HTTP/1.1\nHost: x\n\n" + smuggled},
      {"NUL in a value", post(std::string("X-A: a\0b\r\n", 10))},
      {"no Host", "GET / HTTP/1.1\r\n\r\n" + smuggled},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled},
      {"ftp target", "GET ftp://x/p HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled},
      {"target with userinfo", "GET http://u@x/p HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled},
      {"NUL in the path", "GET /a.txt%00.html HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled},
      {"bare CR in a chunk extension", chunked("3;a\rb\r\nabc\r\n0\r\n\r\n")},
      {"chunk extension of no token", chunked("3;\"a\"\r\nabc\r\n0\r\n\r\n")},
      {"bare CR in a trailer", chunked("0\r\n\rX-T: 1\r\n\r\n")},
      {"trailer line without a colon", chunked("0\r\nX-T\r\n\r\n")},
      {"folded trailer line", chunked("0\r\nX-T: 1\r\n 2\r\n\r\n")},
  };
  for (const auto& c : cases) {
    Exchange e = Speak(*srv, c.raw);
    EXPECT_TRUE(e.reply.starts_with("HTTP/1.1 400 ")) << c.name << ": " << e.reply;
    EXPECT_TRUE(e.closed) << c.name;
    // Exactly one reply: two would mean that the request behind was answered as well.
    EXPECT_EQ(Replies(e.reply), 1) << c.name << ": " << e.reply;
  }
  // Framed by chunked, but with a coding before it that the server does not implement; and
  // Host values that name no host (RFC 9112 3.2).
  const Case others[] = {
      {"HTTP/1.1 501 ", post("Transfer-Encoding: gzip, chunked\r\n")},
      {"HTTP/1.1 501 ", post("Transfer-Encoding: x-magic\r\nTransfer-Encoding: chunked\r\n")},
      {"HTTP/1.1 400 ", "GET / HTTP/1.1\r\nHost: 127.0.0.1:foo bar\r\n\r\n" + smuggled},
      {"HTTP/1.1 400 ", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n" + smuggled},
      {"HTTP/1.1 400 ", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n" + smuggled},
      {"HTTP/1.1 400 ", "GET / HTTP/1.1\r\nHost: x:80:81\r\n\r\n" + smuggled},
      {"HTTP/1.1 400 ", "GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n" + smuggled},
      // An absolute target's authority stands for Host and is held to the same rules.
      {"HTTP/1.1 400 ", "GET http://127.0.0.1:abc/p HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled},
      {"HTTP/1.1 400 ", "GET http://a%zz/p HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled},
  };
  for (const auto& c : others) {
    Exchange e = Speak(*srv, c.raw);
    // In this table the name field holds the expected start of the reply instead of a label, so
    // failures are identified by the first 60 characters of the request.
    EXPECT_TRUE(e.reply.starts_with(c.name)) << c.raw.substr(0, 60) << ": " << e.reply;
    EXPECT_TRUE(e.closed) << c.raw.substr(0, 60);
    EXPECT_EQ(Replies(e.reply), 1) << e.reply;
  }
  // The catch-all would count the malformed requests as well as those behind them, so zero covers
  // both.
  EXPECT_EQ(echo.served.load(), 0);
}

// These connections may stay open after the reply, so the test reads until the wanted text appears
// instead of waiting for a close as Speak does.
TEST(Protocol, AcceptedFormsAreReadAsTheRfcSays) {
  Echo echo;
  auto srv = StartServer(echo.Make());
  struct Case {
    // want is a piece of the echoed body and not the whole of it. Where it ends in "host= " the
    // blank matters, as it proves the host came out empty.
    std::string name, raw, want;
  } cases[] = {
      {"empty lines before the request line", "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", "path=/a host=x"},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", "path=/a host= "},
      {"absolute target: its authority wins", "GET http://real:81/p?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       "path=/p host=real:81"},
      {"absolute target without a path", "GET HTTPS://real HTTP/1.1\r\nHost: other\r\n\r\n", "path=/ host=real"},
      {"Host with a port, an IPv6 literal, an empty port", "GET /a HTTP/1.1\r\nHost: [::1]:\r\n\r\n", "host=[::1]"},
      {"an empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", "path=/a host= "},
      {"chunked body with an extension and a trailer",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       "body=abc"},
      {"chunk extensions with blanks and a quoted value",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3 ; a = \"q;\\\"\" ;b\r\nabc\r\n0;c=1\r\nX-T: 1\r\n\r\n",
       "body=abc"},
      {"an escaped slash stays in its segment", "GET /files/a%2Fmeta HTTP/1.1\r\nHost: x\r\n\r\n", "file a/meta"},
      {"a literal segment compares decoded", "GET /files/b/%6Deta HTTP/1.1\r\nHost: x\r\n\r\n", "meta b"},
  };
  for (const auto& c : cases) {
    RawConn conn(nettest::PortOf(*srv));
    conn.Send(c.raw);
    std::string got = conn.ReadUntil(c.want);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << c.name << ": " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

TEST(Protocol, OversizedHeadsAndBodiesGetTheirStatus) {
  Echo echo;
  auto srv = StartServer(echo.Make());
  // 70000 bytes is more than 64 KiB (65536), so the same string is too long both as a header line
  // and as a target, and the two cases differ only in status.
  const std::string big(70000, 'a');
  struct Case {
    // The sizes are picked against the limits: chunk size 800 is hexadecimal for 2048, twice what
    // /small allows, and 33554432 is 32 MB. Several cases send no body at all, so their refusal
    // has to come from the head alone.
    std::string name, raw, want;
  } cases[] = {
      {"one header line over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a target over 64 KiB", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"body over the route's limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n",
       "HTTP/1.1 413 "},
      // Announced, never sent: refused on the header, nothing is set aside for it.
      {"32 MB announced", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n", "HTTP/1.1 413 "},
      {"a length of 25 digits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 "},
      {"chunked over the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'b') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      // However its bytes arrive, whole or in pieces.
      {"a chunk size line over 4 KiB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a=" + std::string(6000, 'e') +
           "\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a chunk size line ending in a bare LF",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"chunk data ending in a bare LF",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"an unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nz",
       "HTTP/1.1 417 "},
      {"HTTP/2.0 on this port", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 "},
  };
  for (const auto& c : cases) {
    // Each refusal arrives at once and closes, without waiting for a time-out.
    Exchange e = Speak(*srv, c.raw);
    EXPECT_TRUE(e.reply.starts_with(c.want)) << c.name << ": " << e.reply.substr(0, 80);
    EXPECT_TRUE(e.closed) << c.name;
  }
  // Speaks for the cases sent to the catch-all. The handler of /small does not raise served, so
  // its cases rest on the 413 status.
  EXPECT_EQ(echo.served.load(), 0);

  // The route's own limit admits what fits, and other routes keep the server's limit.
  Client cl;
  // Exactly the limit of 1024 bytes, which must still be admitted: the limit is inclusive.
  auto fits = cl.Post({}, nettest::URL(*srv, "/small"), std::string(1024, 'x'));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->Body, "1024");
  // 64 times the limit of /small, yet accepted here, because a route's BodyLimit applies to that
  // route alone.
  auto larger = cl.Post({}, nettest::URL(*srv, "/other"), std::string(64 * 1024, 'x'));
  ASSERT_TRUE(larger.has_value());
  EXPECT_EQ(larger->Status, 200);
}

TEST(Protocol, RangesAndFilesRefuseWhatTheyCannotServe) {
  // Ten bytes, so valid positions are 0 to 9. A start beyond them is 416 however many digits it
  // has. An oversized suffix means the whole content and an oversized end stops at the last byte,
  // so "8-" with a huge end covers positions 8 and 9; both are 206.
  static constexpr std::string_view kContent = "0123456789";
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("kr_net_proto_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a request can ask for it.
  std::ofstream(dir / "a.txt") << "plain";
  Router r;
  r.Inline("GET", "/bytes", [](Request& req) { return ServeBytes(req, kContent, "text/plain"); });
  // Path is already decoded, and substr(3) takes off "/f/", so /f/a.txt becomes a.txt inside dir.
  // The lambda holds dir by reference, which must outlive the server.
  r.Inline("GET", "/f/", [&](Request& req) { return ServeFile(req, (dir / req.Path.substr(3)).string()); });
  auto srv = StartServer(r);
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"range start of 19 digits", "GET /bytes HTTP/1.1\r\nHost: x\r\nRange: bytes=1234567890123456789-\r\n\r\n",
       "HTTP/1.1 416 "},
      {"range start of 30 digits", "GET /bytes HTTP/1.1\r\nHost: x\r\nRange: bytes=123456789012345678901234567890-\r\n\r\n",
       "HTTP/1.1 416 "},
      {"suffix of 30 digits", "GET /bytes HTTP/1.1\r\nHost: x\r\nRange: bytes=-123456789012345678901234567890\r\n\r\n",
       "HTTP/1.1 206 "},
      {"range end of 30 digits",
       "GET /bytes HTTP/1.1\r\nHost: x\r\nRange: bytes=8-123456789012345678901234567890\r\n\r\n",
       "HTTP/1.1 206 "},
      {"a file name with a NUL", "GET /f/a.txt%00.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"the file itself", "GET /f/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    RawConn conn(nettest::PortOf(*srv));
    conn.Send(c.raw);
    // Stops at the end of the head: the status and the Content-Type are all that is checked, and
    // the connection may stay open afterwards.
    std::string got = conn.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // System calls stop at a NUL while a look at the extension does not, so a.txt could be sent
    // out labelled as HTML. No case here may name that type.
    EXPECT_EQ(got.find("text/html"), std::string::npos) << c.name;
  }
  // Handlers that build the path themselves are refused a NUL too.
  Request req = Request::Make("GET", "/");
  // The length 6 keeps the NUL in front of ".html". Without it the literal would be an empty
  // string, and the call would ask for a.txt itself.
  EXPECT_EQ(ServeFile(req, (dir / "a.txt").string() + std::string("\0.html", 6)).Status, 400);
  fs::remove_all(dir);
}

// A stream route that keeps its sinks, as the event stream does.
struct Streams {
  std::mutex mu;
  // Holding the shared pointers keeps the sinks alive after the producer returns, so the test can
  // send on them later. Guarded by mu, as producers append on the server's threads.
  std::vector<std::shared_ptr<Sink>> sinks;
  std::atomic<int> produced{0};

  // Both lambdas capture this, so the Streams must outlive the server. The handler itself merely
  // returns a response; the inner function runs when a stream is actually started, and that is
  // what produced counts.
  Handler handler() {
    return [this](Request&) {
      return Response::Streaming(
          [this](std::shared_ptr<Sink> sink) {
            ++produced;
            // Sent before the sink is put in the list, so the client gets this line ahead of any
            // event the test sends through Wait's result.
            sink->Send("retry: 2000\n\n");
            std::lock_guard lk(mu);
            sinks.push_back(std::move(sink));
          },
          Headers{{"Content-Type", "text/event-stream"}});
    };
  }
  // Waits for the nth stream started, counting from 1, so n must not be 0. Entries are not
  // removed, which keeps the index stable. Returns null when the stream does not come in time, and
  // the caller has to check for that.
  std::shared_ptr<Sink> Wait(size_t n) {
    std::shared_ptr<Sink> got;
    (void)testkit::Eventually([&] {
      std::lock_guard lk(mu);
      if (sinks.size() >= n) got = sinks[n - 1];
      return got != nullptr;
    });
    return got;
  }
};

TEST(Protocol, StreamLivesOnWhateverTheClientSendsAfterItsRequest) {
  Streams st;
  Router r;
  r.Inline("GET", "/api/stream", st.handler());
  // The copied handler still points at the same st, so both routes fill one list. That is why the
  // loop below asks for sink 1 and then sink 2.
  r.Blocking("GET", "/api/slow-stream", [h = st.handler()](Request& req, const base::Token&) { return h(req); });
  auto srv = StartServer(r);
  int n = 0;
  for (std::string path : {"/api/stream", "/api/slow-stream"}) {
    RawConn conn(nettest::PortOf(*srv));
    // A trailing CRLF in the same packet as the request, more bytes later.
    conn.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n\r\n");
    auto sink = st.Wait(++n);
    ASSERT_TRUE(sink) << path;
    std::string got = conn.ReadUntil("retry: 2000");
    ASSERT_NE(got.find("retry: 2000"), std::string::npos) << path;
    // A complete second request in the middle of a stream: it must neither end the stream nor
    // break up its events.
    conn.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    // The junk goes out after each event, so event 0 follows the extra request, events 1 and 2
    // follow junk, and the Closed check comes after the last of it.
    for (int i = 0; i < 3; ++i) {
      std::string mark = "data: " + std::to_string(i) + "\n\n";
      EXPECT_TRUE(sink->Send(mark)) << path;
      got = conn.ReadUntil(mark);
      EXPECT_NE(got.find(mark), std::string::npos) << path << " event " << i;
      conn.Send("junk");
    }
    EXPECT_FALSE(sink->Closed()) << path;
  }
}

TEST(Protocol, HeadOfAStreamGetsItsHeadAndNoStream) {
  Streams st;
  Router r;
  r.Inline("GET", "/api/stream", st.handler());
  auto srv = StartServer(r);
  RawConn conn(nettest::PortOf(*srv));
  conn.Send("HEAD /api/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = conn.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  // A stream's length is unknown when its head is built; BuildHead writes no Content-Length for
  // one, and HEAD must show the same.
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  // The connection stays usable and no stream was started.
  conn.Send("HEAD /api/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  got = conn.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  // The producer raises this before it does anything else, so zero shows that neither HEAD started
  // it.
  EXPECT_EQ(st.produced.load(), 0);
}

// Fills two limits in turn. One held request takes the only worker, so a second blocking request
// is refused while its connection lives on; then held, busy and third take all three connections,
// so a fourth client is refused and closed.
TEST(Protocol, FullWorkerSetAndConnectionCapAnswer503) {
  ServerOptions opts;
  opts.MaxWorkers = 1;
  opts.MaxConnections = 3;
  std::atomic<bool> entered{false};
  base::CancelSource release;
  Router r;
  // Occupies the only worker until release is cancelled at the end of the test. entered is set
  // first, as the sign that the place is taken.
  r.Blocking("GET", "/hold", [&](Request&, const base::Token& tok) {
    entered = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    release.token().Wait(cv, lk, [&] { return tok.Done(); });
    return Response::Text(200, "held");
  });
  r.Inline("GET", "/now", [](Request&) { return Response::Text(200, "now"); });
  auto srv = StartServer(r, opts);

  RawConn held(nettest::PortOf(*srv));
  held.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait the second request could get the worker first, and the wrong connection
  // would be refused.
  ASSERT_TRUE(testkit::Eventually([&] { return entered.load(); }));
  RawConn busy(nettest::PortOf(*srv));
  busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string refused = busy.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  // Inline routes are not held up by a full worker set. (The start of a next request
  // follows, so that the connection never waits idle and keeps its place below.)
  busy.Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\nGET /now HTTP/1.1\r\n");
  EXPECT_NE(busy.ReadUntil("now").find("now"), std::string::npos);

  RawConn third(nettest::PortOf(*srv));
  third.Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\nGET /now HTTP/1.1\r\n");
  EXPECT_NE(third.ReadUntil("now").find("HTTP/1.1 200 "), std::string::npos);
  // A fourth connection is over the cap: answered 503 and closed at once.
  Exchange over = Speak(*srv, "GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  // /now is an inline route and needs no worker, so this 503 can only come from the connection
  // cap.
  EXPECT_TRUE(over.reply.starts_with("HTTP/1.1 503 ")) << over.reply;
  EXPECT_TRUE(over.closed);

  release.Cancel();
  // The refusals around it must not have cost the held request its own reply.
  EXPECT_NE(held.ReadUntil("held").find("held"), std::string::npos);
}

TEST(Protocol, ThousandSlowHeadersLeaveANormalClientAnswered) {
  constexpr int kSlow = 1000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Both ends of a loopback connection belong to this process, so 1000 clients need 2000
  // descriptors; 200 more are left for everything else.
  if (rl.rlim_cur < 2 * kSlow + 200) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * kSlow + 200);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Reached when the hard limit is below 2200: with a hard limit of 1024, for example, rlim_cur
  // becomes 1024 and the test is skipped.
  if (rl.rlim_cur < 2 * kSlow + 200) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " is too low";
  Echo echo;
  auto srv = StartServer(echo.Make());
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConn>(nettest::PortOf(*srv)));
    ASSERT_TRUE(slow.back()->connected()) << i;
    // Stops inside a header value, so the server has to keep an unfinished head for every one of
    // these connections.
    slow.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  for (auto& c : slow) c->Send("a");  // still coming, byte by byte
  Client cl;
  auto resp = cl.Get({}, nettest::URL(*srv, "/normal"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  // Just the normal request: none of the slow heads was ever completed, so none may reach the
  // handler.
  EXPECT_EQ(echo.served.load(), 1);
}

}  // namespace
}  // namespace net
