/*
 * Checks how a run is closed, first through the pure helpers for status and elapsed time, then
 * through job::finish on stored projects. The finish tests prepare a project with episodes, and in
 * one case shots, end the run with a chosen token, error or kind, and compare the stored records
 * and the closing log line.
 */
#include <re2/re2.h>
#include <gtest/gtest.h>

#include "pipeline/test_rig.h"

namespace pipeline {
namespace {

using testrig::Rig;

std::vector<store::Episode> eps(std::initializer_list<std::string> statuses, bool selected = true) {
  std::vector<store::Episode> out;
  for (const auto& s : statuses) {
    store::Episode e;
    e.Status = s;
    e.Selected = selected;
    out.push_back(e);
  }
  return out;
}

TEST(Settle, FinalStatusFromSelectedEpisodes) {
  struct Row {
    std::vector<store::Episode> episodes;
    std::string want;
  };
  // Two finished episodes plus an unselected failed one: the failure must not count, so "done" is
  // expected.
  std::vector<store::Episode> mixed = eps({"done", "done"});
  auto unselectedFailed = eps({"failed"}, false);
  mixed.insert(mixed.end(), unselectedFailed.begin(), unselectedFailed.end());
  // The first two rows guard the case of nothing selected, which must not pass for "done". In the
  // rows that pair "previz" or "done" with "paused", a single unfinished episode holds the whole
  // project at "paused".
  const Row rows[] = {
      {{}, "paused"},
      {eps({"failed"}, false), "paused"},
      {eps({"done", "done", "failed"}), "review"},
      {eps({"done", "review"}), "review"},
      {eps({"done", "previz"}), "previz"},
      {eps({"previz", "previz"}), "previz"},
      {eps({"previz", "review"}), "previz"},
      {eps({"previz", "paused"}), "paused"},
      {eps({"done", "paused"}), "paused"},
      {eps({"done", "planned"}), "paused"},
      {eps({"done", "done"}), "done"},
      {mixed, "done"},
  };
  for (const auto& r : rows) EXPECT_EQ(settleStatus(r.episodes), r.want) << r.want << " " << r.episodes.size();
}

TEST(Settle, ElapsedText) {
  struct Row {
    int64_t ms;
    std::string want;
  };
  // 499 and 500 ms lie on either side of the rounding edge. 3599600 ms rounds up across the hour,
  // and 90061000 ms shows that hours run past 24 instead of turning into days.
  const Row rows[] = {{0, "0s"},          {499, "0s"},        {500, "1s"},          {45000, "45s"},
                      {125000, "2m5s"},   {180000, "3m0s"},   {3607000, "1h0m7s"},  {3599600, "1h0m0s"},
                      {90061000, "25h1m1s"}};
  for (const auto& r : rows) EXPECT_EQ(elapsedText(r.ms), r.want) << r.ms;
}

// A run's leftovers after a pause or failure: resumable records, a settled project.
TEST(Finish, PausedAndFailedRunsLeaveResumableRecords) {
  const base::Error bible = base::New("圣经：模型罢工");
  struct Row {
    std::string name;
    bool cancelToken;
    base::Error err;
    std::string status, error, level, line;
  };
  // A pause can be recognised in two ways: by the fired token, even if the error is an unrelated
  // one, or by a cancellation found inside a wrapped error while the token is still quiet. Pausing
  // leaves the project's earlier error text in place; only the failure replaces it.
  const Row rows[] = {
      {"token fired", true, base::ErrCanceled, "paused", "旧错误", "warn", "已暂停，进度已保存，可随时继续孵化"},
      {"wrapped cancellation", false, base::Wrap(base::ErrCanceled, "剧本：{}"), "paused", "旧错误", "warn",
       "已暂停，进度已保存，可随时继续孵化"},
      {"any error after the token fired", true, bible, "paused", "旧错误", "warn", "已暂停，进度已保存，可随时继续孵化"},
      {"failure", false, bible, "failed", "圣经：模型罢工", "error", "运行中断：圣经：模型罢工"},
  };
  for (const auto& r : rows) {
    Rig rig;
    auto p = rig.project([](store::Project& p) {
      p.Status = "running";
      p.Stage = "episodes";
      p.Error = "旧错误";
    });
    auto e1 = rig.episode(p.ID, 1, [](auto& e) { e.Status = "running"; });
    auto e2 = rig.episode(p.ID, 2, [](auto& e) { e.Status = "running"; });
    auto e3 = rig.episode(p.ID, 3, [](auto& e) { e.Status = "queued"; });
    // The finished episode and the finished shot below are there to show that the cleanup leaves
    // completed work alone.
    auto e4 = rig.episode(p.ID, 4, [](auto& e) { e.Status = "done"; });
    auto s1 = rig.shot(e1, 1, [](auto& s) { s.Status = "running"; });
    auto s2 = rig.shot(e2, 1, [](auto& s) { s.Status = "done"; });
    auto j = rig.jobFor(p.ID);
    base::CancelSource cs;
    if (r.cancelToken) cs.Cancel();
    j->finish(cs.token(), kRunProject, r.err);

    auto got = *rig.st->Project(p.ID);
    EXPECT_EQ(got.Status, r.status) << r.name;
    EXPECT_EQ(got.Stage, "") << r.name;
    EXPECT_EQ(got.Error, r.error) << r.name;
    // "running" and "queued" both become "paused", whether the run was paused or failed.
    for (const auto& e : {e1, e2, e3}) EXPECT_EQ(rig.st->Episode(e.ID)->Status, "paused") << r.name;
    EXPECT_EQ(rig.st->Episode(e4.ID)->Status, "done") << r.name;
    EXPECT_EQ(rig.st->Shot(s1.ID)->Status, "pending") << r.name;
    EXPECT_EQ(rig.st->Shot(s2.ID)->Status, "done") << r.name;
    // Compares the full list at that level, so a second line of the same level would fail the test
    // too.
    EXPECT_EQ(rig.messages(p.ID, r.level), std::vector<std::string>{r.line}) << r.name;
  }
}

TEST(Finish, CompletedRunsSettleAndSayWhatTheyDid) {
  struct Row {
    std::string kind;
    std::vector<std::string> statuses;
    std::string status;
    bool finished;
    std::string line;  // a full regular expression
  };
  // In the project rows the line follows the episode counts; the failed episode is not counted as
  // produced, hence 1 in that row. In the episode, shot and frame rows the line depends on the
  // kind alone, while the status is still settled from the episodes: the shot row ends "paused"
  // despite its success line.
  const Row rows[] = {
      {"project", {"done", "done"}, "done", true, R"(本轮孵化完成：2 集出片，累计耗时 \d+s，累计成本 ¥1\.25)"},
      {"project", {"done", "previz"}, "previz", false,
       R"(本轮孵化完成：1 集出片，累计耗时 \d+s，累计成本 ¥1\.25；另有 1 集预演待确认)"},
      {"project", {"previz", "previz"}, "previz", false, R"(预演已就绪：2 集等待确认开拍，累计成本 ¥1\.25（视频尚未生成）)"},
      {"project", {"done", "failed"}, "review", true, R"(本轮孵化完成：1 集出片，累计耗时 \d+s，累计成本 ¥1\.25)"},
      {"project", {}, "paused", false, R"(本轮孵化完成：0 集出片，累计耗时 \d+s，累计成本 ¥1\.25)"},
      {"episode", {"done", "review"}, "review", true, "单集重制完成"},
      {"shot", {"done", "paused"}, "paused", false, "镜头重制完成，已重新合成"},
      {"frame", {"previz"}, "previz", false, "预演镜头已更新，确认后再生成视频"},
  };
  for (const auto& r : rows) {
    Rig rig;
    auto p = rig.project([](store::Project& p) {
      p.Status = "running";
      p.Stage = "episodes";
      p.CostCNY = 1.25;
      // Five seconds back keeps the elapsed time under a minute, so it prints as bare seconds and
      // fits the \d+s in the patterns.
      p.StartedAt = store::Now() - 5000;
    });
    int n = 0;
    for (const auto& s : r.statuses) rig.episode(p.ID, ++n, [&](auto& e) { e.Status = s; });
    auto j = rig.jobFor(p.ID);
    // A default token and an empty error take finish into its success branch.
    j->finish({}, r.kind, {});
    auto got = *rig.st->Project(p.ID);
    EXPECT_EQ(got.Status, r.status) << r.kind << " " << r.line;
    EXPECT_EQ(got.Stage, "");
    // Set only when the project settles as "done" or "review"; a preview or a pause leaves it 0.
    EXPECT_EQ(got.FinishedAt != 0, r.finished) << r.line;
    auto lines = rig.messages(p.ID, "success");
    ASSERT_EQ(lines.size(), 1u) << r.line;
    // The pattern must cover the whole line, so a note about waiting previews added where none is
    // expected would fail.
    EXPECT_TRUE(RE2::FullMatch(lines[0], r.line)) << lines[0];
  }
}

}  // namespace
}  // namespace pipeline
