/*
 * Ends a project run: it derives the project's final status from its selected episodes, turns
 * records still marked as running into ones that can be resumed, and writes the closing log line.
 * A run opens with markRunning and closes through finish, or through finishFault when it broke off
 * abnormally. Both failure paths go through endFailed, which tidies episodes and shots before it
 * marks the project.
 */
#include <cmath>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/num.h"
#include "pipeline/job.h"
#include "store/store.h"

namespace pipeline {

// The order of the checks decides: one failed episode outweighs waiting previews, and previews
// outweigh reviews. A selected episode in another state, such as "planned", keeps the sums below
// the selected count, so the result is "paused".
std::string settleStatus(std::span<const store::Episode> episodes) {
  int selected = 0, failed = 0, previz = 0, review = 0, done = 0;
  for (const auto& ep : episodes) {
    if (!ep.Selected) continue;
    ++selected;
    if (ep.Status == "failed") ++failed;
    if (ep.Status == "previz") ++previz;
    if (ep.Status == "review") ++review;
    if (ep.Status == "done") ++done;
  }
  // Must come first: with nothing selected, done == selected would hold as 0 == 0 and report
  // "done".
  if (selected == 0) return "paused";
  if (failed > 0) return "review";
  if (previz > 0 && previz + review + done == selected) return "previz";
  if (review > 0 && review + done == selected) return "review";
  if (done == selected) return "done";
  return "paused";
}

std::string elapsedText(int64_t ms) {
  // Rounded before it is split, so 3599600 ms becomes 3600 s and reads "1h0m0s", not "59m60s".
  int64_t s = base::TruncToInt64(base::RoundTo(static_cast<double>(ms) / 1000.0, 1));
  // The sign is taken off first because % keeps it: -125 s would otherwise give negative minutes
  // and seconds.
  std::string sign = s < 0 ? "-" : "";
  s = std::llabs(s);
  int64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

std::string job::settle() const { return settleStatus(st().Episodes(pid)); }

void job::markRunning() {
  skipFailed(st().UpdateProject(pid, [&](store::Project& p) {
    p.Status = "running";
    p.Error.clear();
    p.Live = live;
    // finish measures up to FinishedAt when it is set, so an old value would freeze the elapsed
    // time. StartedAt survives a resume, which makes that time cumulative.
    p.FinishedAt = 0;
    if (p.StartedAt == 0) p.StartedAt = store::Now();
  }));
}

// Covers unselected episodes too. Finished and failed records keep their status.
void job::resetLeftovers() {
  for (const store::Episode& ep : st().Episodes(pid)) {
    if (ep.Status == "running" || ep.Status == "queued") {
      skipFailed(st().UpdateEpisode(ep.ID, [](store::Episode& x) { x.Status = "paused"; }));
    }
  }
  for (const store::Shot& s : st().ProjectShots(pid)) {
    if (s.Status == "running") skipFailed(st().UpdateShot(s.ID, [](store::Shot& x) { x.Status = "pending"; }));
  }
}

void job::endFailed(const std::string& text) {
  resetLeftovers();
  auto out = st().UpdateProject(pid, [&](store::Project& p) {
    p.Status = "failed";
    p.Error = text;
    p.Stage.clear();
  });
  // When the database itself refused the update, the failure is not on record, so the ending is
  // handed to the engine.
  if (base::Is(out.err, store::ErrDatabase)) e.keepEnding(pid, text);
}

// The branch order matters: a storage fault wins over a cancellation, and once the token has
// fired, an error of another kind still counts as a pause. A run without an error settles normally
// even if the token fired.
void job::finish(const base::Token& tok, std::string_view kind, const base::Error& err) {
  if (std::optional<base::Error> refused = storeFault()) {
    // Stopped because nothing could be stored: a failure, though the run was cancelled.
    std::string text = base::Wrap(*refused, "记录无法写入：{}").Message();
    endFailed(text);
    log("error", "system", "运行中断：" + text);
  } else if (err && (base::Is(err, base::ErrCanceled) || tok.Done())) {
    // Stopped by the shutdown: the run ends with the process, and the next start's
    // Recover turns its records into paused ones, as for every run the shutdown cuts off.
    if (closing().Done()) return;
    resetLeftovers();
    skipFailed(st().UpdateProject(pid, [](store::Project& p) {
      p.Status = "paused";
      p.Stage.clear();
    }));
    log("warn", "system", "已暂停，进度已保存，可随时继续孵化");
  } else if (err) {
    endFailed(err.Message());
    log("error", "system", "运行中断：" + err.Message());
  } else {
    std::string status = settle();
    skipFailed(st().UpdateProject(pid, [&](store::Project& p) {
      p.Status = status;
      p.Stage.clear();
      p.Error.clear();
      if (status == "done" || status == "review") p.FinishedAt = store::Now();
    }));
    // Read again after the update, so the line uses the FinishedAt just stored.
    store::Project p = project();
    std::string line;
    if (kind == kRunFrame) {
      line = "预演镜头已更新，确认后再生成视频";
    } else if (kind == kRunEpisode) {
      line = "单集重制完成";
    } else if (kind == kRunShot) {
      line = "镜头重制完成，已重新合成";
    } else {
      int previz = 0, produced = 0;
      for (const auto& ep : st().Episodes(pid)) {
        if (!ep.Selected) continue;
        if (ep.Status == "previz") ++previz;
        if (ep.Status == "done" || ep.Status == "review") ++produced;
      }
      // With one "done" and one "previz" episode the line reports 1 produced and adds 1 waiting;
      // with previews alone the other wording is used. A project with neither reports 0 produced.
      if (previz == 0 || produced > 0) {
        int64_t end = p.FinishedAt != 0 ? p.FinishedAt : store::Now();
        int64_t elapsed = p.StartedAt != 0 ? end - p.StartedAt : 0;
        line = fmt::format("本轮孵化完成：{} 集出片，累计耗时 {}，累计成本 ¥{:.2f}", produced, elapsedText(elapsed),
                           p.CostCNY);
        if (previz > 0) line += fmt::format("；另有 {} 集预演待确认", previz);
      } else {
        line = fmt::format("预演已就绪：{} 集等待确认开拍，累计成本 ¥{:.2f}（视频尚未生成）", previz, p.CostCNY);
      }
    }
    log("success", "system", std::move(line));
  }
  refreshProgress();
}

void job::finishFault(std::string_view what) {
  std::string text = fmt::format("运行异常中止：{}", what);
  log("error", "system", text);
  endFailed(text);
  refreshProgress();
}

}  // namespace pipeline
