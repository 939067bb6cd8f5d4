/*
 * Exercises lenient reading from the bottom up: single Flex values first, then ExtractJSON, then
 * Decode into whole plan and store records, and last the helpers that render scripts, add up usage
 * and turn plans into stored records. Most tests walk a table of inputs and print the JSON or case
 * name on failure. Targets usually start with a stale value, so a read that leaves its target
 * alone fails as well. The plan copy checks at the end walk the JsonFields tables, so a field
 * added to a table is covered without a new test line.
 */
#include "script/flex.h"

#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "script/types.h"

namespace script {
namespace {

// Throws on malformed text, so a typo in a table's JSON ends the test with an exception rather
// than a wrong comparison.
nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

TEST(FlexInt, ReadsNumbersAndTextLeniently) {
  struct Case {
    const char* json;
    int64_t want;
  };
  // Text that is a number is read as a whole before its digits are searched: "1e3" gives 1000, not
  // 1. Containers count through the digits they hold, so [5] gives 5 and {"n": 9} gives 9, while
  // true holds none and gives 0. "1e400" is numeric and clamps, but "NaN" and "Infinity" give 0.
  const Case cases[] = {
      {R"("8秒")", 8},
      {"8.6", 8},
      {R"("8")", 8},
      {"null", 0},
      {R"("")", 0},
      {R"("7.9")", 7},
      {"-2.5", -2},
      {R"("约12秒")", 12},
      {R"("  -3 ")", -3},
      {R"("第-4集")", -4},
      {R"("无")", 0},
      {"true", 0},
      {"[5]", 5},
      {R"({"n": 9})", 9},
      {R"("+7")", 7},
      {R"("1e3")", 1000},
      // Out of range and non-finite values clamp instead of converting undefinedly.
      {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999999", std::numeric_limits<int64_t>::min()},
      {R"("1e400")", std::numeric_limits<int64_t>::max()},
      {R"("-1e400")", std::numeric_limits<int64_t>::min()},
      {R"("1e-400")", 0},
      {R"("约99999999999999999999999秒")", std::numeric_limits<int64_t>::max()},
      {R"("NaN")", 0},
      {R"("Infinity")", 0},
  };
  for (const auto& c : cases) {
    // No case wants 42, so even the cases that expect 0 prove that ReadFrom wrote the value.
    FlexInt v(42);
    v.ReadFrom(J(c.json));
    EXPECT_EQ(v.Value, c.want) << c.json;
  }
}

TEST(FlexBool, TrueOnlyForTheYesWords) {
  struct Case {
    const char* json;
    bool want;
  };
  // The match is on exact text apart from letter case: " 1 " with its spaces is false, and so is
  // the number 1.0 although it equals 1.
  const Case cases[] = {
      {R"("是")", true}, {R"("Yes")", true}, {"true", true},  {R"("TRUE")", true}, {"1", true},
      {R"(" 1 ")", false}, {R"("否")", false}, {"2", false},   {"false", false},   {"null", false},
      {R"("no")", false}, {"0", false},     {"1.0", false},  {R"("")", false},
  };
  for (const auto& c : cases) {
    // Starting from the opposite of the wanted value makes each case depend on a real write.
    FlexBool v(!c.want);
    v.ReadFrom(J(c.json));
    EXPECT_EQ(v.Value, c.want) << c.json;
  }
}

TEST(FlexString, TextOfAnyValue) {
  struct Case {
    const char* json;
    const char* want;
  };
  // A string keeps its outer spaces, unlike the entries of FlexStrings, which are trimmed.
  const Case cases[] = {
      {"25", "25"}, {R"(" 二十五 ")", " 二十五 "}, {"null", ""}, {"true", "true"}, {"2.5", "2.5"}, {"[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    FlexString v("old");
    v.ReadFrom(J(c.json));
    EXPECT_EQ(std::string(v), c.want) << c.json;
  }
}

TEST(FlexStrings, ListsAndSentences) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  };
  // Scalars inside a list become text (3 gives "3", 1e21 gives "1e+21"), but a bare 7 is no list
  // and gives nothing. Separators in a row leave no blank entries: " a ,b;;c，\n d " gives four
  // entries, and a string of separators alone gives none.
  const Case cases[] = {
      {R"("复仇；成长、真相")", {"复仇", "成长", "真相"}},
      {R"(["复仇", 3, null, "  "])", {"复仇", "3"}},
      {R"(["a", true, 2.5, 1e21])", {"a", "true", "2.5", "1e+21"}},
      {R"(" a ,b;;c，\n d ")", {"a", "b", "c", "d"}},
      {R"("；、")", {}},
      {R"("")", {}},
      {"7", {}},
      {"null", {}},
      {R"({"a": 1})", {}},
  };
  for (const auto& c : cases) {
    // The list starts with one entry, which must be gone afterwards even when the input yields
    // nothing.
    FlexStrings v{"old"};
    v.ReadFrom(J(c.json));
    EXPECT_EQ(std::vector<std::string>(v), c.want) << c.json;
  }
  // A nested element becomes non-empty text derived from it.
  FlexStrings nested;
  nested.ReadFrom(J(R"([{"k": "v"}, []])"));
  // Stops the test before the indexing below if an element was dropped; the exact text of a nested
  // element is left open.
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_NE(nested[0].find("k"), std::string::npos);
  EXPECT_FALSE(nested[1].empty());
}

TEST(ExtractJSON, CutsTheValueOutOfAReply) {
  struct Case {
    const char* name;
    const char* reply;
    const char* want;
  };
  // Without a closer after the opener the text is kept to its end, which leaves the parse error to
  // Decode. A reply without any opener comes back trimmed, and a closer standing before the first
  // opener is ignored.
  const Case cases[] = {
      {"fenced with language", "```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"prose around", "好的，结果如下：{\"a\": {\"b\": 2}} 希望有帮助。", "{\"a\": {\"b\": 2}}"},
      {"only an opening brace", "前言 {\"a\": 1", "{\"a\": 1"},
      {"no JSON at all", "  抱歉，我无法完成。 ", "抱歉，我无法完成。"},
      {"array", "结果：[1, 2] 完", "[1, 2]"},
      {"fence on one line", "```{\"a\":1}```", "{\"a\":1}"},
      {"fence line holding the brace", "```{\n\"a\": 1\n}\n```", "{\n\"a\": 1\n}"},
      {"fence json with the brace", "```json {\"a\": 1}\n```", "{\"a\": 1}"},
      {"unclosed fence", "```json\n{\"a\": 1}", "{\"a\": 1}"},
      {"closer before opener", "} 然后 {\"a\"", "{\"a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractJSON(c.reply), c.want) << c.name;
}

TEST(Decode, LenientRecordsFromModelReplies) {
  ShotPlan shot;
  // A true Error means failure, so ASSERT_FALSE demands success. "Scene_Key" and "KIND" are found
  // by case folding, "8秒" becomes 8, and the member no field asks for is skipped.
  ASSERT_FALSE(Decode(R"(```json
{"Scene_Key": "s2", "KIND": "dialogue", "characters": "c1、c2", "duration": "8秒", "unknown": {"x": 1}}
```)",
                      shot));
  EXPECT_EQ(shot.SceneKey, "s2");
  EXPECT_EQ(shot.Kind, "dialogue");
  EXPECT_EQ(std::vector<std::string>(shot.Characters), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(shot.Duration, 8);

  // The exact member name wins over a case-folded one.
  EpisodePlan ep;
  // "Title" stands before "title" both in the text and in the parsed object's sorted keys, so a
  // search that took the first case-folded match would read the wrong one.
  ASSERT_FALSE(Decode(R"({"Title": "错", "title": "对", "paywall": "是", "num": 3.7})", ep));
  EXPECT_EQ(ep.Title, "对");
  EXPECT_TRUE(ep.Paywall);
  EXPECT_EQ(ep.Num, 3);

  CharacterPlan c;
  // Age is lenient and takes the number 25 as text; a number for the plain name field would fail.
  ASSERT_FALSE(Decode(R"({"age": 25, "name": "沈知意"})", c));
  EXPECT_EQ(std::string(c.Age), "25");
}

TEST(Decode, FailuresAreWrapped) {
  struct Case {
    const char* name;
    const char* reply;
  };
  // The first and fourth replies fail in the parser, because ExtractJSON hands on text that is not
  // valid JSON. The others parse and then fail on a type: strict texts refuse numbers and objects,
  // and a record refuses a list.
  const Case cases[] = {
      {"only an opening brace", "这是结果 {\"title\": \"x\""},
      {"number where a text belongs", R"({"title": 5})"},
      {"object where a text belongs", R"({"logline": {"a": 1}})"},
      {"prose only", "我无法输出 JSON"},
      {"list where an object belongs", R"([{"title": "x"}])"},
  };
  for (const auto& c : cases) {
    BibleOutput out;
    base::Error err = Decode(c.reply, out);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with("JSON 解析失败: ")) << c.name << ": " << err.Message();
  }
}

TEST(Decode, StoreScriptKeepsStrictTexts) {
  store::Script s;
  // "Scenes" shows that case folding also applies to store records, while their plain text fields
  // stay strict: the number given as a beat's text in the last check is an error.
  ASSERT_FALSE(Decode(R"({"logline": "L", "Scenes": [{"scene_key": "s1", "heading": "内景 客厅 夜",
      "beats": [{"type": "dialogue", "character": "c1", "text": "你来了。", "emotion": "冷"}]}]})",
                      s));
  ASSERT_EQ(s.Scenes.size(), 1u);
  ASSERT_EQ(s.Scenes[0].Beats.size(), 1u);
  EXPECT_EQ(s.Scenes[0].Beats[0].Text, "你来了。");
  EXPECT_TRUE(Decode(R"({"scenes": [{"beats": [{"text": 3}]}]})", s));
}

TEST(ScriptText, RendersScenesAndBeats) {
  std::vector<store::Character> cast(2);
  cast[0].Key = "c1";
  cast[0].Name = "沈知意";
  cast[1].Key = "c2";
  cast[1].Name = "陆沉舟";
  store::Script s;
  store::ScriptScene sc;
  sc.Heading = "内景 客厅 夜";
  // Each beat lists type, character, text and emotion. The character may be a cast key (c1), a
  // cast name (陆沉舟) or someone outside the cast (路人), who is printed as given. An empty emotion
  // adds no brackets.
  sc.Beats = {{"action", "", "灯灭了。", ""},
              {"vo", "c1", "我回来了。", "冷静"},
              {"dialogue", "陆沉舟", "别怕。", ""},
              {"dialogue", "路人", "谁？", "惊"}};
  s.Scenes = {sc};
  EXPECT_EQ(ScriptText(s, cast),
            "【内景 客厅 夜】\n△ 灯灭了。\n沈知意（画外音）（冷静）：我回来了。\n陆沉舟：别怕。\n路人（惊）：谁？\n");
  // An unset script renders as empty text.
  EXPECT_EQ(ScriptText(std::optional<store::Script>{}, cast), "");
}

TEST(Types, AutoEpisodeCountAndUsage) {
  struct Case {
    int64_t in, want;
  };
  // Zero and negative counts mean "not chosen" and give 12; the others are held between 6 and 24,
  // so 5 gives 6 and 25 gives 24.
  for (auto c : {Case{0, 12}, Case{-3, 12}, Case{1, 6}, Case{5, 6}, Case{6, 6}, Case{13, 13}, Case{24, 24}, Case{25, 24}}) {
    EXPECT_EQ(AutoEpisodeCount(c.in), c.want) << c.in;
  }

  // Add sums the numbers (10+1+1=12 in, 5+2+1=8 out), takes over the newer model name unless it is
  // empty, and keeps the first From and Note. The costs 0.5 and 0.25 are exact in binary, so
  // comparing with 0.75 is reliable.
  Usage u{"a", 10, 5, 0.5, "first", "note"};
  u.Add(Usage{"b", 1, 2, 0.25, "x", "y"});
  u.Add(Usage{"", 1, 1, 0, "", ""});
  EXPECT_EQ(u, (Usage{"b", 12, 8, 0.75, "first", "note"}));
  EXPECT_EQ(*base::json::Encode(Usage{"m", 1, 2, 0.5, "", ""}), R"({"model":"m","in":1,"out":2,"cost_cny":0.5})");
}

TEST(Types, ToBibleCopiesTheHeader) {
  BibleOutput out;
  out.Title = "烬雪";
  out.Logline = "L";
  out.Genre = "G";
  out.Tone = "T";
  out.World = "W";
  out.VisualStyle = "V";
  out.SeasonArc = "S";
  out.Themes = {"复仇", "成长"};
  store::Bible b = ToBible(out);
  EXPECT_EQ(b.Title, "烬雪");
  EXPECT_EQ(b.VisualStyle, "V");
  EXPECT_EQ(b.SeasonArc, "S");
  EXPECT_EQ(b.Themes.Items(), (std::vector<std::string>{"复仇", "成长"}));
}

// Each field of a plan gets a value of its own, so a field copied into the wrong one shows;
// want gets each key's value as the record's JSON must hold it.
template <class Plan>
Plan filledPlan(nlohmann::json& want) {
  Plan plan;
  // The null pointer only selects the JsonFields overload by its type.
  constexpr auto table = JsonFields(static_cast<const Plan*>(nullptr));
  int i = 0;
  std::apply(
      [&](const auto&... f) {
        // The fold below calls this from left to right, so the numbers follow table order and
        // start at 1: a text in first place gets "v1", a FlexStrings in second place "a2" and
        // "b2".
        auto fill = [&](auto& m, std::string_view key) {
          using M = std::remove_reference_t<decltype(m)>;
          std::string n = std::to_string(++i);
          nlohmann::json& w = want[std::string(key)];
          if constexpr (std::is_same_v<M, FlexInt>) {
            m.Value = i;
            w = i;
          } else if constexpr (std::is_same_v<M, FlexBool>) {
            // Two flags cannot differ from each other, but true differs from the default, so a
            // flag that was not copied still shows.
            m.Value = true;
            w = true;
          } else if constexpr (std::is_same_v<M, FlexStrings>) {
            static_cast<std::vector<std::string>&>(m) = {"a" + n, "b" + n};
            w = {"a" + n, "b" + n};
          } else {
            // Plain strings and FlexString both land here, as the cast to std::string fits either.
            static_cast<std::string&>(m) = "v" + n;
            w = "v" + n;
          }
        };
        (fill(plan.*(f.ptr), f.key), ...);
      },
      table);
  return plan;
}

// Every key of the plan holds the same value in the record made from it.
template <class Record, class Plan>
void expectCopied(const char* name) {
  SCOPED_TRACE(name);
  nlohmann::json want = nlohmann::json::object();
  Plan plan = filledPlan<Plan>(want);
  auto got = base::json::Encode(FromPlan<Record>(plan));
  ASSERT_TRUE(got.has_value());
  nlohmann::json g = J(*got);
  // The loop goes over the plan's keys, so the record may hold more. A key missing from g is
  // created as null by the lookup and then fails the comparison.
  for (const auto& [key, value] : want.items()) EXPECT_EQ(g[key], value) << key;
}

TEST(Types, FromPlanCopiesEveryPlannedFieldIntoTheRecord) {
  expectCopied<store::Character, CharacterPlan>("character");
  expectCopied<store::Scene, ScenePlan>("scene");
  expectCopied<store::Episode, EpisodePlan>("episode");
  expectCopied<store::Shot, ShotPlan>("shot");
}

}  // namespace
}  // namespace script
