/*
 * Turns a free-text style name into one Look and keeps later notes consistent with it. LookFor
 * trims the name, asks mediumOf for the medium and builds the image and video phrases from both.
 * Sanitize then uses that medium as the key into the strip-word table, and Prompt joins the image
 * phrase with the sanitised note. The language functions at the end follow the same pattern of
 * trimming, defaulting and comparing.
 */
#include "script/style.h"

#include <array>

#include "base/utf8.h"
#include "script/tables.h"
#include "script/types.h"

namespace script {
namespace {

using base::utf8::TrimSpace;

// Contains a known comic word, so a blank style resolves to the 2d medium.
constexpr std::string_view kDefaultStyle = "国漫厚涂";

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// "漫" names comics and animation (国漫, 动漫, 漫剧), but everyday words carry it too:
// 浪漫写实 is a live-action style. Known comic words win outright; otherwise the everyday
// words are blanked out before "漫" is looked for.
constexpr std::array<std::string_view, 12> kComicMan = {"漫画", "动漫", "国漫", "日漫", "美漫", "韩漫",
                                                        "漫剧", "条漫", "漫风", "漫改", "漫感", "动态漫"};
constexpr std::array<std::string_view, 13> kEverydayMan = {
    "浪漫", "弥漫", "漫步", "漫长", "漫天", "散漫", "烂漫", "漫游", "漫溢", "漫延", "漫山", "漫不经心", "漫无"};

bool namesComicMan(std::string_view style) {
  for (auto w : kComicMan) {
    if (style.find(w) != std::string_view::npos) return true;
  }
  std::string s(style);
  // Works on a copy. 浪漫写实 becomes a space followed by 写实, leaving no 漫, so the style is free to
  // match live below. The space also keeps the text on both sides from joining into a new word.
  for (auto w : kEverydayMan) {
    // One space as a count and a character: replacing with " " trips a false GCC 12 -Wrestrict warning.
    for (size_t at = s.find(w); at != std::string::npos; at = s.find(w, at)) s.replace(at, w.size(), 1, ' ');
  }
  return s.find("漫") != std::string::npos;
}

}  // namespace

// The order decides mixed names: 3d wins over 2d, so "CG 动画" is 3d, and 2d wins over live, so
// 浪漫国漫写实 is 2d. An empty result means no medium was recognised.
std::string mediumOf(std::string_view name) {
  if (containsAny(name, {"3D", "3d", "三维", "CG"})) return "3d";
  if (namesComicMan(name) || containsAny(name, {"动画", "插画", "水墨", "厚涂", "二次元", "手绘", "卡通"})) return "2d";
  if (containsAny(name, {"写实", "真人", "实拍", "电影感"})) return "live";
  return "";
}

Look LookFor(std::string_view style) {
  Look l;
  l.StyleName = std::string(TrimSpace(style));
  if (l.StyleName.empty()) l.StyleName = std::string(kDefaultStyle);
  l.Medium = mediumOf(l.StyleName);
  const std::string& n = l.StyleName;
  if (l.Medium == "2d") {
    l.ImageStyle = n + "二维动画画风（统一的线条与上色方式，角色为动画造型；不是真人实拍、不是照片、不是3D渲染）";
    l.VideoStyle = n + "二维动画画风，与首帧一致，全程不要变成真人实拍或3D动画";
  } else if (l.Medium == "3d") {
    l.ImageStyle = n + "三维动画画风（高品质CG渲染，统一的材质与光照；不是真人实拍、不是二维手绘）";
    l.VideoStyle = n + "三维动画画风，与首帧一致，全程不要变成真人实拍或二维手绘";
  } else if (l.Medium == "live") {
    l.ImageStyle =
        n + "（真人实拍电影质感：真实演员与实景，真实的皮肤、毛发与布料纹理，电影级布光与景深；不是插画、不是动漫、不是3D渲染）";
    // Unlike the other branches, this phrase leaves out the style name.
    l.VideoStyle = "真人实拍电影质感，与首帧一致，全程不要变成动漫、插画或3D动画";
  } else {
    l.ImageStyle = n + "（全片统一此画风，不要在真人与动漫之间切换）";
    l.VideoStyle = n + "，与首帧画风一致，全片统一，不要在真人与动漫之间切换";
  }
  return l;
}

Look lookOf(const Ctx& ctx) { return LookFor(ctx.Brief.Style); }

std::string Look::Sanitize(std::string_view text) const {
  std::string_view t = TrimSpace(text);
  const auto& strip = tables().mediumStripWords;
  auto words = strip.find(Medium);
  // A look without a medium has no strip list, so its text is only trimmed.
  if (words == strip.end() || t.empty()) return std::string(t);

  std::string kept;
  re2::StringPiece in(t.data(), t.size());
  re2::StringPiece clause;
  // Walks the text clause by clause, each taken with at most one closing separator. In
  // "高对比，\n油画质感\n暖光" under a live look the middle clause names oil painting and is dropped, giving
  // "高对比，暖光".
  while (!in.empty()) {
    if (!tables().clause.Match(in, 0, in.size(), RE2::UNANCHORED, &clause, 1)) break;
    bool foreign = false;
    std::string_view c(clause.data(), clause.size());
    for (const auto& w : words->second) {
      if (c.find(w) != std::string_view::npos) {
        foreign = true;
        break;
      }
    }
    if (!foreign) kept.append(c);
    // Measured from the start of the remaining input, so separators skipped before the clause are
    // consumed too.
    size_t consumed = static_cast<size_t>(clause.data() + clause.size() - in.data());
    in.remove_prefix(consumed);
  }
  std::string_view out = TrimSpace(kept);
  // Dropping clauses can leave a separator at either end. The full stop is kept here, and Prompt
  // removes it.
  out = base::utf8::Trim(out, U"，,；;");
  return std::string(out);
}

std::string Look::Prompt(std::string_view note) const {
  std::string n = Sanitize(note);
  std::string_view s = base::utf8::TrimRight(n, U"。");
  // A note equal to the style name would only repeat the image phrase, so it is left out, as is an
  // empty one.
  if (!s.empty() && s != StyleName) return "画风：" + ImageStyle + "。色调与光影：" + std::string(s);
  return "画风：" + ImageStyle;
}

std::string LanguageOf(std::string_view language) {
  std::string_view t = TrimSpace(language);
  if (t.empty()) return "普通话";
  return std::string(t);
}

std::string CharLanguage(std::string_view charLanguage, std::string_view projectLanguage) {
  std::string_view c = TrimSpace(charLanguage);
  std::string p = LanguageOf(projectLanguage);
  if (c.empty() || c == p) return "";
  // Matched as substrings, so 与全剧一致 counts as the series language.
  if (containsAny(c, {"留空", "一致", "同全剧", "默认"})) return "";
  const auto& mandarin = tables().mandarinNames;
  // Different names for Mandarin are one language: 国语 in a 华语 project yields empty, while 普通话 in a
  // 粤语 project is kept.
  if (mandarin.contains(std::string(c)) && mandarin.contains(p)) return "";
  return std::string(c);
}

}  // namespace script
