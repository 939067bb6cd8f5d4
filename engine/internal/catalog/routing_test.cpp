/*
 * Pins down the built-in routing, the fallback order of VideoChain, what Merge accepts, and the
 * season estimate to the cent. Routings come from DefaultRouting or are built by hand, go through
 * VideoChain or Merge, and end as input to EstimateSeason. The estimate also depends on the
 * exchange rate and markup set through SetRates, which is shared state: a test that changes them
 * puts 7.2 and 1.3 back through DEFER, or later figures would shift. Season estimates are asked
 * for at fixed instants, so the promotional price does not depend on the day the tests run.
 */
#include "catalog/routing.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/num.h"
#include "base/scope.h"
#include "catalog/test_rates.h"

namespace catalog {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Ids = std::vector<std::string>;
using namespace testrates;

// Walks the catalogue's own tier and kind lists rather than fixed names, so adding a tier or kind
// there without a default route fails here.
TEST(Routing, DefaultsAreCompleteAndValid) {
  Routing r = DefaultRouting();
  ASSERT_EQ(r.Video.size(), 3u);
  for (const auto& tier : QualityTiers()) {
    // ASSERT rather than EXPECT, because the at() that follows would throw on a missing tier.
    ASSERT_TRUE(r.Video.contains(tier.Key)) << tier.Key;
    const auto& kinds = r.Video.at(tier.Key);
    // Equal size plus the contains check on each kind also rules out extra kinds, as long as the
    // catalogue's kind keys are distinct.
    EXPECT_EQ(kinds.size(), ShotKinds().size()) << tier.Key;
    for (const auto& kind : ShotKinds()) {
      ASSERT_TRUE(kinds.contains(kind.Key)) << tier.Key << "/" << kind.Key;
      const auto& chain = kinds.at(kind.Key);
      // Two entries are the least that leave a fallback behind the preferred model.
      EXPECT_GE(chain.size(), 2u) << tier.Key << "/" << kind.Key;
      // An identifier the catalogue lacks is compared through a default Model instead of
      // dereferencing an empty optional, and the failure message names it.
      for (const auto& id : chain) EXPECT_EQ(Get(id).value_or(Model{}).Kind, "video") << id;
    }
  }
  const Ids roles = {"sheet", "char_lineart", "scene_lineart", "scene_concept", "shot_lineart", "keyframe"};
  EXPECT_EQ(r.Image.size(), roles.size());
  for (const auto& role : roles) {
    ASSERT_TRUE(r.Image.contains(role)) << role;
    EXPECT_EQ(r.Image.at(role).size(), 2u) << role;
    for (const auto& id : r.Image.at(role)) EXPECT_EQ(Get(id).value_or(Model{}).Kind, "image") << id;
  }
  EXPECT_EQ(r.Image.at("sheet"), (Ids{"gpt-image-2.5", "nb2"}));
  EXPECT_EQ(r.Image.at("shot_lineart"), (Ids{"nb2-edit", "nb2"}));
  EXPECT_EQ(r.Image.at("keyframe"), (Ids{"nb2-edit", "gpt-image-2.5-edit"}));
  EXPECT_EQ(r.LLM, (std::map<std::string, std::string>{{"writer", "deepseek/deepseek-v4-pro"},
                                                       {"doctor", "qwen/qwen3-max"},
                                                       {"board", "deepseek/deepseek-v4-flash"},
                                                       {"radar", "deepseek/deepseek-v4-flash"}}));
}

// Changes all three maps of one copy, by replacing, erasing and overwriting, then asks for a
// second copy. If DefaultRouting handed out shared state, one caller's edits would show up in
// everyone's defaults.
TEST(Routing, DefaultRoutingIsAFreshCopy) {
  Routing a = DefaultRouting();
  a.Video["standard"]["dialogue"] = {"wan3-i2v"};
  a.Image.erase("sheet");
  a.LLM["writer"] = "qwen/qwen3-max";
  Routing b = DefaultRouting();
  EXPECT_EQ(b.VideoChain("standard", "dialogue"), (Ids{"seedance-2.0", "seedance-2.5-i2v", "omni-i2v"}));
  EXPECT_TRUE(b.Image.contains("sheet"));
  EXPECT_EQ(b.LLM["writer"], "deepseek/deepseek-v4-pro");
}

// The defaults hold every kind under every tier, so they can miss only on unknown keys. The two
// hand-built routings reach the remaining steps: a list that is present but empty, a tier without
// "dialogue", and no "standard" tier at all.
TEST(Routing, VideoChain) {
  const Routing def = DefaultRouting();
  const Ids stdDialogue = {"seedance-2.0", "seedance-2.5-i2v", "omni-i2v"};

  Routing sparse;  // hand-built, not merged
  // An empty list counts as missing: premium/action moves on to premium/dialogue and gives
  // omni-r2v.
  sparse.Video["premium"]["action"] = {};
  sparse.Video["premium"]["dialogue"] = {"omni-r2v"};
  // Draft holds no "dialogue", so draft/emotion misses twice inside its tier and ends at
  // standard/dialogue, h3-i2v.
  sparse.Video["draft"]["action"] = {"wan3-i2v"};
  sparse.Video["standard"]["dialogue"] = {"h3-i2v"};
  // Asking this one for premium/action finds neither the tier nor "standard", and the answer is an
  // empty list, not an error.
  Routing noStandard;
  noStandard.Video["draft"]["action"] = {"wan3-i2v"};

  struct Case {
    const char* name;
    // The cases point at the routings above, which therefore have to stay alive until the loop has
    // finished.
    const Routing* r;
    std::string tier, kind;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"standard dialogue", &def, "standard", "dialogue", stdDialogue},
      {"standard multi", &def, "standard", "multi", {"seedance-2.0", "h3-max-r2v", "wan3-r2v"}},
      {"standard emotion", &def, "standard", "emotion", {"omni-i2v", "seedance-2.0", "wan3-i2v"}},
      {"draft emotion", &def, "draft", "emotion", {"h3-turbo-i2v", "omni-i2v"}},
      {"draft multi", &def, "draft", "multi", {"h3-turbo-i2v", "wan3-r2v"}},
      {"premium action", &def, "premium", "action", {"h3-i2v", "seedance-2.5-i2v"}},
      {"premium establishing", &def, "premium", "establishing", {"wan3-i2v", "h3-i2v"}},
      {"unknown kind takes the tier's dialogue", &def, "premium", "crowd",
       {"seedance-2.5-r2v", "seedance-2.0", "omni-r2v"}},
      {"empty kind takes the tier's dialogue", &def, "draft", "", {"h3-turbo-i2v", "wan3-i2v"}},
      {"unknown tier takes standard dialogue", &def, "ultra", "action", stdDialogue},
      {"tier keys are exact", &def, "Premium", "action", stdDialogue},
      {"empty list takes the tier's dialogue", &sparse, "premium", "action", {"omni-r2v"}},
      {"tier without dialogue takes standard dialogue", &sparse, "draft", "emotion", {"h3-i2v"}},
      {"nothing to fall back on", &noStandard, "premium", "action", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r->VideoChain(c.tier, c.kind), c.want) << c.name;
}

// Expected results are written as edits to the defaults, so a case states just what its text may
// change.
TEST(Routing, Merge) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Routing&)> change;  // applied to the defaults to get the expected routing
  };
  const auto same = [](Routing&) {};
  // One wrongly typed value discards the whole text: "wrong type inside" also posts a valid
  // writer, yet expects plain defaults. An unusable identifier is milder and drops out alone; a
  // list left empty by that keeps its default. Repeated identifiers are not merged, as wan3-i2v
  // shows by staying at both ends.
  const std::vector<Case> cases = {
      {"empty text", "", same},
      {"null", "null", same},
      {"not JSON", "{video:", same},
      {"not an object", "[1,2]", same},
      {"a number", "5", same},
      {"wrong type inside", R"({"video":{"standard":{"dialogue":"seedance-2.0"}},"llm":{"writer":"qwen/qwen3-max"}})",
       same},
      {"empty object", "{}", same},
      {"only wrong-kind or unknown identifiers keep the default",
       R"({"video":{"standard":{"dialogue":["nb2","sora",""]}}})", same},
      {"valid identifiers kept in order, others dropped",
       R"({"video":{"standard":{"action":["nb2","wan3-i2v","bogus","h3-i2v","wan3-i2v"]}}})",
       [](Routing& r) { r.Video["standard"]["action"] = {"wan3-i2v", "h3-i2v", "wan3-i2v"}; }},
      {"unknown tier dropped, new kind under a known tier added",
       R"({"video":{"ultra":{"dialogue":["wan3-i2v"]},"premium":{"crowd":["wan3-r2v","nb2"]}}})",
       [](Routing& r) { r.Video["premium"]["crowd"] = {"wan3-r2v"}; }},
      {"empty list keeps the default", R"({"video":{"draft":{"dialogue":[]}},"image":{"sheet":[]}})", same},
      {"image roles: wrong kinds dropped, new roles added",
       R"({"image":{"keyframe":["seedance-2.0","gpt-image-2.5-edit"],"poster":["nb2"],"cover":["qwen/qwen3-max"]}})",
       [](Routing& r) {
         // seedance-2.0 is a video model and drops out, so the posted list shrinks to one entry;
         // the default list is not used to fill it up.
         r.Image["keyframe"] = {"gpt-image-2.5-edit"};
         // "poster" is a new role with a usable model and is added. "cover" names just a language
         // model, so nothing remains and no entry may appear for it.
         r.Image["poster"] = {"nb2"};
       }},
      {"writer roles: only language models",
       R"({"llm":{"writer":"nb2","doctor":"openrouter/anthropic/claude-sonnet-5","editor":"qwen/qwen3-max","board":""}})",
       [](Routing& r) {
         // The image model posted for "writer" and the empty text for "board" are both refused, so
         // those two keep their defaults while "doctor" and "editor" change.
         r.LLM["doctor"] = "openrouter/anthropic/claude-sonnet-5";
         r.LLM["editor"] = "qwen/qwen3-max";
       }},
      {"unknown keys ignored", R"({"video":null,"image":null,"llm":null,"extra":{"a":1}})", same},
  };
  for (const auto& c : cases) {
    // Built anew for each case, otherwise the edits of earlier cases would pile up in the
    // expectation.
    Routing want = DefaultRouting();
    c.change(want);
    // Compares entire routings, so an entry that should have been dropped fails the case just as a
    // missing one does.
    EXPECT_EQ(Merge(c.text), want) << c.name;
  }
}

// What the routing endpoint does: decode a partial body, encode it again, merge it.
TEST(Routing, JsonRoundTrip) {
  Routing def = DefaultRouting();
  auto text = base::json::Encode(def);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(Merge(*text), def);
  // The keys come out sorted because the routing holds them in a std::map: "board" before
  // "doctor".
  EXPECT_NE(text->find(R"("llm":{"board":"deepseek/deepseek-v4-flash","doctor":"qwen/qwen3-max",)"), std::string::npos)
      << *text;

  // Fields absent from the body stay empty in the decoded Routing. Encoding it again therefore
  // carries empty video and image maps, which Merge has to read as "no change" and not as "remove
  // everything".
  auto posted = base::json::Decode<Routing>(R"({"llm":{"radar":"qwen/qwen3-max"}})");
  ASSERT_TRUE(posted.has_value());
  Routing merged = Merge(*base::json::Encode(*posted));
  EXPECT_EQ(merged.LLM["radar"], "qwen/qwen3-max");
  EXPECT_EQ(merged.Video, def.Video);
  EXPECT_EQ(merged.Image, def.Image);
}

// Filled by position in the cases below, so the order of the fields matters. The last three are
// the per-episode breakdown.
struct Want {
  int64_t shots;
  double perEpisode, design, total, video, image, llm;
};

void expectEstimate(const Estimate& e, const Want& w) {
  EXPECT_EQ(e.ShotsPerEpisode, w.shots);
  EXPECT_DOUBLE_EQ(e.PerEpisodeCNY, w.perEpisode);
  EXPECT_DOUBLE_EQ(e.DesignCNY, w.design);
  EXPECT_DOUBLE_EQ(e.TotalCNY, w.total);
  // Guards the at() calls below. A failed ASSERT leaves just this helper; the calling test goes on
  // with its next case.
  ASSERT_EQ(e.Breakdown.size(), 3u);
  EXPECT_DOUBLE_EQ(e.Breakdown.at("video"), w.video);
  EXPECT_DOUBLE_EQ(e.Breakdown.at("image"), w.image);
  EXPECT_DOUBLE_EQ(e.Breakdown.at("llm"), w.llm);
}

// Draft in the promotion, traced: 6 × 0.0125 × 7.2 × 1.3 = 0.702, rounded to 0.70 a clip, so 10
// shots cost 7.0. Images add 10 × 0.74 = 7.4 and language models 1.56, giving 15.96 per episode.
// Five episodes are 79.80, and the one-time design cost of 11.66 brings the total to 91.46.
TEST(Estimate, Seasons) {
  struct Case {
    const char* name;
    RateSet rates;
    std::string tier;
    int64_t episodes, seconds;
    Instant at;
    Want want;
  };
  // Built-in routing. Per shot: line art + keyframe on nb2-edit (0.37 + 0.37 at 7.2 × 1.3).
  // Design: 4 × (gpt-image-2.5 + nb2-edit) + 5 × (nb2 + nb2-edit) + 2.
  const std::vector<Case> cases = {
      // every draft kind opens with h3-turbo-i2v: 6 s at 0.0125 (promo) or 0.025 USD/s
      {"draft in the promotion", kDefault, "draft", 5, 60, kInPromo, {10, 15.96, 11.66, 91.46, 7.0, 7.4, 1.56}},
      {"draft after the promotion", kDefault, "draft", 5, 60, kAfterPromo, {10, 22.96, 11.66, 126.46, 14.0, 7.4, 1.56}},
      // 10 shots of 6 s: clips 65.37, 65.37, 7.3, 11.23, 8.42 weighted to 39.7995
      {"premium", kDefault, "premium", 10, 60, kAfterPromo, {10, 406.96, 11.66, 4081.26, 398, 7.4, 1.56}},
      // 5 shots of 6 s: clips 5.96, 5.96, 2.52, 4.2, 4.2 weighted to 4.832
      {"standard at 7.0 × 1.0", kPlain, "standard", 3, 30, kAfterPromo, {5, 28.16, 9.28, 93.76, 24.16, 2.8, 1.2}},
      // 10 s: 4 shots of 4 s (clips 5.17, 5.17, 2.25, 3.74, 3.74)
      {"short episodes", kDefault, "standard", 1, 10, kAfterPromo, {4, 21.43, 11.66, 33.09, 16.91, 2.96, 1.56}},
      // an unknown tier prices every kind from standard's dialogue head (seedance-2.0, 720p, 7.75)
      {"unknown tier", kDefault, "ultra", 2, 60, kAfterPromo, {10, 86.46, 11.66, 184.58, 77.5, 7.4, 1.56}},
  };
  for (const auto& c : cases) {
    // expectEstimate does not know which case it checks; the trace puts the name into its failure
    // messages.
    SCOPED_TRACE(c.name);
    SetRates(c.rates.cny, c.rates.markup);
    // Sits inside the loop body, so the default rates return after every case and not just at the
    // end of the test.
    DEFER(SetRates(7.2, 1.3););
    expectEstimate(EstimateSeason(DefaultRouting(), c.tier, c.episodes, c.seconds, c.at), c.want);
  }
}

// The figures of the standard ten-episode season, piece by piece.
TEST(Estimate, StandardSeasonPieces) {
  Routing r = DefaultRouting();
  Estimate e = EstimateSeason(r, "standard", 10, 60, kAfterPromo);
  EXPECT_EQ(e.ShotsPerEpisode, 10);
  EXPECT_DOUBLE_EQ(e.DesignCNY, 11.66);
  EXPECT_DOUBLE_EQ(e.Breakdown.at("image"), 7.4);
  EXPECT_DOUBLE_EQ(e.Breakdown.at("llm"), 1.56);
  const std::vector<std::pair<std::string, double>> clips = {
      {"dialogue", 7.75}, {"multi", 7.75}, {"action", 3.37}, {"establishing", 5.62}, {"emotion", 5.62}};
  for (const auto& [kind, want] : clips) {
    // Prices the head of the chain alone, since fallbacks do not enter the estimate. front() needs
    // a non-empty chain, which the built-in routing provides.
    EXPECT_DOUBLE_EQ(VideoCostCNY(r.VideoChain("standard", kind).front(), "standard", 6, kAfterPromo), want) << kind;
  }
  // (6.3415 + 0.74) × 10 + 1.56 = 72.375 and 63.415 round half away from zero
  EXPECT_DOUBLE_EQ(e.PerEpisodeCNY, 72.38);
  EXPECT_DOUBLE_EQ(e.Breakdown.at("video"), 63.42);
  // The total builds on the rounded episode price: 72.38 × 10 + 11.66 = 735.46. Multiplying the
  // unrounded 72.375 would give 735.41.
  EXPECT_DOUBLE_EQ(e.TotalCNY, 735.46);
}

// Shot count and shot length: each is S ÷ 6 (then S ÷ N) rounded half away from zero, at least 4.
// With every kind on wan3-i2v at 0.7 CNY/s and no images, the video line is N × 0.7 × D.
TEST(Estimate, ShotsAndSeconds) {
  // At these rates a second costs 0.7 CNY, so whole-second clips need no rounding and the video
  // line shows shot count and length directly.
  SetRates(7.0, 1.0);
  DEFER(SetRates(7.2, 1.3););
  Routing r;
  // One model for all kinds makes the mix of shot kinds irrelevant to the price.
  for (const auto& kind : ShotKinds()) r.Video["standard"][kind.Key] = {"wan3-i2v"};
  struct Case {
    int64_t seconds;
    int64_t shots;
    double video;
  };
  const std::vector<Case> cases = {
      {0, 4, 11.2},     // 4 × 4 s
      {10, 4, 11.2},    // 2 → 4 shots; 2.5 → 3 → 4 s
      {20, 4, 14},      // 3.33 → 4 shots; 5 s
      {26, 4, 19.6},    // 4.33 → 4 shots; 6.5 → 7 s
      {27, 5, 17.5},    // 4.5 → 5 shots; 5.4 → 5 s
      {33, 6, 25.2},    // 5.5 → 6 shots; 5.5 → 6 s
      {60, 10, 42},     // 10 × 6 s
      {100, 17, 71.4},  // 16.67 → 17 shots; 5.88 → 6 s
  };
  for (const auto& c : cases) {
    Estimate e = EstimateSeason(r, "standard", 1, c.seconds, kAfterPromo);
    EXPECT_EQ(e.ShotsPerEpisode, c.shots) << c.seconds;
    EXPECT_DOUBLE_EQ(e.Breakdown.at("video"), c.video) << c.seconds;
    // missing image roles cost nothing; design is the flat 2
    EXPECT_EQ(e.Breakdown.at("image"), 0) << c.seconds;
    EXPECT_DOUBLE_EQ(e.DesignCNY, 2) << c.seconds;
    // The 1.2 is the language-model share, charged although this routing has no LLM entries. Zero
    // seconds, for example, gives 11.2 + 1.2 = 12.4.
    EXPECT_DOUBLE_EQ(e.PerEpisodeCNY, base::RoundMoney(c.video + 1.2)) << c.seconds;
  }
  // A routing without any chain for the tier prices no video.
  Routing empty;
  // Neither "premium" nor the "standard" fallback exists, so VideoChain returns an empty list and
  // the estimate has to cope with a chain that has no head.
  Estimate e = EstimateSeason(empty, "premium", 2, 60, kAfterPromo);
  EXPECT_EQ(e.Breakdown.at("video"), 0);
  EXPECT_DOUBLE_EQ(e.TotalCNY, 2 * 1.2 + 2);
}

// Compares the exact text. Top-level fields follow the order in JsonFields, the breakdown is
// sorted by its map, and a whole amount such as 7.0 is written as 7.
TEST(Estimate, Json) {
  Estimate e = EstimateSeason(DefaultRouting(), "draft", 5, 60, kInPromo);
  EXPECT_EQ(*base::json::Encode(e),
            R"({"shots_per_episode":10,"per_episode_cny":15.96,"design_cny":11.66,"total_cny":91.46,)"
            R"("breakdown":{"image":7.4,"llm":1.56,"video":7}})");
}

}  // namespace
}  // namespace catalog
