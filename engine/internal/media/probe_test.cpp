/*
 * Drives Kit::Probe first with the real tools on generated clips and then with shell scripts that
 * print a fixed reply, so odd output can be tested without a media file that causes it. Clearing
 * FFprobe on a copy of a kit forces the ffmpeg route. Such a copy still shares the memo of earlier
 * measurements and the test hook with its source, and the memo test relies on this when it counts
 * measurements across both kits.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "media/internal.h"
#include "media/media.h"
#include "media/test_clips.h"

namespace media {
namespace {

using testfix::TempDir;
using testfix::WriteScript;

// Both probe paths read the same facts from real clips.
TEST(KitProbe, FFprobeAndFFmpegFallbackAgree) {
  TempDir dir;
  Kit real = testfix::RealKit(dir.Path());
  testfix::MakeClip(real, dir.File("sound.mp4"), 1, 64, 96, 2);
  testfix::MakeClip(real, dir.File("silent.mp4"), 2, 64, 96, 0);
  // The memo key holds the tool's path, so the second kit measures the clips itself instead of
  // returning what ffprobe found.
  Kit fallback = real;
  fallback.FFprobe.clear();

  struct Row {
    std::string file;
    double seconds;
    bool audio;
  };
  const Row rows[] = {{"sound.mp4", 1, true}, {"silent.mp4", 2, false}};
  for (const Kit* k : {&real, &fallback}) {
    for (const auto& r : rows) {
      auto got = k->Probe(base::Token{}, dir.File(r.file));
      ASSERT_TRUE(got) << r.file << ": " << got.error().Message();
      EXPECT_NEAR(got->Duration, r.seconds, 0.06) << r.file << (k->FFprobe.empty() ? " (ffmpeg)" : " (ffprobe)");
      EXPECT_EQ(got->HasAudio, r.audio) << r.file;
    }
  }
}

// A file is measured once, also after the kit renamed it into place, and a file written
// again at the same path is measured again.
TEST(KitProbe, EachFileMeasuredOnceUntilRewritten) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  std::vector<std::string> probed;
  // The hook runs in probeFile, after the memo lookup has missed, so probed lists real
  // measurements and not calls to Probe.
  k.SetProbeHookForTesting([&](const std::string& path) { probed.push_back(path); });
  const std::string clip = dir.File("clip.mp4"), out = dir.File("std.mp4");

  testfix::MakeClip(k, clip, 1, 64, 96, 2);
  for (int i = 0; i < 2; ++i) EXPECT_NEAR(k.Probe(base::Token{}, clip)->Duration, 1, 0.06);
  EXPECT_EQ(probed, std::vector<std::string>{clip});

  // Normalize returns an error, so false means success. The output is measured under its part path
  // and filed again under its final name, which is why the next Probe adds no entry for out.
  ASSERT_FALSE(k.Normalize(base::Token{}, clip, out, 64, 96, {}));
  EXPECT_NEAR(k.Probe(base::Token{}, out)->Duration, 1, 0.1);
  EXPECT_EQ(probed, (std::vector<std::string>{clip, partPath(out)})) << "measured as it was written";

  testfix::MakeClip(k, clip, 2, 64, 96, 0);
  auto again = k.Probe(base::Token{}, clip);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->Duration, 2, 0.06);
  EXPECT_FALSE(again->HasAudio);
  EXPECT_EQ(probed.size(), 3u);

  // Rewritten in place with its size and modification time kept, as cp --preserve leaves it.
  {
    struct stat before {};
    ASSERT_EQ(::stat(clip.c_str(), &before), 0);
    std::string bytes;
    {
      std::ifstream in(clip, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the times are set back; a later flush would move the modification time again. Truncating
    // keeps the inode, which leaves the change time to tell the two files apart.
    std::ofstream(clip, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
    EXPECT_NEAR(k.Probe(base::Token{}, clip)->Duration, 2, 0.06);
    EXPECT_EQ(probed.size(), 4u) << "measured again";
  }

  // The copy's key names ffmpeg instead of ffprobe, so the lookup misses and the shared hook
  // records a fifth measurement.
  Kit fallback = k;  // other tools measure for themselves
  fallback.FFprobe.clear();
  EXPECT_NEAR(fallback.Probe(base::Token{}, clip)->Duration, 2, 0.06);
  EXPECT_EQ(probed.size(), 5u);
}

TEST(KitProbe, Failures) {
  TempDir dir;
  Kit real = testfix::RealKit(dir.Path());
  testfix::WriteFile(dir.File("junk.mp4"), "not a video");

  auto got = real.Probe(base::Token{}, dir.File("junk.mp4"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("ffprobe: exit status")) << got.error().Message();

  Kit fallback = real;
  fallback.FFprobe.clear();
  // The text has no "Stream #", so the error quotes its trimmed tail, at most 300 bytes.
  got = fallback.Probe(base::Token{}, dir.File("junk.mp4"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("ffmpeg probe junk.mp4: ")) << got.error().Message();
  EXPECT_LE(got.error().Message().size(), std::string("ffmpeg probe junk.mp4: ").size() + 300);

  Kit none;
  got = none.Probe(base::Token{}, dir.File("junk.mp4"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoFFprobe));

  // spawnWait returns the token's error before starting a tool and leaves exited false. The
  // fallback depends on that flag: without it, the empty stderr would be reported as a failed
  // description, not a cancellation.
  base::CancelSource src;
  src.Cancel();
  got = real.Probe(src.token(), dir.File("junk.mp4"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsCancellation(got.error()));
  got = fallback.Probe(src.token(), dir.File("junk.mp4"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsCancellation(got.error()));
}

// ffprobe replies that real files rarely give, from a stand-in tool.
TEST(KitProbe, ReadsReplyLeniently) {
  TempDir dir;
  struct Row {
    std::string name, reply;
    bool ok;
    double seconds;
    bool audio;
  };
  // A missing or unreadable duration gives 0 and still succeeds; only malformed JSON fails. The
  // codec type must match "audio" exactly, so "Audio" does not count.
  const Row rows[] = {
      {"na", R"({"streams":[{"codec_type":"video"},{"codec_type":"audio"}],"format":{"duration":"N/A"}})", true, 0,
       true},
      {"plain", R"({"streams":[{"codec_type":"video"}],"format":{"duration":"12.250000"}})", true, 12.25, false},
      {"audio-ish", R"({"streams":[{"codec_type":"Audio"},{"codec_type":"data"}],"format":{}})", true, 0, false},
      {"empty", R"({})", true, 0, false},
      {"broken", R"({"streams":[)", false, 0, false},
  };
  for (const auto& r : rows) {
    testfix::WriteFile(dir.File(r.name + ".json"), r.reply);
    Kit k;
    // The script ignores its arguments, so the path probed below need not name a real clip.
    k.FFprobe = WriteScript(dir.File("bin/" + r.name), "cat '" + dir.File(r.name + ".json") + "'");
    auto got = k.Probe(base::Token{}, "/any.mp4");
    ASSERT_EQ(got.has_value(), r.ok) << r.name;
    if (!r.ok) continue;
    EXPECT_DOUBLE_EQ(got->Duration, r.seconds) << r.name;
    EXPECT_EQ(got->HasAudio, r.audio) << r.name;
  }
}

// The fallback reads ffmpeg's input description, whatever its exit status.
TEST(KitProbe, FallbackParsesDescription) {
  TempDir dir;
  testfix::WriteFile(dir.File("banner.txt"),
                     "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n"
                     "  Duration: 01:02:03.50, start: 0.000000, bitrate: 1 kb/s\n"
                     "  Stream #0:0[0x1](und): Video: h264, yuv420p, 720x1280, 24 fps\n"
                     "  Stream #0:1[0x2](und): Audio: aac (LC), 44100 Hz, stereo\n"
                     "At least one output file must be specified\n");
  Kit k;
  // Exit status 1 sets err but also exited, so the probe goes on to read stderr.
  k.FFmpeg = WriteScript(dir.File("bin/ffmpeg"), "cat '" + dir.File("banner.txt") + "' >&2; exit 1");
  auto got = k.Probe(base::Token{}, "/x.mp4");
  ASSERT_TRUE(got) << got.error().Message();
  // 1 * 3600 + 2 * 60 + 3.5 = 3723.5.
  EXPECT_DOUBLE_EQ(got->Duration, 3723.5);
  EXPECT_TRUE(got->HasAudio);
}

}  // namespace
}  // namespace media
