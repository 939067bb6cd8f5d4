/*
 * Checks the argument lists built for clips, then the files that come from running them. The pure
 * tests compare the strings of normalizeArgs, concatList and mockClipArgs and start no process.
 * Others run Normalize, Concat and MockClip with a real ffmpeg and probe the result, or put a
 * shell script in its place to force a refusal, a hang or a cut-off file. Tests that touch the
 * disk work in a TempDir of their own, and several also look for leftovers under the final and the
 * partPath name.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "media/internal.h"
#include "media/media.h"
#include "media/test_clips.h"
#include "testing/eventually.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using testfix::ReadFile;
using testfix::TempDir;
using testfix::WriteScript;

using Args = std::vector<std::string>;

std::string after(const Args& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
}
bool has(const Args& args, const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); }

// The part of the video filter that every 720x1280 clip shares; fades are appended behind it, so
// the tests add only the expected tail.
const std::string kBaseVF =
    "scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=24,"
    "format=yuv420p";

// A 6 s clip less 1 s at each end leaves 4 s. The fades total 0.6 s, under the limit of 0.8 * 4 =
// 3.2 s, so they stay unscaled and the fade-out starts at 4 - 0.3 = 3.7. Comparing the whole list
// also pins the order of the options.
TEST(NormalizeArgs, FullListWithSoundTrimAndLoudness) {
  ClipOpts o{.TrimIn = 1, .TrimOut = 1, .FadeIn = 0.3, .FadeOut = 0.3, .Loudness = true};
  Args want{"-y", "-hide_banner", "-loglevel", "error", "-ss", "1.000", "-i", "/in/a.mp4", "-t", "4.000", "-vf",
            kBaseVF + ",fade=t=in:st=0:d=0.300,fade=t=out:st=3.700:d=0.300", "-af",
            "loudnorm=I=-16:TP=-1.5:LRA=11,afade=t=in:st=0:d=0.300,afade=t=out:st=3.700:d=0.300", "-map", "0:v:0",
            "-map", "0:a:0", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac", "-ar", "44100",
            "-ac", "2", "-b:a", "128k", "-movflags", "+faststart", "/out/n01.mp4"};
  EXPECT_EQ(normalizeArgs("/in/a.mp4", "/out/n01.mp4", 720, 1280, true, 6, o), want);
}

TEST(NormalizeArgs, TrimAndFadeArithmetic) {
  struct Row {
    std::string name;
    double duration;
    bool audio;
    ClipOpts opts;
    // Expected values after -ss and -t, the text behind kBaseVF, and the whole audio filter.
    std::string ss, t, vfTail, af;
  };
  // The first row clamps the trim to 6 - 0.5 = 5.5 s, and the 0.04 s audio ramp then starts at 0.5
  // - 0.04 = 0.46. In the scaled row fades of 1.1 s exceed 0.8 * 1 s, so both are multiplied by
  // 0.8 / 1.1: 0.3 becomes 0.218, 0.8 becomes 0.582, and the fade-out starts at 1 - 0.582 = 0.418.
  // A duration of 0 stands for unknown: without an end to count back from, the fade-out is
  // dropped.
  const Row rows[] = {
      {"trim in beyond the clip keeps half a second", 6, true, {.TrimIn = 10}, "5.500", "0.500", "",
       "afade=t=in:st=0:d=0.040,afade=t=out:st=0.460:d=0.040"},
      {"trim out beyond what is left", 6, true, {.TrimIn = 1, .TrimOut = 10}, "1.000", "0.500", "",
       "afade=t=in:st=0:d=0.040,afade=t=out:st=0.460:d=0.040"},
      {"negative trims count as none", 3, true, {.TrimIn = -2, .TrimOut = -1}, "<none>", "3.000", "",
       "afade=t=in:st=0:d=0.040,afade=t=out:st=2.960:d=0.040"},
      {"fades scaled to 80 percent", 1, true, {.FadeIn = 0.3, .FadeOut = 0.8}, "<none>", "1.000",
       ",fade=t=in:st=0:d=0.218,fade=t=out:st=0.418:d=0.582",
       "afade=t=in:st=0:d=0.218,afade=t=out:st=0.418:d=0.582"},
      {"first clip gets the audio ramp only", 5, true, {.FadeOut = 0.3}, "<none>", "5.000",
       ",fade=t=out:st=4.700:d=0.300", "afade=t=in:st=0:d=0.040,afade=t=out:st=4.700:d=0.300"},
      {"failed probe: no length, no fade-out, fade-in unscaled", 0, false,
       {.TrimIn = 2, .FadeIn = 0.3, .FadeOut = 0.8, .Loudness = true}, "2.000", "<none>",
       ",fade=t=in:st=0:d=0.300", "afade=t=in:st=0:d=0.300"},
      {"no sound: no loudness even when asked", 4, false, {.Loudness = true}, "<none>", "4.000", "",
       "afade=t=in:st=0:d=0.040,afade=t=out:st=3.960:d=0.040"},
  };
  for (const auto& r : rows) {
    Args a = normalizeArgs("/in.mp4", "/out.mp4", 720, 1280, r.audio, r.duration, r.opts);
    EXPECT_EQ(after(a, "-ss"), r.ss) << r.name;
    EXPECT_EQ(after(a, "-t"), r.t) << r.name;
    EXPECT_EQ(after(a, "-vf"), kBaseVF + r.vfTail) << r.name;
    EXPECT_EQ(after(a, "-af"), r.af) << r.name;
    if (r.audio) {
      EXPECT_EQ(std::count(a.begin(), a.end(), "-i"), 1) << r.name;
      EXPECT_TRUE(has(a, "0:a:0") && !has(a, "-shortest")) << r.name;
    } else {
      // Without sound a second, generated input supplies silence. It has no end, so -shortest has
      // to stop the output with the picture, and the audio map must point at input 1.
      EXPECT_EQ(after(a, "lavfi"), "-i") << r.name;
      EXPECT_TRUE(has(a, "anullsrc=channel_layout=stereo:sample_rate=44100")) << r.name;
      EXPECT_TRUE(has(a, "1:a:0") && has(a, "-shortest") && !has(a, "0:a:0")) << r.name;
    }
    // The seek goes before the input it trims.
    if (r.ss != "<none>") {
      // ffmpeg applies an option to the next file named. Behind the first -i the same seek would
      // fall on the silent source or on the output.
      EXPECT_LT(std::find(a.begin(), a.end(), "-ss"), std::find(a.begin(), a.end(), "-i")) << r.name;
    }
  }
}

// One source clip and the frame it is standardised to. Zero channels means a source without sound;
// fps is the source's rate, since the output is expected at 24 whatever came in.
struct Variant {
  std::string name;
  double seconds;
  int inW, inH, channels, fps;
  int outW, outH;
  ClipOpts opts;
  // Length after trimming: the landscape row has 2 - 0.5 - 0.5 = 1 s.
  double wantSeconds;
};

// Real ffmpeg: whatever comes in, the standard form comes out.
TEST(Normalize, StandardFormFromEveryInput) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  const Variant rows[] = {
      {"no sound", 1, 64, 96, 0, 30, 72, 128, {}, 1},
      {"mono", 1, 64, 96, 1, 25, 72, 128, {.Loudness = true}, 1},
      {"odd size", 1, 101, 57, 2, 30, 72, 128, {.FadeIn = 0.3, .FadeOut = 0.3}, 1},
      {"square", 1, 64, 96, 2, 30, 96, 96, {}, 1},
      {"landscape, trimmed", 2, 96, 64, 2, 30, 128, 72, {.TrimIn = 0.5, .TrimOut = 0.5, .Loudness = true}, 1},
  };
  for (const auto& r : rows) {
    // The row names put spaces and a comma into both paths. They reach ffmpeg as separate
    // arguments, not through a filter string, so they need no escaping.
    const std::string in = dir.File("in/" + r.name + ".mp4");
    const std::string out = dir.File("tmp/ep/" + r.name + ".mp4");
    testfix::MakeClip(k, in, r.seconds, r.inW, r.inH, r.channels, r.fps);
    auto err = k.Normalize(base::Token{}, in, out, r.outW, r.outH, r.opts);
    ASSERT_FALSE(err) << r.name << ": " << err.Message();
    auto j = testfix::ProbeJSON(k, out);
    ASSERT_TRUE(j.is_object()) << r.name;
    EXPECT_EQ(testfix::CountStreams(j, "video"), 1) << r.name;
    EXPECT_EQ(testfix::CountStreams(j, "audio"), 1) << r.name;
    const auto* v = testfix::StreamOf(j, "video");
    const auto* a = testfix::StreamOf(j, "audio");
    ASSERT_TRUE(v && a) << r.name;
    // Concat copies streams without encoding them again, so clips can be joined only if they agree
    // on these properties.
    EXPECT_EQ((*v)["codec_name"], "h264") << r.name;
    EXPECT_EQ((*v)["pix_fmt"], "yuv420p") << r.name;
    EXPECT_EQ((*v)["width"], r.outW) << r.name;
    EXPECT_EQ((*v)["height"], r.outH) << r.name;
    EXPECT_EQ((*v)["r_frame_rate"], "24/1") << r.name;
    EXPECT_EQ((*a)["codec_name"], "aac") << r.name;
    EXPECT_EQ((*a)["sample_rate"], "44100") << r.name;
    EXPECT_EQ((*a)["channels"], 2) << r.name;
    // The slack covers whole frames at the end: a video frame lasts about 0.042 s at 24 fps, an
    // AAC frame of 1024 samples about 0.023 s at 44100 Hz.
    EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), r.wantSeconds, 0.1) << r.name;
    EXPECT_FALSE(fs::exists(partPath(out))) << r.name;
  }
}

// A failed probe does not stop Normalize; it goes on as for a clip of unknown length without
// sound. The error therefore comes from ffmpeg's own run, which the message prefix confirms.
TEST(Normalize, FailureLeavesNothingUnderTheFinalName) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  testfix::WriteFile(dir.File("junk.mp4"), "not a video");
  const std::string out = dir.File("tmp/n01.mp4");
  auto err = k.Normalize(base::Token{}, dir.File("junk.mp4"), out, 72, 128, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("ffmpeg: exit status")) << err.Message();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(partPath(out)));
}

// Inside single quotes the list format has no escape, so an apostrophe closes the quote, adds an
// escaped one and opens it again. Backslashes turn into forward slashes.
TEST(Concat, ListEscapesQuotesAndBackslashes) {
  EXPECT_EQ(concatList({"/data/it's here/n01.mp4", "C:\\kr\\n02.mp4"}),
            "file '/data/it'\\''s here/n01.mp4'\nfile 'C:/kr/n02.mp4'\n");
}

TEST(Concat, JoinsInAFolderWithApostropheAndSpace) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  const std::string work = dir.File("Bob's ep 1/tmp");
  std::vector<std::string> clips;
  for (int i = 1; i <= 2; ++i) {
    const std::string raw = work + fmt::format("/raw{}.mp4", i);
    // The first raw clip is stereo and the second silent. Normalize gives the second a silent
    // track, without which the stream copy would meet clips with different streams.
    testfix::MakeClip(k, raw, 1, 64, 96, i == 1 ? 2 : 0);
    clips.push_back(work + fmt::format("/n{:02d}.mp4", i));
    auto err = k.Normalize(base::Token{}, raw, clips.back(), 72, 128, {});
    ASSERT_FALSE(err) << err.Message();
  }
  const std::string out = work + "/master.mp4";
  auto err = k.Concat(base::Token{}, clips, out);
  ASSERT_FALSE(err) << err.Message();
  auto probed = k.Probe(base::Token{}, out);
  ASSERT_TRUE(probed) << probed.error().Message();
  // Two clips of 1 s each. The slack is wider than for a single clip because the overrun of both
  // adds up.
  EXPECT_NEAR(probed->Duration, 2.0, 0.15);
  EXPECT_TRUE(probed->HasAudio);
  EXPECT_FALSE(fs::exists(out + ".list.txt"));
  EXPECT_FALSE(fs::exists(partPath(out)));
}

TEST(Concat, Failures) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  const std::string out = dir.File("tmp/master.mp4");

  auto err = k.Concat(base::Token{}, {}, out);
  EXPECT_TRUE(base::Is(err, ErrNoClips));
  EXPECT_EQ(err.Message(), "没有可合成的镜头");

  // Here the list file is written before ffmpeg fails on the absent clip, so this also shows that
  // the list is removed on the error path.
  err = k.Concat(base::Token{}, {dir.File("missing.mp4")}, out);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(out + ".list.txt"));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(partPath(out)));

  // A path with a line break is refused before the list is written, as its second line would be
  // read as an entry of its own.
  err = k.Concat(base::Token{}, {dir.File("a.mp4\nfile '/etc/passwd'")}, out);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(out + ".list.txt"));
}

TEST(MockClip, ArgumentLists) {
  Args a = mockClipArgs("/o.mp4", 5, "112233", "aabbcc", 200, 360, 640, false);
  // Stops the test on a changed layout, since the checks below index the list directly: 7 is the
  // picture source and 11 the tone.
  ASSERT_EQ(a.size(), 30u);
  EXPECT_TRUE(a[7].starts_with("gradients=s=360x640:r=24:d=5:c0=0x112233:c1=0xaabbcc:speed=0.02:seed=")) << a[7];
  EXPECT_EQ(a[11], "sine=frequency=200:sample_rate=44100:duration=5");
  Args want{"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x112233:s=360x640:r=24:d=5",
            "-f", "lavfi", "-i", "sine=frequency=200:sample_rate=44100:duration=5", "-af", "volume=0.04", "-c:v",
            "libx264", "-preset", "ultrafast", "-crf", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
            "-shortest", "-movflags", "+faststart", "/o.mp4"};
  // The flat source uses the first colour only and carries no seed; everything but the picture
  // source matches the gradient list.
  EXPECT_EQ(mockClipArgs("/o.mp4", 5, "112233", "aabbcc", 200, 360, 640, true), want);
  // The seed follows the inputs.
  EXPECT_EQ(a[7], mockClipArgs("/other.mp4", 5, "112233", "aabbcc", 200, 360, 640, false)[7]);
  // The tone's frequency goes into the hash though it does not shape the picture, while the output
  // path above stays out of it. The seed is the only part of this string that can differ here.
  EXPECT_NE(a[7], mockClipArgs("/o.mp4", 5, "112233", "aabbcc", 240, 360, 640, false)[7]);
}

TEST(MockClip, SameInputsSameBytes) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  const std::string a = dir.File("shots/a_video.mp4"), b = dir.File("shots/b_video.mp4"),
                    c = dir.File("shots/c_video.mp4");
  ASSERT_FALSE(k.MockClip(base::Token{}, a, 1, "#3a4f7a", "#f2b880", 200, 72, 128));
  // Same colours as the first clip but without "#". hexColor strips the sign before the seed is
  // hashed, so both spellings must lead to identical bytes.
  ASSERT_FALSE(k.MockClip(base::Token{}, b, 1, "3a4f7a", "f2b880", 200, 72, 128));
  ASSERT_FALSE(k.MockClip(base::Token{}, c, 1, "3a4f7a", "f2b880", 240, 72, 128));
  const std::string bytes = ReadFile(a);
  EXPECT_FALSE(bytes.empty());
  EXPECT_TRUE(bytes == ReadFile(b)) << "same inputs gave different files";
  EXPECT_FALSE(bytes == ReadFile(c));

  auto j = testfix::ProbeJSON(k, a);
  const auto* v = testfix::StreamOf(j, "video");
  ASSERT_TRUE(v && testfix::StreamOf(j, "audio"));
  EXPECT_EQ((*v)["width"], 72);
  EXPECT_EQ((*v)["r_frame_rate"], "24/1");
  EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), 1.0, 0.1);
}

TEST(MockClip, BadInputsFailBeforeFFmpeg) {
  TempDir dir;
  Kit k;
  // Leaves the file "ran" behind if it is ever started, so its absence proves that the checks came
  // first.
  k.FFmpeg = WriteScript(dir.File("bin/ffmpeg"), "touch '" + dir.File("ran") + "'");
  EXPECT_TRUE(k.MockClip(base::Token{}, dir.File("o.mp4"), 0, "112233", "445566", 200, 72, 128));
  // A colon separates options within a filter, so a colour holding one must not get through.
  EXPECT_TRUE(k.MockClip(base::Token{}, dir.File("o.mp4"), 1, "11:22", "445566", 200, 72, 128));
  // Only one leading "#" is stripped; the "#445566" that remains has seven characters and fails.
  EXPECT_TRUE(k.MockClip(base::Token{}, dir.File("o.mp4"), 1, "112233", "##445566", 200, 72, 128));
  EXPECT_FALSE(fs::exists(dir.File("ran")));
  // Valid inputs this time, so the call gets past the length and colour checks and fails for want
  // of ffmpeg alone.
  Kit none;
  EXPECT_TRUE(base::Is(none.MockClip(base::Token{}, dir.File("o.mp4"), 1, "112233", "445566", 200, 72, 128),
                       ErrNoFFmpeg));
}

// A stand-in ffmpeg that refuses the gradient source (or hangs in it) and writes its
// output for the flat one, recording each run.
std::string fakeMockFFmpeg(const TempDir& dir, const std::string& onGradient) {
  // The loop leaves the last argument, the output path, in $last. onGradient has to end the script
  // itself with exit or exec; otherwise the run would carry on into the flat branch and log a
  // second line.
  return WriteScript(dir.File("bin/ffmpeg"),
                     "for a; do last=$a; done\n"
                     "case \"$*\" in *gradients=*) echo gradient >> '" + dir.File("runs") + "'; " + onGradient +
                         ";; esac\n"
                         "echo flat >> '" + dir.File("runs") + "'\nprintf flat > \"$last\"");
}

TEST(MockClip, FlatColourWhenGradientRefused) {
  TempDir dir;
  Kit k;
  // Writes part of the output before failing, so the flat run, which uses the same temporary name,
  // must replace it. No ffprobe is set in this kit, so the plain text "flat" passes as a finished
  // clip.
  k.FFmpeg = fakeMockFFmpeg(dir, "echo \"No such filter: 'gradients'\" >&2; printf partial > \"$last\"; exit 1");
  const std::string out = dir.File("shots/s_video.mp4");
  auto err = k.MockClip(base::Token{}, out, 2, "112233", "445566", 200, 72, 128);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(dir.File("runs")), "gradient\nflat\n");
  EXPECT_EQ(ReadFile(out), "flat");
  EXPECT_FALSE(fs::exists(partPath(out)));
}

TEST(MockClip, CancelledRunIsNotRetriedAndLeavesNoFile) {
  TempDir dir;
  Kit k;
  // With exec the sleep replaces the script, so the run stays in the gradient branch until it is
  // cancelled.
  k.FFmpeg = fakeMockFFmpeg(dir, "printf partial > \"$last\"; exec sleep 60");
  base::CancelSource src;
  const std::string out = dir.File("shots/s_video.mp4");
  std::thread canceller([&] {
    // The part file comes after the line in "runs": cancelling once "runs" merely exists could
    // kill the tool before it wrote that line.
    (void)testkit::Eventually([&] { return fs::exists(partPath(out)); });
    // Cancels even when the wait gave up, so that the call below does not sit out the whole sleep.
    src.Cancel();
  });
  auto err = k.MockClip(src.token(), out, 2, "112233", "445566", 200, 72, 128);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
  // A single line shows that the flat fallback did not start after the cancellation.
  EXPECT_EQ(ReadFile(dir.File("runs")), "gradient\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(partPath(out)));
}

// ffmpeg exits 0 with a cut-off file when the disk fills while it writes the trailer: with
// ffprobe at hand such a file, or one of no length, is never committed.
TEST(WholeVideo, CutOffOutputsAreNeverCommitted) {
  TempDir dir;
  Kit real = testfix::RealKit(dir.Path());
  const std::string whole = dir.File("whole.mp4");
  testfix::MakeClip(real, whole, 1, 64, 112);
  struct Case {
    const char* name;
    std::string script;  // what the stand-in ffmpeg writes to its last argument
    bool ok;
  };
  // Each script ends with status 0, so the exit code cannot tell the three apart; only the probe
  // of the temporary file can.
  for (const Case& c : {Case{"cut off", "head -c 2000 '" + whole + "' > \"$last\"", false},
                        Case{"empty", ": > \"$last\"", false},
                        Case{"whole", "cat '" + whole + "' > \"$last\"", true}}) {
    SCOPED_TRACE(c.name);
    // Keeps the real ffprobe and swaps ffmpeg alone; without ffprobe the check would be skipped
    // and the broken files accepted.
    Kit k = real;
    k.FFmpeg = WriteScript(dir.File(std::string("bin/") + c.name), "for a; do last=$a; done\n" + c.script);
    const std::string out = dir.File(std::string("out/") + c.name + ".mp4");
    // Concat serves as the way into runToFile: it passes the temporary name as the last argument,
    // which is where the script writes.
    base::Error err = k.Concat(base::Token{}, {whole}, out);
    EXPECT_EQ(!err, c.ok) << err.Message();
    EXPECT_EQ(fs::exists(out), c.ok);
    EXPECT_FALSE(fs::exists(partPath(out)));
    if (!c.ok) {
      // This prefix comes from the check on the finished file, not from a failed tool run.
      EXPECT_TRUE(err.Message().starts_with("视频文件不完整：")) << err.Message();
    }
    // The source clip also passes when the check is called directly, so the rejections above are
    // due to the damage.
    EXPECT_EQ(!k.WholeVideo(base::Token{}, whole), true);
  }
}

}  // namespace
}  // namespace media
