/*
 * Pins the failure-code table row by row, the exactness of its lookup and the JSON text of one
 * row.
 */
#include "pipeline/fixes.h"

#include <set>

#include <gtest/gtest.h>

#include "base/json.h"

namespace pipeline {
namespace {

// The codes, their order and their stages are what stored shots, retake requests and
// the front-end rely on.
TEST(FixCodes, TablePinned) {
  // Tuples run code, stage, label, while FixCode declares Label before Stage; all are strings, so
  // a swap still compiles.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"F-ID-DRIFT", "keyframe", "身份漂移（脸/发型/服装变了）"},
      {"F-STATE", "keyframe", "状态回退（服装/伤势/道具）"},
      {"F-COUNT", "keyframe", "人数错误 / 多出人物"},
      {"F-SCREEN-DIR", "keyframe", "左右翻转 / 越轴"},
      {"F-CONTINUITY", "keyframe", "与上一镜接不上"},
      {"F-CAMERA", "video", "运镜失控 / 多个运镜"},
      {"F-LIPSYNC", "video", "口型错 / 非说话者张嘴"},
      {"F-DIALOGUE", "video", "台词加词漏词 / 语速不对"},
      {"F-AUDIO", "video", "自动配乐 / 旁白 / 字幕"},
      {"F-PHYSICS", "video", "动作漂浮 / 没有重量"},
  };
  const auto& table = FixCodes();
  // Stops here on a size mismatch, since the loop would index past a shorter table.
  ASSERT_EQ(table.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [code, stage, label] = want[i];
    EXPECT_EQ(table[i].Code, code) << i;
    EXPECT_EQ(table[i].Stage, stage) << code;
    EXPECT_EQ(table[i].Label, label) << code;
    EXPECT_FALSE(table[i].Hint.empty()) << code;
    // Compares addresses: the lookup must return the table's own row, not an equal copy.
    EXPECT_EQ(FindFixCode(code), &table[i]) << code;
  }
  EXPECT_EQ(table[0].Hint, "身份锁定：严格按角色设定图的脸型、五官、发型与服装，不改变任何身份特征");
  EXPECT_EQ(table[3].Hint, "方向锁定：保持与上一镜相同的屏幕方向与 180° 轴线，人物左右位置不得镜像");
  EXPECT_EQ(table[9].Hint, "物理锁定：动作按准备→发力→接触→反作用→落定完成，有重量感与惯性");
}

TEST(FixCodes, LookupIsExact) {
  // "F-CAMERA " fails on its trailing space although F-CAMERA is row 5: the lookup neither trims
  // nor folds case.
  for (const char* code : {"", "f-camera", "F-CAMERA ", "F-NOPE"}) EXPECT_EQ(FindFixCode(code), nullptr) << code;
}

TEST(FixCodes, JsonShape) {
  auto text = base::json::Encode(FixCodes()[6]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"code":"F-LIPSYNC","label":"口型错 / 非说话者张嘴","stage":"video","hint":"口型锁定：只有说话者在台词时段开口，其余人物全程闭口"})");
}

}  // namespace
}  // namespace pipeline
