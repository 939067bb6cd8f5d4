/*
 * Turns errors, shots and project records into the short strings used in prompts, log lines and
 * error messages. Trimming and cutting go through the UTF-8 helpers, so limits count code points
 * and Chinese text is not split inside a character. castLine builds on isVoiceOver and castOf. No
 * function keeps state between calls.
 */
#include "pipeline/text.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "script/style.h"

namespace pipeline {

namespace utf8 = base::utf8;

std::string shortText(const base::Error& err) {
  if (!err) return "";
  return utf8::Ellipsize(err.Message(), 140);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    utf8::Rune r = utf8::DecodeRune(s);
    std::string_view bytes = s.substr(0, r.size);
    s.remove_prefix(r.size);
    // The replacement rune marks a bad byte unless the input really holds U+FFFD, whose own
    // encoding is EF BF BD. A stray 0xFF comes out as \xff, while a genuine U+FFFD goes on and is
    // copied as it is.
    if (r.r == utf8::kReplacement && bytes != "\xEF\xBF\xBD") {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      continue;
    }
    // Each continue belongs to the while loop, so a rune with a named escape skips the checks
    // below the switch.
    switch (r.r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r.r < 0x20 || r.r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.r));
    } else if ((r.r >= 0x80 && r.r < 0xA0) || (r.r != ' ' && utf8::IsSpace(r.r)) || r.r == 0xFEFF ||
               (r.r >= 0x200B && r.r <= 0x200F) || (r.r >= 0x2060 && r.r <= 0x2064)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.r));
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

std::string styleLine(const store::Project& project) {
  std::string_view note = project.Bible ? std::string_view(project.Bible->VisualStyle) : std::string_view();
  return script::LookFor(project.Style).Prompt(note);
}

std::string joinSentences(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    std::string_view t = utf8::Trim(utf8::TrimSpace(p), U"。；");
    // Runs on the trimmed text, so a padded label still counts as bare and a part of nothing but
    // marks counts as empty.
    if (t.empty() || t.ends_with("：")) continue;
    if (!out.empty()) out += "。";
    out += t;
  }
  out += "。";
  return out;
}

std::string joinSentences(std::initializer_list<std::string> parts) {
  return joinSentences(std::span<const std::string>(parts.begin(), parts.size()));
}

std::string labeled(std::string_view label, std::string_view text, size_t limit) {
  std::string_view t = utf8::TrimSpace(text);
  if (t.empty()) return "";
  // The limit covers the text alone; the label comes on top of it.
  return std::string(label) + utf8::Ellipsize(t, limit);
}

bool isVoiceOver(const store::Shot& shot) {
  return shot.VideoPrompt.find("画外音") != std::string::npos || shot.VideoPrompt.find("旁白") != std::string::npos;
}

std::string castLine(std::span<const store::Character> characters, const store::Shot& shot) {
  if (isVoiceOver(shot)) return "";
  std::vector<std::string> names;
  for (const store::Character& c : castOf(characters, shot.Characters)) names.push_back(c.Name);
  if (!names.empty()) {
    return fmt::format("画面中恰好 {} 人：{}（各出现一次，未列出的人物不出现）", names.size(), fmt::join(names, "、"));
  }
  // Tests the shot's own list, not the names found: an establishing shot whose keys match nobody
  // gets no sentence instead of a claim that it is empty.
  if (shot.Kind == "establishing" && shot.Characters.empty()) return "空镜，画面中没有任何人物";
  return "";
}

std::vector<store::Character> castOf(std::span<const store::Character> characters,
                                     const base::List<std::string>& keys) {
  std::vector<store::Character> out;
  // Keys drive the outer loop, so the order is that of the shot and a repeated key repeats its
  // characters.
  for (const std::string& key : keys) {
    for (const store::Character& c : characters) {
      if (c.Key == key) out.push_back(c);
    }
  }
  return out;
}

std::string paletteSeed(std::span<const store::Scene> scenes, std::string_view projectID, const store::Shot& shot) {
  for (const store::Scene& s : scenes) {
    if (s.Key == shot.SceneKey) return s.ID;
  }
  return std::string(projectID);
}

}  // namespace pipeline
