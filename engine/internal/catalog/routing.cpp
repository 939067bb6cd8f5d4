/*
 * Chooses which models serve each job and estimates what a season costs with that choice. Built-in
 * tables give ordered lists of video and image models and one LLM per role; Merge lays a JSON text
 * over a copy of them and keeps only ids that the catalogue knows with the right kind. VideoChain
 * resolves a tier and shot kind to a list through fallbacks. The estimate prices the first model
 * of each list with the catalogue's cost functions, so it follows the current rates and
 * promotions.
 */
#include "catalog/routing.h"

#include <algorithm>
#include <cmath>

#include "base/num.h"

namespace catalog {
namespace {

// Built once, on first use. The order within each list matters, as the estimate prices its first
// entry.
const Routing& builtin() {
  static const Routing r{
      .Video =
          {
              {"draft",
               {{"dialogue", {"h3-turbo-i2v", "wan3-i2v"}},
                {"multi", {"h3-turbo-i2v", "wan3-r2v"}},
                {"action", {"h3-turbo-i2v", "wan3-i2v"}},
                {"establishing", {"h3-turbo-i2v", "wan3-i2v"}},
                {"emotion", {"h3-turbo-i2v", "omni-i2v"}}}},
              {"standard",
               {{"dialogue", {"seedance-2.0", "seedance-2.5-i2v", "omni-i2v"}},
                {"multi", {"seedance-2.0", "h3-max-r2v", "wan3-r2v"}},
                {"action", {"h3-i2v", "wan3-i2v"}},
                {"establishing", {"wan3-i2v", "h3-i2v"}},
                {"emotion", {"omni-i2v", "seedance-2.0", "wan3-i2v"}}}},
              {"premium",
               {{"dialogue", {"seedance-2.5-r2v", "seedance-2.0", "omni-r2v"}},
                {"multi", {"seedance-2.5-r2v", "h3-max-r2v", "wan3-r2v"}},
                {"action", {"h3-i2v", "seedance-2.5-i2v"}},
                {"establishing", {"wan3-i2v", "h3-i2v"}},
                {"emotion", {"omni-i2v", "seedance-2.5-i2v"}}}},
          },
      .Image =
          {
              {"sheet", {"gpt-image-2.5", "nb2"}},
              {"char_lineart", {"nb2-edit", "gpt-image-2.5-edit"}},
              {"scene_lineart", {"nb2", "gpt-image-2.5"}},
              {"scene_concept", {"nb2-edit", "gpt-image-2.5-edit"}},
              {"shot_lineart", {"nb2-edit", "nb2"}},
              {"keyframe", {"nb2-edit", "gpt-image-2.5-edit"}},
          },
      .LLM =
          {
              {"writer", "deepseek/deepseek-v4-pro"},
              {"doctor", "qwen/qwen3-max"},
              {"board", "deepseek/deepseek-v4-flash"},
              {"radar", "deepseek/deepseek-v4-flash"},
          },
  };
  return r;
}

bool isKind(const std::string& id, std::string_view kind) {
  auto m = Get(id);
  return m && m->Kind == kind;
}

// The identifiers of the list that name catalogue models of the kind, in order.
std::vector<std::string> validChain(const std::vector<std::string>& ids, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (isKind(id, kind)) out.push_back(id);
  }
  return out;
}

// Share of each shot kind in a typical episode.
double kindWeight(const std::string& kind) {
  // The weights add up to 1, so the weighted sum in EstimateSeason is the average cost of a shot.
  // An unlisted kind adds nothing.
  if (kind == "dialogue") return 0.4;
  if (kind == "multi") return 0.15;
  if (kind == "action") return 0.2;
  if (kind == "establishing") return 0.1;
  if (kind == "emotion") return 0.15;
  return 0;
}

// ImageCostCNY of the first model routed to a role; an empty or missing list costs 0.
double firstImageCost(const Routing& r, const std::string& role) {
  auto it = r.Image.find(role);
  if (it == r.Image.end() || it->second.empty()) return 0;
  return ImageCostCNY(it->second.front());
}

// Halves round away from zero: 45 / 6 = 7.5 becomes 8.
int64_t roundToInt(double x) { return base::TruncToInt64(std::round(x)); }

}  // namespace

Routing DefaultRouting() { return builtin(); }

Routing Merge(std::string_view text) {
  Routing out = DefaultRouting();
  if (text.empty()) return out;
  Routing in;
  // A true result means decoding failed. Decoding into a separate value keeps half-read input out
  // of the defaults.
  if (base::json::DecodeInto(text, in)) return out;

  for (const auto& [tier, kinds] : in.Video) {
    auto dst = out.Video.find(tier);
    // Unknown tiers are dropped, whereas a new shot kind within a known tier is added.
    if (dst == out.Video.end()) continue;
    for (const auto& [kind, ids] : kinds) {
      auto chain = validChain(ids, "video");
      // A list replaces the default as a whole. {"nb2", "wan3-i2v"} becomes {"wan3-i2v"}, because
      // nb2 is an image model; {"nb2"} alone keeps the default.
      if (!chain.empty()) dst->second[kind] = std::move(chain);
    }
  }
  for (const auto& [role, ids] : in.Image) {
    auto chain = validChain(ids, "image");
    if (!chain.empty()) out.Image[role] = std::move(chain);
  }
  for (const auto& [role, id] : in.LLM) {
    if (isKind(id, "llm")) out.LLM[role] = id;
  }
  return out;
}

// Tries the exact kind, then the tier's dialogue list, then the standard tier's, passing over
// empty lists. The result can still be empty, so callers must check before taking the first id.
std::vector<std::string> Routing::VideoChain(std::string_view tier, std::string_view kind) const {
  auto t = Video.find(std::string(tier));
  if (t != Video.end()) {
    auto k = t->second.find(std::string(kind));
    if (k != t->second.end() && !k->second.empty()) return k->second;
    auto d = t->second.find("dialogue");
    if (d != t->second.end() && !d->second.empty()) return d->second;
  }
  auto s = Video.find("standard");
  if (s == Video.end()) return {};
  auto d = s->second.find("dialogue");
  if (d == s->second.end()) return {};
  return d->second;
}

Estimate EstimateSeason(const Routing& r, std::string_view tier, int64_t episodes, int64_t seconds) {
  return EstimateSeason(r, tier, episodes, seconds, std::chrono::system_clock::now());
}

Estimate EstimateSeason(const Routing& r, std::string_view tier, int64_t episodes, int64_t seconds, Instant at) {
  const double s = static_cast<double>(seconds);
  // The minimum of 4 also keeps the division below away from zero. For 45 seconds there are 8
  // shots of 6 seconds, so 48 are priced; for 10 seconds, 4 shots of 4.
  const int64_t shots = std::max<int64_t>(4, roundToInt(s / 6));
  const int64_t perShot = std::max<int64_t>(4, roundToInt(s / static_cast<double>(shots)));
  const double n = static_cast<double>(shots);

  const double image = firstImageCost(r, "shot_lineart") + firstImageCost(r, "keyframe");
  double video = 0;
  for (const auto& kind : ShotKinds()) {
    auto chain = r.VideoChain(tier, kind.Key);
    if (chain.empty()) continue;
    video += kindWeight(kind.Key) * VideoCostCNY(chain.front(), tier, perShot, at);
  }
  // A flat amount per episode, whatever its length: 1.2 × 1.3 = 1.56 at the default markup.
  const double llm = base::RoundMoney(1.2 * CurrentRates().Markup);

  Estimate e;
  e.ShotsPerEpisode = shots;
  e.PerEpisodeCNY = base::RoundMoney((video + image) * n + llm);
  // Counted once per season. With default routing and rates: 4 × (1.12 + 0.37) + 5 × (0.37 + 0.37)
  // + 2 = 11.66.
  e.DesignCNY = base::RoundMoney(4 * (firstImageCost(r, "sheet") + firstImageCost(r, "char_lineart")) +
                                 5 * (firstImageCost(r, "scene_lineart") + firstImageCost(r, "scene_concept")) + 2);
  // Uses the rounded episode cost, so the total agrees with the figures returned beside it.
  e.TotalCNY = base::RoundMoney(static_cast<double>(episodes) * e.PerEpisodeCNY + e.DesignCNY);
  // Covers one episode, without design. Parts are rounded separately, so their sum can differ
  // slightly from PerEpisodeCNY.
  e.Breakdown = {
      {"video", base::RoundMoney(video * n)},
      {"image", base::RoundMoney(n * image)},
      {"llm", llm},
  };
  return e;
}

}  // namespace catalog
