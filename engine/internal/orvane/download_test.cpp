/*
 * Runs result downloads against the fixture's gateway and checks both the returned error and what
 * is left on disk. A base::Error tests true when it holds a failure, so ASSERT_FALSE around a call
 * means success. Most tests follow one path: set up a reply, download into the temporary folder,
 * then look at the target and at its ".part" neighbour. Success must leave just the target, and
 * failure must leave the target as it was before.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "orvane/test_helpers.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testkit::Reply;
using namespace std::chrono_literals;

// Binary mode keeps the bytes unchanged for the comparison. A missing file reads as "", so a test
// that expects empty content must check existence separately.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier content; the stream closes on return, so the bytes are on disk before a
// download starts.
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class DownloadTest : public testutil::GatewayTest {
 protected:
  std::string URL(const std::string& name) const { return gw_->RootURL() + "/files/" + name; }
  testkit::TempDir dir_;
};

TEST_F(DownloadTest, FetchesIntoNewFoldersWithoutKeyOrPacing) {
  gw_->PutFile("clip.mp4", std::string(300000, 'v'), "video/mp4");
  client_->SetRPM(1);
  ASSERT_TRUE(client_->GetJSON(tok_, "/balance").has_value());  // the next paced call would wait a minute
  fs::path dest = dir_.Path() / "projects" / "prj_1" / "shots" / "sh_1_video.mp4";
  ASSERT_FALSE(client_->Download(tok_, URL("clip.mp4"), dest.string()));
  // A body this long can reach the sink in several chunks, so the full comparison also checks
  // their order and completeness.
  EXPECT_EQ(readFile(dest), std::string(300000, 'v'));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  // With one request per minute and the slot just used, a paced download would have had to sleep;
  // no sleep shows that it took no slot.
  EXPECT_TRUE(time_.Sleeps().empty());

  auto j = gw_->Journal("/files/*");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_FALSE(j[0].Header.Has("Authorization")) << "result hosts never see the key";
}

TEST_F(DownloadTest, ReplacesAnOlderFileAndLeftoverPart) {
  gw_->PutFile("a.png", "new-bytes", "image/png");
  fs::path dest = dir_.Path() / "a.png";
  writeFile(dest, "old");
  // At 29 bytes against the new 9, this would leave a 20-byte tail if the part file were written
  // over without being emptied first.
  writeFile(dest.string() + ".part", "stale leftover that is longer");
  ASSERT_FALSE(client_->Download(tok_, URL("a.png"), dest.string()));
  EXPECT_EQ(readFile(dest), "new-bytes");
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
}

// With no bytes to pass on, the sink may never create the part file; Download opens it explicitly
// before the commit.
TEST_F(DownloadTest, EmptyBodyMakesAnEmptyFile) {
  gw_->PutFile("empty.bin", "");
  fs::path dest = dir_.Path() / "empty.bin";
  ASSERT_FALSE(client_->Download(tok_, URL("empty.bin"), dest.string()));
  ASSERT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
}

TEST_F(DownloadTest, FailuresLeaveNoPartAndKeepTheOldFile) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // prefix
    int refused;        // the status the error carries, 0 for none
  } cases[] = {
      {"404", Reply::Text(404, "not here"), "download ", 404},
      {"500 with a body", Reply::Text(500, std::string(5000, 'e')), "download ", 500},
      {"cut mid-body", Reply::Cut(std::string(4096, 'p')), "", 0},
      {"dropped", Reply::Dropped(), "", 0},
  };
  for (const auto& c : cases) {
    gw_->ClearRules();
    gw_->Push("GET", "/files/x.mp4", c.reply);
    fs::path dest = dir_.Path() / "x.mp4";
    // Written anew in each round, so every row has an old file to lose.
    writeFile(dest, "previous");
    base::Error err = client_->Download(tok_, URL("x.mp4"), dest.string());
    ASSERT_TRUE(err) << c.name;
    // Every message starts with the empty prefix, so the two transport rows leave the wording
    // open.
    EXPECT_TRUE(err.Message().starts_with(c.error)) << c.name << ": " << err.Message();
    const auto* refused = err.As<DownloadRefused>();
    EXPECT_EQ(refused ? refused->Status : 0, c.refused) << c.name;
    // StatusOf reads only APIError. If a refused file's 404 counted there, JobGone would take it
    // for the end of the job.
    EXPECT_EQ(StatusOf(err), 0) << c.name << ": no gateway status";
    EXPECT_FALSE(fs::exists(dest.string() + ".part")) << c.name;
    EXPECT_EQ(readFile(dest), "previous") << c.name;
  }
  // Here no older file exists, so the refusal must not create the target either.
  gw_->Push("GET", "/files/x.mp4", Reply::Text(404, "no"));
  EXPECT_EQ(client_->Download(tok_, URL("x.mp4"), (dir_.Path() / "y.mp4").string()).Message(),
            "download " + URL("x.mp4") + ": HTTP 404");
  EXPECT_FALSE(fs::exists(dir_.Path() / "y.mp4"));
}

TEST_F(DownloadTest, LongAddressIsCutInTheError) {
  std::string name(200, 'n');
  base::Error err = client_->Download(tok_, URL(name), (dir_.Path() / "z").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "download " + Truncate(URL(name), 120) + ": HTTP 404");
}

TEST_F(DownloadTest, CancelMidBodyRemovesThePart) {
  gw_->Push("GET", "/files/slow.mp4", Reply::Stalled(std::string(2048, 's')));
  fs::path dest = dir_.Path() / "slow.mp4";
  std::string part = dest.string() + ".part";
  base::CancelSource src;
  base::Error err;
  // Download blocks until the body ends, so it runs on its own thread; err may be read only after
  // the join.
  std::thread t([&] { err = client_->Download(src.token(), URL("slow.mp4"), dest.string()); });
  // Wait for the first bytes to land in the part file.
  EXPECT_TRUE(testkit::Eventually([&] {
    // The part file may not exist yet. The error_code form does not throw but returns the largest
    // value, which is above 0, so ec must be checked too.
    std::error_code ec;
    return fs::file_size(part, ec) > 0 && !ec;
  }));
  // Reached even when the wait above fails, because that is an EXPECT: leaving with an unjoined
  // thread would end the whole test program.
  src.Cancel();
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, OnlyWebAddresses) {
  fs::path secret = dir_.Path() / "secret.txt";
  writeFile(secret, "top secret");
  fs::path dest = dir_.Path() / "out.png";
  // This address itself passes the scheme check in Download, so the refusal has to come while the
  // redirect is being followed.
  gw_->Always("GET", "/files/redirect.png", [&] {
    Reply r = Reply::Text(302, "moved");
    r.Header.Set("Location", "file://" + secret.string());
    return r;
  }());
  for (std::string url : {"file://" + secret.string(), std::string("ftp://127.0.0.1/x.png"), std::string("data:,x"),
                          URL("redirect.png")}) {
    base::Error err = client_->Download(tok_, url, dest.string());
    ASSERT_TRUE(err) << url;
    EXPECT_FALSE(fs::exists(dest)) << url;
    EXPECT_FALSE(fs::exists(dest.string() + ".part")) << url;
  }
  // Scheme letters may come in any case.
  gw_->PutFile("ok.png", "png");
  std::string upper = "HTTP://" + gw_->Addr() + "/files/ok.png";
  EXPECT_FALSE(client_->Download(tok_, upper, dest.string())) << upper;
}

}  // namespace
}  // namespace orvane
