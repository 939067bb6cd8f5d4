/*
 * Fills the word lists and settings that the prompt builders and the look filter share, on the
 * first call to tables().
 */
#include "script/tables.h"

namespace script {
namespace {

Tables* build() {
  auto* t = new Tables();
  t->roleTemperature = {{"writer", 0.85}, {"doctor", 0.3}, {"board", 0.5}, {"radar", 0.3}};
  t->mediumRules = {
      {"live", "写实项目不得写插画、漫画、动漫、壁画、古画、水墨、油画等"},
      {"2d", "动画项目不得写真人、实拍、照片等"},
      {"3d", "三维项目不得写真人实拍、手绘、水墨等"},
  };
  t->mandarinNames = {"普通话", "中文", "汉语", "国语", "华语", "中文普通话"};
  // Keys must equal the strings mediumOf returns. The empty medium has no entry, so its notes pass
  // unfiltered. Words are matched as substrings of a clause.
  t->mediumStripWords = {
      {"live", {"插画", "漫画", "动漫", "动画", "二次元", "卡通", "手绘", "厚涂", "赛璐璐", "线描", "水墨", "工笔",
                "壁画", "古画", "国画", "版画", "油画", "水彩", "皴法", "绘本", "Q版", "3D渲染", "三维渲染", "CG渲染"}},
      {"2d", {"真人", "实拍", "照片", "摄影棚", "写实摄影", "3D渲染", "三维渲染"}},
      {"3d", {"真人", "实拍", "照片", "手绘", "水墨", "线描", "赛璐璐", "厚涂"}},
  };
  t->shotKinds = {"dialogue", "multi", "action", "establishing", "emotion"};
  return t;
}

}  // namespace

const Tables& tables() {
  static const Tables* t = build();  // never freed: readers may outlive static destruction
  return *t;
}

}  // namespace script
