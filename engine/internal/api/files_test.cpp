// Media and front-end files under conditional and range requests, case by case as RFC 9110
// evaluates them: status, body length and validators. Spoken byte for byte, so that no
// client adds or decodes anything.

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/server.h"
#include "net/server.h"
#include "net/test_helpers.h"
#include "pipeline/test_rig.h"
#include "webui/webui.h"

namespace api {
namespace {

// A reply split into its parts. The status stays 0 when no complete head arrived, so the caller's
// status check fails instead of the parsing.
struct Raw {
  int status = 0;
  net::Headers header;
  std::string body;
};

// One request on a fresh connection ("Connection: close"), read to the end.
Raw exchange(const net::Server& srv, std::string_view method, std::string_view path, const net::Headers& h) {
  net::nettest::RawConn conn(net::nettest::PortOf(srv));
  EXPECT_TRUE(conn.connected());
  // Closing the connection marks the end of the reply, so the body is whatever follows the head up
  // to the close. Content-Length is not consulted and no transfer or content coding is undone.
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  conn.Send(req + "\r\n");
  std::string got;
  EXPECT_TRUE(conn.WaitClosed(&got));
  Raw r;
  size_t eoh = got.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 bytes long, with the code in the three from offset 9. Anything shorter
  // has no code to read.
  if (eoh == std::string::npos || got.size() < 12) return r;
  r.status = std::stoi(got.substr(9, 3));
  std::string_view head = std::string_view(got).substr(0, eoh);
  head.remove_prefix(head.find("\r\n") + 2);
  while (!head.empty()) {
    // The head was cut before its final blank line, so its last line has no line end: find gives
    // npos, the line takes all that remains and the empty head ends the loop.
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    // Expects "Name: value" with exactly one space after the colon, which the 2 skips together
    // with the colon.
    r.header.Add(line.substr(0, colon), line.substr(colon + 2));
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  }
  r.body = got.substr(eoh + 4);
  return r;
}

constexpr std::string_view kScript = "console.log('the bundle of this build, long enough for a range');";
constexpr std::string_view kPage = "<!doctype html><title>Kestrun</title>";
constexpr std::string_view kPacked = "gzip bytes of the bundle";
// The tests rely on how the rows differ: the first has only a gzip form, the second has gzip and
// brotli forms, and the index page has neither. The last column, put in quotes, is the ETag
// expected for the plain bytes.
const webui::File kFiles[] = {
    {"assets/app-1a2b.js", kScript, "text/javascript; charset=utf-8", kPacked, {}, "0123456789abcdef"},
    {"assets/both-3c4d.js", kScript, "text/javascript; charset=utf-8", "gzip form", "brotli form", "00112233aabbccdd"},
    {"index.html", kPage, "text/html; charset=utf-8", {}, {}, "fedcba9876543210"},
};
// Handed to the servers by address, so it has to outlive them; at namespace scope it does.
const webui::Tree kTree{kFiles};

constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The HTTP form of kMtime; the two must be changed together. kEarlier and kLater need only lie on
// either side of it.
constexpr std::string_view kModified = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr std::string_view kEarlier = "Mon, 13 Nov 2023 00:00:00 GMT";
constexpr std::string_view kLater = "Wed, 15 Nov 2023 00:00:00 GMT";

// Runs the real handler behind a listening server on loopback, with one clip on disk and the
// front-end tree above. Each test gets a new rig, server and clip, so the test that rewrites the
// clip does not disturb the others.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::New(Deps{.Cfg = rig.cfg, .Store = rig.st, .Hub = rig.hub, .Engine = rig.eng, .UI = &kTree});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    api = *s;
    // Port 0 lets the system pick a free port; exchange asks the server which one it got.
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    http = std::make_unique<net::Server>(api->Handler());
    // Start returns an error, which is true on failure; hence the FALSE.
    ASSERT_FALSE(http->Start(std::move(*l)));
    // A clip of 1,000 bytes with a modification time inside a second.
    auto dir = std::filesystem::path(rig.cfg.DataDir) / "projects" / "p1" / "clips";
    std::filesystem::create_directories(dir);
    // What follows DataDir here is what follows /media/ in the URL the tests request.
    clip = (dir / "s1.mp4").string();
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    // The temporary stream is closed at the end of this statement, so all bytes are written before
    // the time is set below. A later flush would move the modification time again.
    std::ofstream(clip, std::ios::binary) << bytes;
    // Access and modification time, each a quarter of a second past kMtime. HTTP dates hold whole
    // seconds, so Last-Modified is still kModified.
    timespec times[2] = {{kMtime, 250000000}, {kMtime, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
  }

  // Members are destroyed in reverse order: the HTTP server goes first, then the API object whose
  // handler it calls, then the rig with the store and engine beneath them.
  pipeline::testrig::Rig rig;
  std::shared_ptr<Server> api;
  std::unique_ptr<net::Server> http;
  std::string clip;
};

struct Case {
  std::string name;
  net::Headers header;
  int status;
  size_t length;               // of the body
  std::optional<bool> etag;    // the reply carries the validator (nullopt: not checked)
  // Only the presence of Last-Modified, with nullopt again meaning not checked. The 304 rows
  // expect it to be absent and the tag to be there.
  std::optional<bool> modified;
  // Last and with a default, so that only the HEAD row has to name a method.
  std::string_view method = "GET";
};

// Single conditions come first, then pairs that show which one decides. If-Match makes
// If-Unmodified-Since irrelevant, and If-None-Match does the same to If-Modified-Since. A failed
// If-Match answers 412 before If-None-Match could answer 304, and a matching If-None-Match answers
// 304 before Range is considered.
TEST_F(Files, MediaFileAnswersEveryPreconditionInTheRfcsOrder) {
  const std::string path = "/media/projects/p1/clips/s1.mp4";
  Raw plain = exchange(*http, "GET", path, {});
  ASSERT_EQ(plain.status, 200);
  // The tag of a media file is not fixed by the test, so it is taken from an unconditional reply
  // and used to build the conditions below.
  const std::string tag = plain.header.Get("ETag");
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;  // strong
  EXPECT_EQ(plain.header.Get("Last-Modified"), kModified);
  EXPECT_EQ(plain.header.Get("Cache-Control"), "no-cache");
  // The same tag marked weak. It still matches in If-None-Match, but must fail in If-Match and
  // If-Range, which compare strongly.
  const std::string weak = "W/" + tag;
  const std::string obsoleteDate = "Tuesday, 14-Nov-23 22:13:20 GMT";

  // In the length column 1000 is the whole clip, 100 the range 0-99 with both ends included, and 0
  // the empty body of a 304. 23 and 35 are the lengths of the error texts sent with 412 and 416,
  // so rewording those texts changes these rows.
  const Case cases[] = {
      {"no condition", {}, 200, 1000, true, true},
      {"If-None-Match: its tag", {{"If-None-Match", tag}}, 304, 0, true, false},
      {"If-None-Match: another tag", {{"If-None-Match", "\"other\""}}, 200, 1000, true, true},
      {"If-None-Match: *", {{"If-None-Match", "*"}}, 304, 0, true, false},
      {"If-None-Match: its tag, weak (weak comparison)", {{"If-None-Match", weak}}, 304, 0, true, false},
      {"If-None-Match: a list holding it", {{"If-None-Match", "\"x\", " + tag}}, 304, 0, true, false},
      {"HEAD with If-None-Match: its tag", {{"If-None-Match", tag}}, 304, 0, true, false, "HEAD"},
      {"If-Match: its tag", {{"If-Match", tag}}, 200, 1000, true, true},
      {"If-Match: another tag", {{"If-Match", "\"other\""}}, 412, 23, std::nullopt, std::nullopt},
      {"If-Match: *", {{"If-Match", "*"}}, 200, 1000, true, true},
      {"If-Match: its tag, weak (strong comparison)", {{"If-Match", weak}}, 412, 23, std::nullopt, std::nullopt},
      {"If-Unmodified-Since: its time", {{"If-Unmodified-Since", std::string(kModified)}}, 200, 1000, true, true},
      {"If-Unmodified-Since: earlier", {{"If-Unmodified-Since", std::string(kEarlier)}}, 412, 23, std::nullopt,
       std::nullopt},
      {"If-Match passes, If-Unmodified-Since is not looked at",
       {{"If-Match", tag}, {"If-Unmodified-Since", std::string(kEarlier)}}, 200, 1000, true, true},
      {"If-Match fails before If-None-Match is looked at", {{"If-Match", "\"other\""}, {"If-None-Match", tag}}, 412,
       23, std::nullopt, std::nullopt},
      {"If-Modified-Since: its time", {{"If-Modified-Since", std::string(kModified)}}, 304, 0, true, false},
      {"If-Modified-Since: later", {{"If-Modified-Since", std::string(kLater)}}, 304, 0, true, false},
      {"If-Modified-Since: earlier", {{"If-Modified-Since", std::string(kEarlier)}}, 200, 1000, true, true},
      {"If-Modified-Since in the obsolete RFC 850 form", {{"If-Modified-Since", obsoleteDate}}, 304, 0, true, false},
      {"If-Modified-Since is not looked at beside If-None-Match",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", std::string(kModified)}}, 200, 1000, true, true},
      {"Range", {{"Range", "bytes=0-99"}}, 206, 100, true, true},
      {"Range with If-Range: its tag", {{"Range", "bytes=0-99"}, {"If-Range", tag}}, 206, 100, true, true},
      {"Range with If-Range: another tag (a changed file: all of it)",
       {{"Range", "bytes=0-99"}, {"If-Range", "\"other\""}}, 200, 1000, true, true},
      {"Range with If-Range: a weak tag never matches", {{"Range", "bytes=0-99"}, {"If-Range", weak}}, 200, 1000,
       true, true},
      {"Range with If-Range: its time", {{"Range", "bytes=0-99"}, {"If-Range", std::string(kModified)}}, 206, 100,
       true, true},
      {"Range with If-Range: another time", {{"Range", "bytes=0-99"}, {"If-Range", std::string(kEarlier)}}, 200,
       1000, true, true},
      {"If-Range without Range", {{"If-Range", "\"other\""}}, 200, 1000, true, true},
      {"Range with If-None-Match: its tag", {{"Range", "bytes=0-99"}, {"If-None-Match", tag}}, 304, 0, true, false},
      {"unsatisfiable Range", {{"Range", "bytes=5000-"}}, 416, 35, true, true},
  };
  for (const auto& c : cases) {
    Raw r = exchange(*http, c.method, path, c.header);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.size(), c.length) << c.name << ": " << r.body.substr(0, 40);
    if (c.etag) {
      // An expected false compares with "", which is what a missing header reads as.
      EXPECT_EQ(r.header.Get("ETag"), *c.etag ? tag : "") << c.name;
    }
    if (c.modified) {
      EXPECT_EQ(r.header.Has("Last-Modified"), *c.modified) << c.name;
    }
    if (r.status == 206) {
      EXPECT_EQ(r.header.Get("Content-Range"), "bytes 0-99/1000") << c.name;
    }
    // The error replies, 412 and 416, are left out: their caching header is not part of this test.
    if (r.status < 400) {
      EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache") << c.name;
    }
  }

  // The same size rewritten within the same second is another version: another tag.
  std::ofstream(clip, std::ios::binary) << std::string(1000, 'z');
  // Moves the time from .25 to .75 of the same second. Size and Last-Modified are then the same as
  // before, so a tag made from only those two would not change and the checks below would fail.
  timespec times[2] = {{kMtime, 750000000}, {kMtime, 750000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
  Raw changed = exchange(*http, "GET", path, {{"Range", "bytes=0-99"}, {"If-Range", tag}});
  EXPECT_EQ(changed.status, 200) << "a resumed download must not splice two versions";
  EXPECT_EQ(changed.body, std::string(1000, 'z'));
  EXPECT_NE(changed.header.Get("ETag"), tag);
  // The old tag no longer names the file, so a client that kept the first version is sent the new
  // one instead of a 304.
  EXPECT_EQ(exchange(*http, "GET", path, {{"If-None-Match", tag}}).status, 200);
}

// An embedded file's tag is known beforehand: the value in kFiles in quotes, with "-gzip" added
// inside them for the compressed form. The cases in the table send no Accept-Encoding and so get
// the plain bytes, although a gzip form is stored.
TEST_F(Files, FrontEndFilesCarryTheirContentsTagPerCoding) {
  const std::string path = "/assets/app-1a2b.js";
  const std::string plain = "\"0123456789abcdef\"";
  const std::string packed = "\"0123456789abcdef-gzip\"";
  const net::Headers gz{{"Accept-Encoding", "gzip"}};
  const Case cases[] = {
      {"no condition", {}, 200, kScript.size(), true, false},
      {"If-None-Match: its tag", {{"If-None-Match", plain}}, 304, 0, true, false},
      {"If-None-Match: *", {{"If-None-Match", "*"}}, 304, 0, true, false},
      // No time is known of an embedded file: the date alone decides nothing.
      {"If-Modified-Since alone", {{"If-Modified-Since", std::string(kLater)}}, 200, kScript.size(), true, false},
      {"If-Match: another tag", {{"If-Match", "\"other\""}}, 412, 23, std::nullopt, std::nullopt},
      {"If-Match: its tag", {{"If-Match", plain}}, 200, kScript.size(), true, false},
      {"Range with If-Range: its tag", {{"Range", "bytes=0-9"}, {"If-Range", plain}}, 206, 10, true, false},
      {"Range with If-Range: another tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}}, 200, kScript.size(),
       true, false},
  };
  for (const auto& c : cases) {
    Raw r = exchange(*http, c.method, path, c.header);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.size(), c.length) << c.name;
    if (c.etag) {
      EXPECT_EQ(r.header.Get("ETag"), *c.etag ? plain : "") << c.name;
    }
    if (c.modified) {
      EXPECT_EQ(r.header.Has("Last-Modified"), *c.modified) << c.name;
    }
    if (r.status < 400) {
      // 31536000 seconds are 365 days. With immutable, a browser need not ask again in that time,
      // so new content has to come under a new path.
      EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=31536000, immutable") << c.name;
      // One path answers with different bytes depending on Accept-Encoding, so a shared cache must
      // keep the answers apart. The header is expected on a 304 as well as on a full reply.
      EXPECT_EQ(r.header.Get("Vary"), "Accept-Encoding") << c.name;
    }
  }

  // The compressed bytes are a representation of their own, with a tag of their own.
  Raw z = exchange(*http, "GET", path, gz);
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(z.body, kPacked);
  EXPECT_EQ(z.header.Get("ETag"), packed);
  net::Headers h = gz;
  h.Set("If-None-Match", packed);
  Raw same = exchange(*http, "GET", path, h);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.header.Get("ETag"), packed);
  // A 304 has no body, so it names no coding; the tag alone says which form is still valid.
  EXPECT_EQ(same.header.Get("Content-Encoding"), "");
  // gzip is still accepted; only the tag changes. A client holding the plain bytes has to receive
  // the compressed ones in full.
  h.Set("If-None-Match", plain);
  EXPECT_EQ(exchange(*http, "GET", path, h).status, 200) << "the plain bytes' tag does not name the compressed ones";

  // The single-page fallback is the index page, with the index's tag.
  Raw page = exchange(*http, "GET", "/projects/p1", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kPage);
  EXPECT_EQ(page.header.Get("ETag"), "\"fedcba9876543210\"");
  EXPECT_EQ(exchange(*http, "GET", "/projects/p1", {{"If-None-Match", "\"fedcba9876543210\""}}).status, 304);
}

// The stored coding is chosen by the client's weights (RFC 9110 12.5.3): the highest wins, a
// weight of 0 refuses, "x-gzip" is gzip, "*" covers what is not named.
TEST_F(Files, FrontEndFilesFollowTheClientsWeights) {
  // Equal weights go to brotli, as in "gzip, br" and "*". In "*;q=0.5, br;q=0.2" brotli is named
  // and keeps 0.2 while gzip falls under the star with 0.5, so gzip wins. The last row has an
  // extra parameter after one weight and a space before the other; 0.9 still beats 0.8.
  struct Row {
    const char* accept;
    const char* coding;  // "" for the plain bytes
  } rows[] = {
      {"gzip, br", "br"},
      {"br;q=0.1, gzip;q=1", "gzip"},
      {"br;q=0, gzip", "gzip"},
      {"br;q=0.000, gzip;q=0", ""},
      {"x-gzip", "gzip"},
      {"*", "br"},
      {"*;q=0.5, br;q=0.2", "gzip"},
      {"identity", ""},
      {"", ""},
      {"gzip;q=0.8;foo=bar, br; q=0.9", "br"},
  };
  for (const Row& r : rows) {
    net::Headers h;
    // The row with the empty text sends no Accept-Encoding header at all, rather than an empty
    // one.
    if (*r.accept) h.Set("Accept-Encoding", r.accept);
    Raw got = exchange(*http, "GET", "/assets/both-3c4d.js", h);
    EXPECT_EQ(got.status, 200) << r.accept;
    EXPECT_EQ(got.header.Get("Content-Encoding"), r.coding) << r.accept;
    // The body is compared as well as the header, so a reply that names one coding and sends the
    // bytes of another fails.
    const std::string_view want = std::string_view(r.coding) == "br"     ? "brotli form"
                                  : std::string_view(r.coding) == "gzip" ? "gzip form"
                                                                         : kScript;
    EXPECT_EQ(got.body, want) << r.accept;
  }
}

// The online index page is made at start-up from the index; it is tagged by what it holds.
TEST(FilesOnline, TheOnlineIndexPageIsTaggedByItsBytes) {
  // Online mode is switched on in the rig's options and a secret is set in its configuration,
  // which is why this test builds its own rig and server instead of using the fixture.
  pipeline::testrig::Rig rig(pipeline::testrig::RigOpts{.saas = true, .tune = [](config::Config& c) {
    c.Secret = "files test secret, more than 16 bytes";
  }});
  auto s = Server::New(Deps{.Cfg = rig.cfg, .Store = rig.st, .Hub = rig.hub, .Engine = rig.eng, .UI = &kTree});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  net::Server http((*s)->Handler());
  ASSERT_FALSE(http.Start(std::move(*l)));
  Raw page = exchange(http, "GET", "/", {});
  ASSERT_EQ(page.status, 200);
  // kPage does not contain this word, so finding it shows that the page was made for online mode
  // and is not the index as stored.
  EXPECT_NE(page.body.find("Veloran"), std::string::npos);
  const std::string tag = page.header.Get("ETag");
  // 16 characters between two quotes, the same length as the tags in kFiles.
  EXPECT_TRUE(tag.size() == 18 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_NE(tag, "\"fedcba9876543210\"") << "the online page is not the index's bytes";
  Raw again = exchange(http, "GET", "/", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  // The page may be stored but must be checked before each use, unlike the files under /assets/,
  // so a changed page is noticed at the next visit.
  EXPECT_EQ(again.header.Get("Cache-Control"), "no-cache");
}

}  // namespace
}  // namespace api
