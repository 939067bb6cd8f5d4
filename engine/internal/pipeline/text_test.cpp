/*
 * Checks the text helpers with tables of named cases, each giving an input and the exact string or
 * list expected. The rows sit on the edges: blank input, text exactly at a limit, text over it,
 * shared keys and unknown keys. Small builders make characters and shots with just the fields the
 * helpers read. A failed row prints its name, so the case can be found without a debugger.
 */
#include "pipeline/text.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace pipeline {
namespace {

// Zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit applies to the whole chain text: in the wrapped row the label "剧本：" takes 3 of the 140
// code points, which leaves 137 for the letters before the "…".
TEST(ShortText, CutsLongErrorsForLogLines) {
  struct {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"no error", base::Error(), ""},
      {"short", base::New("网络超时"), "网络超时"},
      {"exactly 140", base::New(repeat("错", 140)), repeat("错", 140)},
      {"200 chinese", base::New(repeat("错", 200)), repeat("错", 140) + "…"},
      {"wrapped keeps whole chain text", base::Wrap(base::New(repeat("b", 150)), "剧本：{}"),
       "剧本：" + repeat("b", 137) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortText(c.err), c.want) << c.name;
}

// A list with nothing to keep still gives the closing "。". Marks are trimmed at the ends of a part
// and left alone inside it, and "：" drops a part just when it comes last.
TEST(JoinSentences, TrimsDropsBareLabelsAndCloses) {
  struct {
    const char* name;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"bare label and empty part dropped", {"运镜：缓慢推近", "站位：", "", "无字幕、无文字"}, "运镜：缓慢推近。无字幕、无文字。"},
      {"empty list", {}, "。"},
      {"only blanks", {"  ", "。；", "\u3000"}, "。"},
      {"sentence marks trimmed at both ends", {"。；画面明亮。", "  ；人物居中；  "}, "画面明亮。人物居中。"},
      {"inner marks kept", {"先推近。再拉远"}, "先推近。再拉远。"},
      {"label with padding still a bare label", {" 保持： ", "结尾"}, "结尾。"},
      {"colon inside is fine", {"镜头：特写 远处"}, "镜头：特写 远处。"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinSentences(c.parts), c.want) << c.name;
}

// The last row cuts four characters to two and keeps its whole label, which shows that the limit
// counts neither bytes nor the label.
TEST(Labeled, TrimsAndCutsByCodePoint) {
  struct {
    const char* name;
    std::string label, text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"blank text gives nothing", "节拍：", " \t\u3000", 160, ""},
      {"empty text gives nothing", "节拍：", "", 160, ""},
      {"trimmed", "站位：", "  左侧站立 \n", 100, "站位：左侧站立"},
      {"long text cut", "节拍：", repeat("拍", 200), 160, "节拍：" + repeat("拍", 160) + "…"},
      {"exactly at limit", "保持：", repeat("稳", 60), 60, "保持：" + repeat("稳", 60)},
      {"limit counts characters not bytes", "，结束于", "特写镜头", 2, "，结束于特写…"},
  };
  for (const auto& c : cases) EXPECT_EQ(labeled(c.label, c.text, c.limit), c.want) << c.name;
}

// The note is added clause by clause: for the live-action look "水墨晕染，暖色逆光" keeps just "暖色逆光",
// since the first clause names another medium. When no clause is left, as with the look's own
// name, the line ends after the look.
TEST(StyleLine, LookWithBibleNote) {
  const std::string inkStyle =
      "画风：国漫厚涂二维动画画风（统一的线条与上色方式，角色为动画造型；不是真人实拍、不是照片、不是3D渲染）";
  const std::string liveStyle =
      "画风：电影感写实（真人实拍电影质感：真实演员与实景，真实的皮肤、毛发与布料纹理，电影级布光与景深；不是插画、不是动漫、不是3D渲染）";
  struct {
    const char* name;
    std::string style;
    std::optional<std::string> visual;  // the bible's visual style; none without a bible
    std::string want;
  } cases[] = {
      {"no bible", "", std::nullopt, inkStyle},
      {"bible without visual style", " ", "", inkStyle},
      {"note closes the line", "", "冷色霓虹，高反差。", inkStyle + "。色调与光影：冷色霓虹，高反差"},
      {"note naming another medium is filtered", "电影感写实", "水墨晕染，暖色逆光", liveStyle + "。色调与光影：暖色逆光"},
      {"note equal to the style name", "国漫厚涂", "国漫厚涂", inkStyle},
  };
  for (const auto& c : cases) {
    store::Project p;
    p.Style = c.style;
    // A row with nullopt leaves the project without a bible, while an empty string makes a bible
    // with a blank style. Both must give the bare look, by different paths.
    if (c.visual) {
      p.Bible.emplace();
      p.Bible->VisualStyle = *c.visual;
    }
    EXPECT_EQ(styleLine(p), c.want) << c.name;
  }
}

// The ID joins key and name, so two characters that share a key still have different IDs.
store::Character character(std::string key, std::string name) {
  store::Character c;
  c.ID = "chr_" + key + name;
  c.Key = std::move(key);
  c.Name = std::move(name);
  return c;
}

store::Shot shot(std::string kind, std::vector<std::string> keys, std::string videoPrompt = "") {
  store::Shot s;
  s.Kind = std::move(kind);
  // Without keys the list keeps its default state, which castLine must treat as a shot without
  // characters.
  if (!keys.empty()) s.Characters = base::List<std::string>(std::move(keys));
  s.VideoPrompt = std::move(videoPrompt);
  return s;
}

TEST(CastLine, NamesExactlyWhoIsOnScreen) {
  // Two characters share the key c3, so one key can put two people on screen and the count in the
  // sentence follows the people, not the keys.
  const std::vector<store::Character> cast = {
      character("c1", "林晚"), character("c2", "顾沉"), character("c3", "阿雪"), character("c3", "阿霜")};
  struct {
    const char* name;
    store::Shot s;
    std::string want;
  } cases[] = {
      {"names in key order", shot("dialogue", {"c2", "c1"}), "画面中恰好 2 人：顾沉、林晚（各出现一次，未列出的人物不出现）"},
      {"shared key gives both", shot("multi", {"c3"}), "画面中恰好 2 人：阿雪、阿霜（各出现一次，未列出的人物不出现）"},
      {"unknown keys skipped", shot("dialogue", {"c9", "c1"}), "画面中恰好 1 人：林晚（各出现一次，未列出的人物不出现）"},
      {"establishing without characters", shot("establishing", {}), "空镜，画面中没有任何人物"},
      {"establishing whose keys match nobody", shot("establishing", {"c9"}), ""},
      {"dialogue whose keys match nobody", shot("dialogue", {"c9"}), ""},
      {"dialogue without characters", shot("dialogue", {}), ""},
      {"voice-over 旁白", shot("dialogue", {"c1"}, "旁白低声讲述"), ""},
      {"voice-over 画外音", shot("establishing", {}, "画外音：她回来了"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(castLine(cast, c.s), c.want) << c.name;
  // The mark is found anywhere in the video prompt, here inside brackets; plain on-screen speech
  // does not count.
  EXPECT_TRUE(isVoiceOver(shot("dialogue", {}, "（旁白）")));
  EXPECT_FALSE(isVoiceOver(shot("dialogue", {}, "她开口说话")));
}

TEST(CastOf, FollowsKeyOrderAndSharedKeys) {
  // c2 belongs to two characters, which must come out in the order of this list, while the keys
  // set the order between groups.
  const std::vector<store::Character> cast = {
      character("c1", "林晚"), character("c2", "顾沉"), character("c2", "顾影")};
  struct {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> want;
  } cases[] = {
      {"order of keys", {"c2", "c1"}, {"顾沉", "顾影", "林晚"}},
      {"unknown key", {"c7"}, {}},
      {"no keys", {}, {}},
      {"repeated key repeats", {"c1", "c1"}, {"林晚", "林晚"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& ch : castOf(cast, base::List<std::string>(c.keys))) got.push_back(ch.Name);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Covers a matching key, a key that no scene has, and a project without scenes; the last two must
// both fall back to the project's ID.
TEST(PaletteSeed, SceneIdElseProject) {
  store::Scene a, b;
  a.ID = "scn_a";
  a.Key = "s1";
  b.ID = "scn_b";
  b.Key = "s2";
  const std::vector<store::Scene> scenes = {a, b};
  store::Shot s;
  s.SceneKey = "s2";
  EXPECT_EQ(paletteSeed(scenes, "prj_1", s), "scn_b");
  s.SceneKey = "s9";
  EXPECT_EQ(paletteSeed(scenes, "prj_1", s), "prj_1");
  EXPECT_EQ(paletteSeed({}, "prj_1", s), "prj_1");
}

}  // namespace
}  // namespace pipeline
