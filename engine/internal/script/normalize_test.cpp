/*
 * Pins the repair functions by feeding them flawed replies and comparing the repaired results.
 * Cast and Places supply the small project, c1 to c3 and s1 to s2, that names and keys are
 * resolved against. Where a rule has many cases, a local struct pairs input with expected output
 * and a loop checks them, printing the case on failure. The input is built inside the tests, since
 * several repairs rewrite their argument in place.
 */
#include "script/normalize.h"

#include <gtest/gtest.h>

namespace script {
namespace {

std::vector<store::Character> Cast() {
  std::vector<store::Character> cast(3);
  cast[0].Key = "c1";
  cast[0].Name = "沈知意";
  cast[1].Key = "c2";
  cast[1].Name = "陆沉舟";
  cast[2].Key = "c3";
  cast[2].Name = "林婉柔";
  return cast;
}

// The order matters: s1 stands first, so it is the expected answer when neither key nor hint names
// a scene.
std::vector<store::Scene> Places() {
  std::vector<store::Scene> scenes(2);
  scenes[0].Key = "s1";
  scenes[0].Name = "顶层豪宅客厅";
  scenes[1].Key = "s2";
  scenes[1].Name = "雨夜街头";
  return scenes;
}

TEST(FixBible, TitleCountsNamesAndKeys) {
  BibleOutput b;
  b.Title = " 《烬雪归来》 ";
  for (int i = 0; i < 8; ++i) {
    CharacterPlan c;
    c.Name = "角色名";
    b.Characters.push_back(c);
  }
  b.Characters[0].Key = "c2";
  b.Characters[2].Key = "c1";
  b.Characters[3].Key = "c1";
  b.Characters[4].Name = "   ";
  for (int i = 0; i < 10; ++i) {
    ScenePlan sc;
    sc.Key = " s1 ";
    sc.Name = " 客厅 ";
    b.Scenes.push_back(sc);
  }
  FixBible(b);

  EXPECT_EQ(b.Title, "烬雪归来");
  ASSERT_EQ(b.Characters.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& c : b.Characters) keys.push_back(c.Key);
  // A blank or repeated key becomes c plus the one-based position. The second character would get
  // c2, which the first already holds, so it gets an underscore: c2_. The fourth repeats c1 and
  // becomes c4.
  EXPECT_EQ(keys, (std::vector<std::string>{"c2", "c2_", "c1", "c4", "c5", "c6"}));
  EXPECT_EQ(b.Characters[4].Name, "角色5");
  EXPECT_EQ(b.Characters[0].Name, "角色名");

  ASSERT_EQ(b.Scenes.size(), 8u);
  EXPECT_EQ(b.Scenes[0].Key, "s1");
  EXPECT_EQ(b.Scenes[1].Key, "s2");
  EXPECT_EQ(b.Scenes[0].Name, "客厅");
}

TEST(FixOutline, CountsTitlesRangesAndPaywalls) {
  std::vector<EpisodePlan> reply(3);
  reply[0].Title = "《重生之夜》";
  reply[0].Emotion = 9;
  reply[0].Satisfaction = -3;
  reply[1].Emotion = -8;
  reply[1].Satisfaction = 15;
  reply[2].Num = 99;

  auto five = FixOutline(reply, 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0].Title, "重生之夜");
  EXPECT_EQ(five[0].Emotion, 5);
  EXPECT_EQ(five[0].Satisfaction, 0);
  EXPECT_EQ(five[1].Emotion, -5);
  EXPECT_EQ(five[1].Satisfaction, 10);
  EXPECT_EQ(five[2].Num, 3);
  EXPECT_EQ(five[3].Synopsis, "（待补充）");
  EXPECT_EQ(five[4].Title, "第5集");
  for (const auto& p : five) EXPECT_FALSE(p.Paywall) << p.Num;

  auto twelve = FixOutline(reply, 12);
  // With no mark in the reply, twelve episodes get theirs at about 30% and 70%: 3.6 rounds to 4
  // and 8.4 to 8, as in paywallSlots in prompts.cpp.
  for (const auto& p : twelve) EXPECT_EQ(bool(p.Paywall), p.Num == 4 || p.Num == 8) << p.Num;

  reply[1].Paywall = true;
  auto marked = FixOutline(reply, 12);
  for (const auto& p : marked) EXPECT_EQ(bool(p.Paywall), p.Num == 2) << p.Num;

  EXPECT_TRUE(FixOutline(reply, 0).empty());
  EXPECT_EQ(FixOutline(reply, 2).size(), 2u);
}

TEST(Resolve, CharactersScenesAndTransitions) {
  auto cast = Cast();
  struct CharCase {
    const char* text;
    const char* want;
  };
  for (auto c : {CharCase{"c2", "c2"}, CharCase{" c3 ", "c3"}, CharCase{"陆沉舟", "c2"},
                 CharCase{"沈知意（画外音）", "c1"}, CharCase{"路人", ""}, CharCase{"  ", ""}}) {
    EXPECT_EQ(resolveChar(cast, c.text), c.want) << c.text;
  }

  auto scenes = Places();
  struct SceneCase {
    const char* key;
    const char* hint;
    const char* want;
  };
  // In order: exact key, name as key, name inside the key, name inside the hint, and the first
  // scene when nothing matches.
  for (auto c : {SceneCase{"s2", "", "s2"}, SceneCase{"雨夜街头", "", "s2"}, SceneCase{"外景 雨夜街头", "", "s2"},
                 SceneCase{"x", "内景 顶层豪宅客厅 夜", "s1"}, SceneCase{"s9", "", "s1"}}) {
    EXPECT_EQ(resolveScene(scenes, c.key, c.hint), c.want) << c.key;
  }
  EXPECT_EQ(resolveScene({}, "s9", ""), "s9");

  struct TransCase {
    const char* text;
    bool first, changed;
    const char* want;
  };
  // The first shot is cut whatever the text says. After that a recognised word decides, even
  // against a scene change. Blank text on a scene change gives fade, and an unknown word within a
  // scene gives cut.
  for (auto c : {TransCase{"fade", true, true, "cut"}, TransCase{"Dissolve", false, false, "fade"},
                 TransCase{"黑场过渡", false, false, "fade"}, TransCase{"硬切", false, true, "cut"},
                 TransCase{"CUT", false, true, "cut"}, TransCase{"", false, true, "fade"},
                 TransCase{"match", false, false, "cut"}}) {
    EXPECT_EQ(normTransition(c.text, c.first, c.changed), c.want) << c.text;
  }
}

TEST(FixScript, BeatsScenesAndReferences) {
  store::Script s;
  s.Logline = "L";
  store::ScriptScene a;
  a.SceneKey = "雨夜街头";
  a.Heading = "外景 雨夜街头 夜";
  a.Beats = {{"Dialog", "陆沉舟", " 跟我走。 ", "急"},
             {"narration", "c1", "雨越下越大。", ""},
             {" 画外音 ", "路人甲", "谁在那？", ""},
             {"dialogue", "c1", "   ", ""}};
  store::ScriptScene empty;
  empty.SceneKey = "s1";
  empty.Beats = {{"action", "", "  ", ""}};
  store::ScriptScene b;
  b.SceneKey = "nowhere";
  b.Heading = " ";
  b.Beats = {{"", "", "门开了。", ""}};
  s.Scenes = {a, empty, b};

  FixScript(s, Cast(), Places());
  ASSERT_EQ(s.Scenes.size(), 2u);
  EXPECT_EQ(s.Logline, "L");
  const auto& first = s.Scenes[0];
  EXPECT_EQ(first.SceneKey, "s2");
  EXPECT_EQ(first.Heading, "外景 雨夜街头 夜");
  ASSERT_EQ(first.Beats.size(), 3u);
  EXPECT_EQ(first.Beats[0], (store::Beat{"dialogue", "c2", "跟我走。", "急"}));
  // An unknown type falls back to action, and the action beat loses its character.
  EXPECT_EQ(first.Beats[1], (store::Beat{"action", "", "雨越下越大。", ""}));
  EXPECT_EQ(first.Beats[2], (store::Beat{"vo", "路人甲", "谁在那？", ""}));
  // The scene with only a blank beat is gone, so this is the third input scene. Its unknown key
  // fell back to s1 and its blank heading took that scene's name.
  EXPECT_EQ(s.Scenes[1].SceneKey, "s1");
  EXPECT_EQ(s.Scenes[1].Heading, "顶层豪宅客厅");

  // Without project scenes an unknown key stays and names the scene.
  store::Script bare;
  bare.Scenes = {b};
  FixScript(bare, Cast(), {});
  EXPECT_EQ(bare.Scenes[0].Heading, "nowhere");
}

TEST(FixShots, KindsByCast) {
  struct Case {
    const char* name;
    std::vector<std::string> characters;
    const char* kind;
    const char* dialogue;
    const char* want;
  };
  // Only cast that resolves counts, as the last case shows. Action stands with nobody or with two
  // people; otherwise nobody means establishing and three in dialogue become multi. For one
  // person, multi turns into dialogue or action, depending on a line that is not blank.
  const Case cases[] = {
      {"nobody, dialogue", {}, "dialogue", "", "establishing"},
      {"nobody, action", {}, "action", "", "action"},
      {"one, multi with a line", {"c1"}, "multi", "你好。", "dialogue"},
      {"one, multi without a line", {"c1"}, "multi", " ", "action"},
      {"one, emotion", {"c1"}, "Emotion", "", "emotion"},
      {"one, unknown kind", {"c1"}, "close-up", "", "action"},
      {"three, dialogue", {"c1", "c2", "c3"}, "dialogue", "你好。", "multi"},
      {"two, action", {"c1", "c2"}, " ACTION ", "", "action"},
      {"unresolved cast", {"路人"}, "dialogue", "", "establishing"},
  };
  for (const auto& c : cases) {
    ShotPlan s;
    s.Characters = c.characters;
    s.Kind = c.kind;
    s.Dialogue = c.dialogue;
    auto out = FixShots(std::vector{s}, Cast(), Places(), LookFor(""), "冷暖对比");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Kind, c.want) << c.name;
  }
}

TEST(FixShots, CastDurationsTransitionsAndTexts) {
  std::vector<ShotPlan> in(18);
  in[0].Characters = {"沈知意", "c1", "nobody", "c2"};
  in[0].Speaker = "林婉柔（冷笑）";
  in[0].Dialogue = "凭你？";
  in[0].Duration = 0;
  in[0].Transition = "fade";
  in[0].SceneKey = "s1";
  in[0].Action = "她抬眼";
  in[0].Emotion = "轻蔑";
  in[0].Camera = "近景，缓推";
  in[0].Composition = "三分线构图";
  in[0].ColorPrompt = "冷光，真人皮肤质感";
  in[1].Duration = 2;
  in[1].SceneKey = "s1";
  in[1].Goal = std::string(100, 'g');
  in[1].ColorPrompt = "实拍照片";
  in[1].Emotion = "紧张";
  in[1].LineartPrompt = "自带线稿";
  in[1].VideoPrompt = "自带视频";
  in[2].Duration = 15;
  in[2].SceneKey = "s2";
  in[3].SceneKey = "s2";
  in[3].Duration = 7;

  auto out = FixShots(in, Cast(), Places(), LookFor("国漫厚涂"), "霓虹冷调");
  ASSERT_EQ(out.size(), 16u);

  // The name and c1 are the same person and count once, nobody is dropped, and the speaker c3 is
  // added although the list omitted her.
  EXPECT_EQ(std::vector<std::string>(out[0].Characters), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(out[0].Speaker, "c3");
  EXPECT_EQ(out[0].Kind, "multi");
  // Zero means unset and becomes 6, while the 2 and 15 of the next shots are clamped to 3 and 12.
  EXPECT_EQ(out[0].Duration, 6);
  EXPECT_EQ(out[0].Transition, "cut");
  EXPECT_EQ(out[0].LineartPrompt, "三分线构图；她抬眼");
  // Phrases naming a medium are removed. In the second shot nothing is left after that, so its
  // colour prompt is built from the visual notes and the emotion.
  EXPECT_EQ(out[0].ColorPrompt, "冷光");
  EXPECT_EQ(out[0].VideoPrompt, "她抬眼，轻蔑，近景，缓推；林婉柔说：“凭你？”");

  EXPECT_EQ(out[1].Duration, 3);
  EXPECT_EQ(out[1].Transition, "cut");
  EXPECT_EQ(out[1].Goal, std::string(80, 'g') + "…");
  EXPECT_EQ(out[1].ColorPrompt, "霓虹冷调，紧张氛围");
  EXPECT_EQ(out[1].LineartPrompt, "自带线稿");
  EXPECT_EQ(out[1].VideoPrompt, "自带视频");

  EXPECT_EQ(out[2].Duration, 12);
  EXPECT_EQ(out[2].Transition, "fade");
  EXPECT_EQ(out[3].Transition, "cut");
  EXPECT_EQ(out[3].Duration, 7);

  // Blank prompt parts leave no stray separators.
  EXPECT_EQ(out[5].LineartPrompt, "");
  EXPECT_EQ(out[5].VideoPrompt, "");
  EXPECT_EQ(out[5].SceneKey, "s1");
}

TEST(NormalizeReport, TenDimensionsAndOverall) {
  store::DoctorReport r;
  r.Overall = 0;
  // pacing comes twice and the later entry wins, with 150 capped at 100; extra is no known key and
  // is dropped.
  r.Dimensions = {{"hook", "", 90, "好"}, {"pacing", "", 40, "旧"}, {"pacing", "", 150, "新"}, {"extra", "", 1, ""}};
  NormalizeReport(r);
  ASSERT_EQ(r.Dimensions.size(), 10u);
  EXPECT_EQ(r.Dimensions[0], (store::DoctorDim{"hook", "开场钩子", 90, "好"}));
  EXPECT_EQ(r.Dimensions[2], (store::DoctorDim{"pacing", "节奏", 100, "新"}));
  EXPECT_EQ(r.Dimensions[9], (store::DoctorDim{"originality", "原创度", 70, ""}));
  EXPECT_EQ(r.Overall, (90 + 100 + 8 * 70) / 10);

  struct Case {
    int64_t overall, want;
  };
  // Nine dimensions are filled in with 70 here, so the mean is (90 + 630) / 10 = 72. It replaces
  // the reply's value only outside 1 to 100.
  for (auto c : {Case{85, 85}, Case{1, 1}, Case{100, 100}, Case{101, 72}, Case{-5, 72}, Case{0, 72}}) {
    store::DoctorReport only;
    only.Overall = c.overall;
    only.Dimensions = {{"hook", "", 90, ""}};
    NormalizeReport(only);
    EXPECT_EQ(only.Overall, c.want) << c.overall;
  }
}

}  // namespace
}  // namespace script
