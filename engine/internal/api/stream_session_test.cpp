// The online edition's event stream ends with the session it was opened under.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/test_online.h"
#include "auth/auth.h"
#include "net/client.h"
#include "store/store.h"
#include "testing/eventually.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testonline::Online;

// Reads one stream on a thread of its own until the server ends it.
class StreamReader {
 public:
  StreamReader(const std::string& addr, const std::string& cookie) {
    net::ClientOptions o;
    o.EnvProxy = false;
    http_ = std::make_unique<net::Client>(o);
    net::ClientRequest req;
    req.URL = "http://" + addr + "/api/stream";
    req.Header.Set("Cookie", "kr_session=" + cookie);
    req.Token = cancel_.token();
    req.BodySink = [this](std::string_view piece) -> base::Error {
      std::lock_guard lk(mu_);
      text_.append(piece);
      return {};
    };
    reader_ = std::thread([this, req] {
      (void)http_->Do(req);
      ended_ = true;
    });
  }
  ~StreamReader() {
    cancel_.Cancel();
    reader_.join();
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }
  // How often s was received.
  size_t Count(std::string_view s) {
    std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + s.size())) ++n;
    return n;
  }
  bool Ended() const { return ended_; }

 private:
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> ended_{false};
  base::CancelSource cancel_;
  std::unique_ptr<net::Client> http_;
  std::thread reader_;
};

constexpr std::string_view kOpened = R"(data: {"type":"stats")";

std::string newProject(Online& o, const std::string& cookie) {
  auto r = o.Send("POST", "/api/projects", {{"title", "剧"}}, cookie);
  EXPECT_EQ(r.Status, 201) << r.Body;
  return r.JSON().value("id", "");
}

void retitle(Online& o, const std::string& pid, const std::string& title, const std::string& cookie) {
  auto r = o.Send("PATCH", "/api/projects/" + pid, {{"title", title}}, cookie);
  EXPECT_EQ(r.Status, 200) << r.Body;
}

// Signing out ends that session's streams at once (no ping could: it is an hour away);
// the user's other session keeps its stream and sees what the signed-out one no longer does.
TEST(StreamSession, SignOutEndsItsStreamsAtOnce) {
  Online o;
  o.streamPing = 1h;
  o.build(std::string(testonline::kSecret));
  std::string addr = o.Serve();
  std::string s1 = o.SignIn(testonline::lin());
  std::string s2 = o.SignIn(testonline::lin());
  std::string pid = newProject(o, s2);

  StreamReader out(addr, s1), stays(addr, s2);
  ASSERT_TRUE(testkit::Eventually([&] { return out.Has(kOpened) && stays.Has(kOpened); }));
  retitle(o, pid, "before", s2);
  ASSERT_TRUE(testkit::Eventually([&] { return out.Has("before") && stays.Has("before"); }));

  auto bye = o.Do({.Method = "POST", .Target = "/api/auth/logout", .Cookie = s1});
  ASSERT_EQ(bye.Status, 200);
  EXPECT_TRUE(testkit::Eventually([&] { return out.Ended(); }, 10s)) << "the signed-out stream is still open";

  constexpr int kAfter = 20;
  for (int i = 0; i < kAfter; ++i) retitle(o, pid, "after-" + std::to_string(i), s2);
  ASSERT_TRUE(testkit::Eventually([&] { return stays.Has("after-" + std::to_string(kAfter - 1)); }));
  EXPECT_FALSE(stays.Ended());
  size_t leaked = out.Count("after-");
  EXPECT_EQ(leaked, 0u) << out.Text();
  std::printf("events on the signed-out stream after sign-out: %zu of %d\n", leaked, kAfter);
}

// A session that expires, or goes without a sign-out, ends its stream by the next ping,
// and no event reaches the stream once it has expired, ping or not.
TEST(StreamSession, ExpiredOrVanishedSessionEndsTheStream) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ping;
    bool expire;         // else the session is deleted behind the stream's back
    bool eventAfterEnd;  // an event of the user's project once the session is over
  } cases[] = {
      {"expired while idle", 200ms, true, false},
      {"expired, then an event before any ping", 1h, true, true},
      {"session gone without sign-out", 200ms, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Online o;
    o.streamPing = c.ping;
    o.build(std::string(testonline::kSecret));
    std::string addr = o.Serve();
    std::string owner = o.SignIn(testonline::lin());
    std::string pid = newProject(o, owner);

    auto token = auth::NewToken();
    ASSERT_TRUE(token.has_value());
    const int64_t expiresAt = store::Now() + (c.expire ? 1500 : 3'600'000);
    ASSERT_FALSE(o.rig.st->PutSession(token->Hash, store::Session{testonline::lin().ID, expiresAt, "", 0}));

    StreamReader s(addr, token->Token);
    ASSERT_TRUE(testkit::Eventually([&] { return s.Has(kOpened); }));
    retitle(o, pid, "live", owner);
    ASSERT_TRUE(testkit::Eventually([&] { return s.Has("live"); }));

    if (c.expire) {
      ASSERT_TRUE(testkit::Eventually([&] { return store::Now() > expiresAt; }));
    } else {
      ASSERT_FALSE(o.rig.st->DeleteSession(token->Hash));
    }
    if (c.eventAfterEnd) retitle(o, pid, "late", owner);
    EXPECT_TRUE(testkit::Eventually([&] { return s.Ended(); }, 10s)) << "the stream outlived its session";
    EXPECT_FALSE(s.Has("late")) << s.Text();
  }
}

}  // namespace
}  // namespace api
