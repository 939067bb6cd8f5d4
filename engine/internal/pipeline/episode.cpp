#include <fmt/format.h>

#include "base/fs.h"
#include "base/scope.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "script/audit.h"
#include "store/store.h"

namespace pipeline {

namespace {

// One episode's way from its outline entry to the call of its assembly.
class production {
 public:
  production(job& j, const base::Token& tok, store::Episode ep)
      : j_(j), tok_(tok), ep_(std::move(ep)), label_(fmt::format("EP{:02d}", ep_.Num)) {}

  base::Error run() {
    ctx_ = j_.ctxData();
    TRY(script());
    TRY(doctor());
    j_.releaseScript(ep_.ID);  // the next episode may write its script now
    TRY(storyboard());

    // An approval or a change of the project's gate during the run counts.
    if (auto now = j_.st().Episode(ep_.ID)) ep_ = std::move(*now);
    if (j_.project().PrevizGate && !ep_.PrevizOK) return previzEpisode(tok_, j_, ep_.ID);
    return shots();
  }

 private:
  nlohmann::json data(nlohmann::json more = nlohmann::json::object()) const {
    more["episode"] = ep_.Num;
    return more;
  }
  void update(const std::function<void(store::Episode&)>& fn) {
    fn(ep_);
    j_.skipFailed(j_.st().UpdateEpisode(ep_.ID, fn));
  }

  base::Error script() {
    if (ep_.Script) return {};
    j_.epStage(ep_.ID, "script", 0.02);
    auto r = j_.ask<store::Script>(tok_, ep_.ID, "script", "writer",
                                   [&](const base::Token& t) { return j_.w->Episode(t, ctx_, ep_); });
    if (r.err) return base::Wrap(r.err, "剧本：{}");
    update([&](store::Episode& x) {
      x.Script = r.value;
      x.Doctor.reset();
    });
    size_t lines = 0;
    for (const store::ScriptScene& sc : r.value.Scenes) {
      for (const store::Beat& b : sc.Beats) lines += b.Type != "action" ? 1 : 0;
    }
    j_.log("success", "script",
           fmt::format("{} 剧本完成：{} 场 · {} 句台词", label_, r.value.Scenes.size(), lines),
           data({{"model", r.usage.Model}}));
    return {};
  }

  // The review, and the one revision below 80 with its recheck. A revised script is stored
  // without a report, so the report on record always belongs to the script on record, and
  // a run that stopped inside the revision or its recheck finishes it when it resumes: a
  // report below 80 with no revision yet means the revision is still owed, a missing
  // report after a revision means its recheck is.
  base::Error doctor() {
    const store::Script empty;
    if (!ep_.Doctor) {
      j_.epStage(ep_.ID, "doctor", 0.10);
      const bool recheck = ep_.Revisions >= 1;
      auto r = review(recheck ? "recheck" : "doctor");
      if (r.err) return recheck ? base::Wrap(r.err, "复诊：{}") : base::Wrap(r.err, "剧本医生：{}");
      update([&](store::Episode& x) { x.Doctor = r.value; });
      const int64_t score = r.value.Overall;
      std::string_view level = score >= 85 ? "success" : score >= 80 ? "info" : "warn";
      j_.log(level, "doctor", fmt::format("剧本医生 {}：{} 分 · {}", label_, score, r.value.Verdict),
             data({{"score", score}, {"model", r.usage.Model}}));
    }
    if (ep_.Doctor->Overall >= 80 || ep_.Revisions >= 1) return {};

    const int64_t first = ep_.Doctor->Overall;
    j_.epStage(ep_.ID, "revise", 0.13);
    auto revised = j_.ask<store::Script>(tok_, ep_.ID, "revise", "writer", [&](const base::Token& t) {
      return j_.w->Revise(t, ctx_, ep_, ep_.Script.value_or(empty), *ep_.Doctor);
    });
    if (revised.err) return base::Wrap(revised.err, "改写：{}");
    update([&](store::Episode& x) {
      x.Script = revised.value;
      x.Revisions += 1;
      x.Doctor.reset();
    });
    auto r = review("recheck");
    if (r.err) return base::Wrap(r.err, "复诊：{}");
    update([&](store::Episode& x) { x.Doctor = r.value; });
    j_.log("success", "doctor", fmt::format("{} 按医嘱改写：{} → {} 分", label_, first, r.value.Overall),
           data({{"score", r.value.Overall}}));
    return {};
  }

  answer<store::DoctorReport> review(std::string_view task) {
    const store::Script empty;
    return j_.ask<store::DoctorReport>(tok_, ep_.ID, task, "doctor", [&](const base::Token& t) {
      return j_.w->Doctor(t, ctx_, ep_, ep_.Script.value_or(empty));
    });
  }

  base::Error storyboard() {
    shots_ = j_.st().Shots(ep_.ID);
    if (!shots_.empty()) return {};
    j_.epStage(ep_.ID, "storyboard", 0.16);
    const store::Script empty;
    auto r = j_.ask<std::vector<script::ShotPlan>>(tok_, ep_.ID, "storyboard", "board", [&](const base::Token& t) {
      return j_.w->Storyboard(t, ctx_, ep_, ep_.Script.value_or(empty));
    });
    if (r.err) return base::Wrap(r.err, "分镜：{}");
    auto [plans, audit] = script::AuditShots(r.value);
    if (std::string sum = audit.Summary(); !sum.empty()) {
      j_.log("info", "board", fmt::format("{} 镜头契约审计：{}", label_, sum), data());
    }
    for (const std::string& w : audit.Warnings) j_.log("warn", "board", label_ + " " + w, data());

    // All or none: a storyboard cut short by a kill would pass for the whole one on resume.
    int64_t seconds = 0, idx = 0;
    std::vector<store::Shot> made;
    for (const script::ShotPlan& plan : plans) {
      seconds += plan.Duration;
      made.push_back(newShot(plan, ++idx));
    }
    if (base::Error err = j_.st().PutShots(std::move(made))) {
      j_.wrote(err);
      return base::Wrap(err, "分镜：{}");
    }
    shots_ = j_.st().Shots(ep_.ID);
    j_.log("success", "board", fmt::format("{} 分镜完成：{} 个镜头 · {} 秒", label_, shots_.size(), seconds),
           data({{"model", r.usage.Model}}));
    return {};
  }

  store::Shot newShot(const script::ShotPlan& plan, int64_t idx) const {
    auto s = script::FromPlan<store::Shot>(plan);
    s.ID = NewID("sh");
    s.ProjectID = j_.pid;
    s.EpisodeID = ep_.ID;
    s.Num = ep_.Num;
    s.Idx = idx;
    s.Stage = "lineart";
    s.Status = "pending";
    return s;
  }

  // Frames shot after shot along each scene chain, chains side by side; each clip starts
  // as soon as its shot's frames exist, while the chain goes on with the next shot.
  base::Error shots() {
    j_.epStage(ep_.ID, "shots", 0.20);
    j_.bumpEpisode(ep_.ID);
    base::WaitGroup wg;
    for (std::vector<store::Shot>& chain : sceneChains(shots_)) {
      std::string name = "chain " + chain.front().ID;
      j_.task(wg, std::move(name), [this, &wg, chain = std::move(chain)] {
        for (const store::Shot& s : chain) {
          if (s.Status == "done" && s.Video && clipWhole(tok_, j_, *s.Video)) continue;
          if (tok_.Done()) return;
          if (!shotFrames(tok_, j_, s.ID)) continue;  // recorded on the shot
          j_.task(wg, "clip " + s.ID, [this, id = s.ID] { (void)runShot(tok_, j_, id, ""); });
        }
      });
    }
    wg.Wait();
    if (tok_.Done()) return tok_.Err();
    return finishEpisode(tok_, j_, ep_.ID);
  }

  job& j_;
  const base::Token& tok_;
  store::Episode ep_;
  const std::string label_;
  script::Ctx ctx_;
  std::vector<store::Shot> shots_;
};

}  // namespace

std::vector<std::vector<store::Shot>> sceneChains(std::span<const store::Shot> shots) {
  std::vector<std::vector<store::Shot>> out;
  for (const store::Shot& s : shots) {
    if (s.Disabled) continue;
    if (out.empty() || out.back().back().SceneKey != s.SceneKey) out.emplace_back();
    out.back().push_back(s);
  }
  return out;
}

base::Error runEpisode(const base::Token& tok, job& j, std::string_view episodeID) {
  const std::string id(episodeID);
  DEFER(j.releaseScript(id));  // also when the script was never finished
  auto ep = j.st().Episode(id);
  if (!ep) return ErrMissing;
  j.skipFailed(j.st().UpdateEpisode(id, [](store::Episode& x) {
    x.Status = "running";
    x.Error.clear();
    if (x.StartedAt == 0) x.StartedAt = store::Now();
  }));
  const std::string label = fmt::format("EP{:02d}", ep->Num);
  const int64_t num = ep->Num;
  j.log("info", "episode", fmt::format("{}《{}》进入孵化槽", label, ep->Title), {{"episode", num}});

  base::Error err = base::NoteResources(production(j, tok, std::move(*ep)).run());
  if (!err) return {};
  if (tok.Done()) {
    j.skipFailed(j.st().UpdateEpisode(id, [](store::Episode& x) { x.Status = "paused"; }));
  } else {
    j.skipFailed(j.st().UpdateEpisode(id, [&](store::Episode& x) {
      x.Status = "failed";
      x.Error = err.Message();
    }));
    j.log("error", "episode", fmt::format("{} 孵化失败：{}", label, shortText(err)), {{"episode", num}});
  }
  return err;
}

base::Error previzEpisode(const base::Token& tok, job& j, std::string_view episodeID) {
  auto ep = j.st().Episode(episodeID);
  if (!ep) return ErrMissing;
  const std::string id = ep->ID;
  j.epStage(id, "previz", 0.20);
  j.bumpEpisode(id);
  base::WaitGroup wg;
  for (std::vector<store::Shot>& chain : sceneChains(j.st().Shots(id))) {
    std::string name = "previz " + chain.front().ID;
    j.task(wg, std::move(name), [&j, &tok, chain = std::move(chain)] {
      for (const store::Shot& s : chain) {
        if (tok.Done()) return;
        if (s.Lineart && s.Keyframe) continue;
        if (!shotFrames(tok, j, s.ID)) continue;  // recorded on the shot
        j.skipFailed(j.st().UpdateShot(s.ID, [](store::Shot& x) {
          x.Status = "pending";
          x.Stage = "video";
        }));
      }
    });
  }
  wg.Wait();
  if (tok.Done()) return tok.Err();
  j.skipFailed(j.st().UpdateEpisode(id, [](store::Episode& x) {
    x.Status = "previz";
    x.Stage = "previz";
    x.Error.clear();
  }));
  j.log("success", "board",
        fmt::format("EP{:02d} 预演就绪：白模线稿与彩色关键帧已生成，请在分镜台检查剧情连贯与站位，确认后开拍视频", ep->Num),
        {{"episode", ep->Num}});
  j.refreshProgress();
  return {};
}

}  // namespace pipeline
