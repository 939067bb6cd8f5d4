#pragma once
// Which catalogue model serves each kind of work, and the season cost estimate. Routings
// are plain values the caller owns; where they are stored and for whom is not ours.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "catalog/catalog.h"

namespace catalog {

// Every list is ordered: the first identifier is preferred, the rest are fallbacks.
struct Routing {
  // tier key → shot kind key → video model identifiers
  std::map<std::string, std::map<std::string, std::vector<std::string>>> Video;
  // image role ("sheet", "char_lineart", "scene_lineart", "scene_concept", "shot_lineart", "keyframe")
  std::map<std::string, std::vector<std::string>> Image;
  // writer role ("writer", "doctor", "board", "radar") → one language model
  std::map<std::string, std::string> LLM;

  // The video models for a shot: the tier's list for the kind, else the tier's "dialogue"
  // list, else (also for a tier the routing lacks) the "standard" tier's "dialogue" list.
  std::vector<std::string> VideoChain(std::string_view tier, std::string_view kind) const;

  bool operator==(const Routing&) const = default;
};

inline constexpr auto JsonFields(const Routing*) {
  using namespace base::json;
  return std::tuple{Field("video", &Routing::Video), Field("image", &Routing::Image), Field("llm", &Routing::LLM)};
}

struct Estimate {
  int64_t ShotsPerEpisode = 0;
  double PerEpisodeCNY = 0;
  double DesignCNY = 0;
  double TotalCNY = 0;
  std::map<std::string, double> Breakdown;  // "video", "image", "llm": CNY per episode
};

inline constexpr auto JsonFields(const Estimate*) {
  using namespace base::json;
  return std::tuple{Field("shots_per_episode", &Estimate::ShotsPerEpisode),
                    Field("per_episode_cny", &Estimate::PerEpisodeCNY), Field("design_cny", &Estimate::DesignCNY),
                    Field("total_cny", &Estimate::TotalCNY), Field("breakdown", &Estimate::Breakdown)};
}

// A fresh copy of the built-in routing on every call.
Routing DefaultRouting();

// The built-in routing with a stored or posted routing (JSON text) laid over it. Only
// identifiers of catalogue models of the right kind are taken; text that is empty or
// not a routing object gives the defaults. The result always has every built-in entry.
Routing Merge(std::string_view text);

// The cost of a season of `episodes` episodes of `seconds` seconds each, at the current
// time or at a given instant (promotional prices depend on it).
Estimate EstimateSeason(const Routing& r, std::string_view tier, int64_t episodes, int64_t seconds);
Estimate EstimateSeason(const Routing& r, std::string_view tier, int64_t episodes, int64_t seconds, Instant at);

}  // namespace catalog
