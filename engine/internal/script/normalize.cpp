/*
 * Turns loosely filled bibles, outlines, scripts, shot lists and doctor reports into data with
 * usable keys, bounded numbers and known references. FixBible makes keys unique; FixScript and
 * FixShots then map free text onto stored characters and scenes through resolveChar and
 * resolveScene. Bad input is repaired, replaced by a default or dropped, and no error is reported.
 * The functions keep no state between calls, but within a list order counts: earlier keys win, and
 * a shot's transition depends on the shot before it.
 */
#include "script/normalize.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/utf8.h"
#include "script/internal.h"
#include "script/prompts.h"
#include "script/tables.h"

namespace script {
namespace {

using base::utf8::TrimSpace;

std::string stripTitleMarks(std::string_view s) { return std::string(base::utf8::Trim(TrimSpace(s), U"《》")); }

// Trimmed and cut to limit characters with "…" when longer.
std::string capped(std::string_view s, size_t limit) { return base::utf8::Ellipsize(TrimSpace(s), limit); }

// Works for both characters and scenes, since it needs only Name and Key. The list is cut first,
// so dropped entries cannot reserve a key that a kept one wants.
template <class Plan>
void fixKeys(std::vector<Plan>& items, size_t keep, std::string_view namePattern, std::string_view keyPattern) {
  if (items.size() > keep) items.resize(keep);
  std::set<std::string> used;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& it = items[i];
    it.Name = trimmed(it.Name);
    // fmt::runtime is needed because the pattern is a parameter, and fmt otherwise checks format
    // strings at compile time.
    if (it.Name.empty()) it.Name = fmt::format(fmt::runtime(namePattern), i + 1);
    std::string key = trimmed(it.Key);
    // The first holder of a key keeps it. With two entries both keyed "c2", the second falls back
    // to its position, which is "c2" again, and the loop below turns that into "c2_".
    if (key.empty() || used.contains(key)) key = fmt::format(fmt::runtime(keyPattern), i + 1);
    while (used.contains(key)) key += "_";
    used.insert(key);
    it.Key = key;
  }
}

// Unknown types become "action", and FixScript then clears the beat's character. Only ASCII
// letters are lowered, so " OS " matches "os" while the Chinese words must match exactly.
std::string beatType(std::string_view given) {
  std::string t = base::utf8::ToLowerASCII(TrimSpace(given));
  static const std::set<std::string, std::less<>> vo = {"vo", "os", "voiceover", "旁白", "画外音"};
  static const std::set<std::string, std::less<>> dialogue = {"dialogue", "dialog", "line", "台词", "对白"};
  if (vo.contains(t)) return "vo";
  if (dialogue.contains(t)) return "dialogue";
  return "action";
}

bool containsAnyOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }
bool blank(std::string_view s) { return base::utf8::TrimSpace(s).empty(); }

// Accepts a key or a name. An unknown reference comes back unchanged, so prompt text still names
// someone.
std::string charName(std::span<const store::Character> characters, const std::string& ref) {
  for (const auto& c : characters) {
    if (c.Key == ref || c.Name == ref) return c.Name;
  }
  return ref;
}

void FixBible(BibleOutput& out) {
  out.Title = stripTitleMarks(out.Title);
  fixKeys(out.Characters, 6, "角色{}", "c{}");
  fixKeys(out.Scenes, 8, "场景{}", "s{}");
}

// Returns exactly n plans, numbered by position whatever Num they carried. Surplus plans are
// dropped and missing ones get a placeholder synopsis.
std::vector<EpisodePlan> FixOutline(std::span<const EpisodePlan> plans, int64_t n) {
  std::vector<EpisodePlan> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  bool marked = false;
  for (int64_t i = 1; i <= n; ++i) {
    EpisodePlan p;
    if (static_cast<size_t>(i) <= plans.size()) {
      p = plans[static_cast<size_t>(i - 1)];
    } else {
      p.Synopsis = "（待补充）";
    }
    p.Num = i;
    p.Title = stripTitleMarks(p.Title);
    if (p.Title.empty()) p.Title = fmt::format("第{}集", i);
    p.Emotion = std::clamp<int64_t>(p.Emotion, -5, 5);
    p.Satisfaction = std::clamp<int64_t>(p.Satisfaction, 0, 10);
    // Looks at kept plans only, so a paywall on a plan beyond n does not prevent the default
    // marking below.
    marked = marked || p.Paywall;
    out.push_back(std::move(p));
  }
  if (!marked && n >= 6) {
    // The slots are 1-based episode numbers, hence the subtraction.
    auto [a, b] = paywallSlots(n);
    out[static_cast<size_t>(a - 1)].Paywall = true;
    out[static_cast<size_t>(b - 1)].Paywall = true;
  }
  return out;
}

// Exact keys are tried across the whole list before names, so a key cannot lose to a name that
// happens to occur in the text. A name may sit inside longer text. An empty result means no match.
std::string resolveChar(std::span<const store::Character> characters, std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  for (const auto& c : characters) {
    if (c.Key == t) return c.Key;
  }
  for (const auto& c : characters) {
    // find("") succeeds in any string, so without the first test a nameless character would match
    // every text.
    if (!c.Name.empty() && (c.Name == t || t.find(c.Name) != std::string_view::npos)) return c.Key;
  }
  return "";
}

// The hint is secondary text that may mention a scene name: the heading for scripts, the
// composition for shots. If nothing matches, the first scene is used, and with no scenes at all
// the given key is returned.
std::string resolveScene(std::span<const store::Scene> scenes, std::string_view key, std::string_view hint) {
  for (const auto& s : scenes) {
    if (s.Key == key) return s.Key;
  }
  for (const auto& s : scenes) {
    if (s.Name.empty()) continue;
    if (s.Name == key || key.find(s.Name) != std::string_view::npos || hint.find(s.Name) != std::string_view::npos) {
      return s.Key;
    }
  }
  if (!scenes.empty()) return scenes.front().Key;
  return std::string(key);
}

// Fade words are tested before cut words, so text with both gives "fade". Text with neither fades
// on a scene change and cuts otherwise.
std::string normTransition(std::string_view text, bool first, bool sceneChanged) {
  if (first) return "cut";
  std::string t = base::utf8::ToLowerASCII(TrimSpace(text));
  if (containsAnyOf(t, {"fade", "dissolve", "淡", "叠化", "黑场"})) return "fade";
  if (containsAnyOf(t, {"cut", "切"})) return "cut";
  return sceneChanged ? "fade" : "cut";
}

void FixScript(store::Script& script, std::span<const store::Character> characters,
               std::span<const store::Scene> scenes) {
  base::List<store::ScriptScene> kept = base::List<store::ScriptScene>::Empty();
  for (auto sc : script.Scenes) {
    sc.SceneKey = resolveScene(scenes, sc.SceneKey, sc.Heading);
    base::List<store::Beat> beats = base::List<store::Beat>::Empty();
    for (auto b : sc.Beats) {
      b.Text = trimmed(b.Text);
      if (b.Text.empty()) continue;
      b.Type = beatType(b.Type);
      // Spoken beats keep their original character text when it matches nobody, so the speaker's
      // label is not lost.
      if (b.Type == "action") {
        b.Character.clear();
      } else if (std::string k = resolveChar(characters, b.Character); !k.empty()) {
        b.Character = k;
      }
      beats.push_back(std::move(b));
    }
    // A scene whose beats were all blank disappears, which can leave the script without scenes.
    if (beats.empty()) continue;
    sc.Beats = std::move(beats);
    // Done after the key is resolved, because the fallback is that scene's name, or the key itself
    // when no scene has it.
    if (blank(sc.Heading)) {
      sc.Heading = sc.SceneKey;
      for (const auto& s : scenes) {
        if (s.Key == sc.SceneKey) {
          sc.Heading = s.Name;
          break;
        }
      }
    }
    kept.push_back(std::move(sc));
  }
  script.Scenes = std::move(kept);
}

// The order of repairs matters: characters and speaker are resolved before the kind, which depends
// on how many characters remain, and before the video prompt, which names the speaker.
std::vector<ShotPlan> FixShots(std::span<const ShotPlan> shots, std::span<const store::Character> characters,
                               std::span<const store::Scene> scenes, const Look& look, std::string_view visualNotes) {
  std::vector<ShotPlan> out;
  const auto& kinds = tables().shotKinds;
  for (size_t i = 0; i < shots.size() && i < 16; ++i) {
    ShotPlan s = shots[i];

    FlexStrings cast;
    for (const auto& c : s.Characters) {
      std::string k = resolveChar(characters, c);
      // Compares resolved keys, so one character given once by key and once by name counts a
      // single time.
      if (!k.empty() && std::find(cast.begin(), cast.end(), k) == cast.end()) cast.push_back(k);
    }
    s.Speaker = resolveChar(characters, s.Speaker);
    if (!s.Speaker.empty() && std::find(cast.begin(), cast.end(), s.Speaker) == cast.end()) cast.push_back(s.Speaker);
    s.Characters = std::move(cast);

    s.SceneKey = resolveScene(scenes, s.SceneKey, s.Composition);

    std::string kind = base::utf8::ToLowerASCII(TrimSpace(s.Kind));
    if (!kinds.contains(kind)) kind.clear();
    // The character count limits the kind. Nobody in view leaves "action" or "establishing"; one
    // person rules out "multi"; with two or more, a "dialogue" becomes "multi".
    if (s.Characters.empty()) {
      if (kind != "action") kind = "establishing";
    } else if (s.Characters.size() == 1) {
      if (kind == "multi" || kind == "establishing" || kind.empty()) kind = blank(s.Dialogue) ? "action" : "dialogue";
    } else if (kind != "action" && kind != "emotion") {
      kind = "multi";
    }
    s.Kind = kind;

    // Zero stands for no duration. It must be replaced before the clamp, which would turn it into
    // 3.
    if (s.Duration == 0) s.Duration = 6;
    s.Duration = std::clamp<int64_t>(s.Duration, 3, 12);

    bool changed = !out.empty() && out.back().SceneKey != s.SceneKey;
    s.Transition = normTransition(s.Transition, out.empty(), changed);

    s.Continuity = capped(s.Continuity, 80);
    s.Goal = capped(s.Goal, 80);
    s.Blocking = capped(s.Blocking, 200);
    s.CameraEnd = capped(s.CameraEnd, 80);
    s.OpenState = capped(s.OpenState, 160);
    s.CloseState = capped(s.CloseState, 160);
    s.Beats = capped(s.Beats, 400);
    s.Audio = capped(s.Audio, 120);
    s.Hold = capped(s.Hold, 160);
    s.Avoid = capped(s.Avoid, 120);

    if (blank(s.LineartPrompt)) {
      // Trimming the separator keeps the result tidy when one half is empty: no composition and
      // the action 奔跑 give 奔跑, not ；奔跑.
      s.LineartPrompt = std::string(base::utf8::Trim(s.Composition + "；" + s.Action, U"；"));
    }
    s.ColorPrompt = look.Sanitize(s.ColorPrompt);
    if (s.ColorPrompt.empty()) {
      s.ColorPrompt = std::string(base::utf8::Trim(std::string(visualNotes) + "，" + s.Emotion + "氛围", U"，"));
    }
    if (blank(s.VideoPrompt)) {
      std::string v(base::utf8::Trim(s.Action + "，" + s.Emotion + "，" + s.Camera, U"，"));
      // The line is quoted only when its speaker was resolved; charName turns the key back into a
      // readable name.
      if (!blank(s.Dialogue) && !s.Speaker.empty()) {
        v += "；" + charName(characters, s.Speaker) + "说：“" + s.Dialogue + "”";
      }
      s.VideoPrompt = std::move(v);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The output has exactly the dimensions of doctorDimensions, in that order. Unknown keys are
// dropped, a repeated key keeps its last entry, and a missing one scores 70 without a comment.
void NormalizeReport(store::DoctorReport& report) {
  std::map<std::string, store::DoctorDim> byKey;
  for (const auto& d : report.Dimensions) byKey[d.Key] = d;
  base::List<store::DoctorDim> dims = base::List<store::DoctorDim>::Empty();
  int64_t sum = 0;
  for (const auto& dd : doctorDimensions) {
    store::DoctorDim d;
    d.Key = std::string(dd.Key);
    d.Label = std::string(dd.Label);
    d.Score = 70;
    if (auto it = byKey.find(d.Key); it != byKey.end()) {
      d.Score = std::clamp<int64_t>(it->second.Score, 0, 100);
      d.Comment = it->second.Comment;
    }
    sum += d.Score;
    dims.push_back(std::move(d));
  }
  report.Dimensions = std::move(dims);
  // An overall score within 1..100 is kept even if it differs from the mean. Otherwise the
  // truncated mean is used: with no dimensions given, 700 / 10 = 70.
  if (report.Overall < 1 || report.Overall > 100) report.Overall = sum / 10;
}

}  // namespace script
