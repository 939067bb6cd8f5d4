#pragma once
// Visual looks and dialogue languages: one style and one medium for a whole series, the
// filter that keeps model-written notes from naming another medium, and the language a
// project and each of its characters speak.

#include <string>
#include <string_view>

namespace script {

struct Ctx;

// A project's visual look.
struct Look {
  std::string StyleName;   // the trimmed style text, "国漫厚涂" when blank
  std::string Medium;      // "2d", "3d", "live" or empty
  std::string ImageStyle;  // style phrase for image prompts
  std::string VideoStyle;  // style phrase for video prompts

  // The text without the clauses that name a medium foreign to this look.
  std::string Sanitize(std::string_view text) const;
  // The style line of image prompts, with the filtered colour and light note.
  std::string Prompt(std::string_view note) const;

  bool operator==(const Look&) const = default;
};

Look LookFor(std::string_view style);
// "3d", "2d", "live" or empty for a style name.
std::string mediumOf(std::string_view styleName);
// The look of the brief's style.
Look lookOf(const Ctx& ctx);

// The project's dialogue language: the trimmed text, "普通话" when blank.
std::string LanguageOf(std::string_view language);
// A character's own language, or empty when the character speaks the series language.
std::string CharLanguage(std::string_view charLanguage, std::string_view projectLanguage);

}  // namespace script
