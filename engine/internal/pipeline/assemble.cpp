// Episode assembly: the cut plan, clip standardisation with quality checks, the join,
// subtitle cues and the SubRip file, the burn-in of subtitles, label and metadata (or the
// plain joined video when that fails), and the episode's closing record.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/num.h"
#include "base/scope.h"
#include "base/utf8.h"
#include "media/layout.h"
#include "pipeline/engine.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "script/audit.h"
#include "store/store.h"

namespace pipeline {

namespace {

namespace fs = std::filesystem;

constexpr double kSoftCut = 0.3;
constexpr double kLastFade = 0.8;
constexpr double kShortClip = 0.6;  // of the planned duration
constexpr double kCueMinClip = 0.6;  // seconds
constexpr std::string_view kLabel = "AI 生成";

bool isStandIn(const store::Shot& s) { return s.Video && s.Video->Path.ends_with(".svg"); }

// The episode's working folder below the data directory.
std::string workDir(std::string_view pid, std::string_view episodeID) {
  return media::ProjectFile(pid, "tmp", episodeID);
}

bool cancelled(const base::Token& tok, const base::Error& err) { return tok.Done() || base::IsCancellation(err); }

base::Error stopped(const base::Token& tok, const base::Error& err) { return tok.Done() ? tok.Err() : err; }

}  // namespace

void dropFinalParts(const std::string& finalDir, std::string_view prefix) {
  std::error_code ec;
  std::vector<fs::path> drop;
  for (fs::directory_iterator it(finalDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (!name.starts_with(prefix)) continue;
    // A SubRip file is written before its video: one without it is an assembly's that was cut short.
    bool orphanSubs = path.extension() == ".srt" && !fs::exists(fs::path(path).replace_extension(".mp4"));
    if (name.find(".part.") != std::string::npos || orphanSubs) drop.push_back(path);
  }
  for (const fs::path& path : drop) fs::remove(path, ec);
}

std::vector<media::ClipOpts> cutPlan(std::span<const store::Shot> shots, bool live) {
  std::vector<media::ClipOpts> plan(shots.size());
  for (size_t i = 0; i < shots.size(); ++i) {
    plan[i].TrimIn = shots[i].TrimIn;
    plan[i].TrimOut = shots[i].TrimOut;
    plan[i].Loudness = live;  // mock clips are never loudness-normalised
    if (i == 0) continue;
    if (shots[i].Transition == "fade" || shots[i].SceneKey != shots[i - 1].SceneKey) {
      plan[i].FadeIn = kSoftCut;
      plan[i - 1].FadeOut = kSoftCut;
    }
  }
  if (!plan.empty()) plan.back().FadeOut = kLastFade;
  return plan;
}

std::vector<std::string> shotQC(bool hasSound, double length, const store::Shot& shot) {
  std::vector<std::string> out;
  if (!base::utf8::TrimSpace(shot.Dialogue).empty() && !hasSound) {
    out.push_back(fmt::format("S{:02d} 是对白镜头但视频没有音轨（模型未生成配音），建议换带原生音频的模型重做", shot.Idx));
  }
  if (shot.Duration > 0 && length > 0 && length < kShortClip * static_cast<double>(shot.Duration)) {
    out.push_back(
        fmt::format("S{:02d} 视频只有 {:.1f} 秒（计划 {} 秒），台词或动作可能被截断", shot.Idx, length, shot.Duration));
  }
  return out;
}

std::vector<media::Cue> subtitleCues(std::span<const store::Shot> shots, std::span<const double> lengths) {
  std::vector<media::Cue> cues;
  double t = 0;
  for (size_t j = 0; j < shots.size(); ++j) {
    double d = j < lengths.size() ? lengths[j] : 0;
    if (d <= 0) d = static_cast<double>(shots[j].Duration);
    std::string_view line = base::utf8::TrimSpace(shots[j].Dialogue);
    if (!line.empty() && d > kCueMinClip) {
      double start = t + std::min(0.3, 0.1 * d);
      double end = std::min(t + d - 0.1, start + std::max(1.2, script::SpeechSeconds(line) + 0.8));
      if (start < end) cues.push_back({base::RoundTo(start, 0.01), base::RoundTo(end, 0.01), std::string(line)});
    }
    t += d;
  }
  return cues;
}

namespace {

// Burns cues (none: the label alone) and metadata into the joined video at finalPath.
base::Error finishMaster(const base::Token& tok, const media::Kit& kit, std::string_view pid,
                         const std::vector<media::Cue>& cues,
                         const std::string& joined, int width, int height, double duration, const store::Project& p,
                         const store::Episode& ep, const std::string& finalPath) {
  media::Font font = TRY(kit.SubtitleFont());
  std::string ass = workDir(pid, ep.ID) + "/subs.ass";
  TRY(kit.Write(ass, media::ASS(cues, width, height, font.Family, kLabel, duration)));
  std::map<std::string, std::string> meta{
      {"comment", "AIGC：本视频由人工智能生成（Kestrun 巢芽 · Orvane）"},
      {"artist", "Kestrun 巢芽（AI 生成）"},
      {"title", std::string(base::utf8::TrimSpace(fmt::format("{} EP{:02d} {}", p.Title, ep.Num, ep.Title)))},
  };
  return kit.Finish(tok, joined, kit.Abs(finalPath), ass, font.Dir, meta);
}

// The assembly of both makers, standardising each clip with its options in plan.
base::Result<assembled> assembleCut(const base::Token& tok, job& j, std::span<const store::Shot> shots,
                                    const store::Episode& ep, const std::vector<media::ClipOpts>& plan) {
  const media::Kit& kit = j.e.Kit();
  const std::string& pid = j.pid;
  store::Project p = j.project();
  auto [width, height] = media::FrameSize(p.Aspect);

  // The folder is the episode's own; what an interrupted assembly left there goes first.
  const std::string work = kit.Abs(workDir(pid, ep.ID));
  std::error_code ec;
  fs::remove_all(work, ec);
  DEFER(std::error_code rm; fs::remove_all(work, rm));
  TRY(base::MakeDirs(work));

  std::vector<std::string> warnings;
  std::vector<std::string> clips;
  std::vector<double> lengths;
  for (size_t j = 0; j < shots.size(); ++j) {
    const store::Shot& s = shots[j];
    if (tok.Done()) return base::Fail(tok.Err());
    const std::string in = kit.Abs(s.Video->Path);
    if (auto info = kit.Probe(tok, in)) {
      for (std::string& w : shotQC(info->HasAudio, info->Duration, s)) warnings.push_back(std::move(w));
    }
    const std::string out = fmt::format("{}/n{:02d}.mp4", work, j + 1);
    if (base::Error err = kit.Normalize(tok, in, out, width, height, plan[j])) {
      if (cancelled(tok, err)) return base::Fail(stopped(tok, err));
      return base::Fail(base::Wrap(err, "镜头 S{:02d} 标准化失败：{}", s.Idx));
    }
    auto measured = kit.Probe(tok, out);
    lengths.push_back(measured ? measured->Duration : 0);
    clips.push_back(out);
  }
  for (const std::string& w : warnings) {
    j.log("warn", "cut", fmt::format("EP{:02d} 质检：{}", ep.Num, w), {{"episode", ep.Num}});
  }

  // What a killed assembly of this episode left behind goes before the next one starts.
  dropFinalParts(kit.Abs(media::ProjectFile(pid, "final", "")), fmt::format("EP{:02d}_", ep.Num));

  // Each assembly gets a new name; a second one within the same second takes the next.
  int64_t secs = store::Now() / 1000;
  std::string finalPath, subsPath;
  for (;; ++secs) {
    std::string label = fmt::format("EP{:02d}_{}", ep.Num, secs);
    finalPath = media::ProjectFile(pid, "final", label + ".mp4");
    subsPath = media::ProjectFile(pid, "final", label + ".srt");
    if (!fs::exists(kit.Abs(finalPath), ec) && !fs::exists(kit.Abs(subsPath), ec)) break;
  }
  TRY(base::MakeParentDirs(kit.Abs(finalPath)));

  const std::string joined = work + "/master.mp4";
  if (base::Error err = kit.Concat(tok, clips, joined)) return base::Fail(stopped(tok, err));
  auto probed = kit.Probe(tok, joined);
  double duration = probed ? probed->Duration : 0;

  std::vector<media::Cue> cues = subtitleCues(shots, lengths);
  assembled out{finalPath, "", duration};
  if (!cues.empty() && !kit.Write(subsPath, media::SRT(cues))) out.Subs = subsPath;
  // A SubRip file stays only beside the video it belongs to.
  base::ScopeExit dropSubs([&] {
    if (!out.Subs.empty()) fs::remove(kit.Abs(out.Subs), ec);
  });

  base::Error burn = finishMaster(tok, kit, pid, p.NoSubtitles ? std::vector<media::Cue>{} : cues, joined, width, height,
                                  duration, p, ep, finalPath);
  if (burn) {
    // A pause is no failed burn-in: nothing falls back to the plain video.
    if (cancelled(tok, burn)) return base::Fail(stopped(tok, burn));
    j.log("warn", "cut", fmt::format("EP{:02d} 字幕与 AIGC 标识烧录失败，已输出无字幕成片：{}", ep.Num, shortText(burn)),
        {{"episode", ep.Num}});
    fs::rename(joined, kit.Abs(finalPath), ec);
    if (ec) return base::Fail(base::Errorf("move {}: {}", finalPath, ec.message()));
  }
  dropSubs.Dismiss();
  return out;
}

// Live clips carry the models' sound, evened out in loudness across the episode; mock
// clips are silent colour clips with no loudness to even out.
template <bool Live>
class cutAssembler final : public Assembler {
 public:
  base::Result<assembled> Assemble(const base::Token& tok, job& j, std::span<const store::Shot> shots,
                                   const store::Episode& ep) const override {
    return assembleCut(tok, j, shots, ep, cutPlan(shots, Live));
  }
};

}  // namespace

std::shared_ptr<const Assembler> NewAssembler(bool live) {
  return chooseMaker<Assembler, cutAssembler<true>, cutAssembler<false>>(live);
}

base::Error finishEpisode(const base::Token& tok, job& j, std::string_view episodeID) {
  auto ep = j.st().Episode(episodeID);
  if (!ep) return ErrMissing;
  const std::string label = fmt::format("EP{:02d}", ep->Num);
  const media::Kit& kit = j.e.Kit();

  std::vector<store::Shot> enabled, ready, real;
  for (store::Shot& s : j.st().Shots(episodeID)) {
    if (s.Disabled) continue;
    enabled.push_back(s);
    if (s.Video && kit.Exists(s.Video->Path)) ready.push_back(s);
  }
  if (ready.empty()) return base::Errorf("{} 没有可合成的镜头", label);
  j.epStage(episodeID, "assemble", 0.92);

  // Keyframes standing in for clips are never standardised: with ffmpeg only real clips
  // are assembled and the stand-ins count as missing.
  std::ranges::copy_if(ready, std::back_inserter(real), [](const store::Shot& s) { return !isStandIn(s); });
  std::optional<assembled> made;
  size_t used = ready.size();
  if (!kit.HasFFmpeg() || real.empty()) {
    j.log("warn", "cut", fmt::format("{} 未检测到 ffmpeg，跳过合成（镜头素材已保留）", label));
  } else {
    used = real.size();
    base::Error err = j.lanes.FFmpeg->Run(tok, [&]() -> base::Error {
      auto got = j.makers.Assembly->Assemble(tok, j, real, *ep);
      if (!got) return got.error();
      made = std::move(*got);
      return {};
    });
    if (err) return base::Wrap(err, "合成：{}");
  }

  const size_t missing = enabled.size() - used;
  const int64_t now = store::Now();
  std::optional<store::Media> finalMedia, subsMedia;
  if (made) {
    finalMedia = store::Media{made->Final, "", "", 0, now};
    if (!made->Subs.empty()) subsMedia = store::Media{made->Subs, "", "", 0, now};
  }
  const double duration = made ? base::RoundTo(made->Duration, 0.01) : 0;
  j.skipFailed(j.st().UpdateEpisode(episodeID, [&](store::Episode& x) {
    x.Status = missing == 0 && finalMedia ? "done" : "review";
    x.Stage = "done";
    x.Progress = 1;
    x.Final = finalMedia;
    x.Duration = duration;
    x.FinishedAt = now;
    x.Error = missing > 0 ? fmt::format("{} 个镜头失败，已跳过，可在分镜台重制", missing) : "";
    if (finalMedia) {
      x.Subs = subsMedia;
      x.CutEdited = false;
    }
  }));

  std::string msg = fmt::format("{} 出片：{} 个镜头 · {:.0f} 秒", label, used, made ? made->Duration : 0.0);
  if (missing > 0) msg += fmt::format("（{} 个镜头待重制）", missing);
  j.log(missing == 0 ? "success" : "warn", "cut", std::move(msg),
        {{"episode", ep->Num}, {"final", finalMedia ? finalMedia->Path : ""}});
  j.refreshProgress();
  return {};
}

}  // namespace pipeline
