/*
 * Tests the restart entry points and the two helpers that choose a retake's stage. The helpers are
 * checked by plain tables; the engine tests build a Season of finished records, call an entry
 * point and look at what was stored. Because the launched run goes on writing after the resets, a
 * Watch records store changes together with the run's state, and the tests judge the first change
 * of a record. Refusal tests instead compare the stored records with their state before the call.
 * One test lets its runs finish, to follow a shot from new frames to a reassembled episode.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/fixes.h"
#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

using testrig::eventually;
using testrig::media;
using testrig::Rig;
using Codes = std::vector<std::string>;

// Rows with an empty err expect success and compare the list; the others expect failure and
// compare the exact message. Matching is case-sensitive, so "f-camera" is refused, and the message
// quotes the trimmed code: two spaces are reported as "" and the trailing newline of the last row
// is gone.
TEST(Retake, CleanFixesKeepsTableOrderOnce) {
  struct Case {
    const char* name;
    Codes in;
    Codes want;
    std::string err;
  } cases[] = {
      {"none", {}, {}, ""},
      {"table order, trimmed, once", {"F-CAMERA", "F-STATE", " F-STATE\t"}, {"F-STATE", "F-CAMERA"}, ""},
      {"every code reversed", {"F-PHYSICS", "F-AUDIO", "F-ID-DRIFT"}, {"F-ID-DRIFT", "F-AUDIO", "F-PHYSICS"}, ""},
      {"unknown", {"F-CAMERA", "f-camera"}, {}, "未知失败码 \"f-camera\""},
      {"empty", {"F-CAMERA", "  "}, {}, "未知失败码 \"\""},
      {"escaped", {"a\"b\\\n"}, {}, "未知失败码 \"a\\\"b\\\\\""},
  };
  for (const Case& c : cases) {
    auto got = cleanFixes(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

// An empty or unknown stage sets no starting point, so the codes decide alone. With F-CAMERA and
// F-COUNT the stage first becomes video, rank 2, and then keyframe, rank 1. A code can't move a
// retake later: lineart stays lineart whatever follows, and keyframe with F-AUDIO stays keyframe.
TEST(Retake, StageIsTheEarliestOfStageAndCodes) {
  struct Case {
    std::string stage;
    Codes codes;
    std::string want;
  } cases[] = {
      {"", {}, "video"},
      {"bogus", {}, "video"},
      {"video", {"F-CAMERA"}, "video"},
      {"video", {"F-STATE", "F-CAMERA"}, "keyframe"},
      {"", {"F-CAMERA", "F-LIPSYNC"}, "video"},
      {"", {"F-CAMERA", "F-COUNT"}, "keyframe"},
      {"lineart", {"F-STATE", "F-CAMERA"}, "lineart"},
      {"keyframe", {"F-AUDIO"}, "keyframe"},
      {"lineart", {}, "lineart"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retakeStage(c.stage, c.codes), c.want) << c.stage << " with " << c.codes.size() << " codes";
  }
}

// A project with one done episode of two finished shots; runs end at once (no writer).
struct Season {
  Rig rig;
  store::Project p;
  store::Episode ep;
  store::Shot a, b;

  Season() {
    p = rig.project([](store::Project& p) { p.Status = "done"; });
    ep = rig.episode(p.ID, 1, [](store::Episode& e) {
      e.Status = "done";
      e.Stage = "done";
      e.Progress = 1;
      // The script, doctor report, revision count and approval are filled in so that a test can
      // tell a reset field from one that was empty all along.
      e.Script = store::Script{};
      e.Script->Logline = "第一集";
      e.Doctor = store::DoctorReport{};
      e.Doctor->Overall = 85;
      e.Revisions = 1;
      e.PrevizOK = true;
      e.Final = media("projects/x/final/EP01_1.mp4");
      e.Subs = media("projects/x/final/EP01_1.srt");
      e.Duration = 10;
      e.Error = "旧错误";
    });
    auto finished = [](store::Shot& s) {
      s.Stage = "done";
      s.Status = "done";
      s.Lineart = media("l.png");
      s.Keyframe = media("k.png");
      s.Video = media("v.mp4");
      s.Error = "旧错误";
      // Retakes that pass no fixes must leave this code and the model below in place.
      s.Fixes = Codes{"F-AUDIO"};
      s.VideoModel = "old-model";
    };
    // Both shots start out alike; the retake tests redo the first and use the second to show that
    // its neighbour is left alone.
    a = rig.shot(ep, 1, finished);
    b = rig.shot(ep, 2, finished);
  }
  // The checks are done by then; the run's own work is not under test here.
  ~Season() { rig.eng->Pause(p.ID); }

  // Both readers fetch the current record and dereference it unchecked, so the record must still
  // exist; s.ep, s.a and s.b stay as they were at setup and serve as the "before" side of
  // comparisons.
  store::Episode episode() { return *rig.st->Episode(ep.ID); }
  store::Shot shot(const std::string& id) { return *rig.st->Shot(id); }
};

// Every store change with the project's run as it stood at that moment: the resets of a
// redo are written once its run is registered and before its work touches anything.
class Watch {
 public:
  struct Change {
    store::Record rec;
    RunState run;
  };
  // The callback keeps the state alive: a call in flight may outlive the watch.
  explicit Watch(Rig& rig) : st_(*rig.st), state_(std::make_shared<State>()) {
    st_.OnChange([state = state_, eng = rig.eng](std::string_view, std::string_view pid, store::Record rec) {
      // The run's state is read inside the callback, while the change is being reported; asking
      // for it later could show a run that has moved on or ended. It is also read before mu is
      // taken, so the engine is not called with the lock held.
      RunState run = eng->RunInfo(pid);
      std::lock_guard g(state->mu);
      state->seen.push_back({std::move(rec), std::move(run)});
    });
  }
  ~Watch() { st_.OnChange({}); }

  // The first change of the record after the watch began.
  template <class T>
  std::optional<std::pair<T, RunState>> first(std::string_view id) {
    std::optional<std::pair<T, RunState>> got;
    // The change may be written by the run after the call under test has returned, hence the
    // polling. Scanning from the front finds the reset itself even if the run has since written
    // the same record again. The result stays empty if no match turns up in time.
    eventually([&] {
      std::lock_guard g(state_->mu);
      for (const Change& c : state_->seen) {
        // Records of other types give null here, so a shot and an episode in the same list can't
        // be confused.
        const T* r = std::get_if<T>(&c.rec);
        if (r && r->ID == id) {
          got.emplace(*r, c.run);
          return true;
        }
      }
      return false;
    });
    return got;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Change> seen;
  };
  // A plain reference: the watch must be destroyed before the rig, which holds when it is declared
  // after the Season.
  store::Store& st_;
  std::shared_ptr<State> state_;
};

// Most rows are wrong in more than one way, and the expected message shows which check spoke
// first: shot, then model, then codes, then admission. A bad argument is thus reported even while
// the project is running.
TEST(Retake, RefusalsComeInCheckOrderAndChangeNothing) {
  Season s;
  // Keeps the project busy with a job that just sleeps; Pause ends it long before the hour is up.
  auto busy = [&] { return s.rig.eng->launch(s.p.ID, kRunShot, "x", [](const base::Token& tok, job&) {
                      return tok.Sleep(std::chrono::hours(1));
                    }); };
  struct Case {
    const char* name;
    std::string shot, stage, model;
    // nullopt passes no list at all, which the engine treats differently from an empty list.
    std::optional<Codes> fixes;
    bool running;
    std::string want;
  } cases[] = {
      {"missing shot beats a bad model", "sh_none", "video", "nope", Codes{"bad"}, true, "未找到"},
      {"bad model beats bad codes", s.a.ID, "video", "nope", Codes{"bad"}, true, "未知视频模型 \"nope\""},
      {"image model", s.a.ID, "video", "nb2", std::nullopt, false, "未知视频模型 \"nb2\""},
      {"bad code beats busy", s.a.ID, "", "", Codes{"F-CAMERA", " bad "}, true, "未知失败码 \"bad\""},
      {"busy", s.a.ID, "video", "", Codes{"F-CAMERA"}, true, "该项目正在运行，请先暂停"},
  };
  for (const Case& c : cases) {
    if (c.running) {
      ASSERT_FALSE(busy()) << c.name;
    }
    base::Error err = s.rig.eng->RegenerateShot(c.shot, c.stage, c.model, c.fixes);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // Ends the filler run, so the next row starts from an idle project and can launch its own.
    s.rig.eng->Pause(s.p.ID);
    EXPECT_EQ(s.shot(s.a.ID).Video, s.a.Video) << c.name;
    EXPECT_EQ(s.shot(s.a.ID).Fixes, s.a.Fixes) << c.name;
    EXPECT_TRUE(s.episode().Final) << c.name;
  }
}

// The lineart and keyframe columns say whether that picture survives; the video is dropped in each
// row. In "codes pick keyframe" the caller asks for video, but F-STATE moves the start back to
// keyframe, so the lineart stays and the keyframe goes. The trimmed, ordered and deduplicated
// codes are what gets stored.
TEST(Retake, ResetsTheStagesItRedoes) {
  struct Case {
    const char* name;
    std::string stage;
    std::optional<Codes> fixes;
    std::string model;
    bool lineart, keyframe;
    Codes storedFixes;
    std::string storedModel;
  } cases[] = {
      {"video keeps the codes", "video", std::nullopt, "", true, true, {"F-AUDIO"}, "old-model"},
      {"codes pick keyframe", "video", Codes{"F-CAMERA", "F-STATE", " F-STATE "}, "", true, false,
       {"F-STATE", "F-CAMERA"}, "old-model"},
      {"empty codes clear them", "", Codes{}, "seedance-2.0-fast", true, true, {}, "seedance-2.0-fast"},
      {"lineart", "lineart", std::nullopt, "", false, false, {"F-AUDIO"}, "old-model"},
  };
  for (const Case& c : cases) {
    Season s;
    // Created after the Season, so the setup writes are not recorded and can't pass for the reset.
    Watch watch(s.rig);
    ASSERT_FALSE(s.rig.eng->RegenerateShot(s.a.ID, c.stage, c.model, c.fixes)) << c.name;
    auto changed = watch.first<store::Shot>(s.a.ID);
    ASSERT_TRUE(changed) << c.name;
    auto& [shotRec, run] = *changed;
    EXPECT_EQ(run.Kind, "shot") << c.name;
    EXPECT_EQ(run.Target, s.a.ID) << c.name;
    const store::Shot* shot = &shotRec;
    EXPECT_EQ(shot->Lineart.has_value(), c.lineart) << c.name;
    EXPECT_EQ(shot->Keyframe.has_value(), c.keyframe) << c.name;
    EXPECT_FALSE(shot->Video) << c.name;
    EXPECT_EQ(shot->Fixes.Items(), c.storedFixes) << c.name;
    // Clearing the codes stores an empty list that still counts as set, which is not the same as a
    // shot that never had one.
    EXPECT_EQ(shot->Fixes.IsSet(), true) << c.name;
    EXPECT_EQ(shot->VideoModel, c.storedModel) << c.name;
    EXPECT_EQ(shot->Status, "pending") << c.name;
    EXPECT_EQ(shot->Error, "") << c.name;
    // The episode is written after the shot in the same prepare step, so this finds the loss of
    // the finished video.
    auto epChange = watch.first<store::Episode>(s.ep.ID);
    ASSERT_TRUE(epChange) << c.name;
    const store::Episode* ep = &epChange->first;
    EXPECT_FALSE(ep->Final) << c.name;
    EXPECT_EQ(ep->Duration, 0) << c.name;
    // Without a finished video the episode no longer counts as done.
    EXPECT_EQ(ep->Status, "review") << c.name;
    // The retake drops the video and its duration but leaves the subtitles and script alone.
    EXPECT_TRUE(ep->Subs) << c.name;
    EXPECT_TRUE(ep->Script) << c.name;
    // The other shot is not touched.
    s.rig.eng->Pause(s.p.ID);
    EXPECT_EQ(s.shot(s.b.ID).Video, s.b.Video) << c.name;
  }
}

// The same retake gives a "frame" run while approval is pending and a "shot" run once it has been
// given. The status is "previz" in both rows, so PrevizOK alone makes the difference.
TEST(Retake, AtAnUnapprovedPrevizGateRunsFramesOnly) {
  struct Case {
    bool approved;
    std::string kind;
  } cases[] = {{false, "frame"}, {true, "shot"}};
  for (const Case& c : cases) {
    Season s;
    ASSERT_FALSE(s.rig.st->UpdateEpisode(s.ep.ID, [&](store::Episode& e) {
                            e.Status = "previz";
                            e.PrevizOK = c.approved;
                            e.Final.reset();
                          }).err);
    Watch watch(s.rig);
    ASSERT_FALSE(s.rig.eng->RegenerateShot(s.a.ID, "keyframe", "", std::nullopt));
    auto changed = watch.first<store::Shot>(s.a.ID);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->second.Kind, c.kind);
    EXPECT_FALSE(changed->first.Keyframe);
  }
}

// Follows one shot through two retakes. The first, from lineart before approval, makes both
// pictures and stops without a clip; the second, after approval, makes the clip and goes on to
// finish the episode.
TEST(Retake, FramesWaitAtTheGateThenTheClipIsReassembled) {
  Rig rig;
  auto p = rig.project([](store::Project& p) { p.Status = "previz"; });
  auto ep = rig.episode(p.ID, 1, [](store::Episode& e) { e.Status = "previz"; });
  auto shot = rig.shot(ep, 1, [](store::Shot& s) {
    s.Duration = 2;
    s.Stage = "lineart";
  });
  // Waits for the launched run to end; the assertions after it read settled records.
  auto idle = [&] { return eventually([&] { return !rig.eng->Running(p.ID); }); };
  auto logged = [&](const std::string& line) {
    auto all = rig.messages(p.ID, "success");
    return std::ranges::find(all, line) != all.end();
  };

  ASSERT_FALSE(rig.eng->RegenerateShot(shot.ID, "lineart", "", std::nullopt));
  ASSERT_TRUE(idle());
  store::Shot framed = *rig.st->Shot(shot.ID);
  EXPECT_TRUE(framed.Lineart);
  EXPECT_TRUE(framed.Keyframe);
  EXPECT_FALSE(framed.Video);
  EXPECT_EQ(framed.Status, "pending");
  EXPECT_EQ(framed.Stage, "video");
  // Losing the finished video turns only "done" into "review", so an episode at the gate stays
  // there.
  EXPECT_EQ(rig.st->Episode(ep.ID)->Status, "previz");
  EXPECT_TRUE(logged("预演镜头已更新，确认后再生成视频"));

  // Approval is written straight to the record because ApprovePreviz would start a project run,
  // and the retake below needs the project idle.
  ASSERT_FALSE(rig.st->UpdateEpisode(ep.ID, [](store::Episode& e) { e.PrevizOK = true; }).err);
  ASSERT_FALSE(rig.eng->RegenerateShot(shot.ID, "video", "", std::nullopt));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(rig.st->Shot(shot.ID)->Video);
  // A retake from video must reuse the frame made by the first run.
  EXPECT_EQ(rig.st->Shot(shot.ID)->Keyframe, framed.Keyframe);
  store::Episode done = *rig.st->Episode(ep.ID);
  // Assembly needs ffmpeg, so the outcome depends on the machine; the clip itself is expected
  // either way.
  if (rig.eng->Kit().HasFFmpeg()) {
    EXPECT_EQ(done.Status, "done") << done.Error;
    EXPECT_TRUE(done.Final);
    EXPECT_TRUE(logged("镜头重制完成，已重新合成"));
  } else {
    EXPECT_EQ(done.Status, "review");  // kept its shots, no finished video
  }
}

// A missing or foreign episode is refused first, then a busy project, then a bad start point. This
// differs from RegenerateShot, where bad arguments win over a busy project.
TEST(Rerun, RefusalsComeInCheckOrderAndChangeNothing) {
  Season s;
  Rig& rig = s.rig;
  // A second project shows that a real episode ID is still refused under the wrong project, with
  // the same message as an unknown one.
  auto other = rig.project();
  struct Case {
    const char* name;
    std::string project, episode, from;
    bool running;
    std::string want;
  } cases[] = {
      {"missing episode", s.p.ID, "ep_none", "shots", true, "未找到"},
      {"episode of another project", other.ID, s.ep.ID, "shots", false, "未找到"},
      {"busy beats a bad start point", s.p.ID, s.ep.ID, "shots", true, "该项目正在运行，请先暂停"},
      {"bad start point", s.p.ID, s.ep.ID, "shots", false, "未知起点 \"shots\""},
      {"empty start point", s.p.ID, s.ep.ID, "", false, "未知起点 \"\""},
  };
  for (const Case& c : cases) {
    if (c.running) {
      ASSERT_FALSE(rig.eng->launch(s.p.ID, kRunShot, "x", [](const base::Token& tok, job&) {
        return tok.Sleep(std::chrono::hours(1));
      }));
    }
    EXPECT_EQ(rig.eng->RerunEpisode(c.project, c.episode, c.from).Message(), c.want) << c.name;
    rig.eng->Pause(s.p.ID);
    // The shots are counted because a rerun from script or storyboard would delete them.
    EXPECT_EQ(rig.st->Shots(s.ep.ID).size(), 2u) << c.name;
    store::Episode ep = s.episode();
    EXPECT_TRUE(ep.Final) << c.name;
    EXPECT_TRUE(ep.Script) << c.name;
    EXPECT_EQ(ep.Status, "done") << c.name;
  }
}

// The further back the start point, the less is kept: assemble keeps the shots, script and
// approval, storyboard keeps only the script, and script keeps none of the three.
TEST(Rerun, ResetsWhatTheStartPointRedoes) {
  struct Case {
    std::string from;
    bool shotsKept, scriptKept, previzKept;
  } cases[] = {
      {"script", false, false, false},
      {"storyboard", false, true, false},
      {"assemble", true, true, true},
  };
  for (const Case& c : cases) {
    Season s;
    // Deselected beforehand, so the later check proves that the rerun selects the episode again.
    ASSERT_FALSE(s.rig.st->UpdateEpisode(s.ep.ID, [](store::Episode& e) { e.Selected = false; }).err);
    Watch watch(s.rig);
    ASSERT_FALSE(s.rig.eng->RerunEpisode(s.p.ID, s.ep.ID, c.from)) << c.from;
    auto changed = watch.first<store::Episode>(s.ep.ID);
    ASSERT_TRUE(changed) << c.from;
    EXPECT_EQ(changed->second.Kind, "episode") << c.from;
    EXPECT_EQ(changed->second.Target, s.ep.ID) << c.from;
    const store::Episode* ep = &changed->first;
    EXPECT_EQ(ep->Script.has_value(), c.scriptKept) << c.from;
    EXPECT_EQ(ep->Doctor.has_value(), c.scriptKept) << c.from;
    // Revisions and progress are both 1 in the Season and fall to 0 only together with the script.
    EXPECT_EQ(ep->Revisions, c.scriptKept ? 1 : 0) << c.from;
    EXPECT_EQ(ep->Progress, c.scriptKept ? 1 : 0) << c.from;
    EXPECT_EQ(ep->PrevizOK, c.previzKept) << c.from;
    EXPECT_FALSE(ep->Final) << c.from;
    EXPECT_EQ(ep->Duration, 0) << c.from;
    EXPECT_TRUE(ep->Subs) << c.from;  // replaced by the next assembly
    EXPECT_TRUE(ep->Selected) << c.from;
    EXPECT_EQ(ep->Status, "queued") << c.from;
    EXPECT_EQ(ep->Error, "") << c.from;
    EXPECT_EQ(ep->Title, s.ep.Title) << c.from;
    // Stops the run before the shots are read. The old ones are deleted ahead of the episode
    // change already seen above, so there is no need to wait for that.
    s.rig.eng->Pause(s.p.ID);
    // A redone storyboard has shots of its own.
    EXPECT_EQ(s.rig.st->Shot(s.a.ID).has_value(), c.shotsKept) << c.from;
    EXPECT_EQ(s.rig.st->Shot(s.b.ID).has_value(), c.shotsKept) << c.from;
  }
}

// Goes through the refusals one by one, unknown episode, wrong project, wrong status and busy
// project, and then approves the same episode.
TEST(Approve, RefusalsAndApproval) {
  Season s;
  Rig& rig = s.rig;
  EXPECT_EQ(rig.eng->ApprovePreviz(s.p.ID, "ep_none").Message(), "未找到");
  EXPECT_EQ(rig.eng->ApprovePreviz(rig.project().ID, s.ep.ID).Message(), "未找到");
  // "review" (and "done") are not at the gate.
  ASSERT_FALSE(rig.st->UpdateEpisode(s.ep.ID, [](store::Episode& e) { e.Status = "review"; }).err);
  EXPECT_EQ(rig.eng->ApprovePreviz(s.p.ID, s.ep.ID).Message(), "该集不在预演待确认状态");
  // A refused approval must not leave a run behind.
  EXPECT_FALSE(rig.eng->Running(s.p.ID));

  // Each field that approval sets starts with a different value, so none of the final checks can
  // pass on leftovers.
  ASSERT_FALSE(rig.st->UpdateEpisode(s.ep.ID, [](store::Episode& e) {
                        e.Status = "previz";
                        e.PrevizOK = false;
                        e.Selected = false;
                        e.Error = "x";
                      }).err);
  ASSERT_FALSE(rig.eng->launch(s.p.ID, kRunShot, "x", [](const base::Token& tok, job&) {
    return tok.Sleep(std::chrono::hours(1));
  }));
  EXPECT_EQ(rig.eng->ApprovePreviz(s.p.ID, s.ep.ID).Message(), "该项目正在运行，请先暂停");
  rig.eng->Pause(s.p.ID);
  // The busy refusal came before any reset, so the episode is still unapproved.
  EXPECT_FALSE(s.episode().PrevizOK);

  Watch watch(rig);
  ASSERT_FALSE(rig.eng->ApprovePreviz(s.p.ID, s.ep.ID));
  auto changed = watch.first<store::Episode>(s.ep.ID);
  ASSERT_TRUE(changed);
  // The run's kind and target are the project's, although a single episode was approved.
  EXPECT_EQ(changed->second.Kind, "project");
  EXPECT_EQ(changed->second.Target, s.p.ID);
  const store::Episode* ep = &changed->first;
  EXPECT_TRUE(ep->Selected);
  EXPECT_TRUE(ep->PrevizOK);
  EXPECT_EQ(ep->Status, "queued");
  EXPECT_EQ(ep->Error, "");
}

}  // namespace
}  // namespace pipeline
