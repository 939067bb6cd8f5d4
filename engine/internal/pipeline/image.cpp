/*
 * Turns a picture request into a stored media record, either through paid models on the gateway or
 * as a placeholder file. job::image finds the model chain routed for a role and hands it to the
 * job's picture maker. The live maker describes request, download and booking as callbacks that
 * collectOrSubmit drives, while the mock maker waits in the image lane, writes the file and books
 * a price itself. Both reach the ledger through chargeImage.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/fallback.h"
#include "catalog/catalog.h"
#include "media/layout.h"
#include "media/media.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "store/store.h"

namespace pipeline {

namespace {
constexpr int64_t kMockImageMs = 1600;
}  // namespace

nlohmann::json imageBody(std::string_view prompt, std::span<const std::string> refs, std::string_view aspect,
                         bool hq, const catalog::Model& m) {
  nlohmann::json b;
  b["prompt"] = prompt;
  if (m.Family == "gpt-image") {
    // Anything but the two named shapes becomes portrait, so "4:3" is sent as portrait_16_9.
    b["image_size"] = aspect == "1:1" ? "square_hd" : aspect == "16:9" ? "landscape_16_9" : "portrait_16_9";
    b["quality"] = "high";
    b["num_images"] = 1;
    b["output_format"] = "png";
  } else {
    static constexpr std::string_view kAspects[] = {"1:1", "3:4", "4:3", "16:9", "9:16"};
    bool known = std::ranges::find(kAspects, aspect) != std::end(kAspects);
    b["num_images"] = 1;
    // An aspect outside the list, such as "2:3", is sent as "9:16".
    b["aspect_ratio"] = known ? aspect : "9:16";
    b["output_format"] = "png";
    b["resolution"] = hq ? "2K" : "1K";
    b["safety_tolerance"] = "4";
    b["limit_generations"] = true;
  }
  // References go out for edit models alone; for other modes they are dropped here even when the
  // caller passes some.
  if (m.Mode == "edit") b["image_urls"] = std::vector<std::string>(refs.begin(), refs.end());
  return b;
}

// Keeps the order of refs and returns at most max entries, where 0 or less means no limit. One
// unreadable file fails the whole call, so a request never goes out with a reference silently lost
// to a read error.
base::Result<std::vector<std::string>> refURLs(const job& j, std::span<const std::optional<store::Media>> refs,
                                               int max) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    if (!r) continue;
    // The cap counts accepted entries, so skipped ones use up no room, and files beyond the cap
    // are not read.
    if (max > 0 && static_cast<int>(out.size()) >= max) break;
    if (!r->URL.empty()) {
      out.push_back(r->URL);
      continue;
    }
    // An svg with no address is a placeholder like those the mock maker writes, and it is left out
    // instead of being encoded.
    if (r->Path.empty() || r->Path.ends_with(".svg")) continue;
    out.push_back(TRY(j.e.Kit().DataURI(r->Path)));
  }
  return out;
}

// With a result the row is booked under jobKey and a booking error comes back to the caller;
// without one it goes through charge, which swallows the error.
base::Error chargeImage(job& j, std::string_view role, std::string_view model, double cost, const imageReq& req,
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
  return {};
}

base::Result<store::Media> job::image(const base::Token& tok, std::string_view role, const imageReq& req) {
  auto routed = route.Image.find(std::string(role));
  // A missing role and an empty chain give the same error, which is why the makers may take
  // chain.front() unchecked.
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
    // One filled entry is enough, even an svg placeholder that refURLs would leave out.
    bool anyRef = std::ranges::any_of(req.Refs, [](const auto& r) { return r.has_value(); });
    std::string want = anyRef ? "edit" : "t2i";
    // Stays the choice when no model in the chain has the wanted mode.
    std::string chosen = chain.front();
    for (const auto& id : chain) {
      auto m = catalog::Get(id);
      if (m && m->Mode == want) {
        chosen = id;
        break;
      }
    }
    std::string bytes;
    // The wait holds an image lane slot, and a cancelled one returns here, before the file is
    // written or anything is booked.
    TRY(j.lanes.Image->Run(tok, [&]() -> base::Error {
      TRY(j.sleepMock(tok, kMockImageMs, j.e.Config().MockSpeed));
      if (req.Mock) bytes = req.Mock();
      return {};
    }));
    std::string rel = media::ProjectFile(j.pid, req.Dir, req.Name + ".svg");
    TRY(j.e.Kit().Write(rel, bytes));
    double cost = catalog::ImageCostCNY(chosen);
    (void)chargeImage(j, role, chosen, cost, req);
    return store::Media{rel, "", chosen, cost, store::Now()};
  }
};

// The routed models through the gateway, with a fallback model last, along the one
// collect-or-submit path.
class livePictures final : public PictureMaker {
 public:
  base::Result<store::Media> Make(const base::Token& tok, job& j, std::string_view role,
                                  std::vector<std::string> chain, const imageReq& req) const override {
    // Appended only when absent, so a chain that already routes nb2 keeps it in its own place.
    if (std::ranges::find(chain, "nb2") == chain.end()) chain.push_back("nb2");
    paidStep step;
    step.Key = j.pictureKey(req);
    // One model at a time: its request, built on its first try.
    std::optional<paidRequest> asked;
    step.Request = [&](const std::string& id, int n, bool) -> base::Try<paidRequest> {
      using Try = base::Try<paidRequest>;
      // A retry of the same model reuses the built request, so local references are not read and
      // encoded again.
      if (n > 0 && asked && asked->Model == id) return Try{*asked, base::Then::Retry};
      asked.reset();
      auto m = catalog::Get(id);
      if (!m || m->Kind != "image") return Try::Skip();
      auto refs = refURLs(j, req.Refs, m->MaxRefs);
      // Unreadable references skip the model with an error, unlike the bare skips around it.
      if (!refs) return Try::Skip(refs.error());
      if (m->Mode == "edit" && refs->empty()) return Try::Skip();
      asked = paidRequest{id, m->Endpoint, imageBody(req.Prompt, *refs, req.Aspect, req.HQ, *m)};
      return Try{*asked, base::Then::Retry};
    };
    step.Download = [&](const paidRequest& r, const std::string& url) -> base::Result<store::Media> {
      std::string rel = media::ProjectFile(j.pid, req.Dir, req.Name + media::ExtFromURL(url, ".png"));
      TRY(j.ai->Download(tok, url, j.e.Kit().Abs(rel)));
      // Keeping the address beside the local path lets a later refURLs send the address instead of
      // encoding the file.
      return store::Media{rel, url, r.Model, catalog::ImageCostCNY(r.Model), store::Now()};
    };
    step.Book = [&](const paidRequest& r, const store::Media& out) {
      return chargeImage(j, role, r.Model, out.Cost, req, step.Key, &out);
    };
    step.Warn = [&](const std::string& name, const base::Error& err) {
      j.log("warn", "art", fmt::format("{} 生成失败，切换备用模型：{}", name, shortText(err)));
    };
    step.NoModel = "没有可用的图像模型";
    return collectOrSubmit(tok, j, chain, step);
  }
};

}  // namespace

std::shared_ptr<const PictureMaker> NewPictureMaker(bool live) {
  return chooseMaker<PictureMaker, livePictures, mockPictures>(live);
}

}  // namespace pipeline
