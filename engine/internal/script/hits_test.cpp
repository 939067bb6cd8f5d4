/*
 * Pins the table of built-in hits and the way it is seeded into a store. The first two tests read
 * the copy from builtinHits: one compares the short columns row by row, the other checks the shape
 * of the long texts without fixing their wording. The last runs SeedHits against a database in a
 * temporary folder, through a first fill, a change, a deletion and a reopening. Adding, moving or
 * retitling a built-in hit therefore needs the same edit in the expected rows here, and a new hit
 * also changes the counts in the seeding test.
 */
#include "script/hits.h"

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/utf8.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace script {
namespace {

TEST(BuiltinHits, FixedColumns) {
  struct Want {
    const char* id;
    const char* kind;
    const char* title;
    const char* platform;
    const char* genre;
    std::vector<std::string> tags;
    int64_t heat;
  };
  // Rows are compared by position, so their order must be that of the built-in table.
  const Want want[] = {
      {"f-rebirth", "formula", "重生复仇·手撕渣男贱女", "红果/抖音", "女频·都市", {"重生", "复仇", "打脸", "大女主"}, 96},
      {"f-hidden-boss", "formula", "隐藏大佬·战神/赘婿归来", "红果/快手", "男频·都市", {"战神", "赘婿", "扮猪吃虎", "身份反差"}, 93},
      {"f-flash-marriage", "formula", "闪婚·马甲大佬甜宠", "红果/抖音", "女频·甜宠", {"闪婚", "隐藏身份", "甜宠", "先婚后爱"}, 92},
      {"f-real-heiress", "formula", "真假千金·认亲逆袭", "红果/快手", "女频·家庭", {"真假千金", "认亲", "豪门", "打脸"}, 90},
      {"f-cute-baby", "formula", "天才萌宝·带球跑助攻", "红果/抖音", "女频·甜宠", {"萌宝", "带球跑", "追妻火葬场", "天才"}, 86},
      {"f-golden-finger", "formula", "神医下山·金手指逆袭", "红果/快手", "男频·都市", {"神医", "金手指", "系统", "逆袭"}, 85},
      {"f-ancient", "formula", "穿越古言·宫斗宅斗", "红果/抖音", "女频·古装", {"穿越", "宫斗", "宅斗", "王妃"}, 88},
      {"f-era", "formula", "年代文·八零养家逆袭", "红果/快手", "女频·年代", {"年代", "八零", "养家", "致富"}, 84},
      {"f-silver", "formula", "银发逆袭·母亲的反击", "红果/抖音", "家庭·银发", {"银发", "家庭", "觉醒", "伦理"}, 80},
      {"f-mystery", "formula", "悬疑反转·规则怪谈", "抖音/快手", "悬疑·惊悚", {"悬疑", "规则怪谈", "反转", "无限流"}, 78},
      {"f-guochao", "formula", "国潮文物·家国情怀", "抖音/B站", "正能量·国潮", {"文物拟人", "非遗", "家国", "治愈"}, 82},
      {"f-evolution", "formula", "AI 漫剧·末世进化/虫族崛起", "抖音/快手", "男频·奇幻", {"末世", "进化", "系统", "动态漫"}, 76},
      {"c-museum-escape", "case", "《逃出大英博物馆》", "抖音", "正能量·国潮", {"文物拟人", "家国情怀", "现象级出圈"}, 88},
      {"c-flash-mask", "case", "《闪婚后，傅先生马甲藏不住了》", "短剧平台", "女频·甜宠", {"闪婚", "马甲", "甜宠"}, 90},
  };
  auto hits = builtinHits();
  // Must stop the test on a mismatch, since the loop indexes want by the position in hits.
  ASSERT_EQ(hits.size(), std::size(want));
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    const auto& w = want[i];
    EXPECT_EQ(h.ID, w.id);
    EXPECT_EQ(h.Kind, w.kind) << w.id;
    EXPECT_EQ(h.Title, w.title) << w.id;
    EXPECT_EQ(h.Platform, w.platform) << w.id;
    EXPECT_EQ(h.Genre, w.genre) << w.id;
    EXPECT_EQ(h.Tags.Items(), w.tags) << w.id;
    EXPECT_EQ(h.Heat, w.heat) << w.id;
    // The table leaves owner and time blank; the time is filled in when a hit is stored, as the
    // seeding test shows.
    EXPECT_TRUE(h.Owner.empty()) << w.id;
    EXPECT_EQ(h.CreatedAt, 0) << w.id;
  }
}

// The long texts follow the shapes the writers and the mock writer rely on.
TEST(BuiltinHits, LongTextShapes) {
  // Accepts "EP1 x" and "EP9-10 x": one episode or a range, a single space, then text at once.
  const RE2 beatStart(R"(^EP\d+(-\d+)? \S)");
  const RE2 audience(R"(^(女性|男性|男女) \d+-\d+$)");
  for (const auto& h : builtinHits()) {
    for (const std::string* s : {&h.Logline, &h.Hook, &h.CoreConflict, &h.Why, &h.Audience, &h.Paywall}) {
      EXPECT_TRUE(base::utf8::Valid(*s)) << h.ID;
      EXPECT_EQ(s->find('\r'), std::string::npos) << h.ID;
      // Trimming must change nothing. Empty text passes here, so the required fields get their own
      // checks below; Paywall is not among them because the published cases leave it empty.
      EXPECT_EQ(*s, std::string(base::utf8::TrimSpace(*s))) << h.ID;
    }
    EXPECT_FALSE(h.Logline.empty()) << h.ID;
    EXPECT_FALSE(h.Hook.empty()) << h.ID;
    EXPECT_FALSE(h.CoreConflict.empty()) << h.ID;
    EXPECT_FALSE(h.Why.empty()) << h.ID;
    EXPECT_TRUE(RE2::FullMatch(h.Audience, audience)) << h.ID << ": " << h.Audience;

    if (h.Kind == "formula") {
      EXPECT_EQ(h.Source, "") << h.ID;
      // Stops before the first and sixth beats are indexed. Six beats span ten episodes, so some
      // cover a range, as the last does with "EP9-10 ".
      ASSERT_EQ(h.Beats.size(), 6u) << h.ID;
      EXPECT_TRUE(h.Beats[0].starts_with("EP1 ")) << h.ID;
      EXPECT_TRUE(h.Beats[5].starts_with("EP9-10 ")) << h.ID;
      for (const auto& b : h.Beats) EXPECT_TRUE(RE2::PartialMatch(b, beatStart)) << h.ID << ": " << b;
      EXPECT_EQ(h.Reversals.size(), 3u) << h.ID;
      EXPECT_GE(h.Satisfaction.size(), 3u) << h.ID;
      EXPECT_LE(h.Satisfaction.size(), 4u) << h.ID;
      EXPECT_EQ(h.Tips.size(), 3u) << h.ID;
      // This formula is free to watch and earns by advertising, so its Paywall text speaks of an
      // emotional hook; the other formulas must name episodes 3 and 7.
      if (h.ID == "f-guochao") {
        EXPECT_NE(h.Paywall.find("免费"), std::string::npos);
        EXPECT_NE(h.Paywall.find("广告分成"), std::string::npos);
        EXPECT_NE(h.Paywall.find("情感钩子"), std::string::npos);
      } else {
        EXPECT_NE(h.Paywall.find("第 3 集"), std::string::npos) << h.ID;
        EXPECT_NE(h.Paywall.find("第 7 集"), std::string::npos) << h.ID;
      }
    } else {
      EXPECT_EQ(h.Source, "百度百科·微短剧代表作品") << h.ID;
      EXPECT_TRUE(h.Beats.empty()) << h.ID;
      EXPECT_TRUE(h.Reversals.empty()) << h.ID;
      EXPECT_TRUE(h.Satisfaction.empty()) << h.ID;
      EXPECT_TRUE(h.Paywall.empty()) << h.ID;
      ASSERT_EQ(h.Tips.size(), 1u) << h.ID;
      // A case's single tip must contain the words that warn against copying the work as it is.
      EXPECT_NE(h.Tips[0].find("不照搬"), std::string::npos) << h.ID;
    }
  }
}

TEST(SeedHits, AddsOnlyWhatIsMissing) {
  // Declared before the store, so it is destroyed after it and the folder outlives the open
  // database.
  testkit::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  auto opened = store::Store::Open(dir.File("kestrun.db"));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& st = **opened;
  // The store's clock reads this variable by reference, so assigning to it later moves the store's
  // time.
  int64_t clock = 1000;
  st.SetClockForTesting([&] { return clock; });
  std::vector<std::string> published;
  st.OnChange([&](std::string_view kind, std::string_view projectID, store::Record) {
    EXPECT_EQ(kind, "hit");
    EXPECT_EQ(projectID, "");
    published.emplace_back(kind);
  });

  SeedHits(st);
  auto hits = st.Hits();
  ASSERT_EQ(hits.size(), 14u);
  EXPECT_EQ(published.size(), 14u);
  // Formulas have an empty source in the table but read back as "builtin" once seeded; the cases
  // keep their own source.
  std::map<std::string, int> sources;
  for (const auto& h : hits) {
    ++sources[h.Kind + "/" + h.Source];
    EXPECT_EQ(h.CreatedAt, 1000) << h.ID;
  }
  EXPECT_EQ(sources, (std::map<std::string, int>{{"formula/builtin", 12}, {"case/百度百科·微短剧代表作品", 2}}));

  // A changed built-in hit wins; a deleted one comes back; nothing else is touched.
  auto rebirth = *st.Hit("f-rebirth");
  rebirth.Title = "我的重生";
  ASSERT_FALSE(st.PutHit(rebirth).err);
  ASSERT_FALSE(st.DeleteHit("f-era"));
  clock = 2000;
  // Drops what the edit and the deletion above may have reported, so the count below belongs to
  // the second SeedHits alone.
  published.clear();
  SeedHits(st);
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(st.Hits().size(), 14u);
  EXPECT_EQ(st.Hit("f-rebirth")->Title, "我的重生");
  // Times tell the hits apart: 1000 means kept from the first run, 2000 means added again by the
  // second.
  EXPECT_EQ(st.Hit("f-rebirth")->CreatedAt, 1000);
  EXPECT_EQ(st.Hit("f-era")->CreatedAt, 2000);
  EXPECT_EQ(st.Hit("f-mystery")->CreatedAt, 1000);

  // After a restart nothing is added.
  ASSERT_FALSE(st.Close());
  // Destroys the store before its file is opened again; st refers to that object and must not be
  // used from here on.
  opened->reset();
  auto again = store::Store::Open(dir.File("kestrun.db"));
  ASSERT_TRUE(again);
  // The listener of the first store is gone with it, so the reopened one needs its own; zero calls
  // show that SeedHits found the stored hits on disk.
  size_t puts = 0;
  (*again)->OnChange([&](std::string_view, std::string_view, store::Record) { ++puts; });
  SeedHits(**again);
  EXPECT_EQ(puts, 0u);
  EXPECT_EQ((*again)->Hits().size(), 14u);
}

}  // namespace
}  // namespace script
