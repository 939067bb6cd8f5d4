#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "script/style.h"
#include "script/types.h"
#include "store/store.h"

namespace pipeline {

namespace {

nlohmann::json modelData(const script::Usage& u) { return {{"model", u.Model}}; }

// What the answer of one writer task made, stored whole or not at all; a refusal stops the
// stage under its label.
base::Error storeAll(job& j, std::string_view task, std::string_view label, std::vector<store::Record> recs,
                     std::vector<store::Edit> edits = {}) {
  j.beforeStoring(task);
  base::Error err = j.st().PutRecords(std::move(recs), std::move(edits));
  if (!err) return {};
  j.wrote(err);
  return base::Wrap(err, "{}：{}", label);
}

}  // namespace

bool outlineWhole(const std::set<int64_t>& nums, int64_t planned) {
  if (nums.empty()) return false;
  for (int64_t n = 1; n <= planned; ++n) {
    if (!nums.contains(n)) return false;
  }
  return true;
}

base::Error runProject(const base::Token& tok, job& j) {
  store::Project p = j.project();
  j.log("info", "system",
        fmt::format("巢芽苏醒：{} · 孵化槽 {} · {}", p.Mode == "season" ? "整季模式" : "测试模式", p.Concurrency,
                    j.live ? "Orvane 实时生成" : "模拟引擎（未配置 Orvane Key）"));
  TRY(ensurePreproduction(tok, j));
  return stageEpisodes(tok, j);
}

base::Error ensurePreproduction(const base::Token& tok, job& j) {
  for (auto stage : {&stageBlueprint, &stageBible, &stageOutline, &stageDesign}) {
    TRY(stage(tok, j));
    if (tok.Done()) return tok.Err();
  }
  return {};
}

base::Error stageBlueprint(const base::Token& tok, job& j) {
  if (j.project().Blueprint) return {};
  j.setStage("blueprint");
  j.log("info", "script", "爆款雷达：拆解参考爆款结构，制定原创蓝图…");
  script::Ctx ctx = j.ctxData();
  auto r = j.ask<store::Blueprint>(tok, "", "blueprint", "writer",
                                   [&](const base::Token& t) { return j.w->Blueprint(t, ctx); });
  if (r.err) return base::Wrap(r.err, "爆款蓝图：{}");
  j.skipFailed(j.st().UpdateProject(j.pid, [&](store::Project& p) { p.Blueprint = r.value; }));
  j.log("success", "script", fmt::format("爆款蓝图就绪：{} · 原创度 {}", r.value.Formula, r.value.Originality),
        modelData(r.usage));
  j.refreshProgress();
  return {};
}

base::Error stageBible(const base::Token& tok, job& j) {
  const bool hadCharacters = !j.st().Characters(j.pid).empty();
  store::Project p = j.project();
  if (p.Bible && hadCharacters) return {};
  j.setStage("bible");
  j.log("info", "script", "主笔撰写剧集圣经：世界观 · 角色 · 场景…");
  script::Ctx ctx = j.ctxData();
  auto r = j.ask<script::BibleOutput>(tok, "", "bible", "writer",
                                      [&](const base::Token& t) { return j.w->Bible(t, ctx); });
  if (r.err) return base::Wrap(r.err, "剧集圣经：{}");
  const script::BibleOutput& out = r.value;

  store::Bible bible = script::ToBible(out);
  if (std::string clean = script::LookFor(p.Style).Sanitize(out.VisualStyle); !clean.empty()) {
    bible.VisualStyle = std::move(clean);
  }
  // The bible, its cast and its scenes in one transaction: a stop leaves all or none, so a
  // resumed run never takes a part of them for the whole.
  std::vector<store::Record> made;
  if (!hadCharacters) {
    int64_t tag = 0;
    for (const script::CharacterPlan& plan : out.Characters) {
      auto c = script::FromPlan<store::Character>(plan);
      c.ID = NewID("chr");
      c.ProjectID = j.pid;
      c.Language = script::CharLanguage(plan.Language, p.Language);
      c.Tag = ++tag;
      c.Status = "pending";
      made.emplace_back(std::move(c));
    }
  }
  if (j.st().Scenes(j.pid).empty()) {
    for (const script::ScenePlan& plan : out.Scenes) {
      auto s = script::FromPlan<store::Scene>(plan);
      s.ID = NewID("scn");
      s.ProjectID = j.pid;
      s.Status = "pending";
      made.emplace_back(std::move(s));
    }
  }
  std::function<void(store::Project&)> withBible = [&](store::Project& x) {
    x.Bible = bible;
    if (base::utf8::TrimSpace(x.Title).empty()) x.Title = bible.Title;
    if (x.AutoEps && x.Episodes < 1) {
      x.Episodes = script::AutoEpisodeCount(out.Episodes);
      x.Concurrency = std::max<int64_t>(1, std::min(x.Episodes, x.Concurrency));
    }
  };
  TRY(storeAll(j, "bible", "剧集圣经", std::move(made), {{j.pid, withBible}}));

  std::string line = fmt::format("剧集圣经完成：《{}》· {} 个角色 · {} 个场景", bible.Title, out.Characters.size(),
                                 out.Scenes.size());
  if (store::Project now = j.project(); now.AutoEps) line += fmt::format(" · 编剧按故事体量定为 {} 集", now.Episodes);
  j.log("success", "script", std::move(line), modelData(r.usage));
  j.refreshProgress();
  return {};
}

base::Error stageOutline(const base::Token& tok, job& j) {
  std::set<int64_t> have;
  for (const store::Episode& ep : j.st().Episodes(j.pid)) have.insert(ep.Num);
  if (outlineWhole(have, j.project().Episodes)) return {};
  j.setStage("outline");
  if (j.project().Episodes <= 0) {
    // Stored before the call, so the writer plans the default season.
    j.skipFailed(j.st().UpdateProject(j.pid, [](store::Project& x) {
      if (x.Episodes <= 0) x.Episodes = 12;
    }));
  }
  store::Project p = j.project();
  j.log("info", "script", fmt::format("规划第一季 {} 集分集大纲，布置付费卡点…", p.Episodes));
  script::Ctx ctx = j.ctxData();
  auto r = j.ask<std::vector<script::EpisodePlan>>(tok, "", "outline", "writer",
                                                   [&](const base::Token& t) { return j.w->Outline(t, ctx); });
  if (r.err) return base::Wrap(r.err, "分集大纲：{}");

  const int64_t limit = p.Mode == "season" ? p.Episodes : p.Concurrency;
  std::vector<std::string> paywalls;
  // Every episode in one transaction, so a stop never leaves the season shorter than
  // planned; the numbers an earlier, partial outline left are kept as they are.
  std::vector<store::Record> made;
  for (const script::EpisodePlan& plan : r.value) {
    if (plan.Paywall) paywalls.push_back(fmt::format("EP{:02d}", plan.Num.Value));
    auto ep = script::FromPlan<store::Episode>(plan);
    if (have.contains(ep.Num)) continue;
    ep.ID = NewID("ep");
    ep.ProjectID = j.pid;
    ep.Selected = ep.Num <= limit;
    ep.Status = "planned";
    made.emplace_back(std::move(ep));
  }
  TRY(storeAll(j, "outline", "分集大纲", std::move(made)));
  std::string line = fmt::format("分集大纲完成：{} 集", r.value.size());
  if (!paywalls.empty()) line += fmt::format(" · 付费卡点 {}", fmt::join(paywalls, " / "));
  j.log("success", "script", std::move(line), modelData(r.usage));
  j.refreshProgress();
  return {};
}

base::Error stageEpisodes(const base::Token& tok, job& j) {
  store::Project p = j.project();
  std::vector<store::Episode> chosen;
  for (store::Episode& ep : j.st().Episodes(j.pid)) {
    if (!ep.Selected || ep.Status == "done" || ep.Status == "review") continue;
    if (ep.Status == "previz" && p.PrevizGate && !ep.PrevizOK) continue;  // waits for approval
    chosen.push_back(std::move(ep));
  }
  if (chosen.empty()) return {};

  j.setStage("episodes");
  const int64_t slots = p.Concurrency > 0 ? p.Concurrency : 1;
  j.lanes.Episode->SetLimit(slots);
  for (const store::Episode& ep : chosen) {
    j.skipFailed(j.st().UpdateEpisode(ep.ID, [](store::Episode& x) {
      x.Status = "queued";
      x.Error.clear();
    }));
  }
  j.log("info", "episode",
        fmt::format("开始孵化 {} 集 · 孵化槽并发 {} · 剧本按集顺序定稿以保证剧情连贯", chosen.size(), slots));

  // Each episode queues for a slot only once the script before it is final, so slots are
  // granted in episode order and every script is written with the earlier ones in view.
  base::WaitGroup wg;
  std::shared_ptr<scriptGate> prev;
  for (const store::Episode& ep : chosen) {
    std::shared_ptr<scriptGate> gate = j.makeGate(ep.ID);
    j.task(wg, fmt::format("ep {}", ep.Num), [&j, tok, id = ep.ID, prev] {
      if (prev && !prev->wait(tok)) return;  // cancelled: the episode stays queued
      (void)j.lanes.Episode->Run(tok, [&] {
        // A gate opened by a cancelled episode or a slot granted as the run stopped: the
        // run is over, so this episode stays queued too.
        if (tok.Done()) return tok.Err();
        return runEpisode(tok, j, id);
      });
    });
    prev = std::move(gate);
  }
  wg.Wait();
  return tok.Err();
}

}  // namespace pipeline
