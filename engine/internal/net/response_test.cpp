/*
 * Runs the byte and file responses through a real server and client, so status, headers and body
 * are checked as they arrive. One table of ranges is applied by CheckRanges to both kinds of
 * response, which must agree because they hold the same twenty bytes. The file tests work in a
 * temporary directory with a fixed modification time, which makes the dates predictable. The
 * remaining tests cover a shared prefix sent by several connections at once, the content type
 * table and the HTTP date functions.
 */
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/internal.h"
#include "net/server.h"
#include "net/test_helpers.h"

namespace net {
namespace {

// 0123456789abcdefghij: twenty bytes whose positions are easy to read.
constexpr std::string_view kContent = "0123456789abcdefghij";

struct RangeCase {
  std::string name;
  std::string range;  // "" sends no Range header
  int status;
  std::string body;
  std::string content_range;
};

// Each row is for content of 20 bytes, so the last position is 19. The rows separate ranges that
// are cut to fit (206), ranges that select nothing (416) and headers that are ignored (200 with
// everything and no Content-Range).
const RangeCase kRangeCases[] = {
    {"no range", "", 200, std::string(kContent), ""},
    {"first ten", "bytes=0-9", 206, "0123456789", "bytes 0-9/20"},
    {"last five", "bytes=-5", 206, "fghij", "bytes 15-19/20"},
    {"from five", "bytes=5-", 206, "56789abcdefghij", "bytes 5-19/20"},
    {"end past the size is clamped", "bytes=18-100", 206, "ij", "bytes 18-19/20"},
    {"suffix longer than the content", "bytes=-50", 206, std::string(kContent), "bytes 0-19/20"},
    {"start past the end", "bytes=20-", 416, "", "bytes */20"},
    {"far out of range", "bytes=100-200", 416, "", "bytes */20"},
    {"empty suffix", "bytes=-0", 416, "", "bytes */20"},
    {"several ranges are served whole", "bytes=0-1,4-5", 200, std::string(kContent), ""},
    {"other units are ignored", "items=0-1", 200, std::string(kContent), ""},
    {"reversed range is ignored", "bytes=9-2", 200, std::string(kContent), ""},
};

// The server must answer the path with kContent, whatever its source. Failures carry the row's
// name, since all rows share these lines.
void CheckRanges(const Server& srv, const std::string& path) {
  Client c;
  for (const auto& tc : kRangeCases) {
    Headers h;
    if (!tc.range.empty()) h.Set("Range", tc.range);
    auto resp = c.Get({}, nettest::URL(srv, path), h);
    ASSERT_TRUE(resp.has_value()) << tc.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->Status, tc.status) << tc.name;
    // A 416 carries an explanatory text that the table leaves out, so body and length are checked
    // only for the other rows.
    if (tc.status != 416) {
      EXPECT_EQ(resp->Body, tc.body) << tc.name;
    }
    EXPECT_EQ(resp->Header.Get("Content-Range"), tc.content_range) << tc.name;
    EXPECT_EQ(resp->Header.Get("Accept-Ranges"), "bytes") << tc.name;
    if (tc.status != 416) {
      // The length must be that of the part sent: 5 for "bytes=-5", not 20.
      EXPECT_EQ(resp->Header.Get("Content-Length"), std::to_string(tc.body.size())) << tc.name;
    }
  }
}

TEST(ServeBytes, SingleRangesOverTheWire) {
  auto srv = nettest::StartServer([](Request& r) { return ServeBytes(r, kContent, "text/plain"); });
  CheckRanges(*srv, "/embedded.txt");
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("kr_net_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "sub");
    // The temporary stream is closed at the end of this statement. It has to be, because a write
    // flushed after utime would replace the fixed time.
    std::ofstream(dir_ / "clip.mp4", std::ios::binary) << kContent;
    struct utimbuf t{1700000000, 1700000000};
    ::utime((dir_ / "clip.mp4").c_str(), &t);
    // The leading slash is cut off because joining a directory with an absolute path yields the
    // absolute path alone, outside dir_.
    srv_ = nettest::StartServer([this](Request& r) { return ServeFile(r, (dir_ / r.Path.substr(1)).string()); });
  }
  void TearDown() override {
    // The handler reads dir_, so the server goes first, before the files are removed.
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ServeFileTest, RangesTypesAndConditionalRequests) {
  CheckRanges(*srv_, "/clip.mp4");

  Client c;
  auto whole = c.Get({}, nettest::URL(*srv_, "/clip.mp4"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->Header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // The date equals the file's own time, which is the boundary case: not newer means 304. The
  // request after it uses an earlier date and gets the file.
  auto not_modified = c.Get({}, nettest::URL(*srv_, "/clip.mp4"), {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  ASSERT_TRUE(not_modified.has_value());
  EXPECT_EQ(not_modified->Status, 304);
  EXPECT_EQ(not_modified->Body, "");
  auto modified = c.Get({}, nettest::URL(*srv_, "/clip.mp4"), {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  ASSERT_TRUE(modified.has_value());
  EXPECT_EQ(modified->Status, 200);

  // Three ways to the same 404: the name does not exist, it is a directory, or it goes through a
  // regular file as if that were a directory.
  for (std::string missing : {"/nope.mp4", "/sub", "/clip.mp4/x"}) {
    auto resp = c.Get({}, nettest::URL(*srv_, missing));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Status, 404) << missing;
    EXPECT_EQ(resp->Body, "404 page not found") << missing;
  }

  // HEAD must announce the length GET would have, yet bring no body.
  ClientRequest head;
  head.Method = "HEAD";
  head.URL = nettest::URL(*srv_, "/clip.mp4");
  auto h = c.Do(head);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Status, 200);
  EXPECT_EQ(h->Header.Get("Content-Length"), "20");
  EXPECT_EQ(h->Body, "");
}

TEST_F(ServeFileTest, LargeFileArrivesWhole) {
  std::string big;
  // The repeating alphabet makes a shifted or swapped piece show up in the comparison, which equal
  // bytes would hide.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  std::ofstream(dir_ / "big.bin", std::ios::binary) << big;
  Client c;
  auto resp = c.Get({}, nettest::URL(*srv_, "/big.bin"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(resp->Body, big);
}

// A shared prefix goes out ahead of the body on every connection that holds it, and the
// replies let go of it once written; Router::Serve hands the bytes back joined.
TEST(SharedPrefix, GoesBeforeTheBodyAndIsReleased) {
  auto big = std::make_shared<std::string>();
  for (int i = 0; i < 3000000; ++i) big->push_back(static_cast<char>('a' + i % 26));  // more than a socket takes at once
  Router r;
  r.Inline("GET", "/shared", [big](Request&) {
    Response resp = Response::JSON(200, "-tail");
    // The view leaves out the last byte of the buffer, so a reply that sent the whole owner
    // instead of the view would fail the comparison.
    resp.Prefix = SharedBytes{big, std::string_view(*big).substr(0, big->size() - 1)};
    return resp;
  });
  std::string want = big->substr(0, big->size() - 1) + "-tail";
  Request direct = Request::Make("GET", "/shared");
  EXPECT_EQ(r.Serve(direct).Body, want);
  // Counted before the server starts and compared after it is gone, so any reference taken in
  // between must have been given back.
  long held = big.use_count();  // the route's copy and this one
  auto srv = nettest::StartServer(r);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      Client c;
      // The second request on the same client shows that a reply with a prefix leaves the client
      // able to fetch again. Four threads with two requests each make the 8 expected below.
      for (int k = 0; k < 2; ++k) {
        auto resp = c.Get({}, nettest::URL(*srv, "/shared"));
        if (resp && resp->Status == 200 && resp->Body == want &&
            resp->Header.Get("Content-Length") == std::to_string(want.size())) {
          // The threads only count successes; the expectation is checked after the join, when no
          // thread still uses the captured locals.
          ++good;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 8);
  Client c;
  ClientRequest head;
  head.Method = "HEAD";
  head.URL = nettest::URL(*srv, "/shared");
  auto h = c.Do(head);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // The length covers prefix and body together: 2999999 + 5 = 3000004.
  EXPECT_EQ(h->Header.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(h->Body, "");
  // Stopping the server first releases whatever its connections and handler still hold; otherwise
  // the count could be read too early.
  srv.reset();
  EXPECT_EQ(big.use_count(), held) << "a reply kept the shared bytes";
}

TEST(ContentType, TableAndRegistration) {
  EXPECT_EQ(ContentTypeFor("/x/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("font.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("noext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("dir.d/noext"), "application/octet-stream");
  // The entry stays in the process-wide table after this test, so the extension is one the
  // built-in list does not have.
  RegisterContentType(".kr", "application/x-kestrun");
  EXPECT_EQ(ContentTypeFor("a.kr"), "application/x-kestrun");
}

TEST(HttpDate, RoundTrip) {
  // The same moment is used in both directions, so formatting and parsing are checked against a
  // fixed value and not just against each other.
  EXPECT_EQ(internal::HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(internal::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(internal::ParseHttpDate("yesterday"), std::nullopt);
}

}  // namespace
}  // namespace net
