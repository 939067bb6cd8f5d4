/*
 * Turns project records into the prompt for each writing step. Digest functions render a record or
 * list as text, and each prompt function hands them as slots to fill, which sets them into its
 * template. Digests made of whole lines end with a line break, because templates may run straight
 * on after them. Later steps draw on earlier results in the Ctx: the bible on the blueprint, the
 * outline on the bible, and an episode on the outline and the scripts before it.
 */
#include "script/prompts.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"
#include "script/normalize.h"
#include "script/prompt_texts.h"
#include "script/style.h"
#include "script/tables.h"

namespace script {
namespace {

using base::utf8::TrimSpace;

constexpr int64_t kMinAutoEpisodes = 6;
constexpr int64_t kMaxAutoEpisodes = 24;
constexpr size_t kMemoryLines = 8;
constexpr size_t kLastSceneChars = 700;

// Owns its value, since digests are passed in as temporaries; name only views a literal at the
// call.
struct Slot {
  std::string_view name;
  std::string value;
};

// Replaces every {{name}} of the template by its slot's value; an unknown name stays.
std::string fill(std::string_view tpl, std::initializer_list<Slot> slots) {
  std::string out;
  out.reserve(tpl.size() * 2);
  size_t at = 0;
  while (at < tpl.size()) {
    size_t open = tpl.find("{{", at);
    // Without an opening or closing pair the rest is plain text, which the append after the loop
    // copies.
    if (open == std::string_view::npos) break;
    size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(tpl.substr(at, open - at));
    std::string_view name = tpl.substr(open + 2, close - open - 2);
    auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.name == name; });
    if (it != slots.end()) {
      // Values go straight to the output and are not searched again, so double braces in an idea
      // or a script stay as written.
      out.append(it->value);
    } else {
      out.append(tpl.substr(open, close + 2 - open));
    }
    at = close + 2;
  }
  out.append(tpl.substr(at));
  return out;
}

// Blankness is judged on the trimmed text, but a text that counts is returned with its spaces.
std::string orDefault(std::string_view s, std::string_view fallback) {
  return TrimSpace(s).empty() ? std::string(fallback) : std::string(s);
}

std::string joined(const base::List<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items.Items(), sep));
}

bool hasScript(const store::Episode& e) { return e.Script.has_value(); }

// The pointer leads into the caller's episodes and is valid only as long as they are; it is null
// when no episode has the number.
const store::Episode* episodeNumbered(std::span<const store::Episode> episodes, int64_t n) {
  for (const auto& e : episodes) {
    if (e.Num == n) return &e;
  }
  return nullptr;
}

// Whole-number division comes first, then the limits, so per must not be zero. At 5 seconds a
// line, 60 seconds give 12 lines, while 30 give 6, raised to the lower limit of 8.
int64_t clampDiv(int64_t seconds, int64_t per, int64_t lo, int64_t hi) { return std::clamp(seconds / per, lo, hi); }

std::string lookRule(const Look& look) {
  std::string rule = fmt::format("visual_style 必须以项目画风「{}」为准，只补充色调、光影、质感，不得引入其他画风或媒介",
                                 look.StyleName);
  const auto& rules = tables().mediumRules;
  if (auto it = rules.find(look.Medium); it != rules.end()) rule += "（" + it->second + "）";
  return rule + "。";
}

// A positive count wins over the automatic flag, so once a season length is set the prompts stop
// asking for one.
bool countIsAuto(const Brief& b) { return b.AutoEps && b.Episodes <= 0; }

std::string dimensionList() {
  std::vector<std::string> parts;
  for (const auto& d : doctorDimensions) parts.push_back(fmt::format("{}={}", d.Key, d.Label));
  return fmt::format("{}", fmt::join(parts, "，"));
}

}  // namespace

std::string_view systemPrompt() { return kSystemPrompt; }

// ----- digests -----

std::string episodesText(const Brief& b) {
  if (countIsAuto(b)) return fmt::format("由编剧按故事体量决定（{}–{} 集）", kMinAutoEpisodes, kMaxAutoEpisodes);
  return fmt::format("{} 集", b.Episodes);
}

// Blank fields are replaced by a stated default, so their labels are not left without a value; an
// empty working title drops its whole line.
std::string briefDigest(const Brief& b) {
  std::string out = fmt::format("创意：{}\n题材：{}\n画风：{}\n画幅：{}\n对白语言：{}\n集数：{}，每集约 {} 秒\n",
                                orDefault(b.Idea, "（未指定，请依据参考爆款自拟原创选题）"), orDefault(b.Genre, "不限"),
                                orDefault(b.Style, "国漫厚涂"), orDefault(b.Aspect, "9:16"), LanguageOf(b.Language),
                                episodesText(b), b.EpSeconds);
  if (!b.Title.empty()) out += fmt::format("暂定剧名：{}\n", b.Title);
  return out;
}

std::string hitsDigest(std::span<const store::Hit> hits) {
  if (hits.empty()) return "（未选择参考爆款，请依据题材自行调用爆款规律）\n";
  std::string out;
  for (const auto& h : hits) {
    out += fmt::format("- {} [{}/{}] 钩子：{}｜冲突：{}｜节拍：{}｜反转：{}｜卡点：{}｜爽点：{}｜爆因：{}\n", h.Title, h.Genre,
                       h.Platform, h.Hook, h.CoreConflict, joined(h.Beats, " / "), joined(h.Reversals, " / "),
                       h.Paywall, joined(h.Satisfaction, "、"), h.Why);
  }
  return out;
}

std::string blueprintDigest(const std::optional<store::Blueprint>& bp) {
  if (!bp) return "";
  return fmt::format("定位：{}\n受众：{}\n核心钩子：{}\n公式：{}\n借鉴结构：{}\n原创改造：{}\n卖点：{}\n禁区：{}\n",
                     bp->Positioning, bp->Audience, bp->CoreHook, bp->Formula, joined(bp->Borrowed, "；"),
                     joined(bp->Original, "；"), joined(bp->SellingPoints, "；"), joined(bp->Avoid, "；"));
}

std::string bibleDigest(const std::optional<store::Bible>& b) {
  if (!b) return "";
  return fmt::format("剧名：{}\n一句话：{}\n基调：{}\n世界观：{}\n视觉风格：{}\n季主线：{}\n", b->Title, b->Logline, b->Tone,
                     b->World, b->VisualStyle, b->SeasonArc);
}

// The key=name form lets the model return keys yet use names in spoken text. looks adds the
// appearance, which only the storyboard prompt requests; a language shows only when the card names
// one.
std::string charactersDigest(std::span<const store::Character> characters, bool looks) {
  std::string out;
  for (const auto& c : characters) {
    out += fmt::format("- {}={}（{}，{}，{}）性格：{}；动机：{}", c.Key, c.Name, c.Role, c.Gender, c.Age, c.Personality,
                       c.Motivation);
    if (looks) out += fmt::format("；外观：{}", c.Appearance);
    if (std::string_view lang = TrimSpace(c.Language); !lang.empty()) out += fmt::format("；对白语言：{}", lang);
    out += "\n";
  }
  return out;
}

std::string scenesDigest(std::span<const store::Scene> scenes) {
  std::string out;
  for (const auto& s : scenes) {
    out += fmt::format("- {}={}（{}，{}）{}\n", s.Key, s.Name, s.TimeOfDay, s.Mood, s.Description);
  }
  return out;
}

// There is no line break at the end, so it can stand inside a template line; neighbours adds its
// own. Numbers get at least two digits: 7 gives EP07, 100 gives EP100.
std::string episodeLine(const store::Episode& e) {
  return fmt::format("EP{:02d}《{}》{} {}｜开场钩子：{}｜反转：{}｜结尾钩子：{}", e.Num, e.Title,
                     e.Paywall ? "【付费卡点】" : "", e.Synopsis, e.HookOpen, e.TurningPoint, e.Cliffhanger);
}

std::string neighbours(std::span<const store::Episode> episodes, int64_t n) {
  std::string out;
  for (const auto& e : episodes) {
    if (e.Num >= n - 1 && e.Num <= n + 1) out += episodeLine(e) + "\n";
  }
  return out;
}

std::string storySoFar(const Ctx& ctx, int64_t n) {
  std::vector<std::string> lines;
  for (const auto& e : ctx.Episodes) {
    if (e.Num >= n || !hasScript(e)) continue;
    const store::Script& s = *e.Script;
    // The script's own summary comes before the outline's, since the story may have changed in the
    // writing.
    lines.push_back(fmt::format("EP{:02d}《{}》{}｜结尾：{}", e.Num, e.Title, orDefault(s.Logline, e.Synopsis),
                                orDefault(s.Cliffhanger, e.Cliffhanger)));
  }
  if (lines.empty()) return "";
  // Drops from the front: 11 lines lose the first 3. What stays is the end of ctx.Episodes in its
  // own order, so that list must be in episode order for these to be the latest.
  if (lines.size() > kMemoryLines) lines.erase(lines.begin(), lines.end() - kMemoryLines);
  std::string out = fmt::format("{}", fmt::join(lines, "\n"));
  const store::Episode* prev = episodeNumbered(ctx.Episodes, n - 1);
  // Only the episode directly before n gives its closing scene. With 1 to 3 written, episode 5
  // gets three summary lines and no closing text.
  if (prev && hasScript(*prev) && !prev->Script->Scenes.empty()) {
    store::Script last;
    last.Scenes.push_back(prev->Script->Scenes.back());
    std::string text(TrimSpace(ScriptText(last, ctx.Characters)));
    out += "\n【上一集结尾原文】\n" + base::utf8::Ellipsize(text, kLastSceneChars);
  }
  return out;
}

std::string memorySection(const Ctx& ctx, int64_t n) {
  std::string story = storySoFar(ctx, n);
  if (story.empty()) return "";
  return "【前情（已定稿剧本）——本集必须与之连贯：开场紧接上一集结尾的时间线、地点与人物状态；人物关系、已揭示的秘密、伤势、道具与称谓不得矛盾】\n" +
         story + "\n";
}

std::string langRule(const Brief& b) {
  return fmt::format("台词一律使用{}（角色卡注明其他语言的角色除外），不要中英夹杂。", LanguageOf(b.Language));
}

// Sanitize can leave nothing of the bible's style, and without a bible there is none to use; the
// style name then takes its place.
std::string visualNotes(const Ctx& ctx) {
  Look look = lookOf(ctx);
  if (ctx.Bible) {
    std::string notes = look.Sanitize(ctx.Bible->VisualStyle);
    if (!notes.empty()) return notes;
  }
  return look.StyleName;
}

// Suggests two episodes at about 30% and 70% of the season. For n above 3 the results satisfy 2 <=
// a < b <= n; for shorter seasons both are simply n.
std::pair<int64_t, int64_t> paywallSlots(int64_t n) {
  if (n <= 3) return {n, n};
  // Adding 0.5 before the cast rounds to the nearest number: n = 12 gives 4.1, so 4, and for b
  // 8.9, so 8.
  auto a = static_cast<int64_t>(0.3 * static_cast<double>(n) + 0.5);
  // n = 4 lands here: 1.7 is cut to 1 and raised to 2, so the first episode is not suggested. b is
  // then 3.
  if (a <= 1) {
    a = 2;
  } else if (a > n - 1) {
    a = n - 1;
  }
  auto b = static_cast<int64_t>(0.7 * static_cast<double>(n) + 0.5);
  if (b < a + 1) {
    b = a + 1;
  } else if (b > n) {
    b = n;
  }
  return {a, b};
}

// ----- prompts -----

std::string blueprintPrompt(const Ctx& ctx) {
  return fill(kBlueprintPrompt.Text, {{"brief", briefDigest(ctx.Brief)}, {"hits", hitsDigest(ctx.Brief.Hits)}});
}

std::string biblePrompt(const Ctx& ctx) {
  bool autoCount = countIsAuto(ctx.Brief);
  // Shares autoCount with the episodesMember slot below; if they differed, the rules could ask for
  // a count that the JSON sample has no place for.
  std::string episodesRule =
      autoCount ? fmt::format("按故事体量与季主线给出第一季建议集数 episodes（{}–{} 的整数，故事越复杂集数越多）。\n",
                              kMinAutoEpisodes, kMaxAutoEpisodes)
                : "";
  return fill(kBiblePrompt.Text, {{"brief", briefDigest(ctx.Brief)},
                                  {"blueprint", blueprintDigest(ctx.Blueprint)},
                                  {"lookRule", lookRule(lookOf(ctx))},
                                  {"language", LanguageOf(ctx.Brief.Language)},
                                  {"episodesRule", episodesRule},
                                  {"episodesMember", autoCount ? "\"episodes\":建议集数,\n  " : ""}});
}

std::string outlinePrompt(const Ctx& ctx) {
  // The count is used as it is, so an automatic season must have its number settled before this;
  // zero would ask for an outline of no episodes.
  int64_t n = ctx.Brief.Episodes;
  auto [a, b] = paywallSlots(n);
  return fill(kOutlinePrompt.Text, {{"count", std::to_string(n)},
                                    {"paywallA", std::to_string(a)},
                                    {"paywallB", std::to_string(b)},
                                    {"bible", bibleDigest(ctx.Bible)},
                                    {"characters", charactersDigest(ctx.Characters, false)},
                                    {"scenes", scenesDigest(ctx.Scenes)},
                                    {"blueprint", blueprintDigest(ctx.Blueprint)}});
}

std::string episodePrompt(const Ctx& ctx, const store::Episode& ep) {
  return fill(kEpisodePrompt.Text, {{"num", std::to_string(ep.Num)},
                                    {"seconds", std::to_string(ctx.Brief.EpSeconds)},
                                    {"lines", std::to_string(clampDiv(ctx.Brief.EpSeconds, 5, 8, 24))},
                                    {"langRule", langRule(ctx.Brief)},
                                    {"bible", bibleDigest(ctx.Bible)},
                                    {"characters", charactersDigest(ctx.Characters, false)},
                                    {"scenes", scenesDigest(ctx.Scenes)},
                                    {"memory", memorySection(ctx, ep.Num)},
                                    {"neighbours", neighbours(ctx.Episodes, ep.Num)},
                                    {"episodeLine", episodeLine(ep)}});
}

std::string doctorPrompt(const Ctx& ctx, const store::Script& script, const store::Episode& ep) {
  return fill(kDoctorPrompt.Text, {{"num", std::to_string(ep.Num)},
                                   {"dimensions", dimensionList()},
                                   {"hits", hitsDigest(ctx.Brief.Hits)},
                                   {"memory", memorySection(ctx, ep.Num)},
                                   {"episodeLine", episodeLine(ep)},
                                   {"script", ScriptText(script, ctx.Characters)}});
}

std::string revisePrompt(const Ctx& ctx, const store::Script& script, const store::DoctorReport& report,
                         const store::Episode& ep) {
  std::string notes;
  for (const auto& i : report.Issues) notes += fmt::format("- {} → {}\n", i.Issue, i.Fix);
  for (const auto& d : report.Dimensions) {
    // Scores of 75 and above add no note, so strong parts are left alone. The label is what
    // NormalizeReport fills in, so the report should have passed through it first.
    if (d.Score < 75) notes += fmt::format("- 提升「{}」：{}\n", d.Label, d.Comment);
  }
  return fill(kRevisePrompt.Text, {{"num", std::to_string(ep.Num)},
                                   {"langRule", langRule(ctx.Brief)},
                                   {"notes", notes},
                                   {"characters", charactersDigest(ctx.Characters, false)},
                                   {"scenes", scenesDigest(ctx.Scenes)},
                                   {"memory", memorySection(ctx, ep.Num)},
                                   {"script", ScriptText(script, ctx.Characters)}});
}

// Plans about 6 seconds a shot, within 5 to 14: 60 seconds give 10 shots, while 120 give 20, held
// to 14. Appearances are included because the drawing prompts have to describe people.
std::string storyboardPrompt(const Ctx& ctx, const store::Script& script, const store::Episode& ep) {
  return fill(kStoryboardPrompt.Text, {{"num", std::to_string(ep.Num)},
                                       {"shots", std::to_string(clampDiv(ctx.Brief.EpSeconds, 6, 5, 14))},
                                       {"aspect", orDefault(ctx.Brief.Aspect, "9:16")},
                                       {"seconds", std::to_string(ctx.Brief.EpSeconds)},
                                       {"style", lookOf(ctx).StyleName},
                                       {"language", LanguageOf(ctx.Brief.Language)},
                                       {"visual", visualNotes(ctx)},
                                       {"characters", charactersDigest(ctx.Characters, true)},
                                       {"scenes", scenesDigest(ctx.Scenes)},
                                       {"script", ScriptText(script, ctx.Characters)}});
}

std::string radarPrompt(std::string_view text) { return fill(kRadarPrompt.Text, {{"text", std::string(text)}}); }

}  // namespace script
