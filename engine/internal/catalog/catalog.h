#pragma once
// The fixed model catalogue: the models work can be routed to, the tier and shot-kind
// vocabularies, the currency rate and markup in force, and the cost functions behind every
// ledger row and price sheet. Read-only after start-up except for one SetRates call;
// it knows nothing of the gateway, the store or the engine.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace catalog {

using Instant = std::chrono::system_clock::time_point;

struct Model {
  std::string ID{};
  std::string Name{};
  std::string Vendor{};
  std::string Family{};    // request family: "seedance", "h3", "omni", "wan", "nano-banana", "gpt-image", "llm"
  std::string Kind{};      // "video", "image" or "llm"
  std::string Mode{};      // "r2v", "i2v", "t2i", "edit", "chat"
  std::string Provider{};  // "volcengine", "fal", "chat"
  std::string Endpoint{};
  double PriceUSD = 0;                          // per image
  std::map<std::string, double> PerSec{};       // USD per second by lower-case resolution
  std::map<std::string, double> PromoPerSec{};  // promotional USD per second
  std::string PromoUntil{};                     // RFC 3339; promotion applies strictly before it
  double TokCNYPerM = 0;                        // CNY per million video tokens
  double InCNYPerM = 0;                         // CNY per million prompt tokens
  double OutCNYPerM = 0;                        // CNY per million completion tokens
  std::vector<std::string> Res{};               // draft, standard, premium resolutions
  int MaxRefs = 0;
  int MinDur = 0;
  int MaxDur = 0;
  bool Audio = false;
  std::vector<std::string> Strengths{};
  std::string Color{};
  bool Preferred = false;

  // The resolution this model renders at a tier; unknown tiers render like "standard".
  std::string VideoRes(std::string_view tier) const;

  bool operator==(const Model&) const = default;
};

inline constexpr auto JsonFields(const Model*) {
  using namespace base::json;
  return std::tuple{Field("id", &Model::ID),
                    Field("name", &Model::Name),
                    Field("vendor", &Model::Vendor),
                    Field("family", &Model::Family),
                    Field("kind", &Model::Kind),
                    Field("mode", &Model::Mode),
                    Field("provider", &Model::Provider),
                    Field("endpoint", &Model::Endpoint),
                    Omit("price_usd", &Model::PriceUSD),
                    Omit("per_sec", &Model::PerSec),
                    Omit("promo_per_sec", &Model::PromoPerSec),
                    Omit("promo_until", &Model::PromoUntil),
                    Omit("tok_cny_per_m", &Model::TokCNYPerM),
                    Omit("in_cny_per_m", &Model::InCNYPerM),
                    Omit("out_cny_per_m", &Model::OutCNYPerM),
                    Omit("res", &Model::Res),
                    Omit("max_refs", &Model::MaxRefs),
                    Omit("min_dur", &Model::MinDur),
                    Omit("max_dur", &Model::MaxDur),
                    Field("audio", &Model::Audio),
                    Field("strengths", &Model::Strengths),
                    Field("color", &Model::Color),
                    Field("preferred", &Model::Preferred)};
}

struct QualityTier {
  std::string Key;
  std::string Label;
  double Mult = 0;  // display only; no cost function reads it
  std::string Hint;
};

inline constexpr auto JsonFields(const QualityTier*) {
  using namespace base::json;
  return std::tuple{Field("key", &QualityTier::Key), Field("label", &QualityTier::Label),
                    Field("mult", &QualityTier::Mult), Field("hint", &QualityTier::Hint)};
}

struct ShotKind {
  std::string Key;
  std::string Label;
  std::string Hint;
};

inline constexpr auto JsonFields(const ShotKind*) {
  using namespace base::json;
  return std::tuple{Field("key", &ShotKind::Key), Field("label", &ShotKind::Label), Field("hint", &ShotKind::Hint)};
}

struct Rates {
  double CNYPerUSD = 7.2;
  double Markup = 1.3;
};

inline constexpr auto JsonFields(const Rates*) {
  using namespace base::json;
  return std::tuple{Field("cny_per_usd", &Rates::CNYPerUSD), Field("markup", &Rates::Markup)};
}

// The price of a video model at one tier.
struct TierPrice {
  std::string Tier;
  std::string Res;
  double PerSec = 0;  // charged CNY per second, rounded to 0.0001
  std::string Base;   // the listed price as display text
  bool Promo = false;
};

inline constexpr auto JsonFields(const TierPrice*) {
  using namespace base::json;
  return std::tuple{Field("tier", &TierPrice::Tier), Field("res", &TierPrice::Res),
                    Field("per_sec", &TierPrice::PerSec), Field("base", &TierPrice::Base),
                    Omit("promo", &TierPrice::Promo)};
}

struct PriceSheet {
  std::vector<TierPrice> Tiers;  // video
  double PerCall = 0;            // image: CNY per image, rounded to 0.0001
  double In = 0;                 // llm: CNY per million prompt tokens, rounded to 0.0001
  double Out = 0;                // llm: CNY per million completion tokens, rounded to 0.0001
  std::string Base;              // image and llm: listed price as display text
  std::string PromoUntil;        // video: the promotion's end while it is in force
};

inline constexpr auto JsonFields(const PriceSheet*) {
  using namespace base::json;
  return std::tuple{Omit("tiers", &PriceSheet::Tiers), Omit("per_call", &PriceSheet::PerCall),
                    Omit("in", &PriceSheet::In),       Omit("out", &PriceSheet::Out),
                    Omit("base", &PriceSheet::Base),   Omit("promo_until", &PriceSheet::PromoUntil)};
}

// Default resolutions of draft, standard and premium for models without their own.
inline constexpr std::array<std::string_view, 3> TierRes{"480p", "720p", "1080p"};

// ----- the table -----

// A copy of every model in display order (video, then image, then language models).
std::vector<Model> All();
// The model of an identifier, or nothing when the catalogue does not know it.
std::optional<Model> Get(std::string_view id);

// The three quality tiers (draft, standard, premium) and the five shot kinds, in order.
const std::vector<QualityTier>& QualityTiers();
const std::vector<ShotKind>& ShotKinds();

// ----- rates -----

// The rates in force, read as one consistent pair.
Rates CurrentRates();
// Replaces the rate and the markup, each only when it is a finite number above 0.
void SetRates(double cnyPerUSD, double markup);

// ----- costs (CNY) -----

// Charged CNY per second of video at a resolution, unrounded.
double VideoPerSecCNY(const Model& m, std::string_view res, Instant at);
// One clip, rounded to 0.01; 0 for an unknown identifier or a model that is not video.
// The short form prices at the current time.
double VideoCostCNY(std::string_view id, std::string_view tier, int64_t seconds);
double VideoCostCNY(std::string_view id, std::string_view tier, int64_t seconds, Instant at);
// One image, rounded to 0.01; 0 for an unknown identifier.
double ImageCostCNY(std::string_view id);
// One language-model call, rounded to 0.0001; 0 for an unknown identifier.
double LLMCostCNY(std::string_view id, int64_t promptTokens, int64_t completionTokens);

// ----- price sheets -----

PriceSheet PriceOf(const Model& m, Instant at);
// Every model's sheet keyed by identifier.
std::map<std::string, PriceSheet> Prices(Instant at);

}  // namespace catalog
