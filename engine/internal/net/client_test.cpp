#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/server.h"
#include "net/test_helpers.h"
#include "testing/eventually.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A small site: a handler that waits until its client goes away, redirects of all kinds,
// a large body and a counter of requests that reached the server.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Blocking("GET", "/hang", [this](Request&, const base::Token& tok) {
      // Set before the wait starts, so a test that sees it knows its request is inside the handler
      // and not still on its way.
      hung_ = true;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      // The condition is never true, so a wake-up alone does not end the wait; it takes the token
      // to release the handler.
      tok.Wait(cv, lk, [] { return false; });
      hang_cancelled_ = tok.Done();
      return Response::Text(200, "late");
    });
    r_.Inline("GET", "/to/{where}", [this](Request& req) {
      std::string where = req.Param("where");
      if (where == "file") return Response::Redirect(302, "file:///etc/passwd");
      if (where == "ftp") return Response::Redirect(302, "ftp://127.0.0.1/x");
      if (where == "loop") return Response::Redirect(302, "/to/loop");
      // srv_ is still null when this handler is registered. It is read only when a request comes
      // in, by which time the server and its port exist.
      return Response::Redirect(302, "http://" + srv_->Addr() + "/hello");
    });
    r_.Inline("GET", "/hello", [](Request& req) { return Response::Text(200, "hello " + req.HeaderValue("X-Kind")); });
    r_.Inline("GET", "/gone", [](Request&) { return Response::Text(404, "no such result"); });
    r_.Inline("GET", "/big", [](Request&) { return Response::Text(200, std::string(100000, 'b')); });
    // The empty method and the path "/" take whatever has no route of its own, such as PATCH /any.
    // The reply echoes method and body, so a POST of "7" comes back as "POST 7".
    r_.Inline("", "/", [this](Request& req) {
      ++reached_;
      return Response::Text(200, req.Method + " " + req.Body);
    });
    srv_ = nettest::StartServer(r_);
  }

  std::string url(std::string_view path) { return nettest::URL(*srv_, path); }

  Router r_;
  std::unique_ptr<Server> srv_;
  // Handlers set these while the test's own thread reads them, hence the atomics.
  std::atomic<bool> hung_{false};
  std::atomic<bool> hang_cancelled_{false};
  std::atomic<int> reached_{0};
};

TEST_F(ClientTest, MethodsBodiesAndFinalURL) {
  Client c;
  for (std::string m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    ClientRequest req;
    req.Method = m;
    req.URL = url("/any");
    // GET goes out without a body, so its echo is "GET " with the trailing blank.
    req.Body = m == "GET" ? "" : "{\"a\":1}";
    auto resp = c.Do(req);
    ASSERT_TRUE(resp.has_value()) << m << ": " << resp.error().Message();
    EXPECT_EQ(resp->Body, m + " " + req.Body);
  }

  // The redirect leads to /hello, which echoes X-Kind: the text "hello kind" shows that the
  // request's header was sent again on the second hop. Its 10 bytes are the content-length
  // expected below.
  auto followed = c.Get({}, url("/to/hello"), {{"X-Kind", "kind"}});
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  EXPECT_EQ(followed->Status, 200);
  EXPECT_EQ(followed->Body, "hello kind");
  EXPECT_EQ(followed->URL, url("/hello"));
  EXPECT_EQ(followed->Header.Get("content-length"), "10");

  // With following turned off, the 302 itself is the result and counts as success, with its
  // Location left for the caller to read.
  ClientRequest no_follow;
  no_follow.URL = url("/to/hello");
  no_follow.FollowRedirects = false;
  auto stay = c.Do(no_follow);
  ASSERT_TRUE(stay.has_value());
  EXPECT_EQ(stay->Status, 302);
  EXPECT_EQ(stay->Header.Get("Location"), url("/hello"));
}

TEST_F(ClientTest, RedirectsOnlyToHttpAndWithinTheLimit) {
  ClientOptions opts;
  // /to/loop always answers with its own address, so any finite limit is reached; a small one
  // keeps the test short.
  opts.MaxRedirects = 3;
  Client c(opts);
  struct Case {
    std::string path;
    const base::ErrorId* want;
  } cases[] = {
      {"/to/file", &ErrUnsupportedScheme},
      {"/to/ftp", &ErrUnsupportedScheme},
      {"/to/loop", &ErrTooManyRedirects},
  };
  for (const auto& tc : cases) {
    auto resp = c.Get({}, url(tc.path));
    ASSERT_FALSE(resp.has_value()) << tc.path;
    EXPECT_TRUE(base::Is(resp.error(), *tc.want)) << tc.path << ": " << resp.error().Message();
  }
  // These fail on the address given by the caller, without a redirect. In "localhost:80/x" the
  // text before the first colon stands where a scheme would, so it is refused like the others.
  for (std::string bad : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://x", "localhost:80/x"}) {
    auto resp = c.Get({}, bad);
    ASSERT_FALSE(resp.has_value()) << bad;
    EXPECT_TRUE(base::Is(resp.error(), ErrUnsupportedScheme)) << bad << ": " << resp.error().Message();
  }
}

TEST_F(ClientTest, ControlCharactersAreRefusedBeforeSending) {
  Client c;
  // Each case spoils either the header or the target and leaves the other valid, so the expected
  // error has one cause. The NUL case passes its length, 3, because a string built from the bare
  // literal would end at "v".
  struct Case {
    std::string name;
    std::string header, value, target;
    const base::ErrorId* want;
  } cases[] = {
      {"CR LF in a value", "X-A", "v\r\nX-Injected: 1", "/", &ErrBadHeader},
      {"LF in a value", "X-A", "v\nw", "/", &ErrBadHeader},
      {"NUL in a value", "X-A", std::string("v\0w", 3), "/", &ErrBadHeader},
      {"other control", "X-A", "v\x01w", "/", &ErrBadHeader},
      {"DEL", "X-A", "v\x7fw", "/", &ErrBadHeader},
      {"blank in a name", "X A", "v", "/", &ErrBadHeader},
      {"colon in a name", "X:A", "v", "/", &ErrBadHeader},
      {"CR LF in the address", "X-A", "v", "/a\r\nX-B: 1", &ErrBadURL},
      {"blank in the address", "X-A", "v", "/a b", &ErrBadURL},
  };
  for (const auto& tc : cases) {
    ClientRequest req;
    req.URL = url(tc.target);
    req.Header.Set(tc.header, tc.value);
    auto resp = c.Do(req);
    ASSERT_FALSE(resp.has_value()) << tc.name;
    EXPECT_TRUE(base::Is(resp.error(), *tc.want)) << tc.name << ": " << resp.error().Message();
  }
  // The paths used above have no route of their own, so a request that got through would have been
  // counted here.
  EXPECT_EQ(reached_.load(), 0);

  // A tab and UTF-8 text are ordinary header content.
  ClientRequest ok;
  ok.URL = url("/");
  ok.Header.Set("X-A", "a\tb 巢芽");
  EXPECT_TRUE(c.Do(ok).has_value());
  EXPECT_EQ(reached_.load(), 1);
}

TEST_F(ClientTest, TimeoutIsADeadlineAndTheServerSeesTheClientLeave) {
  Client c;
  ClientRequest req;
  req.URL = url("/hang");
  // On a loaded machine the deadline can pass before the request reaches the handler:
  // then try again with a longer one.
  for (req.Timeout = 200ms; !hung_.load() && req.Timeout <= 60s; req.Timeout *= 4) {
    // Each try must end in ErrDeadline, whether or not the handler was reached. The time-outs run
    // 200, 800, 3200, 12800 and 51200 ms; the next, 204800 ms, is past the 60 s bound and ends the
    // loop.
    auto resp = c.Do(req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadline)) << resp.error().Message();
  }
  EXPECT_TRUE(hung_.load());
  // The server learns of the closed connection some time after the client has returned, so the
  // flag is polled instead of read once.
  EXPECT_TRUE(testkit::Eventually([&] { return hang_cancelled_.load(); }));

  // The client's default applies when the request sets none.
  ClientOptions opts;
  opts.Timeout = 150ms;
  Client short_default(opts);
  auto again = short_default.Get({}, url("/hang"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrDeadline));
}

TEST_F(ClientTest, CancellationAbortsAHangingRequest) {
  Client c;
  base::CancelSource src;
  // Cancelling only once the handler is running makes this a test of a request in flight, not of
  // one that has yet to be sent.
  std::thread canceller([&] {
    EXPECT_TRUE(testkit::Eventually([&] { return hung_.load(); }));
    src.Cancel();
  });
  auto resp = c.Get(src.token(), url("/hang"));
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().Message();
  EXPECT_TRUE(base::IsCancellation(resp.error()));

  // An already cancelled token sends nothing.
  auto before = c.Get(src.token(), url("/"));
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(base::Is(before.error(), base::ErrCanceled));
  // The earlier request went to /hang, which does not count, so zero here speaks for the call to
  // "/" alone.
  EXPECT_EQ(reached_.load(), 0);

  // A token with a deadline ends the call with ErrDeadline.
  auto dl = base::WithTimeout(base::Token(), 150ms);
  auto late = c.Get(dl.token(), url("/hang"));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadline)) << late.error().Message();
}

TEST_F(ClientTest, BodyCapFailsOrTruncates) {
  Client c;
  ClientRequest req;
  req.URL = url("/big");
  req.MaxBody = 1000;
  // The body has 100000 bytes against a cap of 1000, and failing is what happens when Cap is left
  // at its default.
  auto capped = c.Do(req);
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(base::Is(capped.error(), ErrTooLarge)) << capped.error().Message();

  req.Cap = BodyCap::Truncate;
  auto cut = c.Do(req);
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->Body, std::string(1000, 'b'));
  EXPECT_EQ(cut->Status, 200);

  req.MaxBody = 100000;  // exactly the size: no cap reached
  req.Cap = BodyCap::Fail;
  auto exact = c.Do(req);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->Truncated);
  EXPECT_EQ(exact->Body.size(), 100000u);
}

TEST_F(ClientTest, BodySinkStreamsAndItsErrorAborts) {
  Client c;
  std::string got;
  ClientRequest req;
  req.URL = url("/big");
  req.BodySink = [&](std::string_view chunk) {
    got.append(chunk);
    return base::Error();
  };
  auto resp = c.Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // The bytes went to the sink, so the reply's own Body stays empty.
  EXPECT_EQ(resp->Body, "");
  EXPECT_EQ(got, std::string(100000, 'b'));

  // An error reply never reaches the sink; its text stays readable.
  got.clear();
  req.URL = url("/gone");
  auto missing = c.Do(req);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->Body, "no such result");
  EXPECT_EQ(got, "");

  req.URL = url("/big");
  const base::Error disk_full = base::New("disk full");
  req.BodySink = [&](std::string_view) { return disk_full; };
  auto failed = c.Do(req);
  ASSERT_FALSE(failed.has_value());
  // The sink's own error can be recognised in the result, so a caller can tell its failure from
  // one of the network.
  EXPECT_TRUE(base::Is(failed.error(), disk_full));
}

TEST_F(ClientTest, AddressVetoRefusesBeforeConnecting) {
  ClientOptions refuse;
  // The hook is given the address as text, and false refuses it.
  refuse.AllowIP = [](const std::string& ip) { return ip != "127.0.0.1"; };
  refuse.RefusedText = "不允许抓取内网或保留地址";
  Client c(refuse);
  auto resp = c.Get({}, url("/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrAddressRefused)) << resp.error().Message();
  EXPECT_NE(resp.error().Message().find("不允许抓取内网或保留地址"), std::string::npos);
  EXPECT_EQ(reached_.load(), 0);

  // A redirect is checked too.
  std::vector<std::string> offered;
  ClientOptions watch;
  // Returning true lets the call go on, so this hook merely records what it is asked about.
  watch.AllowIP = [&](const std::string& ip) {
    offered.push_back(ip);
    return true;
  };
  Client w(watch);
  auto ok = w.Get({}, url("/to/hello"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered[0], "127.0.0.1");
}

TEST_F(ClientTest, ConnectionFailureIsAPlainError) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // Kept before the listener is replaced. The replacement is bound while the first still holds its
  // port, so it gets a different one, and the move then releases the first.
  std::string addr = l->Addr();
  *l = std::move(*Listener::Listen("127.0.0.1:0"));  // frees addr: nothing listens there now
  Client c;
  auto resp = c.Get({}, "http://" + addr + "/");
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(base::IsCancellation(resp.error()));
  EXPECT_NE(resp.error().Message().find("GET http://" + addr), std::string::npos) << resp.error().Message();
}

TEST_F(ClientTest, ConcurrentCallsShareOneClient) {
  Client c;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      for (int k = 0; k < 10; ++k) {
        // Since k stays below 100, each of the bodies is unique: i = 3 and k = 7 give "307". A
        // reply handed to the wrong call would show up as a mismatch.
        auto resp = c.Post({}, url("/"), std::to_string(i * 100 + k));
        if (!resp || resp->Body != "POST " + std::to_string(i * 100 + k)) return false;
      }
      return true;
    }));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get());
  // 16 threads with 10 calls each; a lost request or one sent twice would change the sum.
  EXPECT_EQ(reached_.load(), 160);
}

}  // namespace
}  // namespace net
