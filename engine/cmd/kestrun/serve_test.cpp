// What the running program serves besides the JSON routes, from outside: the event stream,
// media files (and everything a request might try to reach beyond them) and the front-end.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/program.h"
#include "testing/temp_dir.h"
#include "webui/webui.h"

namespace {

namespace fs = std::filesystem;
using testkit::Program;

// Gives the test sole ownership of the running program. A failed start is recorded with its
// message and returns null, so each test asserts the pointer before using it.
std::unique_ptr<Program> start(testkit::ProgramOptions o = {}) {
  auto p = Program::Start(std::move(o));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

// The unnamed stream closes at the end of its statement, so the bytes are written out before the
// test sends a request for them.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The project is created with start false, so the test asks for no season to be made. A failed
// creation is recorded and gives an empty id.
std::string createProject(Program& p, const std::string& title) {
  auto res = p.JSON("POST", "/api/projects", nlohmann::json{{"title", title}, {"start", false}}.dump());
  EXPECT_TRUE(res.has_value()) << res.error().Message();
  return res ? (*res)["id"].get<std::string>() : "";
}

TEST(Stream, OpensWithRetryAndStatisticsThenFollowsItsProject) {
  auto p = start();
  ASSERT_TRUE(p);
  std::string a = createProject(*p, "甲");
  std::string b = createProject(*p, "乙");
  auto all = p->Stream();
  auto onlyA = p->Stream("/api/stream?project=" + a);
  auto nowhere = p->Stream("/api/stream?project=prj_missing");
  // Each stream must have delivered its opening event before a title changes below; otherwise a
  // change could go by before the stream was open.
  for (auto* s : {all.get(), onlyA.get(), nowhere.get()}) {
    ASSERT_TRUE(s->WaitEvents(1));
    std::string t = s->Text();
    // The raw text is compared because the retry line is not an event. It tells an event-stream
    // client to wait 2000 ms before it reconnects.
    ASSERT_TRUE(t.starts_with("retry: 2000\n\ndata: {\"type\":\"stats\",\"data\":{")) << t;
    auto first = s->Events().front();
    EXPECT_FALSE(first.contains("project_id"));
    for (const char* key : {"lanes", "runs", "live"}) EXPECT_TRUE(first["data"].contains(key)) << key;
  }

  // B's change comes first: once A's arrives, B's would have too.
  auto patch = [&](const std::string& id, const std::string& title) {
    // A failed ASSERT leaves only this lambda, not the test, so the waits below would still run
    // after a failed patch.
    auto res = p->JSON("PATCH", "/api/projects/" + id, nlohmann::json{{"title", title}}.dump());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  };
  patch(b, "乙二");
  patch(a, "甲二");
  // The type is tested first, so the title is looked up only in project events; the statistics
  // event that opens every stream has none.
  auto titled = [](const std::string& title) {
    return [title](const nlohmann::json& e) { return e["type"] == "project" && e["data"]["title"] == title; };
  };
  ASSERT_TRUE(onlyA->WaitEvent(titled("甲二")));
  ASSERT_TRUE(all->WaitEvent(titled("甲二")));
  // With zero seconds to wait, the event must already be among those received, which also checks
  // that the two changes kept their order.
  EXPECT_TRUE(all->WaitEvent(titled("乙二"), std::chrono::seconds(0)));
  // Events without a project, such as the statistics, are allowed on a narrowed stream; only those
  // of another project are not.
  for (const auto& e : onlyA->Events()) {
    EXPECT_TRUE(!e.contains("project_id") || e["project_id"] == a) << e.dump();
  }
  // A project that does not exist: the stream still opens and carries what has no project.
  for (const auto& e : nowhere->Events()) EXPECT_FALSE(e.contains("project_id")) << e.dump();
}

TEST(Stream, HeadersAndAnEndOnShutdown) {
  auto p = start();
  ASSERT_TRUE(p);
  auto s = p->Stream();
  ASSERT_TRUE(s->WaitEvents(1));
  // The first event has arrived, so the stream is known to be open when the signal comes. Finish
  // then gets a whole reply only if the program ends the stream while it shuts down.
  ASSERT_FALSE(p->Signal(SIGTERM));
  auto res = s->Finish();
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->Header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(res->Header.Get("X-Accel-Buffering"), "no");
  // Waiting for the exit comes before the log is searched, so that lines written during shutdown
  // are covered too.
  EXPECT_EQ(p->Wait(), 0);
  // The stream is never in the access log.
  EXPECT_EQ(p->Stderr().find("/api/stream"), std::string::npos);
}

TEST(Media, ServesProjectFilesAndNothingElse) {
  testkit::TempDir outside;
  write(outside.Path() / "outside.txt", "OUTSIDE-BYTES");
  auto p = start();
  ASSERT_TRUE(p);
  fs::path data = p->DataDir();
  write(data / "projects/p1/a.png", "PNG-BYTES");
  write(data / "projects/p1/sub/b.mp4", "MP4-BYTES");
  write(data / "secret.txt", "SECRET-BYTES");
  // Three ways out through links: to a file in the data directory but outside projects, to a file
  // outside the data directory, and through a linked directory in the middle of a path.
  fs::create_symlink(data / "secret.txt", data / "projects/p1/link.txt");
  fs::create_symlink(outside.Path() / "outside.txt", data / "projects/p1/out.txt");
  fs::create_directory_symlink(outside.Path(), data / "projects/p1/away");

  // Different spellings of two files. Dot segments that stay inside the project resolve, %61 is
  // the letter a, and the query plays no part in finding the file.
  struct Served {
    std::string target, body, type;
  } served[] = {
      {"/media/projects/p1/a.png", "PNG-BYTES", "image/png"},
      {"/media/projects/p1/sub/b.mp4", "MP4-BYTES", "video/mp4"},
      {"/media//projects//p1/a.png", "PNG-BYTES", "image/png"},  // doubled slashes collapse
      {"/media/projects/p1/./sub/../a.png", "PNG-BYTES", "image/png"},
      {"/media/projects/p1/%61.png", "PNG-BYTES", "image/png"},
      {"/media/projects/p1/a.png?v=123", "PNG-BYTES", "image/png"},
  };
  for (const auto& c : served) {
    auto r = p->Raw("GET", c.target);
    ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().Message();
    EXPECT_EQ(r->Status, 200) << c.target;
    EXPECT_EQ(r->Body, c.body) << c.target;
    EXPECT_EQ(r->Header.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r->Header.Get("Cache-Control"), "no-cache") << c.target;
    EXPECT_EQ(r->Header.Get("X-Content-Type-Options"), "nosniff") << c.target;
  }
  // Both ends of a range are included, so 0-2 asks for three bytes: "MP4" out of "MP4-BYTES".
  auto ranged = p->Raw("GET", "/media/projects/p1/sub/b.mp4", {{"Range", "bytes=0-2"}});
  ASSERT_TRUE(ranged.has_value());
  EXPECT_EQ(ranged->Status, 206);
  EXPECT_EQ(ranged->Body, "MP4");

  // Climbs out of projects, plain and escaped, then links leading out, a missing file,
  // directories, and a file name with a slash after it. In the escapes %2e is a dot, %2f a slash
  // and %5c a backslash; %252e decodes once to the text %2e, not to a dot.
  const char* refused[] = {
      "/media/kestrun.db",
      "/media/secret.txt",
      "/media/../kestrun.db",
      "/media/projects/../kestrun.db",
      "/media/projects/p1/../../kestrun.db",
      "/media/projects/p1/../../../../../../etc/passwd",
      "/media/projects/%2e%2e/kestrun.db",
      "/media/projects/%2E%2E/%2E%2E/kestrun.db",
      "/media/projects/.%2e/secret.txt",
      "/media/projects%2f..%2fkestrun.db",
      "/media/projects/p1%2f..%2f..%2fkestrun.db",
      "/media/%2e%2e%2fkestrun.db",
      "/media/projects/%252e%252e/kestrun.db",
      "/media/projects//../kestrun.db",
      "/media/projects/p1/..\\..\\kestrun.db",
      "/media/projects/p1/..%5c..%5ckestrun.db",
      "/media/projects/p1%5ca.png",
      "/media/projects/p1/link.txt",
      "/media/projects/p1/out.txt",
      "/media/projects/p1/away/outside.txt",
      "/media/projects/p1/missing.png",
      "/media/projects/p1/",
      "/media/projects/p1",
      "/media/projects/p1/.",
      "/media/projects/p1/sub/..",
      "/media/projects/",
      "/media/projects",
      "/media/",
      "/media/projects/p1/a.png/",
  };
  for (const char* target : refused) {
    auto r = p->Raw("GET", target);
    ASSERT_TRUE(r.has_value()) << target << ": " << r.error().Message();
    EXPECT_EQ(r->Status, 404) << target;
    // Status and body are the same for every target, so the reply does not tell an existing file
    // that is out of bounds from one that is missing.
    EXPECT_EQ(r->Body, "404 page not found") << target;
    // "SQLite format" is how a SQLite database file begins and "root:" is found in /etc/passwd;
    // the other two are the bytes written above.
    for (const char* leak : {"SQLite format", "SECRET-BYTES", "OUTSIDE-BYTES", "root:"}) {
      EXPECT_EQ(r->Body.find(leak), std::string::npos) << target;
    }
  }
  // A NUL never reaches a route: the server's request reader refuses it first.
  for (const char* target : {"/media/projects/p1/a.png%00", "/media/projects/p1/a.png%00.txt",
                             "/media/projects/p1/%00/../a.png"}) {
    auto r = p->Raw("GET", target);
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->Status, 400) << target;
    EXPECT_EQ(r->Body, "400 Bad Request") << target;
  }
}

TEST(FrontEnd, PagesFallbacksAndAPIMisses) {
  auto p = start();
  ASSERT_TRUE(p);
  // This reads the front-end embedded in the test's own binary. The comparisons below hold only if
  // the program carries the same one.
  const bool built = webui::Embedded().Built();
  // Paths that name no file get the page itself with status 200, even a missing asset. "/api"
  // without a slash after it counts as such a path; the JSON misses at the end all lie below
  // "/api/".
  for (const char* path : {"/", "/projects/prj_x", "/assets/missing.js", "/api"}) {
    auto r = p->Get(path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->Status, 200) << path;
    EXPECT_EQ(r->Header.Get("Content-Type"), "text/html; charset=utf-8") << path;
    if (built) {
      EXPECT_EQ(r->Body, webui::Embedded().Find("index.html")->body) << path;
      EXPECT_EQ(r->Header.Get("Cache-Control"), "no-cache") << path;
    } else {
      EXPECT_NE(r->Body.find("巢芽引擎已运行 · UI 尚未构建"), std::string::npos) << path;
    }
  }
  if (built) {
    // Relative to /index.html, "./" is "/", so the page is served under one address only.
    auto r = p->Get("/index.html");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, 301);
    EXPECT_EQ(r->Header.Get("Location"), "./");
    // One asset is enough: the loop stops after the first it finds, and checks nothing if there is
    // none. Unlike the page, which must be checked again on each use, an asset may be kept for
    // 31536000 seconds, that is 365 days.
    for (const auto& f : webui::Embedded().Files()) {
      if (!f.path.starts_with("assets/")) continue;
      auto a = p->Get("/" + std::string(f.path));
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->Status, 200);
      EXPECT_EQ(a->Header.Get("Cache-Control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(a->Header.Get("X-Content-Type-Options"), "nosniff");
      break;
    }
  }
  // An unknown path, a method that the health route does not take and a path with too many parts
  // all get the same 404; a wrong method gives no 405.
  for (auto [method, path] : {std::pair{"GET", "/api/nothing"}, {"DELETE", "/api/health"}, {"GET", "/api/projects/x/y/z"}}) {
    auto r = p->Do(method, path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, 404) << method << " " << path;
    EXPECT_EQ(r->Body, "{\"error\":\"not found\"}\n") << method << " " << path;
  }
}

// The front-end's files stored compressed at build time go out in the coding the request
// accepts, byte for byte as stored; ranges and refusals get the plain bytes.
TEST(FrontEnd, CompressedFilesFollowAcceptEncoding) {
  // Picks the largest asset stored with gzip. The range check below needs a body of at least 20
  // bytes.
  const webui::File* f = nullptr;
  for (const auto& file : webui::Embedded().Files()) {
    if (file.path.starts_with("assets/") && !file.gzip.empty() && (!f || file.body.size() > f->body.size())) f = &file;
  }
  if (!f) GTEST_SKIP() << "no front-end built, or none of it stored compressed";
  auto p = start();
  ASSERT_TRUE(p);
  const std::string path = "/" + std::string(f->path);
  // A file may have no brotli form; the rows that would prefer it then expect gzip or the plain
  // bytes.
  const bool br = !f->brotli.empty();
  // A weight of zero refuses a coding, however it is written, and any other weight accepts it.
  // Names match in either case, and br wins over gzip when both are accepted. "*" covers the
  // codings not named: "gzip;q=0, *" leaves br, or the plain bytes when there is no brotli form.
  struct {
    const char* accept;  // nullptr: no header
    const char* coding;  // "" = the plain bytes
  } cases[] = {
      {nullptr, ""},
      {"identity", ""},
      {"gzip", "gzip"},
      {"GZip;q=0.5, identity", "gzip"},
      {"gzip;q=0", ""},
      {"gzip;q=0.000, deflate", ""},
      {"deflate, gzip, br", br ? "br" : "gzip"},
      {"br;q=0, gzip", "gzip"},
      {"*", br ? "br" : "gzip"},
      {"*;q=0", ""},
      {"gzip;q=0, *", br ? "br" : ""},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (c.accept) h.Set("Accept-Encoding", c.accept);
    auto r = p->Raw("GET", path, h);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const std::string name = c.accept ? c.accept : "(none)";
    EXPECT_EQ(r->Status, 200) << name;
    // Expected on plain replies too: without it a shared cache could hand one client's compressed
    // bytes to a client that does not accept them.
    EXPECT_EQ(r->Header.Get("Vary"), "Accept-Encoding") << name;
    EXPECT_EQ(r->Header.Get("Content-Encoding"), c.coding) << name;
    EXPECT_EQ(r->Header.Get("Content-Type"), f->content_type) << name;
    EXPECT_EQ(r->Header.Get("Cache-Control"), "public, max-age=31536000, immutable") << name;
    // The body is compared with the stored bytes of the expected coding, so Raw has to hand it
    // over undecoded.
    std::string_view want = std::string_view(c.coding) == "br" ? f->brotli : std::string_view(c.coding) == "gzip" ? f->gzip : f->body;
    EXPECT_EQ(r->Header.Get("Content-Length"), std::to_string(want.size())) << name;
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the compressed
    // bytes.
    EXPECT_TRUE(r->Body == want) << name << ": " << r->Body.size() << " bytes, want " << want.size();
  }
  // A range counts in the plain bytes, whatever the request accepts.
  net::Headers h;
  h.Set("Accept-Encoding", "gzip, br");
  h.Set("Range", "bytes=10-19");
  auto r = p->Raw("GET", path, h);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Status, 206);
  EXPECT_EQ(r->Header.Get("Content-Encoding"), "");
  EXPECT_EQ(r->Header.Get("Vary"), "Accept-Encoding");
  // Bytes 10 to 19 are ten bytes from offset 10, and the total in Content-Range is the plain size.
  EXPECT_EQ(r->Body, f->body.substr(10, 10));
  EXPECT_EQ(r->Header.Get("Content-Range"), "bytes 10-19/" + std::to_string(f->body.size()));
  // What was stored decodes to the file itself (the client asks for every coding it knows).
  auto decoded = p->Get(path);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  // Get decodes the body but leaves this header in place, which shows that the file really
  // travelled compressed.
  EXPECT_NE(decoded->Header.Get("Content-Encoding"), "");
  EXPECT_TRUE(decoded->Body == f->body) << decoded->Body.size() << " bytes, want " << f->body.size();
}

}  // namespace
