/*
 * Checks the text of video prompts by building shots and casts in memory, with no engine or
 * gateway. One table feeds dropStaleLines directly; the other tests go through buildMotionPrompt
 * and look for fragments in its result. The first of those fills nearly every part of one shot and
 * checks their order, while the second changes a few fields per row and lists fragments that must
 * or must not appear.
 */
#include <gtest/gtest.h>

#include "pipeline/fixes.h"
#include "pipeline/job.h"
#include "script/style.h"

namespace pipeline {
namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

store::Character person(std::string key, std::string name, std::string voice = "", std::string language = "") {
  store::Character c;
  c.Key = std::move(key);
  c.Name = std::move(name);
  c.Voice = std::move(voice);
  c.Language = std::move(language);
  return c;
}

TEST(DropStaleLines, RemovesOlderQuotedLinesOnly) {
  struct Row {
    std::string text, line, want;
  };
  const Row rows[] = {
      {"林夏转身，林夏说：“你走吧”，门关上", "我不走", "林夏转身，门关上"},
      {"林夏转身，林夏说：“我不走”，门关上", "我不走", "林夏转身，林夏说：“我不走”，门关上"},
      {"开门。她说: “旧词”；；  。他笑", "", "开门。他笑"},
      {"，，开场；", "", "开场"},
      {"", "台词", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(dropStaleLines(r.text, r.line), r.want) << r.text;
}

TEST(MotionPrompt, PartsInOrder) {
  std::vector<store::Character> cast = {person("c1", "林夏", "清冷女声", "粤语"), person("c2", "周野")};
  script::Look look = script::LookFor("国漫厚涂");
  store::Shot s;
  s.Camera = "中景缓推";
  s.CameraEnd = "近景";
  s.Characters = {"c1", "c2"};
  s.Kind = "dialogue";
  s.Blocking = "林夏在左，周野在右";
  s.VideoPrompt = "林夏抬头看向周野，林夏说：“旧台词”";
  s.Dialogue = "我不走";
  s.Speaker = "c1";
  // Longer than the part allows: 200 letters go in, and the check below expects the first 160
  // followed by "…".
  s.Beats = std::string(200, 'b');
  s.CloseState = "两人对视";
  s.Audio = "雨声";
  s.Hold = "服装不变";
  // The middle code has no entry in the expected order; the codes on either side must still yield
  // their hints, in this order.
  s.Fixes = {"F-LIPSYNC", "F-NOPE", "F-ID-DRIFT"};
  s.Avoid = "多余人物";
  // The language passed here differs from the first character's own, and the expected voice part
  // names the character's.
  std::string got = buildMotionPrompt(cast, "普通话", s, look);

  std::vector<std::string> order = {
      "运镜：中景缓推，结束于近景（运镜清晰可见、平滑连贯）",
      "画面中恰好 2 人：林夏、周野",
      "站位：林夏在左，周野在右",
      "林夏抬头看向周野",
      "节拍：" ,
      "尾帧：两人对视",
      "林夏说：“我不走”",
      "声音：林夏（声线：清冷女声，与前后镜头保持同一声线）用粤语说出引号里的台词",
      "环境声：雨声",
      "保持：服装不变",
      "重拍修正·" + FindFixCode("F-LIPSYNC")->Hint,
      "重拍修正·" + FindFixCode("F-ID-DRIFT")->Hint,
      "避免：多余人物",
      "画风：" + look.VideoStyle,
      "无字幕、无文字。",
  };
  // Each search starts where the previous match ended, so a part that exists but comes too early
  // counts as missing. Text between parts is left open.
  size_t at = 0;
  for (const auto& part : order) {
    size_t found = got.find(part, at);
    // Has to stop the test: adding a length to npos would wrap around and give the next search a
    // meaningless start.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << got;
    at = found + part.size();
  }
  EXPECT_FALSE(has(got, "旧台词"));
  EXPECT_TRUE(has(got, "节拍：" + std::string(160, 'b') + "…"));
  EXPECT_TRUE(got.ends_with("无字幕、无文字。"));
}

TEST(MotionPrompt, EdgeCases) {
  std::vector<store::Character> cast = {person("c1", "林夏"), person("c2", "周野", "", "")};
  struct Row {
    std::string name;
    std::function<void(store::Shot&)> shot;
    std::vector<std::string> want, not_;
    // Rows that leave this out get a known style; just the last row names another.
    std::string style = "国漫厚涂";
  };
  const Row rows[] = {
      {"no dialogue",
       [](store::Shot& s) { s.Action = "奔跑"; },
       {"声音：本镜头没有台词，所有人物全程闭口不说话，没有旁白和人声，只保留环境音效，不要背景音乐", "奔跑"},
       {"说："}},
      {"the prompt already quotes the line",
       [](store::Shot& s) {
         s.VideoPrompt = "周野说：“快走”";
         s.Dialogue = "快走";
         s.Speaker = "c2";
       },
       {"声音：周野用普通话说出引号里的台词"},
       {"周野说：“快走”。周野说"}},
      {"voice-over",
       [](store::Shot& s) {
         // The voice-over wording sits in VideoPrompt here, which also suppresses the head count
         // although a character is listed.
         s.VideoPrompt = "画外音响起，窗外下雨";
         s.Dialogue = "那一年";
         s.Speaker = "c1";
         s.Characters = {"c1"};
       },
       {"林夏说：“那一年”", "声音：画外音，林夏的声音用普通话念出引号里的台词"},
       {"画面中恰好"}},
      {"action and emotion body never selects the voice-over part",
       [](store::Shot& s) {
         // Similar wording in Action must not have that effect. With no Speaker set, the line goes
         // to the generic "角色".
         s.Action = "旁白式独白";
         s.Emotion = "平静，";
         s.Dialogue = "我在";
       },
       {"旁白式独白，平静", "角色说：“我在”", "声音：角色用普通话说出"},
       {"声音：画外音"}},
      {"fixed camera", [](store::Shot& s) { s.Camera = "固定机位"; }, {"镜头：固定机位"}, {"运镜：", "平滑连贯"}},
      {"empty establishing shot",
       [](store::Shot& s) {
         s.Kind = "establishing";
         s.Characters = {};
       },
       {"空镜，画面中没有任何人物"},
       {}},
      {"dialogue shot without matching characters",
       [](store::Shot& s) { s.Characters = {"c9"}; },
       {},
       {"画面中恰好", "空镜"}},
      {"no style", [](store::Shot&) {}, {"无字幕、无文字。"}, {"画风："}, "not-a-style-but-empty"},
  };
  for (const auto& r : rows) {
    store::Shot s;
    // Set before the row's function runs, so that a row can replace it, as the establishing shot
    // does.
    s.Kind = "dialogue";
    r.shot(s);
    script::Look look = script::LookFor(r.style);
    // Cleared by hand, so the row does not depend on what LookFor returns for an unknown name.
    if (r.name == "no style") look.VideoStyle.clear();
    std::string got = buildMotionPrompt(cast, "", s, look);
    for (const auto& w : r.want) EXPECT_TRUE(has(got, w)) << r.name << ": wants " << w << "\n" << got;
    for (const auto& w : r.not_) EXPECT_FALSE(has(got, w)) << r.name << ": has " << w << "\n" << got;
    EXPECT_TRUE(got.ends_with("无字幕、无文字。")) << r.name;
  }
}

}  // namespace
}  // namespace pipeline
