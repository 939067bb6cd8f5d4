/*
 * Covers the font search, the escaping of filter paths, the ffmpeg argument list and the final
 * encode. The first groups check strings and files alone, while the Finish tests run a real
 * ffmpeg: they make a short black clip, burn a subtitle file into it, then probe the result and
 * measure brightness where text should be. The clip is black so that any bright pixel must come
 * from the burn-in. A Kit needs its DataDir set before the font search, because the font is copied
 * below that folder and the outcome is then kept.
 */
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "media/internal.h"
#include "media/media.h"
#include "media/test_clips.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using testfix::ReadFile;
using testfix::TempDir;
using testfix::WriteFile;

// The map sorts its keys, so the arguments come out as artist, comment, title and not in the order
// written here.
const std::map<std::string, std::string> kMeta{
    {"title", "雨夜 EP01 重逢"},
    {"comment", "AIGC：本视频由人工智能生成（Kestrun 巢芽 · Orvane）"},
    {"artist", "Kestrun 巢芽（AI 生成）"},
};

// Top-level MP4 boxes in file order.
std::vector<std::string> topBoxes(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    uint64_t size = 0;
    // Box sizes are big-endian and include the header: bytes 00 00 00 20 at position 0 mean 32, so
    // the next box starts at 32.
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[pos + i]);
    out.push_back(bytes.substr(pos + 4, 4));
    // A size of 1 means that the real one follows the type as 64 bits; a size of 0 means that the
    // box runs to the end of the file.
    if (size == 1 && pos + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(bytes[pos + i]);
    } else if (size == 0) {
      size = bytes.size() - pos;
    }
    // A box cannot be smaller than its own header; stopping here also keeps a bad size from
    // holding pos in place forever.
    if (size < 8) break;
    pos += size;
  }
  return out;
}

// One frame at time t as 8-bit gray, row by row.
std::string grayFrame(const Kit& k, const std::string& video, double t) {
  std::string raw;
  // Raw gray output has one byte per pixel and no header, so a full frame is exactly width times
  // height bytes.
  auto r = spawnWait(base::Token{}, "", k.FFmpeg,
                     {"-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:.2f}", t), "-i", video, "-frames:v",
                      "1", "-vf", "format=gray", "-f", "rawvideo", "pipe:1"},
                     &raw);
  EXPECT_FALSE(r.err) << r.err.Message() << r.stderrText;
  return raw;
}

// The brightest gray level inside a rectangle of a frame w pixels wide.
int brightest(const std::string& frame, int w, int x, int y, int cw, int ch) {
  // Stays at -1 when the rectangle lies wholly outside the data. That fails a "brighter than"
  // check but passes a "darker than" one, so callers of the latter must check the frame's size
  // first.
  int best = -1;
  for (int row = y; row < y + ch; ++row) {
    for (int col = x; col < x + cw; ++col) {
      size_t i = static_cast<size_t>(row) * static_cast<size_t>(w) + static_cast<size_t>(col);
      // Without the unsigned cast a bright level such as 200 could be read as -56.
      if (i < frame.size()) best = std::max(best, static_cast<int>(static_cast<unsigned char>(frame[i])));
    }
  }
  return best;
}

// A black one-second clip in the standard form, as the join hands it to the burn-in.
std::string blackStandardClip(const Kit& k, const std::string& dir, int w, int h) {
  const std::string out = dir + "/master.mp4";
  fs::create_directories(dir);
  // The sound format matters as much as the picture: Finish copies the audio stream unchanged, so
  // the codec, rate and channels found in its output are the ones set here.
  auto err = run(k, base::Token{}, k.FFmpeg,
                   {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    fmt::format("color=c=black:s={}x{}:r=24:d=1", w, h), "-f", "lavfi", "-i",
                    "sine=frequency=330:sample_rate=44100:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "2", out});
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// For it's, the first pass gives one backslash before the quote; the second escapes both that
// backslash and the quote, which makes three. The drive colon ends up with two, because the second
// pass treats the backslash as special but not the colon.
TEST(FilterPath, EscapesForOptionAndGraphLevels) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"projects/prj_1/tmp/ep_1/subs.ass", "projects/prj_1/tmp/ep_1/subs.ass"},
      {"C:\\kr\\data\\subs.ass", "C\\\\:/kr/data/subs.ass"},
      {"it's", "it\\\\\\'s"},
      {"a,b[c];d", "a\\,b\\[c\\]\\;d"},
      {"k=v", "k\\\\=v"},
  };
  for (const auto& r : rows) EXPECT_EQ(filterPath(r.in), r.want) << r.in;
}

TEST(FinishArgs, FullListWithMetadataInKeyOrder) {
  std::vector<std::string> want{
      "-y", "-hide_banner", "-loglevel", "error", "-i", "/d/master.mp4", "-vf",
      "subtitles=projects/p/tmp/e/subs.ass:fontsdir=fonts", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
      "-c:a", "copy", "-metadata", "artist=Kestrun 巢芽（AI 生成）", "-metadata",
      "comment=AIGC：本视频由人工智能生成（Kestrun 巢芽 · Orvane）", "-metadata", "title=雨夜 EP01 重逢", "-movflags",
      "+faststart", "/d/final/EP01.mp4"};
  EXPECT_EQ(finishArgs("/d/master.mp4", "/d/final/EP01.mp4", "projects/p/tmp/e/subs.ass", "fonts", kMeta), want);
}

// Passes only on a machine with this Noto file and none of the earlier candidates. Equal sizes
// show that the whole font was copied.
TEST(SubtitleFont, FindsThisMachinesCJKFontAndCopiesIt) {
  TempDir dir;
  Kit k;
  k.DataDir = dir.Path();
  auto font = k.SubtitleFont();
  ASSERT_TRUE(font) << font.error().Message();
  EXPECT_EQ(font->Dir, "fonts");
  EXPECT_EQ(font->Family, "Noto Sans CJK SC");
  EXPECT_TRUE(k.Exists("fonts/NotoSansCJK-Regular.ttc"));
  EXPECT_EQ(fs::file_size(k.Abs("fonts/NotoSansCJK-Regular.ttc")),
            fs::file_size("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"));
}

TEST(SubtitleFont, WindowsFontsFolderFirstAndOutcomeKept) {
  TempDir win, data;
  // Only the second candidate is present in this folder, so the search must step over msyh.ttc
  // first.
  WriteFile(win.File("Fonts/simhei.ttf"), "simhei bytes");
  ::setenv("WINDIR", win.Path().c_str(), 1);
  Kit k;
  k.DataDir = data.Path();
  auto font = k.SubtitleFont();
  ::unsetenv("WINDIR");
  ASSERT_TRUE(font) << font.error().Message();
  EXPECT_EQ(font->Family, "SimHei");
  EXPECT_EQ(ReadFile(data.File("fonts/simhei.ttf")), "simhei bytes");

  // The search ran once: a later call, also through a copy, keeps the first outcome.
  Kit copy = k;
  // WINDIR is unset by now, so a fresh search could not find SimHei; getting it again shows that
  // the copy shares the first Kit's outcome.
  auto again = copy.SubtitleFont();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Family, "SimHei");
}

TEST(SubtitleFont, FailedCopyTriesNextAndNoneLeft) {
  TempDir src, data;
  WriteFile(src.File("a.ttc"), "A");
  WriteFile(src.File("b.ttc"), "B");
  Kit k;
  k.DataDir = data.Path();
  // A folder in the way of the first copy's rename.
  fs::create_directories(data.File("fonts/a.ttc/x"));
  const std::string a = src.File("a.ttc"), b = src.File("b.ttc"), missing = src.File("none.ttc");
  // The first candidate fails at stat and the second at the copy, since a folder that is not empty
  // cannot be replaced by a rename. Each failure moves the search on to the next entry.
  const FontCandidate cands[] = {{missing, "Missing"}, {a, "Alpha"}, {b, "Beta"}};
  auto font = searchFont(k, cands);
  ASSERT_TRUE(font) << font.error().Message();
  EXPECT_EQ(font->Family, "Beta");
  // The failed copy must not leave its partial file behind.
  EXPECT_FALSE(fs::exists(data.File("fonts/a.ttc.part")));

  const FontCandidate none[] = {{missing, "Missing"}, {a, "Alpha"}};
  font = searchFont(k, none);
  ASSERT_FALSE(font);
  EXPECT_TRUE(base::Is(font.error(), ErrNoFont));
  EXPECT_EQ(font.error().Message(), "未找到中文字体，无法烧录字幕");

  // A copy already in place is reused.
  WriteFile(data.File("fonts/c.ttc"), "C");
  WriteFile(src.File("c.ttc"), "newer");
  const std::string c = src.File("c.ttc");
  const FontCandidate present[] = {{c, "Gamma"}};
  font = searchFont(k, present);
  ASSERT_TRUE(font);
  // The old content shows that an existing copy ends the search without being compared with its
  // source or refreshed.
  EXPECT_EQ(ReadFile(data.File("fonts/c.ttc")), "C");
}

TEST(Finish, BurnsLabelSubtitlesAndMetadataAtEachAspect) {
  // The quote and spaces in the folder name would upset the filter argument if it held absolute
  // paths. Finish runs ffmpeg in DataDir with relative ones, so the name stays out of it.
  TempDir dir("kr-media-it's a dir-");
  Kit k = testfix::RealKit(dir.Path());
  auto font = k.SubtitleFont();
  ASSERT_TRUE(font) << font.error().Message();
  for (const char* aspect : {"9:16", "1:1", "16:9"}) {
    auto [w, h] = FrameSize(aspect);
    const std::string rel = fmt::format("projects/p/tmp/ep_{}", w);
    const std::string master = blackStandardClip(k, k.Abs(rel), w, h);
    // The line is shown from 0.1 to 0.9 seconds, so the frame taken at 0.5 has both it and the
    // label.
    ASSERT_FALSE(k.Write(rel + "/subs.ass", ASS({{0.1, 0.9, "你好，世界"}}, w, h, font->Family, "AI 生成", 1)));
    const std::string out = k.Abs(fmt::format("projects/p/final/EP01_{}.mp4", w));
    auto err = k.Finish(base::Token{}, master, out, rel + "/subs.ass", font->Dir, kMeta);
    ASSERT_FALSE(err) << aspect << ": " << err.Message();
    EXPECT_FALSE(fs::exists(partPath(out)));

    auto j = testfix::ProbeJSON(k, out);
    const auto* v = testfix::StreamOf(j, "video");
    const auto* a = testfix::StreamOf(j, "audio");
    ASSERT_TRUE(v && a) << aspect;
    EXPECT_EQ((*v)["codec_name"], "h264") << aspect;
    EXPECT_EQ((*v)["pix_fmt"], "yuv420p") << aspect;
    EXPECT_EQ((*v)["width"], w) << aspect;
    EXPECT_EQ((*v)["height"], h) << aspect;
    EXPECT_EQ((*v)["r_frame_rate"], "24/1") << aspect;
    EXPECT_EQ((*a)["codec_name"], "aac") << aspect;
    EXPECT_EQ((*a)["sample_rate"], "44100") << aspect;
    EXPECT_EQ((*a)["channels"], 2) << aspect;
    const auto& tags = j["format"]["tags"];
    for (const auto& [key, value] : kMeta) EXPECT_EQ(tags.value(key, ""), value) << aspect << " " << key;

    auto boxes = topBoxes(ReadFile(out));
    auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end()) << aspect;
    // The +faststart flag moves the index ahead of the media data, which lets playback begin
    // before the whole file has arrived.
    EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin()) << aspect << ": index not at the front";

    // On black, the label lights the top right corner and the line the bottom centre.
    const std::string frame = grayFrame(k, out, 0.5);
    ASSERT_EQ(frame.size(), static_cast<size_t>(w) * static_cast<size_t>(h)) << aspect;
    EXPECT_GT(brightest(frame, w, w - w / 4, 0, w / 4, h / 10), 100) << aspect << ": no label";
    EXPECT_GT(brightest(frame, w, w / 4, h - h / 4, w / 2, h / 4), 150) << aspect << ": no subtitle";
    // A dark patch at the left edge shows that the bright spots are text and not a picture that is
    // light all over.
    EXPECT_LT(brightest(frame, w, 0, h / 2, w / 4, h / 10), 30) << aspect;
  }
}

// Folder names with the characters that ffmpeg's filter parsers treat specially.
TEST(Finish, FilterPathsWithSpecialCharacters) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  const std::string weird = "projects/we:ird 'x'=y,[z];q";
  auto font = k.SubtitleFont();
  ASSERT_TRUE(font) << font.error().Message();
  fs::create_directories(k.Abs(weird + "/fonts"));
  // The filter's fontsdir points into the oddly named folder, so the font has to be there as well.
  fs::copy_file(k.Abs("fonts/NotoSansCJK-Regular.ttc"), k.Abs(weird + "/fonts/NotoSansCJK-Regular.ttc"));
  const std::string master = blackStandardClip(k, k.Abs(weird), 72, 128);
  ASSERT_FALSE(k.Write(weird + "/subs.ass", ASS({}, 72, 128, font->Family, "AI 生成", 1)));
  const std::string out = k.Abs(weird + "/final.mp4");
  auto err = k.Finish(base::Token{}, master, out, weird + "/subs.ass", weird + "/fonts", {});
  ASSERT_FALSE(err) << err.Message();
  // There are no subtitle lines here, so the label alone must light the upper half, rows 0 to 63
  // of 128.
  EXPECT_GT(brightest(grayFrame(k, out, 0.5), 72, 0, 0, 72, 64), 100);
}

TEST(Finish, FailureAndCancellationLeaveNoFile) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  ASSERT_FALSE(k.Write("subs.ass", ASS({}, 72, 128, "Noto Sans CJK SC", "AI 生成", 1)));
  const std::string out = k.Abs("final/EP01.mp4");

  // The input does not exist, so ffmpeg starts and exits with an error; neither the output nor its
  // partial file may remain.
  auto err = k.Finish(base::Token{}, k.Abs("missing.mp4"), out, "subs.ass", "fonts", kMeta);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("ffmpeg: exit status")) << err.Message();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(partPath(out)));

  const std::string master = blackStandardClip(k, dir.Path(), 72, 128);
  base::CancelSource src;
  // Cancelled before the call, so the outcome does not depend on how fast the encode runs.
  src.Cancel();
  err = k.Finish(src.token(), master, out, "subs.ass", "fonts", kMeta);
  EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
  EXPECT_FALSE(fs::exists(out));

  Kit none;
  none.DataDir = dir.Path();
  // This Kit was given no ffmpeg path, which must come back as its own error and not as a failed
  // run.
  EXPECT_TRUE(base::Is(none.Finish(base::Token{}, master, out, "subs.ass", "fonts", kMeta), ErrNoFFmpeg));
}

}  // namespace
}  // namespace media
