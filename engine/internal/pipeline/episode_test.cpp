/*
 * Runs whole episodes against a test store and a scripted writer, then checks what each run left
 * behind: the episode record, charges, log lines and writer calls. The writer's storyboard call
 * fails on purpose, which ends a run once the script, its review and a possible revision are
 * stored, so no test here gets as far as rendering shots. One test interrupts a run and starts a
 * second on the same stored episode to see what is resumed. The grouping of shots into scene
 * chains is tested apart, on plain values.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "pipeline/test_rig.h"
#include "pipeline/test_writer.h"

namespace pipeline {
namespace {

using testrig::jobWith;
using testrig::Rig;
using testrig::TestWriter;

// The task label tells a first review from a recheck, though both reach the writer through the
// same Doctor call.
int countTask(const std::vector<store::Charge>& rows, const std::string& task) {
  return static_cast<int>(std::ranges::count_if(rows, [&](const auto& r) { return r.Task == task; }));
}

// A writer whose reviews score the given values in turn and whose storyboard fails, so
// the episode stops right after its script is final.
std::shared_ptr<TestWriter> scoring(std::vector<int64_t> scores) {
  auto w = std::make_shared<TestWriter>();
  // Held by pointer, so copies of the score function keep counting from the same place.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  // The index stops at the last entry: with {79, 88} the first review gets 79, the second 88, and
  // a third would get 88 again. The list must not be empty.
  w->score = [scores, next](int64_t, int64_t, int64_t) { return scores[std::min(next->fetch_add(1), scores.size() - 1)]; };
  w->before = [](const base::Token&, const std::string& op, int64_t) -> base::Error {
    return op == "storyboard" ? base::New("分镜模型离线") : base::Error{};
  };
  return w;
}

TEST(Episode, DoctorLevelsAndTheOneRevision) {
  struct Row {
    std::string name;
    std::vector<int64_t> scores;
    // With 1 here and no stored report, the run takes its review for the recheck of an earlier
    // revision, so a low score is final.
    int64_t revisionsBefore;
    std::string wantLevel;
    int wantRevise;
    std::string wantRewrite;  // the rewrite line, or empty
  };
  const Row rows[] = {
      {"85 passes", {85}, 0, "success", 0, ""},
      {"80 passes", {80}, 0, "info", 0, ""},
      {"79 is revised", {79, 88}, 0, "warn", 1, "EP01 按医嘱改写：79 → 88 分"},
      {"a low recheck is not revised again", {79, 70}, 0, "warn", 1, "EP01 按医嘱改写：79 → 70 分"},
      {"already revised", {79}, 1, "warn", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    auto p = rig.project();
    auto ep = rig.episode(p.ID, 1, [&](store::Episode& e) {
      e.Title = "开端";
      e.Revisions = r.revisionsBefore;
    });
    auto w = scoring(r.scores);
    auto j = jobWith(rig, p.ID, w);
    auto gate = j->makeGate(ep.ID);
    base::Error err = runEpisode({}, *j, ep.ID);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "分镜：分镜模型离线");
    EXPECT_TRUE(gate->fired()) << "released on the failure too";

    auto got = *rig.st->Episode(ep.ID);
    EXPECT_EQ(got.Status, "failed");
    EXPECT_EQ(got.Error, "分镜：分镜模型离线");
    ASSERT_TRUE(got.Script && got.Doctor) << "script and report stay";
    // The last score of a row belongs to the last review made: the recheck after a rewrite,
    // otherwise the only review.
    EXPECT_EQ(got.Doctor->Overall, r.scores.back());
    EXPECT_EQ(got.Revisions, r.revisionsBefore + r.wantRevise);
    EXPECT_EQ(w->count("revise"), r.wantRevise);
    // Stage and progress are set before the storyboard call, so they stay at the step that failed.
    EXPECT_EQ(got.Stage, "storyboard");
    EXPECT_GE(got.Progress, 0.16);

    auto rows = rig.charges(p.ID);
    EXPECT_EQ(countTask(rows, "script"), 1);
    EXPECT_EQ(countTask(rows, "doctor"), r.revisionsBefore ? 0 : 1);
    EXPECT_EQ(countTask(rows, "revise"), r.wantRevise);
    // Scores {79, 88} give 1 + 0 rechecks; the row revised earlier gives 0 + 1, its only review
    // being charged as a recheck.
    EXPECT_EQ(countTask(rows, "recheck"), r.wantRevise + r.revisionsBefore);
    for (const auto& row : rows) EXPECT_EQ(row.EpisodeID, ep.ID);

    auto logs = rig.logs(p.ID);
    ASSERT_GE(logs.size(), 4u);
    EXPECT_EQ(logs[0].Message, "EP01《开端》进入孵化槽");
    EXPECT_EQ(logs[0].Data, (nlohmann::json{{"episode", 1}}));
    size_t scenes = got.Script->Scenes.size(), lines = 0;
    for (const auto& sc : got.Script->Scenes) {
      for (const auto& b : sc.Beats) lines += b.Type == "action" ? 0 : 1;
    }
    EXPECT_EQ(logs[1].Message, fmt::format("EP01 剧本完成：{} 场 · {} 句台词", scenes, lines));
    EXPECT_EQ(logs[1].Data, (nlohmann::json{{"episode", 1}, {"model", "mock"}}));
    EXPECT_EQ(logs[2].Level, r.wantLevel);
    EXPECT_EQ(logs[2].Topic, "doctor");
    EXPECT_TRUE(logs[2].Message.starts_with(fmt::format("剧本医生 EP01：{} 分 · ", r.scores[0]))) << logs[2].Message;
    EXPECT_EQ(logs[2].Data, (nlohmann::json{{"episode", 1}, {"score", r.scores[0]}, {"model", "mock"}}));
    // The recheck after a rewrite logs no review line of its own, so the closing error sits at
    // index 3, or at 4 when there is a rewrite line.
    size_t next = 3;
    if (!r.wantRewrite.empty()) {
      EXPECT_EQ(logs[next].Message, r.wantRewrite);
      EXPECT_EQ(logs[next].Data, (nlohmann::json{{"episode", 1}, {"score", r.scores[1]}}));
      ++next;
    }
    ASSERT_EQ(logs.size(), next + 1);
    EXPECT_EQ(logs[next].Level, "error");
    EXPECT_EQ(logs[next].Message, "EP01 孵化失败：分镜：分镜模型离线");
  }
}

// A run that stops inside the revision or its recheck finishes them when it resumes, so a
// low score still gets its one rewrite and the rewrite still gets its review.
TEST(Episode, RevisionSurvivesPausesAndFailures) {
  struct Row {
    std::string name;
    std::string op;  // the call that is interrupted
    int nth;         // its occurrence
    bool cancel;
    std::string wantStatus, wantError;
    // Calls expected in the second run. A stop in the revision leaves the report of 70 stored, so
    // both the rewrite and its review are still owed; a stop in the recheck leaves the new script
    // without a report, so only the review is.
    int wantReviseAfter, wantDoctorAfter;
  };
  const Row rows[] = {
      {"paused in the revision", "revise", 1, true, "paused", "", 1, 1},
      {"failed in the revision", "revise", 1, false, "failed", "改写：模型超时", 1, 1},
      {"paused in the recheck", "doctor", 2, true, "paused", "", 0, 1},
      {"failed in the recheck", "doctor", 2, false, "failed", "复诊：模型超时", 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rig rig;
    auto p = rig.project();
    auto ep = rig.episode(p.ID, 1);

    base::CancelSource cs;
    auto w1 = scoring({70});
    auto seen = std::make_shared<std::atomic<int>>(0);
    w1->before = [&, seen](const base::Token& tok, const std::string& op, int64_t) -> base::Error {
      // The counter moves only for the matching operation. The first review and the recheck both
      // arrive as "doctor", so occurrence 2 is the recheck.
      if (op != r.op || ++*seen != r.nth) return {};
      if (!r.cancel) return base::New("模型超时");
      // Cancelled before the error returns, so runEpisode finds the token fired and records a
      // pause with no error text.
      cs.Cancel();
      return tok.Err();
    };
    ASSERT_TRUE(runEpisode(cs.token(), *jobWith(rig, p.ID, w1), ep.ID));
    auto mid = *rig.st->Episode(ep.ID);
    EXPECT_EQ(mid.Status, r.wantStatus);
    EXPECT_EQ(mid.Error, r.wantError);

    auto w2 = scoring({86});
    ASSERT_TRUE(runEpisode({}, *jobWith(rig, p.ID, w2), ep.ID));  // stops at the storyboard
    EXPECT_EQ(w2->count("script"), 0);
    EXPECT_EQ(w2->count("revise"), r.wantReviseAfter);
    EXPECT_EQ(w2->count("doctor"), r.wantDoctorAfter);
    auto got = *rig.st->Episode(ep.ID);
    EXPECT_EQ(got.Revisions, 1) << "one rewrite in all";
    ASSERT_TRUE(got.Doctor);
    EXPECT_EQ(got.Doctor->Overall, 86) << "the report on record is the recheck's";
    EXPECT_EQ(w1->count("revise") + w2->count("revise"), r.op == "revise" ? 2 : 1);
    auto msgs = rig.messages(p.ID);
    // Only while the old report is stored can the second run name the earlier score, 70; once it
    // was cleared, the run logs an ordinary review line.
    if (r.op == "revise") {
      EXPECT_NE(std::ranges::find(msgs, "EP01 按医嘱改写：70 → 86 分"), msgs.end());
    } else {
      EXPECT_TRUE(std::ranges::any_of(msgs, [](const auto& m) { return m.starts_with("剧本医生 EP01：86 分"); }));
    }
    EXPECT_EQ(countTask(rig.charges(p.ID), "recheck"), 1);
  }
}

// The lookup fails ahead of the status update and the first log line.
TEST(Episode, MissingEpisodeChangesNothing) {
  Rig rig;
  auto p = rig.project();
  auto w = std::make_shared<TestWriter>();
  auto j = jobWith(rig, p.ID, w);
  EXPECT_TRUE(base::Is(runEpisode({}, *j, "ep_gone"), ErrMissing));
  EXPECT_TRUE(rig.logs(p.ID).empty());
  EXPECT_TRUE(w->journal().empty());
}

TEST(Episode, SceneChains) {
  auto shot = [](int64_t idx, std::string scene, bool disabled = false) {
    store::Shot s;
    s.ID = fmt::format("sh{}", idx);
    s.Idx = idx;
    s.SceneKey = std::move(scene);
    s.Disabled = disabled;
    return s;
  };
  struct Row {
    std::vector<store::Shot> shots;
    std::vector<std::vector<std::string>> want;
  };
  // A disabled shot is skipped without cutting its chain, so sh4 joins sh2. Only the latest chain
  // is compared, so a scene that returns after another starts a new one: A, B, A gives three. With
  // all shots disabled there is no chain at all, not an empty one.
  const Row rows[] = {
      {{shot(1, "A"), shot(2, "A"), shot(3, "A", true), shot(4, "A"), shot(5, "B")}, {{"sh1", "sh2", "sh4"}, {"sh5"}}},
      {{shot(1, "A"), shot(2, "B"), shot(3, "A")}, {{"sh1"}, {"sh2"}, {"sh3"}}},
      {{shot(1, "A", true), shot(2, "B", true)}, {}},
      {{}, {}},
  };
  for (const Row& r : rows) {
    std::vector<std::vector<std::string>> got;
    for (const auto& chain : sceneChains(r.shots)) {
      got.emplace_back();
      for (const auto& s : chain) got.back().push_back(s.ID);
    }
    EXPECT_EQ(got, r.want);
  }
}

}  // namespace
}  // namespace pipeline
