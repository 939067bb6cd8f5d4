/*
 * Covers the text helpers with tables of cases, then AuditShots one check at a time, and finally
 * the summary line. The shots set only the fields that the check in question reads, which keeps
 * the other checks from changing them.
 */
#include "script/audit.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace script {
namespace {

// Repeats one Han character n times, so speaking time follows directly from n: 9 take 2 seconds,
// 18 take 4 and 45 take 10.
std::string Han(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "字";
  return s;
}

TEST(SpeechSeconds, CountsCJKAndWords) {
  struct Case {
    std::string text;
    double want;
  };
  // Punctuation, full-width or not, costs no time but separates words. "AI生成" shows a word ending
  // at a CJK character without a space, and the full-width "Ｏｋ１" is one word, 1 / 2.5 = 0.4.
  const Case cases[] = {
      {Han(9), 2},
      {Han(9) + "，AI 2024！", 2 + 0.8},
      {"ひらがなカタカナ", 8 / 4.5},
      {"안녕하세요", 5 / 4.5},
      {"Hello, world", 0.8},
      {"AI生成", 0.4 + 2 / 4.5},
      {"。，！？……", 0},
      {"", 0},
      {"Ｏｋ１", 0.4},
  };
  for (const auto& c : cases) EXPECT_NEAR(SpeechSeconds(c.text), c.want, 1e-9) << c.text;
}

TEST(CameraMoves, GroupsInTextOrder) {
  struct Case {
    const char* camera;
    std::vector<std::string> want;
  };
  // The third case has two words of one group and expects only the first of them.
  const Case cases[] = {
      {"中景，缓慢推近后快速左摇", {"推近", "左摇"}},
      {"横摇接推进", {"横摇", "推进"}},
      {"推近再推进", {"推近"}},
      {"缓推至特写", {"缓推"}},
      {"跟拍，环绕，变焦，升降", {"跟拍", "环绕", "变焦", "升降"}},
      {"固定机位", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cameraMoves(c.camera), c.want) << c.camera;
}

TEST(AddItem, OncePerList) {
  struct Case {
    const char* list;
    const char* want;
  };
  // The second and fourth cases have stray separators at the ends, which must vanish; the last
  // already holds the item.
  const Case cases[] = {
      {"", "X"},
      {" 、，", "X"},
      {"多余人物", "多余人物、X"},
      {"，多余人物；", "多余人物、X"},
      {"多余人物、X", "多余人物、X"},
  };
  for (const auto& c : cases) EXPECT_EQ(addItem(c.list, "X"), c.want) << c.list;
}

TEST(AuditShots, LineLength) {
  struct Case {
    const char* name;
    size_t chars;
    int64_t duration;
    int64_t want;
    bool warned;
  };
  // The 45-character line needs 11 seconds. At 6 it is raised to the limit and warned about, at 10
  // only warned about, and at 12 it fits and stays untouched.
  const Case cases[] = {
      {"18 chars in 4 s", 18, 4, 5, false},
      {"18 chars in 8 s", 18, 8, 8, false},
      {"45 chars in 6 s", 45, 6, 10, true},
      {"45 chars in 10 s", 45, 10, 10, true},
      {"45 chars in 12 s", 45, 12, 12, false},
  };
  for (const auto& c : cases) {
    ShotPlan s;
    s.Dialogue = Han(c.chars);
    s.Duration = c.duration;
    auto [out, audit] = AuditShots({s});
    EXPECT_EQ(out[0].Duration, c.want) << c.name;
    EXPECT_EQ(audit.SpeechFixed, c.want != c.duration ? 1 : 0) << c.name;
    if (c.warned) {
      // Stops here on a wrong count, since the next line reads element 0.
      ASSERT_EQ(audit.Warnings.size(), 1u) << c.name;
      EXPECT_EQ(audit.Warnings[0], "S01 台词约需 11 秒，超过单镜 10 秒上限，建议拆镜或精简台词");
    } else {
      EXPECT_TRUE(audit.Warnings.empty()) << c.name;
    }
  }

  // Nine CJK characters and two Latin words need 2 + 0.8 + 1 = 3.8, so 4 seconds.
  ShotPlan mixed;
  mixed.Dialogue = Han(9) + " OK Google";
  mixed.Duration = 3;
  EXPECT_EQ(AuditShots({mixed}).first[0].Duration, 4);
}

TEST(AuditShots, CameraNote) {
  ShotPlan two;
  two.Camera = "近景，缓慢推近后右摇";
  two.Avoid = "多余人物";
  ShotPlan fixed;
  // Names two moves, so "固定" alone is what keeps the note away.
  fixed.Camera = "固定机位，推近后右摇";
  ShotPlan one;
  one.Camera = "推近再推进";
  ShotPlan again = two;
  // Already carries the exact note, as after an earlier audit; the text must not grow.
  again.Avoid = "只保留「推近」一个主运镜，不叠加其他运镜";

  auto [out, audit] = AuditShots({two, fixed, one, again});
  EXPECT_EQ(out[0].Avoid, "多余人物、只保留「推近」一个主运镜，不叠加其他运镜");
  EXPECT_EQ(out[1].Avoid, "");
  EXPECT_EQ(out[2].Avoid, "");
  EXPECT_EQ(out[3].Avoid, "只保留「推近」一个主运镜，不叠加其他运镜");
  // The first and the last shot: a conflict counts even where the note was present.
  EXPECT_EQ(audit.CameraFixed, 2);
}

TEST(AuditShots, ContinuityFromThePreviousShot) {
  auto shot = [](const char* scene, const char* open, const char* close, const char* cont, const char* trans) {
    ShotPlan s;
    s.SceneKey = scene;
    s.OpenState = open;
    s.CloseState = close;
    s.Continuity = cont;
    s.Transition = trans;
    return s;
  };
  // Each shot is compared with the one before it. The fade and the new scene both follow a
  // non-empty closing state, so the transition and the scene key are the sole reasons they stay
  // empty.
  std::vector<ShotPlan> in = {
      shot("s1", "", " 她握紧信封 ", "开场", "cut"),
      shot("s1", "", "他转身", "开场", "cut"),        // both filled
      shot("s1", "自带首帧", "", "", "cut"),           // continuity filled only
      shot("s1", "", "x", "", "cut"),                  // previous close is empty: nothing
      shot("s1", "", "y", "", "fade"),                 // fade: nothing
      shot("s2", "", "", "", "cut"),                   // another scene: nothing
  };
  const auto before = in;
  auto [out, audit] = AuditShots(in);
  EXPECT_EQ(in, before);

  EXPECT_EQ(out[0].OpenState, "");
  EXPECT_EQ(out[0].Continuity, "开场");
  // The spaces around the first shot's closing state are trimmed before it is copied.
  EXPECT_EQ(out[1].OpenState, "她握紧信封");
  EXPECT_EQ(out[1].Continuity, "承接上一镜尾帧：她握紧信封");
  EXPECT_EQ(out[2].OpenState, "自带首帧");
  EXPECT_EQ(out[2].Continuity, "承接上一镜尾帧：他转身");
  EXPECT_EQ(out[3].Continuity, "");
  EXPECT_EQ(out[4].OpenState, "");
  EXPECT_EQ(out[5].OpenState, "");
  // The second shot had two fields filled but counts once; the third adds the other.
  EXPECT_EQ(audit.ContinuityFixed, 2);
}

TEST(Audit, Summary) {
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((Audit{2, 0, 1, {}}).Summary(), "台词超时 2 处已延长镜头，首尾帧承接 1 处已补全");
  EXPECT_EQ((Audit{0, 3, 0, {"w"}}).Summary(), "运镜冲突 3 处已锁定主运镜");
  EXPECT_EQ((Audit{}).Summary(), "");
}

}  // namespace
}  // namespace script
