/*
 * Checks how a shot goes from line art to keyframe to clip, against a real store and engine in a
 * temp folder. InEpisode stores a project and an episode and makes the job that the calls under
 * test take. Frames adds a scene and a cast and inspects the picture requests built from them,
 * without generating anything. Shots runs shotFrames and runShot, then reads the stored shot, the
 * charges and the log back. LiveFrames builds its own rig, because its reference rule needs a live
 * job.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

using testrig::media;
using testrig::Rig;

std::vector<std::string> paths(const imageReq& q) {
  std::vector<std::string> out;
  for (const auto& r : q.Refs) out.push_back(r ? r->Path : "<none>");
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A project with episode 3 and the job of a run of it.
class InEpisode : public ::testing::Test {
 public:
  // gtest builds a new fixture for each test, so the store, folder, charges and log start empty.
  // Default options mean no fake gateway.
  Rig rig;
  store::Project p;
  store::Episode ep;
  std::shared_ptr<job> j;

  void SetUp() override {
    p = rig.project();
    ep = rig.episode(p.ID, 3);
    // The tests change the project, scenes and shots after this and expect the requests to follow,
    // so they rely on the job reading the store at call time.
    j = rig.jobFor(p.ID);
  }
};

// The cast is uneven on purpose: c1 has line art and a sheet, c2 has only line art. A line art
// request can therefore cite both, a keyframe request only c1.
class Frames : public InEpisode {
 public:
  void SetUp() override {
    // Comes first because the scene and the characters below are stored under p.ID.
    InEpisode::SetUp();
    store::Scene a;
    a.ID = NewID("scn");
    a.ProjectID = p.ID;
    a.Key = "A";
    a.Name = "天台";
    a.Description = "夜晚的城市天台";
    a.Lineart = media("projects/x/scene_a_line.png");
    a.Concept = media("projects/x/scene_a_concept.png");
    ASSERT_FALSE(rig.st->PutScene(a).err);
    rig.character(p.ID, "c1", [](auto& c) {
      c.Name = "林夏";
      // Longer than the 50 characters a keyframe prompt quotes, so the cut becomes visible.
      c.Appearance = std::string(80, 'x');
      c.Lineart = media("projects/x/c1_line.png");
      c.Sheet = media("projects/x/c1_sheet.png");
    });
    rig.character(p.ID, "c2", [](auto& c) {
      c.Name = "周野";
      c.Lineart = media("projects/x/c2_line.png");  // no sheet
    });
  }
  // Stores a shot with both pictures and both characters. The index is part of the picture paths,
  // so k1.png in a reference list can only be the keyframe of shot 1. fn runs last and can
  // override any of these defaults.
  store::Shot shot(int64_t idx, std::string scene, std::function<void(store::Shot&)> fn = {}) {
    return rig.shot(ep, idx, [&](store::Shot& s) {
      s.SceneKey = scene;
      s.Kind = "multi";
      s.Characters = {"c1", "c2"};
      s.Keyframe = media(fmt::format("projects/x/k{}.png", idx));
      s.Lineart = media(fmt::format("projects/x/l{}.png", idx));
      if (fn) fn(s);
    });
  }
};

TEST_F(Frames, LineartNumbersTheSceneThenTheCast) {
  store::Shot s = shot(1, "A", [](store::Shot& s) {
    s.Camera = "中景";
    s.Blocking = "林夏在左，周野在右";
  });
  imageReq q = lineartReq(*j, s);
  // The scene takes number 1 and the cast follows in the order of the shot's Characters, which the
  // 图1 to 图3 wording below must match.
  EXPECT_EQ(paths(q), (std::vector<std::string>{"projects/x/scene_a_line.png", "projects/x/c1_line.png",
                                                "projects/x/c2_line.png"}));
  EXPECT_TRUE(q.Prompt.starts_with("短剧分镜线稿（storyboard line art），画幅 9:16。场景：天台，夜晚的城市天台。镜头：中景。"))
      << q.Prompt;
  EXPECT_TRUE(has(q.Prompt, "图1 是场景「天台」的线稿，沿用其空间结构与透视；图2 是角色「林夏」的线稿设定；"
                            "图3 是角色「周野」的线稿设定"))
      << q.Prompt;
  EXPECT_TRUE(has(q.Prompt, "站位：林夏在左，周野在右")) << q.Prompt;
  EXPECT_TRUE(has(q.Prompt, "画面中恰好 2 人：林夏、周野")) << q.Prompt;
  EXPECT_EQ(q.Dir, "shots");
  EXPECT_EQ(q.Name, s.ID + "_lineart");
  EXPECT_EQ(q.ShotID, s.ID);
  EXPECT_EQ(q.EpisodeID, ep.ID);
  EXPECT_FALSE(q.HQ);
  // EP03 comes from the episode number, S01 from the shot's Idx and the last part from its kind,
  // "multi".
  EXPECT_TRUE(has(q.Mock(), "EP03 · S01 · 多人同框"));
}

TEST_F(Frames, KeyframeRefersToSheetsConceptAndThePreviousKeyframeOfTheScene) {
  shot(1, "A");
  store::Shot s = shot(2, "A", [](store::Shot& s) {
    // The outer spaces must be gone from the 承接 part of the prompt checked below.
    s.Continuity = "  接上一镜的对视 ";
    s.Fixes = {"F-CAMERA", "F-ID-DRIFT"};
  });
  imageReq q = keyframeReq(*j, s);
  // The shot's own line art comes first, then sheets, concept and previous keyframe. Having no
  // sheet, c2 takes no number, so the concept is 图3 and not 图4.
  EXPECT_EQ(paths(q), (std::vector<std::string>{"projects/x/l2.png", "projects/x/c1_sheet.png",
                                                "projects/x/scene_a_concept.png", "projects/x/k1.png"}));
  std::string cut = std::string(50, 'x') + "…";
  EXPECT_TRUE(q.Prompt.starts_with("按图1 的分镜线稿构图上色，生成电影感关键帧。「林夏」严格参照图2 的角色设定（" + cut +
                                   "）；场景色调与陈设参照图3 的概念图；图4 是上一个镜头的画面：保持同一场景的光线方向、"
                                   "色调、服装、发型、道具与人物站位关系一致（承接：接上一镜的对视）。"))
      << q.Prompt;
  EXPECT_FALSE(has(q.Prompt, "周野」严格参照"));
  EXPECT_TRUE(has(q.Prompt, "重拍修正·身份锁定")) << "a keyframe fix adds its hint";
  EXPECT_FALSE(has(q.Prompt, "运镜锁定")) << "a video fix adds nothing here";
  EXPECT_EQ(q.Name, s.ID + "_keyframe");

  struct Row {
    std::string tier;
    bool hq;
  };
  // Job and shot stay the same while the stored tier changes. Only premium turns HQ on for the
  // keyframe; line art stays without it in all three tiers.
  for (const Row& r : {Row{"premium", true}, Row{"standard", false}, Row{"draft", false}}) {
    ASSERT_FALSE(rig.st->UpdateProject(p.ID, [&](store::Project& x) { x.Tier = r.tier; }).err);
    EXPECT_EQ(keyframeReq(*j, s).HQ, r.hq) << r.tier;
    EXPECT_FALSE(lineartReq(*j, s).HQ) << r.tier;
  }
}

// Shot 5 shows the skip: shot 4 is disabled, so shot 3 is the previous one, and as both are in
// scene A its keyframe becomes the fourth reference. For shot 3 the previous one is shot 2 in
// scene B, so the keyframe of shot 1 is not used although it shares the scene.
TEST_F(Frames, PreviousShotIsTheLastEnabledOneBefore) {
  store::Shot s1 = shot(1, "A");
  store::Shot s2 = shot(2, "B");
  store::Shot s3 = shot(3, "A");
  store::Shot s4 = shot(4, "A", [](store::Shot& s) { s.Disabled = true; });
  store::Shot s5 = shot(5, "A");
  store::Shot s6 = shot(6, "A", [](store::Shot& s) { s.Keyframe.reset(); });
  struct Row {
    std::string name;
    store::Shot shot;
    std::string prev;
    bool same;
    size_t refs;  // of the keyframe: line art, one sheet, concept and maybe the previous keyframe
  };
  const Row rows[] = {
      {"first shot", s1, "", false, 3},
      {"another scene in between", s3, s2.ID, false, 3},
      {"a disabled shot is skipped", s5, s3.ID, true, 4},
  };
  for (const Row& r : rows) {
    auto [prev, same] = prevInScene(*j, r.shot);
    EXPECT_EQ(prev.ID, r.prev) << r.name;
    EXPECT_EQ(same, r.same) << r.name;
    EXPECT_EQ(keyframeReq(*j, r.shot).Refs.size(), r.refs) << r.name;
  }
  store::Shot s7 = shot(7, "A");
  // Shot 6 is the previous one and has no keyframe. The search does not go back to shot 5, so the
  // count stays at line art, one sheet and concept.
  EXPECT_EQ(keyframeReq(*j, s7).Refs.size(), 3u) << "a previous shot without keyframe adds no reference";
  (void)s4;
  (void)s6;

  EXPECT_EQ(sceneOf(*j, "A").Name, "天台");
  // An unknown key gives a scene with that key and no ID, so callers can tell it from a stored one
  // by the empty ID.
  store::Scene none = sceneOf(*j, "Z");
  EXPECT_EQ(none.Key, "Z");
  EXPECT_TRUE(none.ID.empty());
  EXPECT_TRUE(lineartReq(*j, shot(8, "Z")).Prompt.find("场景：") == std::string::npos) << "an unknown scene says nothing";
}

TEST_F(Frames, LiveLookAsksForAFilmStill) {
  ASSERT_FALSE(rig.st->UpdateProject(p.ID, [](store::Project& x) { x.Style = "真人写实"; }).err);
  // The opening checked below belongs to looks whose medium is "live", so the test means nothing
  // if the catalogue of looks has no such entry under this name.
  if (script::LookFor("真人写实").Medium != "live") GTEST_SKIP() << "no live-action look named 真人写实";
  imageReq q = keyframeReq(*j, shot(1, "A"));
  EXPECT_TRUE(q.Prompt.starts_with("以图1 的分镜线稿为构图依据，生成照片级真人实拍电影剧照")) << q.Prompt;
}

TEST(LiveFrames, PlaceholderPicturesGetNoNumber) {
  Rig rig{{.live = true}};
  auto p = rig.project();
  auto ep = rig.episode(p.ID, 1);
  rig.character(p.ID, "c1", [](auto& c) {
    c.Lineart = media("projects/x/c1_line.svg");  // from a mock run: never sent
    c.Sheet = media("projects/x/c1_sheet.svg");
  });
  rig.character(p.ID, "c2", [](auto& c) {
    // The local file is a placeholder too, but the stored address makes it usable, so this picture
    // is kept and numbered.
    c.Lineart = media("projects/x/c2_line.svg", "https://gw/c2_line.png");
    c.Sheet = media("projects/x/c2_sheet.png");
  });
  auto j = rig.jobFor(p.ID);
  ASSERT_TRUE(j->live);
  auto s = rig.shot(ep, 1, [](store::Shot& s) {
    s.Characters = {"c1", "c2"};
    s.Lineart = media("projects/x/l1.png");
  });
  imageReq line = lineartReq(*j, s);
  // The shot names no scene and c1 is left out, so c2 moves up to 图1. Numbers must count the
  // references sent, not the characters.
  EXPECT_EQ(paths(line), std::vector<std::string>{"projects/x/c2_line.svg"});
  EXPECT_TRUE(has(line.Prompt, "图1 是角色「角色c2」的线稿设定")) << line.Prompt;
  EXPECT_FALSE(has(line.Prompt, "角色c1」的线稿设定")) << line.Prompt;
  imageReq key = keyframeReq(*j, s);
  // The line art is 图1 and the sheet of c2 is 图2; the svg sheet of c1 leaves no gap.
  EXPECT_EQ(paths(key), (std::vector<std::string>{"projects/x/l1.png", "projects/x/c2_sheet.png"}));
  EXPECT_TRUE(has(key.Prompt, "「角色c2」严格参照图2 的角色设定")) << key.Prompt;
  EXPECT_TRUE(has(key.Prompt, "画面中恰好 2 人：角色c1、角色c2")) << "the cast line still names everyone";
}

// ----- making frames and clips (mock mode, real ffmpeg) -----

class Shots : public InEpisode {
 public:
  // A missing shot comes back empty, so a test fails on its expectations instead of reading an
  // absent value.
  store::Shot get(const std::string& id) { return rig.st->Shot(id).value_or(store::Shot{}); }
  size_t charges(std::string_view kind) {
    size_t n = 0;
    for (const auto& c : rig.charges(p.ID)) n += c.Kind == kind;
    return n;
  }
  // A file where the shots folder belongs: every picture or clip write fails.
  void blockShotsFolder() {
    // Creates only the project's folder. The plain file written next takes the name "shots", so no
    // folder of that name can be made.
    std::filesystem::create_directories(rig.dir.Path() / "projects" / p.ID);
    std::ofstream(rig.dir.Path() / "projects" / p.ID / "shots") << "x";
  }
};

TEST_F(Shots, FramesThenClipEachMadeOnce) {
  store::Shot s = rig.shot(ep, 1, [](store::Shot& s) {
    s.Duration = 1;
    s.Stage = "lineart";
  });
  auto framed = shotFrames({}, *j, s.ID);
  ASSERT_TRUE(framed) << framed.error().Message();
  // The clip is still to come, so the shot stays "running" at its last picture step rather than
  // "done".
  EXPECT_EQ(framed->Status, "running");
  EXPECT_EQ(framed->Stage, "keyframe");
  ASSERT_TRUE(framed->Lineart && framed->Keyframe);
  EXPECT_EQ(framed->Lineart->Path, "projects/" + p.ID + "/shots/" + s.ID + "_lineart.svg");
  EXPECT_TRUE(rig.eng->Kit().Exists(framed->Keyframe->Path));
  EXPECT_EQ(*framed, get(s.ID)) << "the shot as stored";
  // One charge for the line art and one for the keyframe.
  EXPECT_EQ(charges("image"), 2u);
  EXPECT_GT(rig.st->Episode(ep.ID)->Progress, 0) << "progress follows the pictures";

  ASSERT_FALSE(runShot({}, *j, s.ID, ""));
  store::Shot done = get(s.ID);
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(done.Stage, "done");
  ASSERT_TRUE(done.Video);
  EXPECT_TRUE(rig.eng->Kit().Exists(done.Video->Path));
  EXPECT_FALSE(done.VideoModel.empty());
  EXPECT_EQ(charges("image"), 2u) << "runShot makes only the missing clip";
  EXPECT_EQ(charges("video"), 1u);
  auto ok = rig.messages(p.ID, "success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(ok[0].starts_with("EP03-S01 对白镜头成片 · ")) << ok[0];
  EXPECT_TRUE(ok[0].ends_with(" · 1s")) << ok[0];

  // A failed mark on a shot with everything: only the closing change, nothing made.
  ASSERT_FALSE(rig.st->UpdateShot(s.ID, [](store::Shot& x) { x.Status = "failed"; }).err);
  ASSERT_FALSE(runShot({}, *j, s.ID, ""));
  EXPECT_EQ(get(s.ID).Status, "done");
  // Still two pictures and one clip, so the repeated run booked nothing.
  EXPECT_EQ(charges("image") + charges("video"), 3u);

  auto gone = runShot({}, *j, "sh_gone", "");
  EXPECT_TRUE(base::Is(gone, ErrMissing));
  EXPECT_TRUE(base::Is(shotFrames({}, *j, "sh_gone").error(), ErrMissing));
}

TEST_F(Shots, FailuresAreKeptOnTheShotWithTheirStage) {
  blockShotsFolder();
  struct Row {
    std::string name;
    bool lineart, keyframe;
    std::string stage, label;
  };
  // The pictures a row presets decide which step is the first that has to write: with line art in
  // place, for example, the keyframe is the one that fails.
  const Row rows[] = {
      {"line art", false, false, "lineart", "线稿"},
      {"keyframe", true, false, "keyframe", "上色"},
      {"clip", true, true, "video", "视频"},
  };
  int64_t idx = 0;
  for (const Row& r : rows) {
    store::Shot s = rig.shot(ep, ++idx, [&](store::Shot& s) {
      s.Duration = 1;
      if (r.lineart) s.Lineart = media("projects/x/l.png");
      if (r.keyframe) s.Keyframe = media("projects/x/k.png");
    });
    base::Error err = runShot({}, *j, s.ID, "");
    ASSERT_TRUE(err) << r.name;
    store::Shot got = get(s.ID);
    EXPECT_EQ(got.Status, "failed") << r.name;
    EXPECT_EQ(got.Stage, r.stage) << r.name;
    EXPECT_EQ(got.Error, err.Message()) << r.name;
    auto errs = rig.messages(p.ID, "error");
    ASSERT_FALSE(errs.empty()) << r.name;
    // The newest message is last, and the shot number is padded to two digits, so the rows log
    // S01, S02 and S03.
    EXPECT_TRUE(errs.back().starts_with(fmt::format("EP03-S{:02d} {}失败：", idx, r.label))) << errs.back();
  }
  EXPECT_EQ(rig.messages(p.ID, "error").size(), 3u) << "one line per failure";
  EXPECT_EQ(rig.logs(p.ID).back().Data, nlohmann::json({{"episode", 3}, {"shot", rig.st->Shots(ep.ID).back().ID}}));
  EXPECT_GT(rig.st->Episode(ep.ID)->Progress, 0) << "progress is recomputed after a failure";

  // The next pass clears the error while it works.
  std::filesystem::remove(rig.dir.Path() / "projects" / p.ID / "shots");
  store::Shot first = rig.st->Shots(ep.ID).front();
  ASSERT_FALSE(runShot({}, *j, first.ID, ""));
  EXPECT_EQ(get(first.ID).Error, "");
  EXPECT_EQ(get(first.ID).Status, "done");
}

TEST_F(Shots, CancelledStepLeavesThePendingShotAtItsStep) {
  store::Shot s = rig.shot(ep, 1, [](store::Shot& s) { s.Lineart = media("projects/x/l.png"); });
  base::CancelSource cancel;
  // Cancelled before the call, so the first step that has work meets a finished token. With line
  // art stored, that step is the keyframe, which is the stage expected below.
  cancel.Cancel();
  base::Error err = runShot(cancel.token(), *j, s.ID, "");
  EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
  store::Shot got = get(s.ID);
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.Stage, "keyframe");
  EXPECT_EQ(got.Error, "");
  EXPECT_TRUE(rig.messages(p.ID).empty()) << "a pause logs nothing";
  EXPECT_EQ(rig.charges(p.ID).size(), 0u) << "and books nothing";
}

// A clip cut off by a full disk (no moov atom) counts as missing when the shot runs again;
// a whole one is kept and not paid for again.
TEST_F(Shots, AStoredClipThatDoesNotProbeIsMadeAgain) {
  // Making the sample clips needs ffmpeg, and telling a whole clip from a cut one needs ffprobe.
  if (!rig.eng->Kit().HasFFmpeg() || rig.eng->Kit().FFprobe.empty()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  const media::Kit& kit = rig.eng->Kit();
  std::string whole = "projects/" + p.ID + "/shots/whole.mp4";
  media::testfix::MakeClip(kit, kit.Abs(whole), 1, 64, 112);
  std::string cut = "projects/" + p.ID + "/shots/cut.mp4";
  // Cut from the whole clip, which therefore has to exist first.
  ASSERT_FALSE(kit.Write(cut, media::testfix::ReadFile(kit.Abs(whole)).substr(0, 2000)));
  struct Case {
    std::string path;
    bool remade;
  };
  int64_t idx = 1;
  for (const Case& c : {Case{cut, true}, Case{whole, false}}) {
    SCOPED_TRACE(c.path);
    // Both cases share one project and its charges add up, so each compares with the count taken
    // just before its own run.
    size_t before = charges("video");
    store::Shot s = rig.shot(ep, idx++, [&](store::Shot& s) {
      s.Duration = 1;
      // Both pictures are preset, so the clip is the only thing the run might make.
      s.Lineart = media("projects/x/l.svg");
      s.Keyframe = media("projects/x/k.svg");
      s.Video = media(c.path);
    });
    ASSERT_FALSE(runShot({}, *j, s.ID, ""));
    store::Shot got = get(s.ID);
    EXPECT_EQ(got.Status, "done");
    ASSERT_TRUE(got.Video);
    // A new path means the clip was made again: expected for the cut file, while the whole one
    // keeps its path.
    EXPECT_EQ(got.Video->Path != c.path, c.remade) << got.Video->Path;
    EXPECT_FALSE(kit.WholeVideo({}, kit.Abs(got.Video->Path)));
    EXPECT_EQ(charges("video"), before + (c.remade ? 1 : 0));
  }
}

}  // namespace
}  // namespace pipeline
