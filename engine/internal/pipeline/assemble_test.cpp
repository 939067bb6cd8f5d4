/*
 * Checks episode assembly from its arithmetic up to the files on disk. The cut plan, quality
 * warnings and cue times are tested as plain functions on shots that never reach the store. The
 * other tests run finishEpisode on a job, then read the outcome back from the store, the log and
 * the project's final folder. Their fixture keeps two kits apart: its own makes and inspects clips
 * with the real ffmpeg, while the engine's may be replaced by one that fails, hangs or has no
 * ffmpeg. Replacing the engine means making the job anew.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "media/test_clips.h"
#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using testrig::media;
using testrig::Rig;

// Builds a shot in memory only, with no video and no ID. The defaults (no transition, no line, 5
// seconds planned) let a row name just the fields its rule reads.
store::Shot planned(int64_t idx, std::string scene, std::string transition = "", std::string line = "",
                    int64_t duration = 5) {
  store::Shot s;
  s.Idx = idx;
  s.SceneKey = std::move(scene);
  s.Transition = std::move(transition);
  s.Dialogue = std::move(line);
  s.Duration = duration;
  return s;
}

TEST(CutPlan, SoftCutsAtSceneChangesAndFades) {
  struct Fade {
    double in, out;
  };
  struct Row {
    std::string name;
    std::vector<store::Shot> shots;
    std::vector<Fade> want;
  };
  // For A A B, shots 1 and 2 share a scene, so nothing fades between them. Shot 3 changes scene,
  // which sets its own fade-in and shot 2's fade-out to 0.3, and the closing 0.8 is written last.
  // That order is why a one-shot plan is {0, 0.8} even when the shot asks for a fade: the loop
  // skips index 0.
  const Row rows[] = {
      {"scenes A A B", {planned(1, "A"), planned(2, "A"), planned(3, "B")}, {{0, 0}, {0, 0.3}, {0.3, 0.8}}},
      {"fade within a scene", {planned(1, "A"), planned(2, "A", "fade"), planned(3, "A")}, {{0, 0.3}, {0.3, 0}, {0, 0.8}}},
      {"the end wins over a soft cut", {planned(1, "A"), planned(2, "B", "fade")}, {{0, 0.3}, {0.3, 0.8}}},
      {"the first shot never fades in", {planned(1, "A", "fade")}, {{0, 0.8}}},
      {"no shots", {}, {}},
  };
  for (const Row& r : rows) {
    // Fades must not depend on live; loudness is the one option that follows it.
    for (bool live : {false, true}) {
      auto plan = cutPlan(r.shots, live);
      ASSERT_EQ(plan.size(), r.want.size()) << r.name;
      for (size_t i = 0; i < plan.size(); ++i) {
        EXPECT_DOUBLE_EQ(plan[i].FadeIn, r.want[i].in) << r.name << " shot " << i + 1;
        EXPECT_DOUBLE_EQ(plan[i].FadeOut, r.want[i].out) << r.name << " shot " << i + 1;
        EXPECT_EQ(plan[i].Loudness, live) << r.name;
      }
    }
  }
  // Trims belong to the shot itself and pass through unchanged, here in a plan of one where no
  // neighbour plays a part.
  store::Shot trimmed = planned(1, "A");
  trimmed.TrimIn = 0.5;
  trimmed.TrimOut = 1.25;
  auto plan = cutPlan(std::vector{trimmed}, false);
  EXPECT_DOUBLE_EQ(plan[0].TrimIn, 0.5);
  EXPECT_DOUBLE_EQ(plan[0].TrimOut, 1.25);
}

TEST(ShotQC, MissingSoundAndShortClips) {
  struct Row {
    std::string name;
    bool sound;
    double length;
    store::Shot shot;
    std::vector<std::string> want;
  };
  // The length limit is strict: 0.6 of 6 planned seconds is 3.6, so 3.0 warns and 3.6 does not. A
  // length of 0 means the clip could not be measured and a duration of 0 means nothing was
  // planned; neither can be judged short. When both warnings apply, the one about sound comes
  // first.
  const Row rows[] = {
      {"fine", true, 5, planned(2, "A", "", "你好"), {}},
      {"dialogue without sound", false, 5, planned(2, "A", "", "你好"),
       {"S02 是对白镜头但视频没有音轨（模型未生成配音），建议换带原生音频的模型重做"}},
      {"blank line needs no sound", false, 5, planned(2, "A", "", "  "), {}},
      {"too short", true, 3, planned(4, "A", "", "", 6), {"S04 视频只有 3.0 秒（计划 6 秒），台词或动作可能被截断"}},
      {"just long enough", true, 3.6, planned(4, "A", "", "", 6), {}},
      {"unknown length", true, 0, planned(4, "A", "", "", 6), {}},
      {"no plan", true, 1, planned(4, "A", "", "", 0), {}},
      {"both", false, 1, planned(1, "A", "", "走", 5),
       {"S01 是对白镜头但视频没有音轨（模型未生成配音），建议换带原生音频的模型重做",
        "S01 视频只有 1.0 秒（计划 5 秒），台词或动作可能被截断"}},
  };
  for (const Row& r : rows) EXPECT_EQ(shotQC(r.sound, r.length, r.shot), r.want) << r.name;
}

TEST(SubtitleCues, TimedFromMeasuredLengths) {
  struct Cue {
    double start, end;
    std::string text;
  };
  struct Row {
    std::string name;
    std::vector<store::Shot> shots;
    std::vector<double> lengths;
    std::vector<Cue> want;
  };
  const std::string longLine = "这是一句很长很长的台词，需要好几秒钟才能说完，一直说到镜头快结束";
  // In the first row "你好" starts at min(0.3, 0.4) = 0.3 and the second line at 4.0 + 0.3. A 0.5 s
  // clip is under the 0.6 s needed for a cue but still advances the clock, so the next line starts
  // at 0.5 + min(0.3, 0.2) = 0.7 and, at the 1.2 s minimum, ends at 1.9. A measured length of 0
  // falls back to the planned 3 s, giving 3 + 0.2 = 3.2 for the line after it.
  const Row rows[] = {
      {"two shots", {planned(1, "A", "", "你好"), planned(2, "A", "", "再见")}, {4.0, 5.0},
       {{0.3, 1.54, "你好"}, {4.3, 5.54, "再见"}}},
      {"a clip too short for a line still moves the next", {planned(1, "A", "", "啊"), planned(2, "A", "", "嗯")},
       {0.5, 2.0}, {{0.7, 1.9, "嗯"}}},
      {"unmeasured: the planned length", {planned(1, "A", "", "", 3), planned(2, "A", "", " 来了 ")}, {0, 2.0},
       {{3.2, 4.44, "来了"}}},
      {"a long line leaves the clip 0.1 s early", {planned(1, "A", "", longLine)}, {4.0}, {{0.3, 3.9, longLine}}},
      {"a short clip starts the line sooner", {planned(1, "A", "", "好")}, {1.5}, {{0.15, 1.35, "好"}}},
      {"no lines", {planned(1, "A"), planned(2, "B")}, {4, 4}, {}},
  };
  for (const Row& r : rows) {
    auto got = subtitleCues(r.shots, r.lengths);
    ASSERT_EQ(got.size(), r.want.size()) << r.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Times are rounded to 0.01, so the tolerance only absorbs floating-point noise.
      EXPECT_NEAR(got[i].Start, r.want[i].start, 1e-9) << r.name;
      EXPECT_NEAR(got[i].End, r.want[i].end, 1e-9) << r.name;
      EXPECT_EQ(got[i].Text, r.want[i].text) << r.name;
    }
  }
  // Cues end no later than 0.1 s before their clip, whatever the line.
  auto two = subtitleCues(std::vector{planned(1, "A", "", longLine), planned(2, "A", "", longLine)},
                          std::vector{4.0, 5.0});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LE(two[0].End, 3.9);
  // The second clip begins at 4.0 whatever the first line needed, so its cue starts at 4.3 and may
  // run to 4.0 + 5.0 - 0.1 = 8.9.
  EXPECT_DOUBLE_EQ(two[1].Start, 4.3);
  EXPECT_LE(two[1].End, 8.9);
}

// ----- assembling real clips -----

class Assembly : public ::testing::Test {
 public:
  Rig rig;
  store::Project p;
  store::Episode ep;
  std::shared_ptr<job> j;
  media::Kit kit;

  void SetUp() override {
    p = rig.project([](store::Project& p) { p.Title = "夜行"; });
    // Number 3 gives the EP03 seen in messages and file names. "running" is the status a failed or
    // cancelled assembly must leave as it was.
    ep = rig.episode(p.ID, 3, [](store::Episode& e) {
      e.Title = "重逢";
      e.Status = "running";
    });
    kit = media::testfix::RealKit(rig.cfg.DataDir);
    j = rig.jobFor(p.ID);
  }
  // The engine over a kit whose ffmpeg is a stand-in script.
  void useFFmpeg(const std::string& script) {
    media::Kit k = media::New(rig.cfg.DataDir);
    // The script sees the command line first. Unless it exits or replaces itself, the real ffmpeg
    // then takes over with the same arguments, so a test can disturb one step and let the others
    // work.
    k.FFmpeg = media::testfix::WriteScript(rig.dir.Path() / "tools" / "ffmpeg",
                                           script + "\nexec " + kit.FFmpeg + " \"$@\"");
    rig.eng = New(rig.cfg, rig.st, rig.hub, rig.ai, k);
    // A job reaches the kit through its engine, so the one made in SetUp would still use the old
    // ffmpeg.
    j = rig.jobFor(p.ID);
  }
  // A shot with a real clip of `seconds` (tiny frames; standardising scales them up).
  store::Shot clipShot(int64_t idx, std::string scene, std::string line, double seconds = 1, int channels = 2) {
    std::string rel = fmt::format("projects/{}/shots/c{}.mp4", p.ID, idx);
    media::testfix::MakeClip(kit, kit.Abs(rel), seconds, 64, 112, channels, 12);
    return rig.shot(ep, idx, [&](store::Shot& s) {
      s.SceneKey = scene;
      s.Dialogue = line;
      // Planned and real length are both 1 s by default, which keeps the short-clip warning out of
      // tests that count warnings. Zero channels make a clip without sound.
      s.Duration = 1;
      s.Video = media(rel);
      s.Status = "done";
    });
  }
  store::Shot standIn(int64_t idx) {
    std::string rel = fmt::format("projects/{}/shots/k{}.svg", p.ID, idx);
    EXPECT_FALSE(kit.Write(rel, "<svg/>"));
    return rig.shot(ep, idx, [&](store::Shot& s) {
      s.Video = media(rel);
      s.Duration = 1;
    });
  }
  store::Episode episode() { return rig.st->Episode(ep.ID).value_or(store::Episode{}); }
  // The working folder is removed on success, failure and cancellation alike, so tests of each
  // outcome check this.
  bool workLeft() { return fs::exists(rig.dir.Path() / "projects" / p.ID / "tmp" / ep.ID); }
  std::vector<std::string> finals() {
    std::vector<std::string> out;
    fs::path dir = rig.dir.Path() / "projects" / p.ID / "final";
    if (!fs::exists(dir)) return out;
    for (const auto& f : fs::directory_iterator(dir)) out.push_back(f.path().filename().string());
    // Directory order is unspecified, so the names are sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Burning in needs a subtitle font. Without one finishMaster fails before ffmpeg runs and the
  // plain joined video is used, so expectations about tags and warnings depend on this.
  bool hasFont() { return bool(rig.eng->Kit().SubtitleFont()); }
};

TEST_F(Assembly, RealClipsBecomeOneLabelledVideo) {
  clipShot(1, "A", "你好");
  clipShot(2, "A", "");
  clipShot(3, "B", "再见", 1, 0);  // a dialogue clip without sound
  rig.shot(ep, 4, [](store::Shot& s) { s.Disabled = true; });  // neither ready nor missing

  ASSERT_FALSE(finishEpisode({}, *j, ep.ID));
  store::Episode got = episode();
  EXPECT_EQ(got.Status, "done");
  EXPECT_EQ(got.Stage, "done");
  EXPECT_DOUBLE_EQ(got.Progress, 1);
  EXPECT_EQ(got.Error, "");
  EXPECT_GT(got.FinishedAt, 0);
  ASSERT_TRUE(got.Final && got.Subs);
  EXPECT_TRUE(got.Final->Path.starts_with("projects/" + p.ID + "/final/EP03_")) << got.Final->Path;
  EXPECT_TRUE(got.Final->Path.ends_with(".mp4"));
  EXPECT_EQ(got.Subs->Path, got.Final->Path.substr(0, got.Final->Path.size() - 4) + ".srt");
  EXPECT_NEAR(got.Duration, 3.0, 0.3);
  EXPECT_FALSE(workLeft());

  auto info = media::testfix::ProbeJSON(kit, kit.Abs(got.Final->Path));
  const auto* v = media::testfix::StreamOf(info, "video");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["codec_name"], "h264");
  EXPECT_EQ((*v)["width"], 720);
  // The frame size comes from the project's aspect, not from the 64x112 source clips.
  EXPECT_EQ((*v)["height"], 1280);
  ASSERT_TRUE(media::testfix::StreamOf(info, "audio"));
  std::string srt = media::testfix::ReadFile(kit.Abs(got.Subs->Path));
  // The first clip lasts about 1 s, so its cue starts at min(0.3, 0.1 * 1) = 0.1 s.
  EXPECT_TRUE(srt.starts_with("1\n00:00:00,100 --> ")) << srt;
  EXPECT_NE(srt.find("再见"), std::string::npos) << srt;

  auto warns = rig.messages(p.ID, "warn");
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "EP03 质检：S03 是对白镜头但视频没有音轨（模型未生成配音），建议换带原生音频的模型重做"),
            warns.end());
  if (hasFont()) {
    const auto& tags = info["format"]["tags"];
    EXPECT_EQ(tags["comment"], "AIGC：本视频由人工智能生成（Kestrun 巢芽 · Orvane）");
    EXPECT_EQ(tags["artist"], "Kestrun 巢芽（AI 生成）");
    EXPECT_EQ(tags["title"], "夜行 EP03 重逢");
  } else {
    // The fallback is logged after the quality warnings, hence the last one. Searching backwards
    // from position 0 is a prefix test.
    EXPECT_EQ(warns.back().rfind("EP03 字幕与 AIGC 标识烧录失败，已输出无字幕成片：", 0), 0u) << warns.back();
  }
  auto ok = rig.messages(p.ID, "success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0], "EP03 出片：3 个镜头 · 3 秒");
  EXPECT_EQ(rig.logs(p.ID).back().Data, nlohmann::json({{"episode", 3}, {"final", got.Final->Path}}));

  // A re-assembly, now without burned-in subtitles, makes a new file and keeps the old.
  ASSERT_FALSE(rig.st->UpdateProject(p.ID, [](store::Project& x) { x.NoSubtitles = true; }).err);
  ASSERT_FALSE(rig.st->UpdateEpisode(ep.ID, [](store::Episode& x) { x.CutEdited = true; }).err);
  ASSERT_FALSE(rig.st->UpdateShot(rig.st->Shots(ep.ID)[1].ID, [](store::Shot& x) { x.Disabled = true; }).err);
  ASSERT_FALSE(finishEpisode({}, *j, ep.ID));
  store::Episode again = episode();
  ASSERT_TRUE(again.Final && again.Subs);
  // Names carry the time in seconds. Should both runs fall in the same second, the second one
  // counts up until neither its video nor its SubRip name is taken.
  EXPECT_NE(again.Final->Path, got.Final->Path);
  EXPECT_NE(again.Subs->Path, got.Subs->Path) << "the SubRip file is written with subtitles off too";
  EXPECT_FALSE(again.CutEdited);
  EXPECT_TRUE(kit.Exists(got.Final->Path));
  EXPECT_TRUE(kit.Exists(again.Final->Path));
  // Two videos, each with its SubRip file.
  EXPECT_EQ(finals().size(), 4u);
  if (hasFont()) {
    auto tags = media::testfix::ProbeJSON(kit, kit.Abs(again.Final->Path))["format"]["tags"];
    EXPECT_EQ(tags["title"], "夜行 EP03 重逢") << "the label and metadata stay";
  }
  EXPECT_FALSE(workLeft());
}

// Every file of an episode is measured once, through the kit: each clip when it is made,
// each standard clip and the joined video as they are written, and a re-assembly measures
// only what it writes anew.
TEST_F(Assembly, EachFileIsProbedOnce) {
  // The hook sits on the engine's kit because finishEpisode measures through that one. The clips
  // below are made with it too, so that their first measurement is counted.
  const media::Kit& engineKit = rig.eng->Kit();
  std::mutex mu;
  std::map<std::string, int> probes;  // by file, its temporary name counted as the file
  engineKit.SetProbeHookForTesting([&](const std::string& path) {
    std::string file = path;
    // Removes the five characters ".part" and keeps the dot after them: n01.part.mp4 counts as
    // n01.mp4.
    if (auto at = file.find(".part."); at != std::string::npos) file.erase(at, 5);
    std::lock_guard g(mu);
    ++probes[file];
  });
  auto counted = [&] {
    std::lock_guard g(mu);
    auto out = probes;
    // Emptying the counts on each read lets a round see only its own probes.
    probes.clear();
    return out;
  };
  std::vector<std::string> clips;
  for (int64_t idx = 1; idx <= 3; ++idx) {
    std::string rel = fmt::format("projects/{}/shots/m{}.mp4", p.ID, idx);
    ASSERT_FALSE(engineKit.MockClip({}, engineKit.Abs(rel), 1, "112233", "445566", 200, 64, 112));
    clips.push_back(engineKit.Abs(rel));
    rig.shot(ep, idx, [&](store::Shot& s) {
      s.SceneKey = idx == 3 ? "B" : "A";
      s.Dialogue = "你好";
      s.Duration = 1;
      s.Video = media(rel);
      s.Status = "done";
    });
  }
  auto made = counted();
  // Equal sizes rule out probes of any other file.
  EXPECT_EQ(made.size(), clips.size());
  for (const auto& c : clips) EXPECT_EQ(made[c], 1) << c;

  const std::string work = engineKit.Abs(fmt::format("projects/{}/tmp/{}", p.ID, ep.ID));
  auto assembledOnce = [&](std::string_view round) {
    ASSERT_FALSE(finishEpisode({}, *j, ep.ID)) << round;
    store::Episode got = episode();
    ASSERT_TRUE(got.Final) << round;
    EXPECT_NEAR(got.Duration, 3.0, 0.3) << round;
    std::map<std::string, int> want;
    for (int n = 1; n <= 3; ++n) want[fmt::format("{}/n{:02d}.mp4", work, n)] = 1;
    // The maps are compared whole, so a source clip measured again would show up as an extra key
    // and fail the round.
    want[work + "/master.mp4"] = 1;
    // Without a font the final video is master.mp4 renamed, which needs no probe of its own.
    if (hasFont()) want[engineKit.Abs(got.Final->Path)] = 1;  // checked as it is written
    EXPECT_EQ(counted(), want) << round;
  };
  assembledOnce("first");
  // The second round writes to the same working paths as the first, so the new files there must be
  // measured again although their names are known.
  assembledOnce("again: the clips are known");
}

TEST_F(Assembly, PictureStandInsCountAsMissing) {
  clipShot(1, "A", "");
  standIn(2);
  clipShot(3, "A", "");
  ASSERT_FALSE(finishEpisode({}, *j, ep.ID));
  store::Episode got = episode();
  // Three enabled shots less two real clips leaves one missing, and that alone keeps the episode
  // in review even though a video was made.
  EXPECT_EQ(got.Status, "review");
  EXPECT_EQ(got.Error, "1 个镜头失败，已跳过，可在分镜台重制");
  ASSERT_TRUE(got.Final);
  EXPECT_NEAR(got.Duration, 2.0, 0.3);
  auto warns = rig.messages(p.ID, "warn");
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns.back(), "EP03 出片：2 个镜头 · 2 秒（1 个镜头待重制）");
  EXPECT_FALSE(workLeft());
}

TEST_F(Assembly, OnlyStandInsSkipTheAssembly) {
  standIn(1);
  standIn(2);
  rig.shot(ep, 3);  // no clip: missing
  ASSERT_FALSE(rig.st->UpdateEpisode(ep.ID, [](store::Episode& x) { x.Final = media("projects/old.mp4"); }).err);
  ASSERT_FALSE(finishEpisode({}, *j, ep.ID));
  store::Episode got = episode();
  EXPECT_EQ(got.Status, "review");
  EXPECT_FALSE(got.Final) << "a skipped assembly clears an earlier video";
  EXPECT_EQ(got.Duration, 0);
  EXPECT_EQ(rig.messages(p.ID, "warn"),
            (std::vector<std::string>{"EP03 未检测到 ffmpeg，跳过合成（镜头素材已保留）", "EP03 出片：2 个镜头 · 0 秒（1 个镜头待重制）"}));
  EXPECT_TRUE(finals().empty());
}

TEST_F(Assembly, WithoutFFmpegTheShotMaterialStays) {
  media::Kit none = media::New(rig.cfg.DataDir);
  none.FFmpeg.clear();
  rig.eng = New(rig.cfg, rig.st, rig.hub, rig.ai, none);
  j = rig.jobFor(p.ID);
  rig.shot(ep, 1, [&](store::Shot& s) {
    s.Video = media("projects/" + p.ID + "/shots/c1.mp4");
    // Any content will do, since without ffmpeg only the file's existence is checked.
    EXPECT_FALSE(kit.Write(s.Video->Path, "a clip"));
  });
  standIn(2);
  ASSERT_FALSE(finishEpisode({}, *j, ep.ID));
  store::Episode got = episode();
  EXPECT_EQ(got.Status, "review") << "no finished video";
  // Both shots are ready, so none is missing: no error is stored and the closing record is a
  // success. The status is still review because "done" also needs a final video.
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(rig.messages(p.ID, "warn"), std::vector<std::string>{"EP03 未检测到 ffmpeg，跳过合成（镜头素材已保留）"});
  EXPECT_EQ(rig.messages(p.ID, "success"), std::vector<std::string>{"EP03 出片：2 个镜头 · 0 秒"});
  EXPECT_TRUE(kit.Exists("projects/" + p.ID + "/shots/c1.mp4"));
}

TEST_F(Assembly, NothingToAssemble) {
  EXPECT_TRUE(base::Is(finishEpisode({}, *j, "ep_gone"), ErrMissing));
  rig.shot(ep, 1, [](store::Shot& s) { s.Video = media("projects/none.mp4"); });  // the file is gone
  rig.shot(ep, 2, [&](store::Shot& s) {
    s.Disabled = true;
    s.Video = media("projects/none.mp4");
  });
  base::Error err = finishEpisode({}, *j, ep.ID);
  EXPECT_EQ(err.Message(), "EP03 没有可合成的镜头");
  // An episode with no ready shot is refused before its stage is set, so the stored record still
  // equals the copy taken in SetUp.
  EXPECT_EQ(episode(), ep) << "nothing changes";
}

TEST_F(Assembly, AClipThatCannotBeStandardisedFailsTheAssembly) {
  rig.shot(ep, 2, [&](store::Shot& s) {
    s.Video = media("projects/" + p.ID + "/shots/broken.mp4");
    // The file exists, so the shot counts as ready and fails in standardising. The failed probe
    // before that is tolerated and only skips the quality check.
    EXPECT_FALSE(kit.Write(s.Video->Path, "not a video"));
  });
  base::Error err = finishEpisode({}, *j, ep.ID);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("合成：镜头 S02 标准化失败：")) << err.Message();
  store::Episode got = episode();
  // The stage is stored before the assembly starts, and the closing update never runs after an
  // error, so the episode stays where it stopped.
  EXPECT_EQ(got.Stage, "assemble");
  EXPECT_EQ(got.Status, "running");
  EXPECT_FALSE(got.Final);
  EXPECT_FALSE(workLeft());
  EXPECT_TRUE(finals().empty());
}

TEST_F(Assembly, AFailedBurnInFallsBackToTheJoinedVideo) {
  // Only the burn-in passes a subtitles filter, so standardising and joining still reach the real
  // ffmpeg.
  useFFmpeg("case \"$*\" in *subtitles=*) echo burn refused >&2; exit 1;; esac");
  clipShot(1, "A", "你好");
  ASSERT_FALSE(finishEpisode({}, *j, ep.ID));
  store::Episode got = episode();
  EXPECT_EQ(got.Status, "done");
  ASSERT_TRUE(got.Final && got.Subs);
  EXPECT_TRUE(kit.Exists(got.Final->Path));
  auto info = media::testfix::ProbeJSON(kit, kit.Abs(got.Final->Path));
  // The artist tag is added by the burn-in step alone, so its absence shows that this is the plain
  // joined video.
  EXPECT_FALSE(info["format"].contains("tags") && info["format"]["tags"].contains("artist"));
  auto warns = rig.messages(p.ID, "warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("EP03 字幕与 AIGC 标识烧录失败，已输出无字幕成片：")) << warns[0];
  EXPECT_FALSE(workLeft());
}

TEST_F(Assembly, ACancelledAssemblyIsAPause) {
  // Held at the burn-in; without a CJK font there is none, so at the join.
  fs::path marker = rig.dir.Path() / "holding";
  std::string step = hasFont() ? "*subtitles=*" : "*concat*";
  // The marker file tells the test that the step has begun. exec turns the shell into sleep, so
  // stopping that process leaves no child waiting out the minute.
  useFFmpeg("case \"$*\" in " + step + ") : > " + marker.string() + "; exec sleep 60;; esac");
  clipShot(1, "A", "你好");
  base::CancelSource cancel;
  base::Error err;
  std::thread t([&] { err = finishEpisode(cancel.token(), *j, ep.ID); });
  bool burning = testrig::eventually([&] { return fs::exists(marker); });
  cancel.Cancel();
  t.join();
  // Checked only after the join: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  ASSERT_TRUE(burning);
  EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
  store::Episode got = episode();
  EXPECT_EQ(got.Stage, "assemble");
  EXPECT_EQ(got.Status, "running") << "the caller pauses it";
  EXPECT_EQ(got.Error, "");
  EXPECT_FALSE(got.Final);
  EXPECT_TRUE(rig.messages(p.ID, "warn").empty()) << "no burn-in fallback";
  EXPECT_FALSE(workLeft());
  // When the burn-in is cancelled the SubRip file has already been written; the scope guard in
  // assembleCut removes it, as it is dismissed only once a video is in place.
  EXPECT_TRUE(finals().empty()) << "no video and no SubRip file without it";
}

// A kill mid-assembly leaves part files, and its SubRip file without the video it was
// written for; the next assembly of that episode removes its own, Recover every one, and
// finished videos stay with their SubRip files.
TEST_F(Assembly, PartFilesOfKilledAssembliesAreRemoved) {
  fs::path dir = rig.dir.Path() / "projects" / p.ID / "final";
  fs::create_directories(dir);
  // EP03_0 is a finished pair, EP03_2 and EP04_2 are SubRip files without a video, and the rest
  // are part files. The assembly of episode 3 matches on the prefix "EP03_", so the EP04 names
  // must survive it.
  for (const char* name : {"EP03_1.part.mp4", "EP03_1.part.srt", "EP04_1.part.mp4", "EP03_0.mp4", "EP03_0.srt",
                           "EP03_2.srt", "EP04_2.srt"}) {
    std::ofstream(dir / name) << "x";
  }
  // No dialogue, so the new assembly adds a video but no SubRip file of its own.
  clipShot(1, "A", "");
  ASSERT_FALSE(finishEpisode({}, *j, ep.ID));
  std::vector<std::string> left = finals();
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP03_1.part.mp4"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP03_1.part.srt"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP04_1.part.mp4"), 1) << "another episode's stays";
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP03_0.mp4"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP03_0.srt"), 1) << "beside its video";
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP03_2.srt"), 0) << "without its video";
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP04_2.srt"), 1) << "another episode's stays";

  rig.eng->Recover();
  left = finals();
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP04_1.part.mp4"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP04_2.srt"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP03_0.mp4"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "EP03_0.srt"), 1);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.find(".part.") != std::string::npos; }));
}

}  // namespace
}  // namespace pipeline
