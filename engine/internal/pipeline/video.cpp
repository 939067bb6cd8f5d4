/*
 * Makes the video clip of one shot and books its cost. shotVideo picks the chain of models and
 * passes it to the job's clip maker, which is either simulated or live. The live maker fills a
 * paidStep with callbacks, and collectOrSubmit drives them through request, download, booking and
 * retries. For a request, videoInput gathers the pictures and the prompt, and videoBody lays them
 * out in the fields each model family takes. Request, cost and charge row must agree on the
 * length, so each derives it through clipSeconds from the same shot and model.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/fallback.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "media/layout.h"
#include "media/media.h"
#include "media/mockart.h"
#include "orvane/orvane.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "store/store.h"

namespace pipeline {

namespace {

constexpr int64_t kMockClipMs = 7000;


// "seedance-2.0" becomes "seedance-20", so the model's part of a file name brings no dot ahead of
// the extension.
std::string withoutDots(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c != '.') out += c;
  }
  return out;
}

// Everything other than "16:9" falls to "9:16", so a "1:1" project gets a tall clip from the
// families that use this.
nlohmann::json wideOrTall(std::string_view aspect) { return aspect == "16:9" ? "16:9" : "9:16"; }

}  // namespace

// The provider is tested before the family, so a volcengine model gets the bracket form whatever
// its family is. n counts from 1; omni counts from 0, so picture 1 is <IMAGE_REF_0>.
std::string refTag(int n, const catalog::Model& m) {
  if (m.Provider == "volcengine") return fmt::format("[图{}]", n);
  if (m.Family == "seedance") return fmt::format("@Image{}", n);
  if (m.Family == "omni") return fmt::format("<IMAGE_REF_{}>", n - 1);
  return fmt::format("Image {}", n);
}

// Lower-casing first lets "PRIVACY" match as well. No error gives false.
bool privacyBlocked(const base::Error& err) {
  return err && base::utf8::ToLowerASCII(err.Message()).find("privacy") != std::string::npos;
}

// A bound of 0 means the model sets none. With a minimum of 5, a planned 3 becomes 5; with a
// maximum of 10, a planned 12 becomes 10. A length still below 1 after both steps, such as 0 on a
// model without bounds, becomes 5.
int64_t clipSeconds(int64_t planned, const catalog::Model& m) {
  int64_t d = planned;
  if (m.MinDur > 0 && d < m.MinDur) d = m.MinDur;
  if (m.MaxDur > 0 && d > m.MaxDur) d = m.MaxDur;
  return d < 1 ? 5 : d;
}

// Field names and value types differ by family, so a new family needs its own branch in each mode
// it supports; without one the call fails with the model's ID instead of sending a guessed body.
base::Result<nlohmann::json> videoBody(std::string_view prompt, std::span<const std::string> refs,
                                       std::string_view aspect, std::string_view res, const catalog::Model& m,
                                       int64_t seconds) {
  // Must come before front(), which is undefined on an empty span.
  if (refs.empty()) return base::Fail(base::New("缺少输入图"));
  const std::string& first = refs.front();
  std::vector<std::string> all(refs.begin(), refs.end());
  nlohmann::json b;
  b["prompt"] = prompt;
  // Image-to-video models take one picture, so refs after the first are ignored in this branch.
  if (m.Mode == "i2v") {
    if (m.Family == "h3") {
      b["image_url"] = first;
      b["duration"] = seconds;
      b["resolution"] = res;
      b["prompt_expansion_mode"] = "disabled";
    } else if (m.Family == "wan") {
      b["start_image_url"] = first;
      b["duration"] = seconds;
      b["resolution"] = res;
      b["audio"] = true;
      b["aspect_ratio"] = aspect;
    } else if (m.Family == "omni") {
      b["image_url"] = first;
      b["duration"] = seconds;
      b["resolution"] = res;
      b["aspect_ratio"] = wideOrTall(aspect);
    } else if (m.Family == "seedance") {
      b["image_url"] = first;
      b["resolution"] = res;
      // Seedance gets the length as a string, "5" and not 5, here and in its reference branch; the
      // other families get a number.
      b["duration"] = std::to_string(seconds);
      b["generate_audio"] = true;
    } else {
      return base::Fail(base::Errorf("未适配的图生视频模型 {}", m.ID));
    }
    return b;
  }
  // Tested before the families, because this provider takes a different body: the model is named
  // inside it, and prompt and pictures share one content list. The pictures keep the order of
  // refs, which the numbered tags in the prompt count on.
  if (m.Provider == "volcengine") {
    nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", prompt}}});
    for (const auto& u : all) {
      content.push_back({{"type", "image_url"}, {"image_url", {{"url", u}}}, {"role", "reference_image"}});
    }
    return nlohmann::json{{"model", m.Endpoint}, {"content", content},      {"ratio", aspect},
                          {"resolution", res},   {"duration", seconds},     {"generate_audio", true},
                          {"watermark", false}};
  }
  if (m.Family == "seedance") {
    b["image_urls"] = all;
    b["resolution"] = res;
    b["duration"] = std::to_string(seconds);
    b["aspect_ratio"] = aspect;
    b["generate_audio"] = true;
  } else if (m.Family == "h3") {
    b["reference_image_urls"] = all;
    b["duration"] = seconds;
    b["resolution"] = res;
    b["aspect_ratio"] = aspect;
    b["prompt_expansion_mode"] = "disabled";
  } else if (m.Family == "omni") {
    b["image_urls"] = all;
    b["duration"] = seconds;
    b["resolution"] = res;
    b["aspect_ratio"] = wideOrTall(aspect);
  } else if (m.Family == "wan") {
    b["reference_image_urls"] = all;
    b["duration"] = seconds;
    b["resolution"] = res;
    b["audio"] = true;
    b["aspect_ratio"] = aspect;
  } else {
    return base::Fail(base::Errorf("未适配的参考生视频模型 {}", m.ID));
  }
  return b;
}

// Fails before any request is built when the shot has no usable keyframe. With keyframeOnly the
// character sheets are left out of both the pictures and the prompt.
base::Result<nlohmann::json> videoInput(job& j, int64_t seconds, bool keyframeOnly, const catalog::Model& m,
                                        const store::Shot& shot, const store::Project& p) {
  if (!shot.Keyframe) return base::Fail(base::New("缺少关键帧"));
  std::vector<std::optional<store::Media>> refs{shot.Keyframe};
  // The keyframe is resolved alone first. In the longer list below, a keyframe that yields no
  // address could go unnoticed, and a character sheet would stand first in its place.
  std::vector<std::string> key = TRY(refURLs(j, refs, 1));
  if (key.empty()) return base::Fail(base::New("关键帧为模拟素材，不能作为模型输入，请先重做上色"));
  std::string prompt = motionPrompt(j, shot);
  std::string res = m.VideoRes(p.Tier);
  // Image-to-video ends here: the motion prompt goes out without the preface, which speaks of
  // numbered pictures.
  if (m.Mode == "i2v") return videoBody(prompt, key, p.Aspect, res, m, seconds);

  std::vector<store::Character> listed;
  if (!keyframeOnly) {
    for (store::Character& c : castOf(j.st().Characters(j.pid), shot.Characters)) {
      // A character without a sheet adds neither a picture nor a sentence.
      if (!c.Sheet) continue;
      refs.push_back(c.Sheet);
      listed.push_back(std::move(c));
    }
  }
  std::vector<std::string> addrs = TRY(refURLs(j, refs, m.MaxRefs));
  std::string tag1 = refTag(1, m);
  std::string preface = fmt::format("{} 是本镜头的首帧：视频从{}的画面开始，构图、人物位置、光影与画风都与它一致。", tag1, tag1);
  for (size_t k = 0; k < listed.size() && addrs.size() >= k + 2; ++k) {
    preface += fmt::format("{} 是角色「{}」的设定图，外观保持一致：{}。", refTag(static_cast<int>(k) + 2, m),
                           listed[k].Name, base::utf8::Ellipsize(listed[k].Appearance, 60));
  }
  return videoBody(preface + prompt, addrs, p.Aspect, res, m, seconds);
}

// With a result, the row and the clip are booked together under jobKey, and a booking error is
// returned. Without one, the row is just charged, jobKey is not used and the return value is
// always empty.
base::Error chargeVideo(job& j, std::string_view tier, int64_t seconds, double cost, const store::Shot& shot,
                        const catalog::Model& m, std::string_view jobKey, const store::Media* result) {
  store::Charge row;
  row.Kind = "video";
  row.Task = shot.Kind;
  row.Model = m.ID;
  row.Units = static_cast<double>(seconds);
  row.Unit = "秒";
  row.Detail = fmt::format("{} · {}s", m.VideoRes(tier), seconds);
  row.CostCNY = cost;
  row.EpisodeID = shot.EpisodeID;
  row.ShotID = shot.ID;
  if (result) return j.book(std::move(row), jobKey, *result);
  j.charge(std::move(row));
  return {};
}

bool clipWhole(const base::Token& tok, const job& j, const store::Media& clip) {
  if (clip.Path.empty() || clip.Path.ends_with(".svg")) return true;
  std::error_code ec;
  const std::string abs = j.e.Kit().Abs(clip.Path);
  if (!std::filesystem::exists(abs, ec)) return true;
  return !j.e.Kit().WholeVideo(tok, abs);
}

base::Result<clipResult> job::shotVideo(const base::Token& tok, std::string_view overrideModel,
                                        const store::Shot& shot) {
  store::Project p = project();
  std::vector<std::string> chain = route.VideoChain(p.Tier, shot.Kind);
  if (!overrideModel.empty()) {
    // Erasing before inserting keeps the override from being tried twice: b over a, b, c gives b,
    // a, c. An override outside the routed chain is simply added in front.
    std::erase(chain, std::string(overrideModel));
    chain.insert(chain.begin(), std::string(overrideModel));
  }
  return makers.Clips->Make(tok, *this, chain, shot, p);
}

namespace {

// A colour clip of the shot's palette after a simulated wait (the keyframe stands in
// without ffmpeg), booked at the price of the first routed model.
class mockClips final : public ClipMaker {
 public:
  base::Result<clipResult> Make(const base::Token& tok, job& j, std::span<const std::string> chain,
                                const store::Shot& shot, const store::Project& p) const override {
    const media::Kit& kit = j.e.Kit();
    if (chain.empty()) return base::Fail(base::New("没有可用的视频模型"));
    const std::string& id = chain.front();
    // An ID unknown to the catalog gives a blank model; setting its ID keeps the charge row naming
    // what was routed.
    catalog::Model m = catalog::Get(id).value_or(catalog::Model{});
    m.ID = id;
    int64_t secs = clipSeconds(shot.Duration, m);
    std::string rel = media::ProjectFile(j.pid, "shots", shot.ID + "_video.mp4");
    // The simulated wait and the drawing both happen inside the lane, so mock clips queue as live
    // ones would. TRY leaves on an error or a cancellation, before anything is booked.
    TRY(j.lanes.Video->Run(tok, [&]() -> base::Error {
      TRY(j.sleepMock(tok, kMockClipMs, j.e.Config().MockSpeed));
      // Comes after the wait, so a run without ffmpeg takes its simulated time too.
      if (!kit.HasFFmpeg()) return {};
      const media::MockPalette& pal = media::PaletteFor(paletteSeed(j.st().Scenes(j.pid), j.pid, shot));
      auto [w, h] = media::FrameSize(p.Aspect);
      base::Error err = kit.MockClip(tok, kit.Abs(rel), static_cast<int>(secs), pal.SkyMid, pal.Glow,
                                     static_cast<int>(160 + 40 * shot.Idx), w / 2, h / 2);
      // A cancelled clip is a pause, never a failure of the clip.
      if (err && (base::IsCancellation(err) || tok.Done())) return tok.Done() ? tok.Err() : err;
      return err;
    }));
    if (!kit.HasFFmpeg()) {
      // The keyframe stands in for the clip; assembly knows it by its ".svg" ending.
      if (!shot.Keyframe) return base::Fail(base::New("缺少关键帧"));
      rel = shot.Keyframe->Path;
    }
    double cost = catalog::VideoCostCNY(id, p.Tier, secs);
    (void)chargeVideo(j, p.Tier, secs, cost, shot, m);
    return clipResult{store::Media{rel, "", id, cost, store::Now()}, id};
  }
};

// The routed models through the gateway in order, along the one collect-or-submit path.
class liveClips final : public ClipMaker {
 public:
  // The callbacks capture locals by reference, which holds because collectOrSubmit is called
  // before this method returns.
  base::Result<clipResult> Make(const base::Token& tok, job& j, std::span<const std::string> chain,
                                const store::Shot& shot, const store::Project& p) const override {
    const media::Kit& kit = j.e.Kit();
    paidStep step;
    step.Key = j.clipKey(shot);
    step.Video = true;
    step.Request = [&](const std::string& id, int, bool keyframeOnly) -> base::Try<paidRequest> {
      using Try = base::Try<paidRequest>;
      auto m = catalog::Get(id);
      // An ID that is unknown or names a model of another kind is passed over without failing the
      // clip.
      if (!m || m->Kind != "video") return Try::Skip();
      auto body = videoInput(j, clipSeconds(shot.Duration, *m), keyframeOnly, *m, shot, p);
      if (!body) return Try::Fail(body.error(), base::Then::Retry);
      return Try{paidRequest{id, m->Endpoint, std::move(*body), keyframeOnly, m->Provider == "volcengine"},
                 base::Then::Retry};
    };
    // Counts tries, not clips: a second try with the same model adds one more, and VideoModel is
    // left at the model tried last.
    step.Attempting = [&](const std::string& id) {
      j.skipFailed(j.st().UpdateShot(shot.ID, [&](store::Shot& s) {
        s.Attempts += 1;
        s.VideoModel = id;
      }));
    };
    step.Download = [&](const paidRequest& r, const std::string& url) -> base::Result<store::Media> {
      catalog::Model m = *catalog::Get(r.Model);
      const int64_t secs = clipSeconds(shot.Duration, m);
      // The model's ID in the name keeps clips of the same shot from different models in separate
      // files.
      std::string name = fmt::format("{}_{}{}", shot.ID, withoutDots(m.ID), media::ExtFromURL(url, ".mp4"));
      std::string rel = media::ProjectFile(j.pid, "shots", name);
      TRY(j.ai->Download(tok, url, kit.Abs(rel)));
      // A file that downloads but is not a whole video is removed, so no broken clip stays under
      // this name. The error_code form of remove does not throw, and the check's own error is what
      // gets returned.
      if (base::Error err = kit.WholeVideo(tok, kit.Abs(rel))) {
        std::error_code ec;
        std::filesystem::remove(kit.Abs(rel), ec);
        return base::Fail(err);
      }
      return store::Media{rel, url, m.ID, catalog::VideoCostCNY(m.ID, p.Tier, secs), store::Now()};
    };
    step.Book = [&](const paidRequest& r, const store::Media& out) {
      catalog::Model m = *catalog::Get(r.Model);
      // out.Cost was set at download, so the charge row and the stored clip carry the same price.
      return chargeVideo(j, p.Tier, clipSeconds(shot.Duration, m), out.Cost, shot, m, step.Key, &out);
    };
    step.Again = [&](const std::string& id, const base::Error& err, bool& keyframeOnly) {
      auto m = catalog::Get(id);
      // A privacy refusal earns one retry without the sheets. Setting keyframeOnly makes this test
      // fail the next time, so a second refusal falls through to the ordinary retry rule.
      // Image-to-video models are left out because they send just the keyframe already.
      if (privacyBlocked(err) && m && m->Mode == "r2v" && !keyframeOnly) {
        j.log("warn", "video",
              fmt::format("EP{:02d}-S{:02d} {} 参考图被隐私审核拦截，改为仅用关键帧重试", shot.Num, shot.Idx, m->Name),
              {{"episode", shot.Num}, {"shot", shot.ID}});
        keyframeOnly = true;
        return base::Then::Retry;
      }
      return orvane::Retryable(err) ? base::Then::Retry : base::Then::Done;
    };
    step.Warn = [&](const std::string& name, const base::Error& err) {
      j.log("warn", "video",
            fmt::format("EP{:02d}-S{:02d} {} 失败，自动切换下一个模型：{}", shot.Num, shot.Idx, name, shortText(err)),
            {{"episode", shot.Num}, {"shot", shot.ID}});
    };
    step.NoModel = "没有可用的视频模型";
    store::Media out = TRY(collectOrSubmit(tok, j, chain, step));
    // Copied first, because the next line moves out, and braced arguments are evaluated from left
    // to right.
    std::string model = out.Model;
    return clipResult{std::move(out), std::move(model)};
  }
};

}  // namespace

std::shared_ptr<const ClipMaker> NewClipMaker(bool live) { return chooseMaker<ClipMaker, liveClips, mockClips>(live); }

}  // namespace pipeline
