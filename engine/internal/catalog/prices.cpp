/*
 * Turns catalogue prices into CNY, either as the cost of one call or as a sheet of unit prices to
 * display. USD prices are multiplied by the shared exchange rate and markup, while prices already
 * in CNY take the markup alone. The rates are read as a copied pair, so a calculation that uses
 * both works from one snapshot. Video costs and video sheets share one per-second calculation,
 * which tries token billing, then promotion prices, then regular prices.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/num.h"
#include "base/utf8.h"
#include "catalog/catalog.h"

namespace catalog {
namespace {

// Set once at start-up but read by every pricing task; the lock keeps the pair consistent.
std::mutex ratesMu;
Rates rates;

double round4(double x) { return base::RoundTo(x, 0.0001); }

// Pixels per frame; an unknown resolution is priced like 720p.
double resPixels(const std::string& res) {
  if (res == "360p") return 230400;
  if (res == "480p") return 409920;
  if (res == "720p") return 921600;
  if (res == "1080p") return 2073600;
  return 921600;
}

// 24 frames per second, 1024 pixels per token.
double videoTokensPerSec(std::string_view res) { return resPixels(base::utf8::ToLowerASCII(res)) * 24 / 1024; }

// The entry of the resolution; else the dearest entry; 0 for an empty map.
double priceAt(const std::map<std::string, double>& m, std::string_view res) {
  if (m.empty()) return 0;
  // Only the requested name is folded, so the map keys must be lower case: "768P" finds "768p".
  auto it = m.find(base::utf8::ToLowerASCII(res));
  if (it != m.end()) return it->second;
  double top = m.begin()->second;
  for (const auto& [k, v] : m) top = std::max(top, v);
  return top;
}

// On failure out may be untouched or half built, so callers read it only after true.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)"; nothing for anything else.
std::optional<Instant> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The first two tests must stay in front: they establish 19 characters before a fixed index such
  // as s[4] is read.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // ok() has to pass before the sys_days conversion below, which would turn 30 February into a day
  // in March.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t ns = 0;
    int used = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped. For ".25" ns is 25 after two digits, and
      // seven more tens make it 250,000,000.
      if (used < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; used < 9; ++used) ns *= 10;
    frac = nanoseconds{ns};
  }
  // A time without a zone is rejected here, before s[pos] is read.
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: 09:00+02:00 and 02:30-04:30 both become 07:00.
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + frac - offset;
  return time_point_cast<Instant::duration>(t);
}

// The end is exclusive, and an end that does not parse means regular prices.
bool promoActive(const Model& m, Instant at) {
  if (m.PromoPerSec.empty() || m.PromoUntil.empty()) return false;
  auto until = parseRFC3339(m.PromoUntil);
  return until && at < *until;
}

double videoPerSec(const Model& m, std::string_view res, Instant at, const Rates& r) {
  // Token prices are in CNY, so no exchange rate applies: 21600 × 46 / 1,000,000 × 1.3 = 1.29168
  // per second at 720p.
  if (m.TokCNYPerM > 0) return videoTokensPerSec(res) * m.TokCNYPerM / 1'000'000 * r.Markup;
  const auto& table = promoActive(m, at) ? m.PromoPerSec : m.PerSec;
  return priceAt(table, res) * r.CNYPerUSD * r.Markup;
}

// Infinity passes v > 0, so the finite check is needed too.
bool usable(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

Rates CurrentRates() {
  std::lock_guard lock(ratesMu);
  return rates;
}

// Each value is checked on its own: SetRates(0, 2) keeps the old rate but sets the markup to 2.
void SetRates(double cnyPerUSD, double markup) {
  std::lock_guard lock(ratesMu);
  if (usable(cnyPerUSD)) rates.CNYPerUSD = cnyPerUSD;
  if (usable(markup)) rates.Markup = markup;
}

double VideoPerSecCNY(const Model& m, std::string_view res, Instant at) {
  return videoPerSec(m, res, at, CurrentRates());
}

double VideoCostCNY(std::string_view id, std::string_view tier, int64_t seconds) {
  return VideoCostCNY(id, tier, seconds, std::chrono::system_clock::now());
}

double VideoCostCNY(std::string_view id, std::string_view tier, int64_t seconds, Instant at) {
  auto m = Get(id);
  if (!m || m->Kind != "video") return 0;
  // Rounds once, on the total, so rounding errors do not grow with the length.
  return base::RoundMoney(static_cast<double>(seconds) * VideoPerSecCNY(*m, m->VideoRes(tier), at));
}

double ImageCostCNY(std::string_view id) {
  auto m = Get(id);
  if (!m) return 0;
  Rates r = CurrentRates();
  return base::RoundMoney(m->PriceUSD * r.CNYPerUSD * r.Markup);
}

// Four decimals keep small calls visible: 1000 tokens in at 9.5 and 500 out at 28.5 make 0.02375,
// or 0.0309 with a markup of 1.3.
double LLMCostCNY(std::string_view id, int64_t promptTokens, int64_t completionTokens) {
  auto m = Get(id);
  if (!m) return 0;
  double cny =
      (static_cast<double>(promptTokens) * m->InCNYPerM + static_cast<double>(completionTokens) * m->OutCNYPerM) /
      1'000'000;
  return round4(cny * CurrentRates().Markup);
}

PriceSheet PriceOf(const Model& m, Instant at) {
  PriceSheet p;
  // One snapshot serves all tiers, even if SetRates runs meanwhile.
  Rates r = CurrentRates();
  if (m.Kind == "llm") {
    p.In = round4(m.InCNYPerM * r.Markup);
    p.Out = round4(m.OutCNYPerM * r.Markup);
    p.Base = fmt::format("¥{} / ¥{} 每百万 tokens", m.InCNYPerM, m.OutCNYPerM);
  } else if (m.Kind == "image") {
    p.PerCall = round4(r.CNYPerUSD * m.PriceUSD * r.Markup);
    p.Base = fmt::format("${}/张", m.PriceUSD);
  } else if (m.Kind == "video") {
    bool promo = promoActive(m, at);
    if (promo) p.PromoUntil = m.PromoUntil;
    for (const auto& tier : QualityTiers()) {
      TierPrice tp;
      tp.Tier = tier.Key;
      tp.Res = m.VideoRes(tier.Key);
      tp.PerSec = round4(videoPerSec(m, tp.Res, at, r));
      // Same precedence as in videoPerSec, so the text names the price actually used, before rate
      // and markup.
      if (m.TokCNYPerM > 0) {
        tp.Base = fmt::format("¥{}/百万视频 tokens · 约 {:.0f} tokens/秒", m.TokCNYPerM, videoTokensPerSec(tp.Res));
      } else if (promo) {
        tp.Base = fmt::format("${}/秒（原价 ${}）", priceAt(m.PromoPerSec, tp.Res), priceAt(m.PerSec, tp.Res));
        tp.Promo = true;
      } else {
        tp.Base = fmt::format("${}/秒", priceAt(m.PerSec, tp.Res));
      }
      p.Tiers.push_back(std::move(tp));
    }
  }
  return p;
}

std::map<std::string, PriceSheet> Prices(Instant at) {
  std::map<std::string, PriceSheet> out;
  for (const auto& m : All()) out.emplace(m.ID, PriceOf(m, at));
  return out;
}

}  // namespace catalog
