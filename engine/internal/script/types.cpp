/*
 * Holds the small conversions around writer calls: adding up usage, reducing a bible reply to the
 * stored record, bounding the season length and rendering a script as text.
 */
#include "script/types.h"

#include <fmt/format.h>

namespace script {

// The extern declaration in the header gives this external linkage, which constexpr alone would
// not.
constexpr base::ErrorId ErrEmptyBoard{"分镜为空"};
namespace {

// The name of the first character whose key or name is ref; ref itself when none is.
std::string speakerName(std::span<const store::Character> characters, const std::string& ref) {
  for (const auto& c : characters) {
    if (c.Key == ref || c.Name == ref) return c.Name;
  }
  return ref;
}

}  // namespace

void Usage::Add(const Usage& o) {
  In += o.In;
  Out += o.Out;
  CostCNY += o.CostCNY;
  // An empty model name must not erase the one recorded earlier.
  if (!o.Model.empty()) Model = o.Model;
}

store::Bible ToBible(const BibleOutput& out) {
  store::Bible b;
  b.Title = out.Title;
  b.Logline = out.Logline;
  b.Genre = out.Genre;
  b.Tone = out.Tone;
  b.World = out.World;
  b.VisualStyle = out.VisualStyle;
  b.SeasonArc = out.SeasonArc;
  b.Themes = ToList(out.Themes);
  return b;
}

int64_t AutoEpisodeCount(int64_t suggested) {
  if (suggested <= 0) return 12;
  // A suggestion of 3 becomes 6, and 30 becomes 24.
  if (suggested < 6) return 6;
  if (suggested > 24) return 24;
  return suggested;
}

std::string ScriptText(const std::optional<store::Script>& script, std::span<const store::Character> characters) {
  if (!script) return "";
  return ScriptText(*script, characters);
}

std::string ScriptText(const store::Script& script, std::span<const store::Character> characters) {
  std::string out;
  for (const auto& sc : script.Scenes) {
    out += fmt::format("【{}】\n", sc.Heading);
    for (const auto& b : sc.Beats) {
      // Spoken beats print as name, voice-over mark, emotion, text, and other types as action
      // lines. An unknown speaker reference is printed as it stands.
      if (b.Type == "dialogue" || b.Type == "vo") {
        std::string emotion = b.Emotion.empty() ? "" : "（" + b.Emotion + "）";
        out += fmt::format("{}{}{}：{}\n", speakerName(characters, b.Character), b.Type == "vo" ? "（画外音）" : "",
                           emotion, b.Text);
      } else {
        out += fmt::format("△ {}\n", b.Text);
      }
    }
  }
  return out;
}

}  // namespace script
