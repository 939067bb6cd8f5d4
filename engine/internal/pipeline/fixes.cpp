/*
 * Holds the retake failure codes in one table built on first use, and answers exact-code lookups
 * from an index of pointers into its rows.
 */
#include "pipeline/fixes.h"

#include <map>

namespace pipeline {

const std::vector<FixCode>& FixCodes() {
  // The index and callers keep addresses of these rows, so the vector must stay unmodified once
  // built.
  static const std::vector<FixCode> table = {
      {"F-ID-DRIFT", "身份漂移（脸/发型/服装变了）", "keyframe",
       "身份锁定：严格按角色设定图的脸型、五官、发型与服装，不改变任何身份特征"},
      {"F-STATE", "状态回退（服装/伤势/道具）", "keyframe",
       "状态锁定：服装、伤势、妆发与道具状态与上一镜一致，不得回退或凭空变化"},
      {"F-COUNT", "人数错误 / 多出人物", "keyframe",
       "人数锁定：画面中只允许出现分镜列出的角色，各出现一次，禁止路人、倒影或重复人物"},
      {"F-SCREEN-DIR", "左右翻转 / 越轴", "keyframe",
       "方向锁定：保持与上一镜相同的屏幕方向与 180° 轴线，人物左右位置不得镜像"},
      {"F-CONTINUITY", "与上一镜接不上", "keyframe", "承接锁定：首帧严格承接上一镜尾帧的人物位置、姿态、视线与道具"},
      {"F-CAMERA", "运镜失控 / 多个运镜", "video",
       "运镜锁定：只执行一个主运镜，平滑稳定，不叠加其他运镜，不出现故障式抖动"},
      {"F-LIPSYNC", "口型错 / 非说话者张嘴", "video", "口型锁定：只有说话者在台词时段开口，其余人物全程闭口"},
      {"F-DIALOGUE", "台词加词漏词 / 语速不对", "video",
       "台词锁定：逐字说完引号内台词，语速自然，不加词不漏词，说完嘴唇静止"},
      {"F-AUDIO", "自动配乐 / 旁白 / 字幕", "video", "声轨锁定：不要任何背景音乐、旁白或字幕，只保留对白与环境声"},
      {"F-PHYSICS", "动作漂浮 / 没有重量", "video", "物理锁定：动作按准备→发力→接触→反作用→落定完成，有重量感与惯性"},
  };
  return table;
}

const FixCode* FindFixCode(std::string_view code) {
  // The transparent std::less<> lets find compare a string_view directly, without building a
  // std::string.
  static const std::map<std::string, const FixCode*, std::less<>> index = [] {
    std::map<std::string, const FixCode*, std::less<>> m;
    // emplace keeps the first row of a repeated code; a later duplicate would be listed but not
    // findable.
    for (const FixCode& f : FixCodes()) m.emplace(f.Code, &f);
    return m;
  }();
  auto it = index.find(code);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace pipeline
