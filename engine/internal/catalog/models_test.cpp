/*
 * Pins the catalogue's contents and lookups, so a change to the set or order of its rows must be
 * made here as well. The main test walks the table once, checking identifier, kind and the rules
 * for that kind, then compares a few rows in detail. The others cover exact lookup, independence
 * of the copies, the choice of resolution by tier, and the JSON text of models and vocabularies,
 * with a round trip of the whole table.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "catalog/catalog.h"

namespace catalog {
namespace {

// Accepts only '#' and six lower-case hex digits: "#ff4d8d" passes, "#FF4D8D" and "#fff" do not.
// The length test comes first, so c[0] is read only when it exists.
bool isHexColor(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (size_t i = 1; i < c.size(); ++i) {
    char ch = c[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// Identifiers, order and kinds are what routings, ledger rows and the front-end name.
TEST(Models, TablePinned) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"seedance-2.0", "video"},
      {"seedance-2.0-fast", "video"},
      {"seedance-2.5-r2v", "video"},
      {"seedance-2.5-i2v", "video"},
      {"h3-i2v", "video"},
      {"h3-max-r2v", "video"},
      {"h3-turbo-i2v", "video"},
      {"omni-i2v", "video"},
      {"omni-r2v", "video"},
      {"wan3-i2v", "video"},
      {"wan3-r2v", "video"},
      {"nb2", "image"},
      {"nb2-edit", "image"},
      {"gpt-image-2.5", "image"},
      {"gpt-image-2.5-edit", "image"},
      {"deepseek/deepseek-v4-pro", "llm"},
      {"deepseek/deepseek-v4-flash", "llm"},
      {"qwen/qwen3-max", "llm"},
      {"volcengine/doubao-seed-2-0-pro", "llm"},
      {"openrouter/anthropic/claude-sonnet-5", "llm"},
  };
  auto all = All();
  // Stops here on a mismatch, because the loop below indexes all by the positions of want.
  ASSERT_EQ(all.size(), want.size());
  std::set<std::string> colors;
  for (size_t i = 0; i < want.size(); ++i) {
    const Model& m = all[i];
    SCOPED_TRACE(m.ID);
    EXPECT_EQ(m.ID, want[i].first);
    EXPECT_EQ(m.Kind, want[i].second);
    EXPECT_FALSE(m.Name.empty());
    EXPECT_FALSE(m.Vendor.empty());
    EXPECT_FALSE(m.Endpoint.empty());
    EXPECT_FALSE(m.Strengths.empty());
    EXPECT_TRUE(isHexColor(m.Color)) << m.Color;
    colors.insert(m.Color);

    // Looks the row up again through the index. If two different rows shared an identifier, Get
    // would return the first for both and the second would fail the comparison.
    auto got = Get(m.ID);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, m);

    if (m.Kind == "video") {
      EXPECT_EQ(m.Res.size(), 3u);
      // Priced by tokens or by seconds; the token-priced rows have an empty PerSec and so skip the
      // price loop below.
      EXPECT_TRUE(m.TokCNYPerM > 0 || !m.PerSec.empty());
      EXPECT_GT(m.MinDur, 0);
      EXPECT_LE(m.MinDur, m.MaxDur);
      EXPECT_TRUE(m.Audio);
      EXPECT_TRUE(m.Provider == "volcengine" || m.Provider == "fal");
      EXPECT_TRUE(m.Mode == "r2v" || m.Mode == "i2v");
      for (const auto& [res, price] : m.PerSec) {
        EXPECT_EQ(res, base::utf8::ToLowerASCII(res));  // lookups lower the resolution first
        EXPECT_GT(price, 0);
      }
    } else if (m.Kind == "image") {
      EXPECT_GT(m.PriceUSD, 0);
      EXPECT_TRUE(m.Res.empty());
      EXPECT_EQ(m.Provider, "fal");
      EXPECT_TRUE(m.Mode == "t2i" || m.Mode == "edit");
      // Holds in both directions: an edit model has MaxRefs above 0, and a t2i model has none.
      EXPECT_EQ(m.Mode == "edit", m.MaxRefs > 0);
    } else {
      EXPECT_EQ(m.Family, "llm");
      EXPECT_EQ(m.Mode, "chat");
      EXPECT_EQ(m.Provider, "chat");
      EXPECT_EQ(m.Endpoint, m.ID);
      EXPECT_GT(m.InCNYPerM, 0);
      EXPECT_GT(m.OutCNYPerM, 0);
    }
  }
  // Equal sizes mean that no two models share a colour, since the set drops duplicates.
  EXPECT_EQ(colors.size(), all.size());

  // A few rows in full detail.
  auto sd = *Get("seedance-2.0");
  EXPECT_EQ(sd.Provider, "volcengine");
  EXPECT_EQ(sd.Endpoint, "doubao-seedance-2-0-260128");
  EXPECT_EQ(sd.TokCNYPerM, 46);
  EXPECT_TRUE(sd.PerSec.empty());
  EXPECT_EQ(sd.MaxRefs, 9);
  EXPECT_TRUE(sd.Preferred);
  EXPECT_EQ(sd.Strengths, (std::vector<std::string>{"中文原生配音+口型", "[图N] 多图角色绑定", "对白戏首选"}));

  auto h3 = *Get("h3-i2v");
  EXPECT_EQ(h3.Res, (std::vector<std::string>{"480P", "768P", "2K"}));
  // The "4k" price has no matching entry in Res, so no tier selects it.
  EXPECT_EQ(h3.PerSec, (std::map<std::string, double>{{"480p", 0.05}, {"768p", 0.06}, {"2k", 0.13}, {"4k", 0.16}}));

  auto r2v = *Get("seedance-2.5-r2v");
  EXPECT_EQ(r2v.PerSec, (std::map<std::string, double>{{"480p", 0.2205}, {"720p", 0.473}, {"1080p", 1.164}}));
  EXPECT_EQ(r2v.MaxRefs, 30);
  EXPECT_EQ(r2v.MaxDur, 30);

  EXPECT_EQ(Get("gpt-image-2.5-edit")->PriceUSD, 0.12);
  EXPECT_EQ(Get("gpt-image-2.5-edit")->MaxRefs, 16);
  EXPECT_EQ(Get("nb2")->PriceUSD, 0.04);
  auto claude = *Get("openrouter/anthropic/claude-sonnet-5");
  EXPECT_EQ(claude.InCNYPerM, 14.4);
  EXPECT_EQ(claude.OutCNYPerM, 72);
  EXPECT_FALSE(claude.Preferred);
}

TEST(Models, GetIsExact) {
  // In turn: empty, wrong case, trailing space, absent, and missing the vendor prefix.
  for (const char* id : {"", "SEEDANCE-2.0", "seedance-2.0 ", "nb3", "deepseek-v4-pro"}) {
    EXPECT_FALSE(Get(id).has_value()) << id;
  }
}

TEST(Models, CopiesAreIndependent) {
  auto all = All();
  // This row is token-priced, so operator[] inserts a new key into the copy; the empty PerSec
  // checked below shows that the table did not gain it.
  all[0].PerSec["720p"] = 99;
  all[0].Name = "changed";
  auto again = Get("seedance-2.0");
  EXPECT_EQ(again->Name, "Seedance 2.0");
  EXPECT_TRUE(again->PerSec.empty());
}

TEST(Models, VideoRes) {
  struct Case {
    std::string id, tier, want;
  };
  const std::vector<Case> cases = {
      {"seedance-2.0", "draft", "480p"},
      {"seedance-2.0", "standard", "720p"},
      {"seedance-2.0", "premium", "1080p"},
      {"h3-i2v", "draft", "480P"},
      {"h3-i2v", "standard", "768P"},
      {"h3-i2v", "premium", "2K"},
      {"omni-i2v", "draft", "360p"},
      // any other tier word renders like "standard"
      {"h3-i2v", "Premium", "768P"},
      {"omni-r2v", "", "720p"},
      {"wan3-r2v", "ultra", "720p"},
      // without exactly three resolutions of its own a model takes the default ones
      {"nb2", "premium", "1080p"},
      {"nb2", "draft", "480p"},
  };
  for (const auto& c : cases) {
    // Dereferences the result of Get unchecked, so each id in cases must exist in the table.
    EXPECT_EQ(Get(c.id)->VideoRes(c.tier), c.want) << c.id << " " << c.tier;
  }
  // Two entries are not mapped to tiers at all: even "draft" ignores "240p" and takes the default
  // "480p".
  Model two;
  two.Res = {"240p", "360p"};
  EXPECT_EQ(two.VideoRes("draft"), "480p");
}

TEST(Models, Json) {
  // The whole text is compared, so member order counts. Fields follow JsonFields, while map keys
  // are sorted as strings, which puts "1080p" before "480p". The zero max_refs is dropped because
  // it is an Omit field; preferred is a plain Field and is written even when false.
  EXPECT_EQ(*base::json::Encode(*Get("h3-turbo-i2v")),
            R"({"id":"h3-turbo-i2v","name":"MiniMax H3 Max Turbo","vendor":"MiniMax","family":"h3","kind":"video",)"
            R"("mode":"i2v","provider":"fal","endpoint":"minimax/h3-max-turbo/image-to-video",)"
            R"("per_sec":{"1080p":0.08,"480p":0.025,"768p":0.04},"promo_per_sec":{"1080p":0.04,"480p":0.0125,"768p":0.02},)"
            R"("promo_until":"2026-10-01T07:00:00Z","res":["480P","768P","1080P"],"min_dur":5,"max_dur":15,)"
            R"("audio":true,"strengths":["草稿预演","极低成本"],"color":"#7fe9ff","preferred":false})");
  // A language model has no res, reference or duration entries, but audio stays, as false.
  EXPECT_EQ(*base::json::Encode(*Get("qwen/qwen3-max")),
            R"({"id":"qwen/qwen3-max","name":"Qwen3 Max","vendor":"Alibaba","family":"llm","kind":"llm","mode":"chat",)"
            R"("provider":"chat","endpoint":"qwen/qwen3-max","in_cny_per_m":2.5,"out_cny_per_m":10,"audio":false,)"
            R"("strengths":["剧本医生","异源评审"],"color":"#f97316","preferred":true})");
  EXPECT_EQ(*base::json::Encode(*Get("seedance-2.0")),
            R"({"id":"seedance-2.0","name":"Seedance 2.0","vendor":"ByteDance","family":"seedance","kind":"video",)"
            R"("mode":"r2v","provider":"volcengine","endpoint":"doubao-seedance-2-0-260128","tok_cny_per_m":46,)"
            R"("res":["480p","720p","1080p"],"max_refs":9,"min_dur":5,"max_dur":10,"audio":true,)"
            R"("strengths":["中文原生配音+口型","[图N] 多图角色绑定","对白戏首选"],"color":"#ff4d8d","preferred":true})");
  EXPECT_EQ(*base::json::Encode(*Get("nb2-edit")),
            R"({"id":"nb2-edit","name":"Nano Banana 2 编辑","vendor":"Google","family":"nano-banana","kind":"image",)"
            R"("mode":"edit","provider":"fal","endpoint":"fal-ai/nano-banana-2/edit","price_usd":0.04,"max_refs":10,)"
            R"("audio":false,"strengths":["多图融合","线稿上色","角色保持"],"color":"#fde047","preferred":true})");

  // The whole table survives a round trip through its own JSON.
  auto text = base::json::Encode(All());
  ASSERT_TRUE(text.has_value());
  // Omitted members must come back as the defaults of Model, and prices as the same doubles, for
  // operator== to hold on every row.
  auto back = base::json::Decode<std::vector<Model>>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, All());
}

TEST(Vocabularies, TiersAndShotKinds) {
  // A whole number such as the mult of "standard" is expected without a decimal point.
  EXPECT_EQ(*base::json::Encode(QualityTiers()),
            R"([{"key":"draft","label":"草稿","mult":0.5,"hint":"480p 预演，最省"},)"
            R"({"key":"standard","label":"标准","mult":1,"hint":"720p，默认出片档"},)"
            R"({"key":"premium","label":"精品","mult":2,"hint":"1080p/2K，投流精品"}])");
  EXPECT_EQ(*base::json::Encode(ShotKinds()),
            R"([{"key":"dialogue","label":"对白","hint":"单人/双人对话，需要口型与中文配音"},)"
            R"({"key":"multi","label":"多人同框","hint":"≥2 个角色同画面，需要多参考一致性"},)"
            R"({"key":"action","label":"动作","hint":"打斗、奔跑、大运镜"},)"
            R"({"key":"establishing","label":"空镜","hint":"环境/氛围/转场，无主要角色"},)"
            R"({"key":"emotion","label":"情绪特写","hint":"表情、眼神、哭笑的细腻表演"}])");
}

}  // namespace
}  // namespace catalog
