/*
 * Writes stories without a model: each operation waits a simulated time, picks a story family by
 * keywords in the brief, and fills that family's templates with draws from a generator seeded by
 * the project's own data. Equal input therefore gives equal output, while the waiting time varies.
 * Most results then pass through the shared repair functions such as FixBible or FixShots before
 * they are returned with a fixed token count. The order of the draws is part of the result:
 * adding, removing or moving one changes the picks after it.
 */
#include "script/mock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fs.h"
#include "base/num.h"
#include "base/utf8.h"
#include "script/hits.h"
#include "script/internal.h"
#include "script/normalize.h"
#include "script/prompts.h"
#include "script/style.h"

namespace script {


namespace {

// Slot order is the same as for {A}, {B}, {V} and {S} in fill; cast uses these names when the
// project has fewer than four characters.
constexpr std::array<std::string_view, 4> kDefaultNames{"主角", "搭档", "反派", "助手"};

// The wait is a base in milliseconds, before Delay applies speed and variation. The token counts
// are reported as they stand, whatever the length of the text.
struct OpCost {
  int64_t waitMs;
  int64_t in;
  int64_t out;
};

constexpr OpCost kBlueprint{2200, 1800, 700};
constexpr OpCost kBible{3000, 2600, 1800};
constexpr OpCost kOutline{3200, 3000, 2600};
constexpr OpCost kEpisode{2800, 2400, 1500};
constexpr OpCost kDoctor{1800, 2000, 600};
constexpr OpCost kRevise{2400, 2600, 1500};
constexpr OpCost kStoryboard{2600, 2200, 2400};
constexpr OpCost kAnalyzeHit{2000, 1200, 900};

// Sets no cost and no fallback fields, so those keep their defaults.
Usage mockUsage(const OpCost& op) {
  Usage u;
  u.Model = "mock";
  u.In = op.in;
  u.Out = op.out;
  return u;
}

// The wait factor only varies the pacing, so it comes from one unseeded process source.
double waitFactor() {
  // The generator is shared by all calls in the process and changes with each draw, hence the
  // lock. Story content never draws from it, so concurrent calls cannot disturb each other's
  // picks.
  static std::mutex mu;
  static base::Rand rng(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        0x9e3779b97f4a7c15ull);
  std::lock_guard lk(mu);
  return rng.Float64();
}

// Waits the operation's simulated time; the token's error when it fires first.
base::Error simulate(const MockWriter& w, const base::Token& tok, const OpCost& op) {
  // The hold comes before the sleep, so the simulated time starts only once the hold is released.
  // The token ends either one.
  TRY(base::WaitWhileExists(tok, w.Hold));
  return tok.Sleep(std::chrono::milliseconds(w.Delay(op.waitMs, waitFactor())));
}

// Value and usage stay at their defaults, so a call stopped during its wait reports no tokens.
template <class T>
Reply<T> canceled(base::Error err) {
  Reply<T> r;
  r.err = std::move(err);
  return r;
}



bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool containsAny(std::string_view hay, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return contains(hay, n); });
}

// An empty list returns an empty string without drawing, so it does not move the generator on.
std::string pick(base::Rand& rng, const std::vector<std::string>& list) {
  if (list.empty()) return "";
  return list[static_cast<size_t>(rng.Intn(static_cast<int64_t>(list.size())))];
}

// Matches by substring, so one character such as 街 or 林 anywhere in the name makes the scene an
// exterior. A scene 客厅 without a time of day becomes "内景 客厅 日".
std::string heading(const store::Scene& s) {
  std::string_view place =
      containsAny(s.Name, {"街", "路", "林", "原", "都市", "花园", "广场", "废墟"}) ? "外景" : "内景";
  return fmt::format("{} {} {}", place, s.Name, nz(s.TimeOfDay, "日"));
}

// Returns keys in the order of the character list, not in the order of mention. Nameless
// characters are skipped because an empty needle is found in any text.
std::vector<std::string> charsIn(std::span<const store::Character> characters, std::string_view text) {
  std::vector<std::string> keys;
  for (const auto& c : characters) {
    if (!c.Name.empty() && contains(text, c.Name)) keys.push_back(c.Key);
  }
  return keys;
}

// An unknown key yields a scene named after the key itself, so the shot texts built from the name
// still have something to show.
store::Scene sceneByKey(std::span<const store::Scene> scenes, const std::string& key) {
  for (const auto& s : scenes) {
    if (s.Key == key) return s;
  }
  store::Scene s;
  s.Key = key;
  s.Name = key;
  return s;
}

store::Beat beat(std::string type, std::string character, std::string text, std::string emotion) {
  return store::Beat{std::move(type), std::move(character), std::move(text), std::move(emotion)};
}

int64_t clampInt(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }

// The best-matching built-in formula for a hit analysis: 2 per tag and 1 per genre part
// found in the text; ties go to the earlier hit.
store::Hit bestFormula(std::string_view text) {
  // A local copy that best points into; the result is copied out on return, so the pointer never
  // outlives it.
  std::vector<store::Hit> hits = builtinHits();
  const store::Hit* best = nullptr;
  // Starts below zero so that the first formula is taken even when nothing matches. A text with no
  // known tag or genre still gets a formula.
  int bestScore = -1;
  for (const auto& h : hits) {
    if (h.Kind != "formula") continue;
    int score = 0;
    for (const auto& tag : h.Tags) {
      if (contains(text, tag)) score += 2;
    }
    std::string_view genre = h.Genre;
    // Walks the genre parts between the separators: "A·B" is tested as "A", then as "B". The bound
    // includes the end of the string so that a trailing separator leads to one empty part, which
    // is skipped.
    for (size_t start = 0; start <= genre.size();) {
      size_t dot = genre.find("·", start);
      std::string_view part = genre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (!part.empty() && contains(text, part)) score += 1;
      if (dot == std::string_view::npos) break;
      // The separator takes more than one byte in UTF-8, so the step uses its size; adding 1 would
      // land inside the character.
      start = dot + std::string_view("·").size();
    }
    if (score > bestScore) {
      best = &h;
      bestScore = score;
    }
  }
  if (best) return *best;
  // Reached only when the list has no formula at all.
  return hits.empty() ? store::Hit{} : hits.front();
}

// Speech and action shots share the scene key; the rest is filled per shape.
ShotPlan establishingShot(const std::string& sceneKey, const store::Scene& s, const std::string& visual) {
  // Makes no random draws and sets neither characters nor duration; Storyboard assigns the
  // duration later. The first camera move is used here, while the beats draw from the moves after
  // it.
  ShotPlan p;
  p.SceneKey = sceneKey;
  p.Kind = "establishing";
  p.Camera = std::string(mockCameraMoves()[0]);
  p.Composition = s.Name + "全景，空间纵深感强";
  p.Action = s.Description;
  p.Emotion = s.Mood;
  p.Transition = "fade";
  p.Continuity = "转场：建立新场景空间";
  p.Goal = "建立" + s.Name + "的空间与氛围";
  p.Blocking = "空镜，画面中没有人物；" + s.Name + "的主要陈设清晰可辨";
  p.OpenState = s.Name + "全景，" + s.TimeOfDay;
  p.CloseState = "镜头停在" + s.Name + "的中心陈设";
  p.CameraEnd = "中景，焦点落在场景中心";
  p.Audio = s.Mood + "的环境底噪";
  p.Hold = "光线方向与色调和本场一致";
  p.Avoid = "出现人物、画面文字";
  p.LineartPrompt = s.Name + "全景线稿，透视准确，" + s.Description;
  p.ColorPrompt = fmt::format("{}，{}，{}光影", visual, s.Palette, s.Mood);
  p.VideoPrompt = fmt::format("镜头缓缓推进{}，{}氛围，人物不说话", s.Name, s.Mood);
  return p;
}

}  // namespace

// ----- shared helpers -----

uint64_t mockSeed(std::initializer_list<std::string_view> parts) {
  // The zero byte after each part keeps the borders visible: without it "ab", "c" and "a", "bc"
  // would give the same seed. The top bit is cleared so that the seed also fits a non-negative
  // signed 64-bit integer.
  base::Fnv1a64 h;
  for (std::string_view p : parts) h.Add(p).AddByte(0);
  return h.Sum() & ~(uint64_t{1} << 63);
}

const storyFamily& pickFamily(const Brief& brief) {
  // The reference hits join the search text, so their genre, title and tags can decide the family
  // even when the brief itself has no keyword.
  std::string hay = brief.Genre + brief.Idea + brief.Style + brief.Title;
  for (const auto& h : brief.Hits) {
    hay += h.Genre;
    hay += h.Title;
    for (const auto& t : h.Tags) hay += t;
  }
  // The order of the tests decides mixed briefs: one with both 科幻 and 古装 is fantasy. Anything
  // without a keyword is urban.
  if (containsAny(hay, {"末世", "进化", "虫", "奇幻", "科幻", "异能", "灾变"})) return fantasyFamily();
  if (containsAny(hay, {"古装", "古言", "宫", "王妃", "穿越", "王朝", "王爷"})) return ancientFamily();
  return urbanFamily();
}

// Goes by position, the order in which Bible creates its characters: lead, partner, villain,
// helper. Where a character is missing the name gets a default but the key stays empty.
Cast cast(std::span<const store::Character> characters) {
  Cast c;
  for (size_t i = 0; i < 4; ++i) {
    if (characters.size() > i) {
      c.Names[i] = characters[i].Name;
      c.Keys[i] = characters[i].Key;
    } else {
      c.Names[i] = std::string(kDefaultNames[i]);
    }
  }
  return c;
}

// Works in one pass from left to right and does not look at inserted names again, so a name that
// itself contains "{B}" is left as it is.
std::string fill(std::string_view tmpl, const std::array<std::string, 4>& names) {
  static constexpr std::array<std::string_view, 4> kSlots{"{A}", "{B}", "{V}", "{S}"};
  std::string out;
  out.reserve(tmpl.size() + 16);
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (size_t s = 0; s < kSlots.size(); ++s) {
        if (tmpl.substr(i, kSlots[s].size()) == kSlots[s]) {
          out += names[s];
          i += kSlots[s].size();
          replaced = true;
          break;
        }
      }
    }
    // Unknown braces and ordinary text are copied byte by byte. That keeps multi-byte characters
    // whole, since the byte for "{" never occurs inside one in UTF-8.
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

// Returns the text untrimmed when it is not blank; callers that need it trimmed do so themselves.
std::string nz(std::string_view text, std::string_view fallback) {
  return std::string(blank(text) ? fallback : text);
}

// Trims first, so that surrounding space does not use up part of the limit.
std::string trimRunes(std::string_view text, size_t n) {
  return base::utf8::Ellipsize(base::utf8::TrimSpace(text), n);
}

int64_t MockWriter::Delay(int64_t ms, double r) const {
  // Zero or a negative speed counts as 1, which also keeps the division below valid.
  double speed = Speed > 0 ? Speed : 1;
  // For r between 0 and 1 the factor runs from 0.7 to 1.3. A base of 2200 ms takes about 1540 ms
  // at r = 0 and about 2200 ms at r = 0.5, and a speed of 2 halves both.
  return base::TruncToInt64((0.7 + 0.6 * r) * static_cast<double>(ms) / speed);
}

// ----- the eight operations -----

Reply<store::Blueprint> MockWriter::Blueprint(const base::Token& tok, const Ctx& ctx) const {
  if (base::Error err = simulate(*this, tok, kBlueprint)) return canceled<store::Blueprint>(err);
  const Brief& b = ctx.Brief;
  const storyFamily& f = pickFamily(b);
  // The leading tag gives each operation its own sequence for the same brief.
  base::Rand rng(mockSeed({"bp", b.Idea, b.Genre, b.Title}));

  std::vector<std::string> borrowed;
  std::vector<std::string> tags;
  std::set<std::string> seen;
  std::string audience;
  bool haveAudience = false;
  for (size_t i = 0; i < b.Hits.size(); ++i) {
    const store::Hit& h = b.Hits[i];
    // Only the first three hits lend a hook, but the loop runs on because later ones can still
    // supply the audience and tags.
    if (i < 3) borrowed.push_back(fmt::format("借鉴{}的钩子结构：{}", h.Title, trimRunes(h.Hook, 26)));
    if (!haveAudience && !h.Audience.empty()) {
      audience = h.Audience;
      haveAudience = true;
    }
    for (const auto& t : h.Tags) {
      // The set only detects repeats; the vector keeps the order of first appearance, and the
      // formula below uses its first three entries.
      if (seen.insert(t).second) tags.push_back(t);
    }
  }
  borrowed.emplace_back("付费卡点沿用「揭晓前一秒」的悬念前置结构");
  borrowed.emplace_back("每 15 秒一个情绪点、每集一次打脸的高频节奏");
  if (tags.empty()) tags = f.Themes;

  // Braced initialisers are evaluated from left to right, so the draws happen in slot order. As
  // arguments of one function call they would have no fixed order, and the names could differ
  // between compilers.
  std::array<std::string, 4> names{pick(rng, f.NamesA), pick(rng, f.NamesB), pick(rng, f.NamesV),
                                   pick(rng, f.NamesS)};
  store::Blueprint bp;
  bp.Positioning = fmt::format("{} 原创：{}", nz(b.Genre, f.Genre), trimRunes(nz(b.Idea, f.World), 36));
  bp.CoreHook = fill(pick(rng, f.Hooks), names);
  std::string formula;
  for (size_t i = 0; i < tags.size() && i < 3; ++i) {
    if (i > 0) formula += " × ";
    formula += tags[i];
  }
  bp.Formula = formula;
  // Gives 78 to 92.
  bp.Originality = 78 + rng.Intn(15);
  bp.Audience = blank(audience) ? "女性 18-40，追求爽感与情绪释放" : audience;
  bp.Borrowed = std::move(borrowed);
  bp.Original = std::vector<std::string>{
      "人物、世界观与台词全部原创，不沿用任何参考作品的人名与名场面",
      "反套路：反派拥有可共情的动机，关键反转来自主角的旧伤",
      "新母题：" + f.World,
      "视觉差异化：" + nz(b.Style, f.VisualStyle) + "，线稿分镜锁定构图",
  };
  bp.SellingPoints = std::vector<std::string>{"开场即高潮", "高频打脸与反转", "付费卡点强悬念", "AI 动态漫画质稳定统一"};
  bp.Avoid = std::vector<std::string>{"照搬参考作品的人名、台词与名场面", "低俗擦边与极端暴力", "反派脸谱化、动机空洞"};
  return {std::move(bp), mockUsage(kBlueprint), {}};
}

Reply<BibleOutput> MockWriter::Bible(const base::Token& tok, const Ctx& ctx) const {
  if (base::Error err = simulate(*this, tok, kBible)) return canceled<BibleOutput>(err);
  const Brief& b = ctx.Brief;
  const storyFamily& f = pickFamily(b);
  base::Rand rng(mockSeed({"bible", b.Idea, b.Genre, b.Title}));

  std::array<std::string, 4> names{pick(rng, f.NamesA), pick(rng, f.NamesB), pick(rng, f.NamesV),
                                   pick(rng, f.NamesS)};
  BibleOutput out;
  // A title from the brief is kept and only trimmed. It costs no draw, whereas a blank one takes
  // the next pick of the sequence.
  out.Title = blank(b.Title) ? pick(rng, f.Titles) : trimmed(b.Title);
  out.VisualStyle = blank(b.Style) ? f.VisualStyle : trimmed(b.Style) + "，" + f.VisualStyle;
  out.Logline = fill(f.Logline, names);
  out.Genre = nz(b.Genre, f.Genre);
  out.Tone = f.Tone;
  out.World = f.World;
  out.SeasonArc = fill(f.SeasonArc, names);
  out.Themes = FlexStrings(f.Themes);
  // Suggests 8 to 16 episodes only when the brief leaves the count to the writer and has none yet;
  // 0 means no suggestion.
  out.Episodes = (b.AutoEps && b.Episodes < 1) ? 8 + rng.Intn(9) : 0;
  // The keys c1 to c4 follow the slot order that cast later reads by position, so reordering this
  // loop would swap the roles in outlines and scripts.
  for (size_t i = 0; i < 4; ++i) {
    CharacterPlan c;
    c.Key = fmt::format("c{}", i + 1);
    c.Name = names[i];
    c.Role = f.Roles[i];
    c.Gender = f.Genders[i];
    c.Age = f.Ages[i];
    c.Personality = f.Personalities[i];
    c.Motivation = f.Motivations[i];
    c.Secret = f.Secrets[i];
    c.Voice = f.Voices[i];
    c.Appearance = pick(rng, f.Looks[i]);
    out.Characters.push_back(std::move(c));
  }
  out.Scenes = f.Scenes;
  FixBible(out);
  return {std::move(out), mockUsage(kBible), {}};
}

Reply<std::vector<EpisodePlan>> MockWriter::Outline(const base::Token& tok, const Ctx& ctx) const {
  if (base::Error err = simulate(*this, tok, kOutline)) return canceled<std::vector<EpisodePlan>>(err);
  const Brief& b = ctx.Brief;
  const storyFamily& f = pickFamily(b);
  Cast c = cast(ctx.Characters);
  const int64_t n = b.Episodes;
  // Must come before the code below: a negative count would turn into a huge size in reserve. It
  // is a success with an empty plan, and the usage is still reported.
  if (n < 1) return {{}, mockUsage(kOutline), {}};

  auto [p1, p2] = paywallSlots(n);
  base::Rand rng(mockSeed({"outline", b.Title, b.Idea}));
  const double phase = rng.Float64();
  // At least 1, so a single-episode season does not divide by zero.
  const int64_t step = std::max<int64_t>(1, n - 1);
  // Wraps around, so a season longer than a list reuses its entries. The list must not be empty,
  // because its size is the divisor.
  const auto at = [](const std::vector<std::string>& list, int64_t i) -> const std::string& {
    return list[static_cast<size_t>(i % static_cast<int64_t>(list.size()))];
  };

  std::vector<EpisodePlan> plans;
  plans.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Drawn once per episode; it shifts the hook by 0 or 1, so neighbouring episodes may share
    // one. Turns and cliffs advance by 2 and 3 instead, which keeps the three lists from moving in
    // step.
    int64_t coin = rng.Intn(2);
    std::string hook = fill(at(f.Hooks, i + coin), c.Names);
    std::string turn = fill(at(f.Turns, 2 * i + 1), c.Names);
    std::string cliff = fill(at(f.Cliffs, 3 * i + 2), c.Names);
    // A sine wave of height 3.5 with a random starting phase; at 1.1 radians per episode, one rise
    // and fall takes between five and six episodes.
    auto emotion = static_cast<int64_t>(
        std::round(std::sin(1.1 * static_cast<double>(i) + std::numbers::pi * phase) * 3.5));
    // Climbs over the season: a base of 4, plus 0 to 5 by position, plus a draw of 0 to 2. For 11
    // episodes the fifth has 5 × 4 / 10 = 2, so it scores 6 to 8. The last could reach 11 and is
    // cut to 10.
    int64_t satisfaction = clampInt(rng.Intn(3) + 5 * i / step + 4, 0, 10);
    bool paywall = i + 1 == p1 || i + 1 == p2;
    if (paywall) {
      satisfaction = std::min<int64_t>(10, satisfaction + 2);
      emotion = -4;
    }
    // Comes after the paywall step on purpose: if the last episode is also a paywall, the finale's
    // values win.
    if (i + 1 == n) {
      emotion = 3;
      satisfaction = 10;
    }
    EpisodePlan p;
    p.Num = i + 1;
    p.Title = at(f.EpisodeTitles, i);
    // Has to be built before the next two lines, which move hook and turn away.
    p.Synopsis = hook + "，" + turn + "。";
    p.HookOpen = std::move(hook);
    p.TurningPoint = std::move(turn);
    p.Cliffhanger = std::move(cliff);
    p.Emotion = emotion;
    p.Satisfaction = satisfaction;
    p.Paywall = paywall;
    plans.push_back(std::move(p));
  }
  return {FixOutline(plans, n), mockUsage(kOutline), {}};
}

Reply<store::Script> MockWriter::Episode(const base::Token& tok, const Ctx& ctx, const store::Episode& ep) const {
  if (base::Error err = simulate(*this, tok, kEpisode)) return canceled<store::Script>(err);
  const storyFamily& f = pickFamily(ctx.Brief);
  Cast c = cast(ctx.Characters);
  const std::string& kA = c.Keys[0];
  const std::string& kB = c.Keys[1];
  const std::string& kV = c.Keys[2];
  const std::string& kS = c.Keys[3];

  // Used when the project has no scenes, so that the references below always have something to
  // refer to.
  store::Scene fallback;
  fallback.Key = "s1";
  fallback.Name = "场景";
  const auto sceneAt = [&](int64_t k) -> const store::Scene& {
    if (ctx.Scenes.empty()) return fallback;
    auto m = static_cast<int64_t>(ctx.Scenes.size());
    // The double modulo keeps the index in range even for a negative number. Episode 1 with three
    // scenes uses indexes 1, 0 and 2; with two scenes, all three references are the same scene.
    return ctx.Scenes[static_cast<size_t>(((k % m) + m) % m)];
  };
  const store::Scene& x = sceneAt(ep.Num);
  const store::Scene& y = sceneAt(ep.Num + 2);
  const store::Scene& z = sceneAt(ep.Num + 4);

  // Seeded by project and episode number, not by the revision count, so asking again for an
  // unchanged episode gives the same script.
  base::Rand rng(mockSeed({"episode", ep.ProjectID, std::to_string(ep.Num)}));
  // The picks are made in the order the beats are listed.
  std::string v1 = pick(rng, f.LinesV);
  std::string act1 = fill(pick(rng, f.Actions), c.Names);
  std::string a1 = pick(rng, f.LinesA);
  std::string b2 = pick(rng, f.LinesB);
  std::string v2 = pick(rng, f.LinesV);
  std::string a2 = pick(rng, f.LinesA);
  std::string act3 = fill(pick(rng, f.Actions), c.Names);
  std::string s3 = pick(rng, f.LinesS);

  store::Script s;
  s.Logline = ep.Synopsis;
  s.HookOpen = ep.HookOpen;
  s.Cliffhanger = ep.Cliffhanger;
  // The outline's three turns frame the script: the opening hook is the first beat, the turning
  // point opens the second scene and the cliffhanger is the final beat.
  s.Scenes = std::vector<store::ScriptScene>{
      {x.Key, heading(x),
       std::vector<store::Beat>{beat("action", "", ep.HookOpen, ""), beat("dialogue", kV, v1, "轻蔑"),
                                beat("action", "", act1, ""), beat("dialogue", kA, a1, "冷静")}},
      {y.Key, heading(y),
       std::vector<store::Beat>{beat("action", "", ep.TurningPoint, ""), beat("dialogue", kB, b2, "强势"),
                                beat("dialogue", kV, v2, "慌乱"), beat("dialogue", kA, a2, "锋利")}},
      {z.Key, heading(z),
       std::vector<store::Beat>{beat("action", "", act3, ""), beat("dialogue", kS, s3, "急切"),
                                beat("action", "", ep.Cliffhanger, "")}},
  };
  FixScript(s, ctx.Characters, ctx.Scenes);
  return {std::move(s), mockUsage(kEpisode), {}};
}

Reply<store::DoctorReport> MockWriter::Doctor(const base::Token& tok, const Ctx&, const store::Episode& ep,
                                              const store::Script&) const {
  if (base::Error err = simulate(*this, tok, kDoctor)) return canceled<store::DoctorReport>(err);
  // The revision count is part of the seed, so a revised episode gets new draws. Context and
  // script are not read; the score follows from the episode alone.
  base::Rand rng(mockSeed({"doctor", ep.ProjectID, std::to_string(ep.Num), std::to_string(ep.Revisions)}));
  const int64_t baseScore = rng.Intn(14);
  auto comments = mockDoctorComments();

  store::DoctorReport r;
  auto& dims = r.Dimensions.Items();
  for (size_t i = 0; i < doctorDimensions.size(); ++i) {
    const auto& d = doctorDimensions[i];
    // All dimensions share one base of 0 to 13, and each adds its own draw of 0 to 15. Each
    // revision adds 9, so rewriting tends to raise the score. Base 10, one revision and a draw of
    // 5 give 10 + 9 + 5 + 63 = 87.
    int64_t score = clampInt(baseScore + 9 * ep.Revisions + rng.Intn(16) + 63, 50, 97);
    // Comments are matched to dimensions by index, so both tables must keep the same order and
    // length.
    const auto& c = comments[i];
    dims.push_back(store::DoctorDim{std::string(d.Key), std::string(d.Label), score,
                                    std::string(score >= 75 ? c.Good : c.Weak)});
  }
  // A shuffled order of the first six issues, of which two or three are used; this keeps them
  // distinct and needs at least six rows in the table.
  std::vector<int> order = rng.Perm(6);
  int64_t k = rng.Intn(2);
  auto issues = mockDoctorIssues();
  auto& out = r.Issues.Items();
  for (int64_t j = 0; j < 2 + k; ++j) {
    const auto& row = issues[static_cast<size_t>(order[static_cast<size_t>(j)])];
    out.push_back(store::DoctorIssue{std::string(row.Issue), std::string(row.Fix)});
  }
  // Must run before the verdict, which reads Overall; nothing in this method sets that field
  // directly.
  NormalizeReport(r);
  if (r.Overall >= 85) {
    r.Verdict = "可直接开拍：钩子与反转到位，付费欲望强";
  } else if (r.Overall >= 75) {
    r.Verdict = "整体合格：结尾钩子与台词还可再加码";
  } else {
    r.Verdict = "节奏偏慢：建议改写后再进入分镜";
  }
  return {std::move(r), mockUsage(kDoctor), {}};
}

Reply<store::Script> MockWriter::Revise(const base::Token& tok, const Ctx& ctx, const store::Episode&,
                                        const store::Script& script, const store::DoctorReport&) const {
  if (base::Error err = simulate(*this, tok, kRevise)) return canceled<store::Script>(err);
  Cast c = cast(ctx.Characters);
  // Works on a copy, since the caller's script is const. There are no draws, and neither the
  // report nor the episode is read: the rewrite only sharpens the ending.
  store::Script s = script;
  s.Cliffhanger = script.Cliffhanger + "——而真相，远比这更可怕。";
  // Taking the last element of an empty list would be undefined, so a script without scenes gets
  // only the longer cliffhanger.
  if (!s.Scenes.empty()) {
    auto& last = s.Scenes.Items().back();
    last.Beats.push_back(beat("action", "", "镜头急推，定格在" + c.Names[0] + "骤然收缩的瞳孔上", ""));
  }
  return {std::move(s), mockUsage(kRevise), {}};
}

Reply<std::vector<ShotPlan>> MockWriter::Storyboard(const base::Token& tok, const Ctx& ctx,
                                                    const store::Episode& ep, const store::Script& script) const {
  if (base::Error err = simulate(*this, tok, kStoryboard)) return canceled<std::vector<ShotPlan>>(err);
  base::Rand rng(mockSeed({"board", ep.ProjectID, std::to_string(ep.Num), std::to_string(ep.Revisions)}));
  const int64_t epSeconds = ctx.Brief.EpSeconds;
  // One shot for every six seconds, kept between 5 and 14: 60 seconds allow 10 shots, 20 seconds
  // still 5, and 120 seconds only 14.
  const auto maxShots = static_cast<size_t>(clampInt(epSeconds / 6, 5, 14));
  const std::string visual = visualNotes(ctx);
  const auto moves = mockCameraMoves();
  std::span<const store::Character> chars = ctx.Characters;

  std::vector<ShotPlan> shots;
  const auto add = [&](ShotPlan p) {
    // Shots past the limit are dropped, so a long script loses its closing beats and not its
    // opening.
    if (shots.size() < maxShots) shots.push_back(std::move(p));
  };

  for (size_t i = 0; i < script.Scenes.size(); ++i) {
    const store::ScriptScene& sc = script.Scenes[i];
    const store::Scene s = sceneByKey(ctx.Scenes, sc.SceneKey);
    // The previous speaker is tracked per scene, so a two-person shot never reaches back to
    // someone from another scene.
    std::string prev;
    // The first scene has no establishing shot, so the episode opens directly on its first beat.
    if (i > 0) add(establishingShot(sc.SceneKey, s, visual));

    for (const store::Beat& bt : sc.Beats) {
      // Drawn for each beat, even when a close-up later ignores it. The index runs from 1 to 6, so
      // the table needs at least seven moves.
      std::string camera(moves[static_cast<size_t>(1 + rng.Intn(6))]);
      ShotPlan p;
      p.SceneKey = sc.SceneKey;
      if (bt.Type == "dialogue" || bt.Type == "vo") {
        const std::string& k = bt.Character;
        const std::string name = charName(chars, k);
        bool multi = false;
        // A two-person shot needs a different earlier speaker in the scene and then comes up one
        // time in three. The draw is made only when that condition holds.
        if (!prev.empty() && prev != k) multi = rng.Intn(3) == 0;
        if (multi) {
          p.Kind = "multi";
          p.Characters = FlexStrings{k, prev};
          p.Camera = camera;
        } else if (rng.Intn(4) != 0) {
          p.Kind = "dialogue";
          p.Characters = FlexStrings{k};
          p.Camera = camera;
        } else {
          // One in four of the remaining lines becomes a close-up, with a fixed camera text in
          // place of the drawn move.
          p.Kind = "emotion";
          p.Characters = FlexStrings{k};
          p.Camera = "特写，缓慢推近";
        }
        std::string side = rng.Intn(2) == 0 ? "左" : "右";
        p.Composition = fmt::format("{}位于画面{}三分线，背景是虚化的{}", name, side, s.Name);
        p.Action = name + "开口，" + nz(bt.Emotion, "神情凝重");
        p.Dialogue = bt.Text;
        p.Speaker = k;
        p.Emotion = bt.Emotion;
        p.Continuity = "承接上一镜的视线与站位";
        p.Goal = "让观众听清" + name + "这句台词，读到" + nz(bt.Emotion, "情绪");
        p.Blocking = multi ? fmt::format("画面中恰好 2 人：{}在左、{}在右，隔空对视，保持轴线", name, charName(chars, prev))
                           : fmt::format("画面中恰好 1 人：{}位于画面{}侧中景，面向画面中央", name, side);
        p.OpenState = name + nz(bt.Emotion, "神情凝重") + "，视线看向对方";
        p.CloseState = name + "说完后停顿，视线未移开";
        p.CameraEnd = "停在" + name + "的近景";
        p.Audio = "室内环境底噪，衣料轻响";
        p.Hold = name + "的服装、发型与上一镜一致";
        p.Avoid = "额外人物、非说话者张嘴、自动字幕";
        // Updated only after the texts above have used the former speaker as the partner in the
        // frame.
        prev = k;
      } else {
        std::vector<std::string> in = charsIn(chars, bt.Text);
        // Decided before the list is moved on the next line. An action that names nobody from the
        // cast is treated as a view of the place.
        p.Kind = in.empty() ? "establishing" : "action";
        p.Characters = FlexStrings(std::move(in));
        p.Camera = camera;
        p.Composition = "动态斜构图，主体占据前景，" + s.Name + "为背景";
        p.Action = bt.Text;
        p.Emotion = s.Mood;
        p.Goal = "看清动作的因果：" + trimRunes(bt.Text, 20);
        p.Blocking = "主体位于前景，" + s.Name + "为背景，动作方向从画面左向右";
        p.OpenState = "动作前的准备姿态";
        p.CloseState = "动作完成后的落定姿态";
        p.CameraEnd = "停在动作结果";
        p.Audio = "动作拟音与环境声";
        p.Hold = "人物服装与道具状态和上一镜一致";
        p.Avoid = "动作漂浮无重量、多余人物";
      }
      add(std::move(p));
    }
  }

  if (!shots.empty()) {
    // Counted after the limit was applied, so the episode's length is shared among the shots that
    // were kept.
    const auto j = static_cast<double>(shots.size());
    for (ShotPlan& p : shots) {
      // An equal share, shifted by −1 to 1 second: 60 seconds over 10 shots give 5 to 7 each. The
      // limits of 4 and 10 apply afterwards, so the sum can differ from the episode's length.
      int64_t d = static_cast<int64_t>(std::round(static_cast<double>(epSeconds) / j)) + rng.Intn(3) - 1;
      d = clampInt(d, 4, 10);
      p.Duration = d;
      if (!p.Dialogue.empty()) {
        // The lower limit of 4 seconds keeps these ranges in order. For 6 seconds they read 0–1,
        // 1–5 and 5–6.
        p.Beats = fmt::format("0–1s 抬眼蓄势；1–{}s 说出台词；{}–{}s 停顿落定，嘴唇静止", d - 1, d - 1, d);
      } else if (p.Kind == "establishing") {
        p.Beats = fmt::format("0–2s 环境静置；2–{}s 镜头缓推，细节渐清晰", d);
      } else {
        p.Beats = fmt::format("0–1s 准备；1–{}s 发力与接触；{}–{}s 反作用并落定", d - 1, d - 1, d);
      }
    }
  }

  std::vector<ShotPlan> fixed = FixShots(shots, chars, ctx.Scenes, lookOf(ctx), visual);
  // Covers a script without beats as well as shots that the repair removed. The shared error value
  // lets callers test for this case by identity, and the usage is still reported.
  if (fixed.empty()) return {{}, mockUsage(kStoryboard), ErrEmptyBoard};
  return {std::move(fixed), mockUsage(kStoryboard), {}};
}

Reply<store::Hit> MockWriter::AnalyzeHit(const base::Token& tok, const std::string& text) const {
  if (base::Error err = simulate(*this, tok, kAnalyzeHit)) return canceled<store::Hit>(err);
  // Seeding from the trimmed text means that extra space around a paste does not change the
  // result.
  const std::string t = trimmed(text);
  base::Rand rng(mockSeed({"radar", t}));

  // Both are views into t, which must therefore stay unchanged for the rest of the method.
  std::string_view first = t;
  std::string_view rest;
  if (size_t nl = t.find('\n'); nl != std::string::npos) {
    first = std::string_view(t).substr(0, nl);
    rest = std::string_view(t).substr(nl + 1);
  }

  // Takes a bracketed title of 1 to 30 characters from anywhere in the text. Without one, the
  // first line cut to 16 characters is used.
  static const RE2 kTitle("《([^》]{1,30})》");
  std::string captured;
  store::Hit h;
  if (RE2::PartialMatch(t, kTitle, &captured)) {
    h.Title = "《" + captured + "》";
  } else {
    h.Title = "《" + trimRunes(first, 16) + "》";
  }

  store::Hit best = bestFormula(t);
  h.Platform = "短剧平台";
  // The order of this list decides, not the order in the text: if two platforms are mentioned, the
  // one listed first here wins.
  for (std::string_view p : {"红果", "抖音", "快手", "微信", "B站", "腾讯", "爱奇艺"}) {
    if (contains(t, p)) {
      h.Platform = std::string(p);
      break;
    }
  }
  // The lines after the first are taken as the summary; a one-line text borrows the formula's
  // logline instead.
  h.Logline = blank(rest) ? best.Logline : trimRunes(rest, 70);
  // Gives 70 to 91.
  h.Heat = 70 + rng.Intn(22);
  h.Kind = "case";
  h.Source = "radar";
  // From here on the analysis is the matched formula's own, so only title, platform, logline and
  // heat can reflect the pasted text directly.
  h.Genre = best.Genre;
  h.Tags = best.Tags;
  h.Hook = best.Hook;
  h.CoreConflict = best.CoreConflict;
  h.Beats = best.Beats;
  h.Reversals = best.Reversals;
  h.Paywall = best.Paywall;
  h.Satisfaction = best.Satisfaction;
  h.Why = best.Why;
  h.Audience = best.Audience;
  h.Tips = best.Tips;
  return {std::move(h), mockUsage(kAnalyzeHit), {}};
}

}  // namespace script
