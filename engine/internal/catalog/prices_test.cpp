/*
 * Checks the shared rates, the cost functions and the price sheets against amounts worked out by
 * hand from catalogue prices. Most tests walk a table of cases, put the case's rates in place and
 * compare the result with the expected figure. The rates are process-wide state, so a test that
 * changes them has to leave 7.2 and 1.3 behind for the tests that price without setting rates
 * first. Promotion cases pass an explicit instant, which keeps their results independent of the
 * clock.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/scope.h"
#include "catalog/catalog.h"
#include "catalog/test_rates.h"

namespace catalog {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace testrates;

// The first checks need untouched rates, so no earlier test in the process may leave others
// behind.
TEST(Rates, DefaultsAndSetRates) {
  EXPECT_EQ(CurrentRates().CNYPerUSD, 7.2);
  EXPECT_EQ(CurrentRates().Markup, 1.3);
  EXPECT_EQ(*base::json::Encode(CurrentRates()), R"({"cny_per_usd":7.2,"markup":1.3})");

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double cny, markup;
    double wantCNY, wantMarkup;
  };
  const std::vector<Case> cases = {
      {"both", 7.0, 1.0, 7.0, 1.0},
      {"rate 0 keeps the rate", 0, 2, 7.2, 2},
      {"negative markup keeps the markup", 6.9, -1, 6.9, 1.3},
      {"non-finite values are ignored", inf, nan, 7.2, 1.3},
      {"non-finite values are ignored", nan, inf, 7.2, 1.3},
      {"nothing usable", -7, 0, 7.2, 1.3},
  };
  for (const auto& c : cases) {
    // Starts each case from the defaults, because a rejected value keeps whatever was set before
    // and would otherwise carry over from the previous case.
    SetRates(7.2, 1.3);
    SetRates(c.cny, c.markup);
    EXPECT_EQ(CurrentRates().CNYPerUSD, c.wantCNY) << c.name;
    EXPECT_EQ(CurrentRates().Markup, c.wantMarkup) << c.name;
  }
  // The last case already ends on the defaults, but this keeps later tests independent of the
  // order of the table.
  SetRates(7.2, 1.3);
}

// Readers on other tasks always see a pair that was set together.
TEST(Rates, ReadersSeeConsistentPairs) {
  // Puts the default pair back when the test ends, whichever pair the writer loop set last.
  DEFER(SetRates(7.2, 1.3););
  std::atomic<bool> stop{false};
  // Readers only count mismatches; the single expectation runs on the main thread after they have
  // finished.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Rates r = CurrentRates();
        // The two pairs differ in both values, so a mix such as 7.2 with 1.0 matches neither and
        // is counted. The defaults count as a valid pair because readers start before the first
        // write.
        bool a = r.CNYPerUSD == 7.2 && r.Markup == 1.3;
        bool b = r.CNYPerUSD == 7.0 && r.Markup == 1.0;
        if (!a && !b) torn.fetch_add(1);
        // Checks the same rule through a price: 0.12 × 7.2 × 1.3 rounds to 1.12 and 0.12 × 7.0 ×
        // 1.0 gives 0.84. Mixed pairs would show as 1.09 or 0.86, so ImageCostCNY must take both
        // values from one copy.
        double img = ImageCostCNY("gpt-image-2.5");
        if (img != 1.12 && img != 0.84) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Even steps set the other pair first, so every write changes both values and leaves a chance
    // for a torn read.
    if (i % 2) {
      SetRates(7.2, 1.3);
    } else {
      SetRates(7.0, 1.0);
    }
  }
  // Has to come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Costs, VideoCostCNY) {
  struct Case {
    RateSet rates;
    std::string id, tier;
    int64_t seconds;
    // Passed explicitly so that promotion cases can sit one nanosecond either side of the end.
    Instant at;
    double want;
  };
  // Expected costs are rounded once, on the total. Ten seconds of draft at 480p are 9607.5
  // tokens/s × 46 / 1,000,000 × 1.3 × 10 = 5.745, which gives 5.75. For six seconds of
  // h3-turbo-i2v draft, 0.0125 × 7.2 × 1.3 × 6 = 0.702 in the promotion gives 0.70, and the
  // regular 0.025 gives 1.40.
  const std::vector<Case> cases = {
      // token-billed: 21600 tokens/s at 720p × 46 CNY per million × 1.3
      {kDefault, "seedance-2.0", "standard", 5, kAfterPromo, 6.46},
      {kDefault, "seedance-2.0", "draft", 10, kAfterPromo, 5.75},
      {kDefault, "seedance-2.0-fast", "premium", 8, kAfterPromo, 18.70},
      {kPlain, "seedance-2.0", "standard", 5, kAfterPromo, 4.97},
      // USD per second: MiniMax resolutions are looked up in lower case
      {kDefault, "h3-i2v", "standard", 10, kAfterPromo, 5.62},
      {kDefault, "h3-i2v", "premium", 5, kAfterPromo, 6.08},
      {kDefault, "seedance-2.5-i2v", "premium", 12, kAfterPromo, 130.74},
      {kPlain, "seedance-2.5-r2v", "standard", 4, kAfterPromo, 13.24},
      // promotion: strictly before its end
      {kDefault, "h3-turbo-i2v", "draft", 6, kInPromo, 0.70},
      {kDefault, "h3-turbo-i2v", "draft", 6, kPromoEnd - 1ns, 0.70},
      {kDefault, "h3-turbo-i2v", "draft", 6, kPromoEnd, 1.40},
      {kDefault, "h3-turbo-i2v", "draft", 6, kAfterPromo, 1.40},
      {kDefault, "h3-turbo-i2v", "premium", 10, kInPromo, 3.74},
      {kPlain, "h3-turbo-i2v", "draft", 8, kInPromo, 0.70},
      {kPlain, "h3-turbo-i2v", "draft", 8, kAfterPromo, 1.40},
      // an unknown tier word prices the middle resolution
      {kDefault, "omni-r2v", "ultra", 4, kAfterPromo, 3.74},
      {kDefault, "wan3-i2v", "", 5, kAfterPromo, 4.68},
      // not a video model, unknown, or no seconds
      {kDefault, "nb2", "standard", 5, kAfterPromo, 0},
      {kDefault, "deepseek/deepseek-v4-pro", "standard", 5, kAfterPromo, 0},
      {kDefault, "sora", "standard", 5, kAfterPromo, 0},
      {kDefault, "wan3-i2v", "standard", 0, kAfterPromo, 0},
  };
  for (const auto& c : cases) {
    // Must precede the pricing call, which reads the shared rates rather than taking them as an
    // argument.
    WITH_RATES(c.rates);
    EXPECT_DOUBLE_EQ(VideoCostCNY(c.id, c.tier, c.seconds, c.at), c.want)
        << c.id << " " << c.tier << " " << c.seconds << "s at rate " << c.rates.cny;
  }
  // The short form prices at the current time; seedance has no promotion to depend on it.
  EXPECT_DOUBLE_EQ(VideoCostCNY("seedance-2.0", "standard", 5), 6.46);
}

TEST(Costs, ImageAndLLM) {
  struct ImageCase {
    RateSet rates;
    std::string id;
    double want;
  };
  // At default rates nb2 costs 0.04 × 7.2 × 1.3 = 0.3744, rounded to 0.37; at the plain rates it
  // is 0.04 × 7 = 0.28. The last row holds a video model, an LLM and an unknown id, which all cost
  // 0.
  const std::vector<ImageCase> images = {
      {kDefault, "nb2", 0.37},           {kDefault, "nb2-edit", 0.37}, {kDefault, "gpt-image-2.5", 1.12},
      {kDefault, "gpt-image-2.5-edit", 1.12}, {kPlain, "nb2", 0.28},        {kPlain, "gpt-image-2.5", 0.84},
      {kDefault, "seedance-2.0", 0},     {kDefault, "qwen/qwen3-max", 0}, {kDefault, "midjourney", 0},
  };
  for (const auto& c : images) {
    WITH_RATES(c.rates);
    EXPECT_DOUBLE_EQ(ImageCostCNY(c.id), c.want) << c.id << " at rate " << c.rates.cny;
  }

  struct LLMCase {
    RateSet rates;
    std::string id;
    int64_t in, out;
    double want;
  };
  // The flash model at plain rates costs (100000 × 3.2 + 20000 × 9.5) / 1,000,000 = 0.51, and the
  // default markup of 1.3 makes it 0.663. These prices are in CNY, so the exchange rate plays no
  // part. Zero tokens, other kinds and unknown ids give 0.
  const std::vector<LLMCase> llms = {
      {kDefault, "deepseek/deepseek-v4-pro", 1000, 500, 0.0309},
      {kDefault, "qwen/qwen3-max", 2000, 1000, 0.0195},
      {kDefault, "openrouter/anthropic/claude-sonnet-5", 10000, 2000, 0.3744},
      {kDefault, "deepseek/deepseek-v4-flash", 100000, 20000, 0.663},
      {kPlain, "deepseek/deepseek-v4-flash", 100000, 20000, 0.51},
      {kDefault, "volcengine/doubao-seed-2-0-pro", 0, 0, 0},
      {kDefault, "seedance-2.0", 1000, 1000, 0},
      {kDefault, "gpt-5", 1000, 1000, 0},
  };
  for (const auto& c : llms) {
    WITH_RATES(c.rates);
    EXPECT_DOUBLE_EQ(LLMCostCNY(c.id, c.in, c.out), c.want) << c.id << " at markup " << c.rates.markup;
  }
}

// Resolution lookups and their fallbacks, on models made for the purpose.
TEST(Costs, VideoPerSecLookups) {
  Model usd;
  usd.Kind = "video";
  // Keys are lower case because the lookup folds only the requested resolution, not the map.
  usd.PerSec = {{"480p", 0.1}, {"1080p", 0.3}};
  Model tok;
  tok.Kind = "video";
  tok.TokCNYPerM = 10;
  tok.PerSec = {{"720p", 5}};  // ignored: token billing wins
  tok.PromoPerSec = {{"720p", 1}};
  // The far end makes the promotion active at kInPromo, so the case shows that token billing beats
  // promotion prices as well as regular ones.
  tok.PromoUntil = "2099-01-01T00:00:00Z";
  // Has no prices of any sort, which must give 0 rather than read from an empty map.
  Model none;
  none.Kind = "video";
  struct Case {
    const char* name;
    const Model* m;
    std::string res;
    double want;
  };
  // For the USD model 0.1 × 7.2 × 1.3 = 0.936, and "900p" falls back to 0.3, giving 2.808. For
  // tokens, 720p is 21600 × 10 / 1,000,000 × 1.3 = 0.2808, and 360p has 5400 tokens per second, a
  // quarter of that.
  const std::vector<Case> cases = {
      {"exact", &usd, "480p", 0.936},
      {"upper case", &usd, "1080P", 2.808},
      {"missing takes the dearest", &usd, "900p", 2.808},
      {"empty map", &none, "720p", 0},
      {"tokens at 720p", &tok, "720p", 0.2808},
      {"tokens at 360p", &tok, "360P", 0.0702},
      {"unknown resolution counts as 720p", &tok, "540p", 0.2808},
  };
  for (const auto& c : cases) {
    // The per-second price is not rounded, hence the small tolerance. No rates are set here, so
    // the defaults must be in force.
    EXPECT_NEAR(VideoPerSecCNY(*c.m, c.res, kInPromo), c.want, 1e-12) << c.name;
  }
}

// When a promotion counts as in force: parseable end, strictly before it, promo prices present.
TEST(Prices, PromotionWindow) {
  struct Case {
    std::string until;
    Instant at;
    bool active;
  };
  // The first three spellings of the end name this instant: 09:00 minus two hours and 02:30 plus
  // four and a half are both 07:00 UTC. The ".25" spelling lies 250 ms later, so its cases are
  // measured from there.
  const Instant end = kPromoEnd;
  const std::vector<Case> cases = {
      {"2026-10-01T07:00:00Z", end - 1s, true},
      {"2026-10-01T07:00:00Z", end, false},
      {"2026-10-01T09:00:00+02:00", end - 1s, true},
      {"2026-10-01T09:00:00+02:00", end, false},
      {"2026-10-01T02:30:00-04:30", end - 1ns, true},
      {"2026-10-01T02:30:00-04:30", end, false},
      {"2026-10-01T07:00:00.25Z", end + 249ms, true},
      {"2026-10-01T07:00:00.25Z", end + 250ms, false},
      // unparsable ends mean no promotion
      {"", kInPromo, false},
      {"soon", kInPromo, false},
      {"2026-10-01", kInPromo, false},
      {"2026-10-01 07:00:00Z", kInPromo, false},
      {"2026-10-01T07:00:00", kInPromo, false},
      {"2026-10-01T07:00:00Z ", kInPromo, false},
      {"2026-02-30T07:00:00Z", kInPromo, false},
      {"2026-10-01T24:00:00Z", kInPromo, false},
      {"2026-10-01T07:00:00.Z", kInPromo, false},
      {"2026-10-01T07:00:00+0200", kInPromo, false},
  };
  for (const auto& c : cases) {
    // Works on a copy, so replacing the end does not touch the catalogue's own model.
    Model m = *Get("h3-turbo-i2v");
    m.PromoUntil = c.until;
    auto sheet = PriceOf(m, c.at);
    // Stops the test on a wrong size, before Tiers[0] is read.
    ASSERT_EQ(sheet.Tiers.size(), 3u);
    EXPECT_EQ(sheet.Tiers[0].Promo, c.active) << c.until;
    // An inactive promotion must leave the sheet's end empty even though the model still carries
    // the text.
    EXPECT_EQ(sheet.PromoUntil, c.active ? c.until : "") << c.until;
    // The charged price has to switch at the same instant as the sheet: 0.0125 × 9.36 = 0.117 in
    // the promotion, 0.025 × 9.36 = 0.234 outside it.
    EXPECT_DOUBLE_EQ(VideoPerSecCNY(m, "480p", c.at), c.active ? 0.117 : 0.234) << c.until;
  }
  Model noPromoPrices = *Get("h3-turbo-i2v");
  // With a valid end but no promotion prices the regular ones must apply; looking up the empty map
  // would price the video at 0.
  noPromoPrices.PromoPerSec.clear();
  EXPECT_FALSE(PriceOf(noPromoPrices, kInPromo).Tiers[0].Promo);
  EXPECT_DOUBLE_EQ(VideoPerSecCNY(noPromoPrices, "480P", kInPromo), 0.234);
}

TEST(Prices, VideoSheets) {
  struct Tier {
    // Spelled as the model gives it: "480P" stays upper case on the sheet although the price
    // lookup folds it.
    std::string res;
    double perSec;
    std::string base;
  };
  struct Case {
    RateSet rates;
    std::string id;
    Instant at;
    std::vector<Tier> tiers;  // draft, standard, premium
    bool promo;
  };
  // The text shows prices before rate and markup, so it is the same for default and plain rates
  // while perSec changes. At 480p the token count 9607.5 prints as 9608, but the price uses the
  // unrounded count: 9607.5 × 46 / 1,000,000 × 1.3 = 0.57453, shown as 0.5745.
  const std::vector<Case> cases = {
      {kDefault,
       "seedance-2.0",
       kAfterPromo,
       {{"480p", 0.5745, "¥46/百万视频 tokens · 约 9608 tokens/秒"},
        {"720p", 1.2917, "¥46/百万视频 tokens · 约 21600 tokens/秒"},
        {"1080p", 2.9063, "¥46/百万视频 tokens · 约 48600 tokens/秒"}},
       false},
      {kPlain,
       "seedance-2.0",
       kAfterPromo,
       {{"480p", 0.4419, "¥46/百万视频 tokens · 约 9608 tokens/秒"},
        {"720p", 0.9936, "¥46/百万视频 tokens · 约 21600 tokens/秒"},
        {"1080p", 2.2356, "¥46/百万视频 tokens · 约 48600 tokens/秒"}},
       false},
      {kDefault,
       "h3-i2v",
       kAfterPromo,
       {{"480P", 0.468, "$0.05/秒"}, {"768P", 0.5616, "$0.06/秒"}, {"2K", 1.2168, "$0.13/秒"}},
       false},
      {kDefault,
       "seedance-2.5-r2v",
       kAfterPromo,
       {{"480p", 2.0639, "$0.2205/秒"}, {"720p", 4.4273, "$0.473/秒"}, {"1080p", 10.895, "$1.164/秒"}},
       false},
      {kDefault,
       "omni-i2v",
       kAfterPromo,
       {{"360p", 0.2808, "$0.03/秒"}, {"720p", 0.936, "$0.1/秒"}, {"1080p", 1.404, "$0.15/秒"}},
       false},
      {kDefault,
       "h3-turbo-i2v",
       kInPromo,
       {{"480P", 0.117, "$0.0125/秒（原价 $0.025）"},
        {"768P", 0.1872, "$0.02/秒（原价 $0.04）"},
        {"1080P", 0.3744, "$0.04/秒（原价 $0.08）"}},
       true},
      {kDefault,
       "h3-turbo-i2v",
       kAfterPromo,
       {{"480P", 0.234, "$0.025/秒"}, {"768P", 0.3744, "$0.04/秒"}, {"1080P", 0.7488, "$0.08/秒"}},
       false},
      {kPlain,
       "h3-turbo-i2v",
       kInPromo,
       {{"480P", 0.0875, "$0.0125/秒（原价 $0.025）"},
        {"768P", 0.14, "$0.02/秒（原价 $0.04）"},
        {"1080P", 0.28, "$0.04/秒（原价 $0.08）"}},
       true},
  };
  // Sheets list tiers in this order, and the rows of each case follow it by index.
  const char* tierKeys[] = {"draft", "standard", "premium"};
  for (const auto& c : cases) {
    WITH_RATES(c.rates);
    // Adds the model and rate to failures in the inner loop, whose own messages do not name them.
    SCOPED_TRACE(c.id + " at rate " + std::to_string(c.rates.cny));
    auto sheet = PriceOf(*Get(c.id), c.at);
    ASSERT_EQ(sheet.Tiers.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sheet.Tiers[i].Tier, tierKeys[i]);
      EXPECT_EQ(sheet.Tiers[i].Res, c.tiers[i].res);
      EXPECT_DOUBLE_EQ(sheet.Tiers[i].PerSec, c.tiers[i].perSec) << tierKeys[i];
      EXPECT_EQ(sheet.Tiers[i].Base, c.tiers[i].base);
      EXPECT_EQ(sheet.Tiers[i].Promo, c.promo);
    }
    EXPECT_EQ(sheet.PromoUntil, c.promo ? "2026-10-01T07:00:00Z" : "");
    // The call price and the sheet-level text belong to other kinds, so a video sheet leaves them
    // at their defaults.
    EXPECT_EQ(sheet.PerCall, 0);
    EXPECT_EQ(sheet.Base, "");
  }
}

TEST(Prices, ImageAndLLMSheets) {
  struct Case {
    RateSet rates;
    std::string id;
    double perCall, in, out;
    std::string base;
  };
  // Only perCall, in and out carry the markup: 9.5 × 1.3 = 12.35 and 28.5 × 1.3 = 37.05, while the
  // text keeps 9.5 and 28.5. The image at plain rates is 0.12 × 7 = 0.84.
  const std::vector<Case> cases = {
      {kDefault, "nb2", 0.3744, 0, 0, "$0.04/张"},
      {kDefault, "gpt-image-2.5-edit", 1.1232, 0, 0, "$0.12/张"},
      {kPlain, "gpt-image-2.5", 0.84, 0, 0, "$0.12/张"},
      {kDefault, "deepseek/deepseek-v4-pro", 0, 12.35, 37.05, "¥9.5 / ¥28.5 每百万 tokens"},
      {kDefault, "openrouter/anthropic/claude-sonnet-5", 0, 18.72, 93.6, "¥14.4 / ¥72 每百万 tokens"},
      {kPlain, "deepseek/deepseek-v4-flash", 0, 3.2, 9.5, "¥3.2 / ¥9.5 每百万 tokens"},
  };
  for (const auto& c : cases) {
    WITH_RATES(c.rates);
    auto sheet = PriceOf(*Get(c.id), kInPromo);
    EXPECT_DOUBLE_EQ(sheet.PerCall, c.perCall) << c.id;
    EXPECT_DOUBLE_EQ(sheet.In, c.in) << c.id;
    EXPECT_DOUBLE_EQ(sheet.Out, c.out) << c.id;
    EXPECT_EQ(sheet.Base, c.base) << c.id;
    EXPECT_TRUE(sheet.Tiers.empty()) << c.id;
    EXPECT_EQ(sheet.PromoUntil, "") << c.id;
  }
  // A kind without a branch in PriceOf gives an empty sheet even with a price set, and all its
  // keys are omitted.
  Model other;
  other.Kind = "audio";
  other.PriceUSD = 1;
  EXPECT_EQ(*base::json::Encode(PriceOf(other, kInPromo)), "{}");
}

// The reply shape the catalogue endpoint sends, with its omitted keys and plain numbers.
TEST(Prices, SheetJson) {
  auto prices = Prices(kInPromo);
  auto all = All();
  // Equal sizes also show that ids are unique, since a repeated id would be dropped when the map
  // is filled.
  ASSERT_EQ(prices.size(), all.size());
  for (const auto& m : all) EXPECT_TRUE(prices.contains(m.ID)) << m.ID;

  EXPECT_EQ(*base::json::Encode(prices.at("h3-turbo-i2v")),
            R"({"tiers":[{"tier":"draft","res":"480P","per_sec":0.117,"base":"$0.0125/秒（原价 $0.025）","promo":true},)"
            R"({"tier":"standard","res":"768P","per_sec":0.1872,"base":"$0.02/秒（原价 $0.04）","promo":true},)"
            R"({"tier":"premium","res":"1080P","per_sec":0.3744,"base":"$0.04/秒（原价 $0.08）","promo":true}],)"
            R"("promo_until":"2026-10-01T07:00:00Z"})");
  // After the end both "promo" and "promo_until" disappear instead of being sent as false or
  // empty.
  EXPECT_EQ(*base::json::Encode(Prices(kAfterPromo).at("h3-turbo-i2v")),
            R"({"tiers":[{"tier":"draft","res":"480P","per_sec":0.234,"base":"$0.025/秒"},)"
            R"({"tier":"standard","res":"768P","per_sec":0.3744,"base":"$0.04/秒"},)"
            R"({"tier":"premium","res":"1080P","per_sec":0.7488,"base":"$0.08/秒"}]})");
  EXPECT_EQ(*base::json::Encode(prices.at("seedance-2.0")),
            R"({"tiers":[{"tier":"draft","res":"480p","per_sec":0.5745,"base":"¥46/百万视频 tokens · 约 9608 tokens/秒"},)"
            R"({"tier":"standard","res":"720p","per_sec":1.2917,"base":"¥46/百万视频 tokens · 约 21600 tokens/秒"},)"
            R"({"tier":"premium","res":"1080p","per_sec":2.9063,"base":"¥46/百万视频 tokens · 约 48600 tokens/秒"}]})");
  EXPECT_EQ(*base::json::Encode(prices.at("deepseek/deepseek-v4-pro")),
            R"({"in":12.35,"out":37.05,"base":"¥9.5 / ¥28.5 每百万 tokens"})");
  EXPECT_EQ(*base::json::Encode(prices.at("nb2")), R"({"per_call":0.3744,"base":"$0.04/张"})");
}

}  // namespace
}  // namespace catalog
