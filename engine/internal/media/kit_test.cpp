/*
 * Checks path cleaning, media types, file writing and tool lookup of the kit. The path and type
 * tests run tables of inputs through pure functions, while the file and lookup tests work in a
 * TempDir that serves as the data directory or holds fake tools. Most kits here are built by hand
 * with only DataDir set, so they need no ffmpeg; only the last test calls New and depends on the
 * machine's own tools.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "media/internal.h"
#include "media/media.h"
#include "media/test_clips.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using testfix::TempDir;

// The rows cover doubled slashes at the joints, an empty part that must leave no gap, and a "./"
// inside a part.
TEST(KitPaths, RelJoinsAndCleans) {
  struct Row {
    std::initializer_list<std::string_view> parts;
    std::string want;
  };
  const Row rows[] = {
      {{"projects", "prj_1", "shots", "a.png"}, "projects/prj_1/shots/a.png"},
      {{"projects/", "/prj_1//", "final"}, "projects/prj_1/final"},
      {{"projects", "", "tmp", "ep_1"}, "projects/tmp/ep_1"},
      {{"fonts", "./x.ttc"}, "fonts/x.ttc"},
  };
  for (const auto& r : rows) EXPECT_EQ(Rel(r.parts), r.want);
}

TEST(KitPaths, AbsJoinsOntoDataDir) {
  Kit k;
  k.DataDir = "/data/kr";
  EXPECT_EQ(k.Abs("projects/p/shots/a.png"), "/data/kr/projects/p/shots/a.png");
  EXPECT_EQ(k.Abs("projects//p/./final/"), "/data/kr/projects/p/final");
  EXPECT_EQ(k.Abs(""), "/data/kr");
}

// The rows cover an upper-case extension before a query with dots, a dot in a folder name, an
// unknown type, a fragment, a known type that beats the default, and a bare host.
TEST(KitMediaTypes, ExtFromURL) {
  struct Row {
    std::string url, def, want;
  };
  const Row rows[] = {
      {"https://cdn.example/out/result.PNG?sig=a.b&x=1", ".png", ".png"},
      {"https://cdn.example/v1.2/result", ".png", ".png"},
      {"https://cdn.example/anim.gif", ".png", ".png"},
      {"https://cdn.example/clip.mp4#t=2", ".png", ".mp4"},
      {"https://cdn.example/a.webp", ".mp4", ".webp"},
      {"https://cdn.example/photo.JpEg", ".png", ".jpeg"},
      {"https://cdn.example.com", ".mp4", ".mp4"},
      {"", ".mp4", ".mp4"},
  };
  for (const auto& r : rows) EXPECT_EQ(ExtFromURL(r.url, r.def), r.want) << r.url;
}

TEST(KitMediaTypes, FrameSize) {
  struct Row {
    std::string aspect;
    int w, h;
  };
  // "4:3" and the empty aspect pin the fallback to the portrait size.
  const Row rows[] = {{"1:1", 960, 960}, {"16:9", 1280, 720}, {"9:16", 720, 1280}, {"4:3", 720, 1280}, {"", 720, 1280}};
  for (const auto& r : rows) EXPECT_EQ(FrameSize(r.aspect), std::make_pair(r.w, r.h)) << r.aspect;
}

TEST(KitFiles, WriteCreatesFoldersAndReplaces) {
  TempDir dir;
  Kit k;
  k.DataDir = dir.Path();
  // An Error is true when something failed, so ASSERT_FALSE means the write succeeded. The second
  // write goes over an existing file to show that it is replaced and not appended to.
  ASSERT_FALSE(k.Write("projects/p/shots/a.svg", "<svg/>"));
  ASSERT_FALSE(k.Write("projects/p/shots/a.svg", "<svg>2</svg>"));
  EXPECT_EQ(testfix::ReadFile(k.Abs("projects/p/shots/a.svg")), "<svg>2</svg>");

  struct stat st {};
  ASSERT_EQ(::stat(k.Abs("projects/p/shots/a.svg").c_str(), &st), 0);
  // The mask 0133 holds the bits that 0644 lacks. Comparing with 0644 itself would fail under a
  // stricter umask, which may clear further bits.
  EXPECT_EQ(st.st_mode & 0133, 0u) << "mode 0644 at most";
  ASSERT_EQ(::stat(k.Abs("projects/p").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Nothing but the file itself is left in its folder.
  int entries = 0;
  // A leftover ".tmp-" file from either write would raise this count above one.
  for (auto& e : fs::directory_iterator(k.Abs("projects/p/shots"))) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);

  // A file where a folder must go fails cleanly.
  EXPECT_TRUE(k.Write("projects/p/shots/a.svg/b.png", "x"));
}

TEST(KitFiles, Exists) {
  TempDir dir;
  Kit k;
  k.DataDir = dir.Path();
  testfix::WriteFile(k.Abs("full.mp4"), "data");
  testfix::WriteFile(k.Abs("empty.mp4"), "");
  fs::create_directories(k.Abs("folder.mp4"));
  EXPECT_TRUE(k.Exists("full.mp4"));
  EXPECT_FALSE(k.Exists(""));
  EXPECT_FALSE(k.Exists("empty.mp4"));
  EXPECT_FALSE(k.Exists("missing.mp4"));
  EXPECT_FALSE(k.Exists("folder.mp4"));
}

TEST(KitFiles, DataURI) {
  TempDir dir;
  Kit k;
  k.DataDir = dir.Path();
  struct Row {
    std::string rel, bytes, want;
  };
  // Lengths of 3, 2, 1, 4 and 0 bytes go through each padding case of base64 and the empty file.
  // The types cover an upper-case name, an unknown extension and a dot that belongs to the folder.
  const Row rows[] = {
      {"a/PHOTO.JPG", "abc", "data:image/jpeg;base64,YWJj"},
      {"a/pic.png", "ab", "data:image/png;base64,YWI="},
      {"a/x.svg", "a", "data:image/svg+xml;base64,YQ=="},
      {"a/x.gif", "abcd", "data:application/octet-stream;base64,YWJjZA=="},
      {"v1.2/noext", "", "data:application/octet-stream;base64,"},
  };
  for (const auto& r : rows) {
    testfix::WriteFile(k.Abs(r.rel), r.bytes);
    auto got = k.DataURI(r.rel);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, r.want) << r.rel;
  }
  EXPECT_FALSE(k.DataURI("a/missing.png"));
}

TEST(KitTools, FindToolOrderAndFolders) {
  TempDir dir;
  const std::string exe = dir.File("app");
  const std::string name = toolFileName("ffmpeg");
  // A folder carrying the tool's name beside the executable is skipped.
  fs::create_directories(fs::path(exe) / name);
  testfix::WriteScript((fs::path(exe) / "ffmpeg" / "bin" / name).string(), "exit 0");
  testfix::WriteScript(dir.File("path1/" + name), "exit 0");
  // path1 holds a working tool too, so this result shows that the places beside the executable win
  // over the search path.
  EXPECT_EQ(findTool("ffmpeg", exe, dir.File("path1")), (fs::path(exe) / "ffmpeg" / "bin" / name).string());

  // Now both the "ffmpeg" folder and its "bin" hold the tool, and the folder itself must come
  // first.
  testfix::WriteScript((fs::path(exe) / "ffmpeg" / name).string(), "exit 0");
  EXPECT_EQ(findTool("ffmpeg", exe, dir.File("path1")), (fs::path(exe) / "ffmpeg" / name).string());

  // Nothing beside the executable: the search path, skipping entries without the tool.
  EXPECT_EQ(findTool("ffmpeg", dir.File("nowhere"), dir.File("empty") + ":" + dir.File("path1")),
            dir.File("path1/" + name));
  EXPECT_EQ(findTool("ffmpeg", "", dir.File("path1")), dir.File("path1/" + name));
  // Only ffmpeg scripts were written, so looking for another tool must give the empty string.
  EXPECT_EQ(findTool("ffprobe", exe, dir.File("path1")), "");
}

// Needs ffmpeg and ffprobe installed on the machine. The relative "data/" must come back anchored
// at the current folder and without its slash.
TEST(KitTools, NewFindsInstalledToolsAndAnchorsDataDir) {
  Kit k = New("/tmp");
  EXPECT_EQ(New("data/").DataDir, (fs::current_path() / "data").string());
  ASSERT_TRUE(k.HasFFmpeg());
  EXPECT_EQ(fs::path(k.FFmpeg).filename(), "ffmpeg");
  EXPECT_EQ(fs::path(k.FFprobe).filename(), "ffprobe");
  EXPECT_TRUE(fs::path(k.FFmpeg).is_absolute());
}

}  // namespace
}  // namespace media
