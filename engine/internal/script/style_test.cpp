/*
 * Checks how a style name becomes a medium and its phrases, how notes are filtered against that
 * medium, and how a character's language is compared with the project's. The tables of cases run
 * through the public functions, so the results also depend on the word lists in tables.cpp.
 */
#include "script/style.h"

#include <gtest/gtest.h>

namespace script {
namespace {

TEST(Look, MediumFromTheStyleName) {
  struct Case {
    const char* style;
    const char* medium;
  };
  // Blank names take the default style and so count as 2d. The mixed names fix the precedence:
  // 三维卡通 is 3d despite its cartoon word, and 浪漫漫画 stays 2d because a known comic word wins over
  // the everyday one.
  const Case cases[] = {
      {"", "2d"},
      {"  ", "2d"},
      {"3D 国漫", "3d"},
      {"三维卡通", "3d"},
      {"CG 动画", "3d"},
      {"国漫厚涂", "2d"},
      {"日系动漫", "2d"},
      {"水墨", "2d"},
      {"二次元", "2d"},
      {"手绘插画", "2d"},
      {"电影感", "live"},
      {"真人实拍", "live"},
      {"写实", "live"},
      {"赛博朋克", ""},
      // "漫" inside everyday words names no comic style.
      {"浪漫写实", "live"},
      {"唯美浪漫电影感", "live"},
      {"雾气弥漫的真人实拍", "live"},
      {"浪漫", ""},
      {"漫步街头", ""},
      // Genuine comic words keep working, also next to an everyday word.
      {"浪漫漫画", "2d"},
      {"动漫长篇", "2d"},
      {"国漫", "2d"},
      {"美漫风", "2d"},
      {"漫剧", "2d"},
      {"条漫", "2d"},
      {"漫", "2d"},
      {"浪漫国漫写实", "2d"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookFor(c.style).Medium, c.medium) << c.style;
}

TEST(Look, PhrasesByMedium) {
  // One look per branch of LookFor, including the neutral one. The second name is padded to show
  // that the trimmed form enters the phrases.
  Look def = LookFor("");
  EXPECT_EQ(def.StyleName, "国漫厚涂");
  EXPECT_EQ(def.ImageStyle, "国漫厚涂二维动画画风（统一的线条与上色方式，角色为动画造型；不是真人实拍、不是照片、不是3D渲染）");
  EXPECT_EQ(def.VideoStyle, "国漫厚涂二维动画画风，与首帧一致，全程不要变成真人实拍或3D动画");

  Look three = LookFor(" 3D 卡通 ");
  EXPECT_EQ(three.StyleName, "3D 卡通");
  EXPECT_EQ(three.ImageStyle, "3D 卡通三维动画画风（高品质CG渲染，统一的材质与光照；不是真人实拍、不是二维手绘）");
  EXPECT_EQ(three.VideoStyle, "3D 卡通三维动画画风，与首帧一致，全程不要变成真人实拍或二维手绘");

  Look live = LookFor("电影感");
  EXPECT_EQ(live.ImageStyle,
            "电影感（真人实拍电影质感：真实演员与实景，真实的皮肤、毛发与布料纹理，电影级布光与景深；不是插画、不是动漫、不是3D渲染）");
  EXPECT_EQ(live.VideoStyle, "真人实拍电影质感，与首帧一致，全程不要变成动漫、插画或3D动画");

  Look neutral = LookFor("赛博朋克");
  EXPECT_EQ(neutral.ImageStyle, "赛博朋克（全片统一此画风，不要在真人与动漫之间切换）");
  EXPECT_EQ(neutral.VideoStyle, "赛博朋克，与首帧画风一致，全片统一，不要在真人与动漫之间切换");
}

TEST(Look, SanitizeDropsForeignClauses) {
  struct Case {
    const char* style;
    const char* text;
    const char* want;
  };
  // The neutral style keeps clauses that other looks would drop and only trims spaces. A text
  // whose single clause is foreign becomes empty, full stop included, and stray separators at both
  // ends disappear.
  const Case cases[] = {
      {"国漫厚涂", "冷暖对比，真人质感皮肤，霓虹光。", "冷暖对比，霓虹光。"},
      {"电影感", "水墨晕染，冷色调；逆光", "冷色调；逆光"},
      {"赛博朋克", "  水墨，真人照片  ", "水墨，真人照片"},
      {"国漫厚涂", "", ""},
      {"国漫厚涂", "，，冷色调；；", "冷色调"},
      {"国漫厚涂", "实拍照片。", ""},
      {"电影感", "高对比，\n油画质感\n暖光", "高对比，暖光"},
      {"3D", "手绘线条, 体积光; 柔焦", "体积光; 柔焦"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookFor(c.style).Sanitize(c.text), c.want) << c.style << " / " << c.text;
}

TEST(Look, PromptLine) {
  Look l = LookFor("国漫厚涂");
  // The closing full stop of the note is removed. The next three notes add nothing: one repeats
  // the style name, one is filtered away and one is empty.
  EXPECT_EQ(l.Prompt("冷暖对比，霓虹光。"), "画风：" + l.ImageStyle + "。色调与光影：冷暖对比，霓虹光");
  EXPECT_EQ(l.Prompt("国漫厚涂"), "画风：" + l.ImageStyle);
  EXPECT_EQ(l.Prompt("真人实拍"), "画风：" + l.ImageStyle);
  EXPECT_EQ(l.Prompt(""), "画风：" + l.ImageStyle);
}

TEST(Language, ProjectAndCharacter) {
  EXPECT_EQ(LanguageOf(""), "普通话");
  EXPECT_EQ(LanguageOf("  粤语 "), "粤语");

  struct Case {
    const char* character;
    const char* project;
    const char* want;
  };
  // Empty is expected whenever the character needs no language of its own: a blank, a phrase
  // meaning the same as the series, an equal name after trimming, or two names for Mandarin.
  const Case cases[] = {
      {"中文", "普通话", ""},
      {"英语", "普通话", "英语"},
      {" 英语 ", "", "英语"},
      {"与全剧一致", "普通话", ""},
      {"留空", "粤语", ""},
      {"默认", "粤语", ""},
      {"同全剧", "粤语", ""},
      {"粤语", " 粤语 ", ""},
      {"", "粤语", ""},
      {"普通话", "粤语", "普通话"},
      {"国语", "华语", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CharLanguage(c.character, c.project), c.want) << c.character << "/" << c.project;
}

}  // namespace
}  // namespace script
