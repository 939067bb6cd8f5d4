#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/fallback.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "media/layout.h"
#include "media/media.h"
#include "orvane/orvane.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "store/store.h"

namespace pipeline {

namespace {
constexpr int64_t kMockImageMs = 1600;
constexpr int kAttempts = 2;
}  // namespace

nlohmann::json imageBody(std::string_view prompt, std::span<const std::string> refs, std::string_view aspect,
                         bool hq, const catalog::Model& m) {
  nlohmann::json b;
  b["prompt"] = prompt;
  if (m.Family == "gpt-image") {
    b["image_size"] = aspect == "1:1" ? "square_hd" : aspect == "16:9" ? "landscape_16_9" : "portrait_16_9";
    b["quality"] = "high";
    b["num_images"] = 1;
    b["output_format"] = "png";
  } else {
    static constexpr std::string_view kAspects[] = {"1:1", "3:4", "4:3", "16:9", "9:16"};
    bool known = std::ranges::find(kAspects, aspect) != std::end(kAspects);
    b["num_images"] = 1;
    b["aspect_ratio"] = known ? aspect : "9:16";
    b["output_format"] = "png";
    b["resolution"] = hq ? "2K" : "1K";
    b["safety_tolerance"] = "4";
    b["limit_generations"] = true;
  }
  if (m.Mode == "edit") b["image_urls"] = std::vector<std::string>(refs.begin(), refs.end());
  return b;
}

base::Result<std::vector<std::string>> refURLs(const job& j, std::span<const std::optional<store::Media>> refs,
                                               int max) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    if (!r) continue;
    if (max > 0 && static_cast<int>(out.size()) >= max) break;
    if (!r->URL.empty()) {
      out.push_back(r->URL);
      continue;
    }
    if (r->Path.empty() || r->Path.ends_with(".svg")) continue;
    out.push_back(TRY(j.e.Kit().DataURI(r->Path)));
  }
  return out;
}

void chargeImage(job& j, std::string_view role, std::string_view model, double cost, const imageReq& req,
                 std::string_view jobKey, const store::Media* result) {
  auto m = catalog::Get(model);
  store::Charge row;
  row.Kind = "image";
  row.Task = std::string(role);
  row.Model = std::string(model);
  row.Units = 1;
  row.Unit = "张";
  row.Detail = m && m->Family == "gpt-image" ? "high" : req.HQ ? "2K" : "1K";
  row.CostCNY = cost;
  row.EpisodeID = req.EpisodeID;
  row.ShotID = req.ShotID;
  if (result) return j.book(std::move(row), jobKey, *result);
  j.charge(std::move(row));
}

base::Result<store::Media> job::image(const base::Token& tok, std::string_view role, const imageReq& req) {
  auto routed = route.Image.find(std::string(role));
  if (routed == route.Image.end() || routed->second.empty()) return base::Fail(base::Errorf("图像环节 {} 未配置模型", role));
  return makers.Pictures->Make(tok, *this, role, routed->second, req);
}

namespace {

// Placeholder pictures after a simulated wait, booked at the price of the model the
// routing would have asked: the first of the mode the request needs.
class mockPictures final : public PictureMaker {
 public:
  base::Result<store::Media> Make(const base::Token& tok, job& j, std::string_view role,
                                  std::vector<std::string> chain, const imageReq& req) const override {
    bool anyRef = std::ranges::any_of(req.Refs, [](const auto& r) { return r.has_value(); });
    std::string want = anyRef ? "edit" : "t2i";
    std::string chosen = chain.front();
    for (const auto& id : chain) {
      auto m = catalog::Get(id);
      if (m && m->Mode == want) {
        chosen = id;
        break;
      }
    }
    std::string bytes;
    TRY(j.lanes.Image->Run(tok, [&]() -> base::Error {
      TRY(j.sleepMock(tok, kMockImageMs, j.e.Config().MockSpeed));
      if (req.Mock) bytes = req.Mock();
      return {};
    }));
    std::string rel = media::ProjectFile(j.pid, req.Dir, req.Name + ".svg");
    TRY(j.e.Kit().Write(rel, bytes));
    double cost = catalog::ImageCostCNY(chosen);
    chargeImage(j, role, chosen, cost, req);
    return store::Media{rel, "", chosen, cost, store::Now()};
  }
};

// The routed models through the gateway, with a fallback model last; a job an earlier run
// left for the same request is collected instead of paid for again.
class livePictures final : public PictureMaker {
 public:
  base::Result<store::Media> Make(const base::Token& tok, job& j, std::string_view role,
                                  std::vector<std::string> chain, const imageReq& req) const override {
    if (std::ranges::find(chain, "nb2") == chain.end()) chain.push_back("nb2");
    const std::string key = j.jobKey(req.Dir, req.Name);
    // One model at a time: its catalogue entry and request body, made on its first try.
    std::optional<catalog::Model> m;
    nlohmann::json body;
    // Sets m and body for the model; false when it is passed over (why: the reason, if any).
    auto request = [&](const std::string& id, base::Error& why) {
      m = catalog::Get(id);
      if (!m || m->Kind != "image") return false;
      auto refs = refURLs(j, req.Refs, m->MaxRefs);
      if (!refs) {
        why = refs.error();
        return false;
      }
      if (m->Mode == "edit" && refs->empty()) return false;
      body = imageBody(req.Prompt, *refs, req.Aspect, req.HQ, *m);
      return true;
    };
    // The finished job's picture, downloaded outside the slot and booked with its handle.
    auto collect = [&](const std::string& id, const nlohmann::json& doc) -> base::Result<store::Media> {
      std::string url = orvane::ImageURL(doc);
      if (url.empty()) return base::Fail(base::New("未返回图片地址"));
      std::string rel = media::ProjectFile(j.pid, req.Dir, req.Name + media::ExtFromURL(url, ".png"));
      TRY(j.ai->Download(tok, url, j.e.Kit().Abs(rel)));
      double cost = catalog::ImageCostCNY(id);
      store::Media out{rel, url, id, cost, store::Now()};
      chargeImage(j, role, id, cost, req, key, &out);
      return out;
    };

    // A job of an earlier run for this very request is collected, not paid for again.
    if (auto held = j.takeHeld(key)) {
      base::Error why;
      bool same = std::ranges::find(chain, held->Model) != chain.end() && request(held->Model, why) &&
                  requestHash(m->Endpoint, body) == held->RequestHash;
      if (same && held->Booked) return *held->Booked;
      if (same) {
        nlohmann::json doc;
        base::Error err = j.lanes.Image->Run(tok, [&]() -> base::Error {
          doc = TRY(j.ai->FalWait(tok, held->Fal, kImagePoll));
          return {};
        });
        auto got = err ? base::Result<store::Media>(base::Fail(err)) : collect(held->Model, doc);
        if (got) return got;
        if (tok.Done()) return base::Fail(tok.Err());
        // Made and paid for, but not stored here (a full disk): the handle stays for the next
        // run, which downloads it again instead of paying again.
        if (!err) return base::Fail(base::Wrap(got.error(), "{}：{}", m->Name));
        base::Logf("[jobs] {}: {}", key, got.error());
      }
      j.dropJob(key);
    }

    base::Fallback<std::string, store::Media> walk;
    walk.Tries = kAttempts;
    bool made = false;  // the gateway made the picture: a failure after that is ours, not the model's
    walk.Attempt = [&](const std::string& id, int n) -> base::Try<store::Media> {
      using Try = base::Try<store::Media>;
      if (n == 0) {
        base::Error why;
        if (!request(id, why)) return Try::Skip(why);
      }
      auto got = [&]() -> base::Result<store::Media> {
        nlohmann::json doc;
        TRY(j.lanes.Image->Run(tok, [&]() -> base::Error {
          orvane::FalJob fj = TRY(j.ai->FalSubmit(tok, m->Endpoint, body));
          if (!fj.Inline) j.holdJob(key, requestHash(m->Endpoint, body), falHandle(id, false, fj));
          doc = TRY(j.ai->FalWait(tok, fj, kImagePoll));
          return {};
        }));
        made = true;
        return collect(id, doc);
      }();
      if (got) return Try{std::move(got), base::Then::Retry};
      if (tok.Done()) return Try::Fail(tok.Err(), base::Then::Done);
      // Its handle stays, so the next run collects this picture instead of paying for another.
      if (made) return Try::Fail(base::Wrap(got.error(), "{}：{}", m->Name), base::Then::Done);
      j.dropJob(key);
      bool again = orvane::Retryable(got.error());
      return Try::Fail(base::Wrap(got.error(), "{}：{}", m->Name), again ? base::Then::Retry : base::Then::Done);
    };
    walk.Failed = [&](const std::string&, base::Error& err) {
      if (tok.Done()) {
        err = tok.Err();  // a cancelled run stops at once, without a warning
        return base::After::Stop;
      }
      if (made) return base::After::Stop;
      j.log("warn", "art", fmt::format("{} 生成失败，切换备用模型：{}", m->Name, shortText(err)));
      return base::After::Next;
    };
    walk.RanOut = [](base::Error last) { return last ? last : base::New("没有可用的图像模型"); };
    return walk.Run(chain);
  }
};

}  // namespace

std::shared_ptr<const PictureMaker> NewPictureMaker(bool live) {
  return chooseMaker<PictureMaker, livePictures, mockPictures>(live);
}

}  // namespace pipeline
