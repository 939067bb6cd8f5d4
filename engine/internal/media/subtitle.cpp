// SubRip and ASS writers, their time stamps, the line breaking of CJK dialogue and the
// escaping that keeps dialogue text from becoming ASS markup.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/utf8.h"
#include "media/internal.h"

namespace media {
namespace {

// Both ends belong to the range, since isCJK accepts a character equal to hi.
struct Range {
  char32_t lo, hi;
};

// The Unicode scripts Han, Hiragana, Katakana and Hangul, in code point order.
constexpr std::array<Range, 51> kCJK{{
    {0x1100, 0x11FF},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x302E, 0x302F},   {0x3038, 0x303B},   {0x3041, 0x3096},
    {0x309D, 0x309F},   {0x30A1, 0x30FA},   {0x30FD, 0x30FF},   {0x3131, 0x318E},   {0x31F0, 0x31FF},
    {0x3200, 0x321E},   {0x3260, 0x327E},   {0x32D0, 0x32FE},   {0x3300, 0x3357},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},
    {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFF66, 0xFF6F},   {0xFF71, 0xFF9D},   {0xFFA0, 0xFFBE},
    {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},   {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0x16FE2, 0x16FE3},
    {0x16FF0, 0x16FF1}, {0x1AFF0, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1F200, 0x1F200}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
    {0x31350, 0x323AF},
}};

// wrapLine tests these against the last character of a candidate line, so a mark stays at the end
// of its line and does not open the next.
constexpr std::u32string_view kBreakAfter = U"，。！？、；：,.!?;:…";

// Whole units of the time, halves away from zero, never below 0.
int64_t units(double seconds, double perSecond) {
  // std::max returns its first argument when the comparison is false, so NaN seconds become 0
  // here, as negative ones do.
  double v = std::max(0.0, seconds) * perSecond;
  // The cap keeps infinite or huge times within what llround can return as a 64-bit integer.
  if (!(v < 9.0e15)) v = 9.0e15;  // also catches NaN
  return std::llround(v);
}

// The text on one line: lines are trimmed, blank ones dropped, the rest joined by a space.
std::string oneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto cut = text.find_first_of("\r\n");
    auto line = base::utf8::TrimSpace(text.substr(0, cut));
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    // The empty piece between the \r and \n of one CRLF is dropped here too, so a CRLF counts as a
    // single break. No blank line may survive, because in SubRip a blank line ends the cue.
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace

std::string srtTime(double seconds) {
  // Rounding to whole milliseconds comes before the split into fields, so a carry reaches them
  // all: 59.9996 s becomes 60000 ms and prints 00:01:00,000. Hours are not wrapped and may grow
  // past two digits.
  int64_t ms = units(seconds, 1000);
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string assTime(double seconds) {
  // ASS stamps hold centiseconds, so 3725.456 s becomes 372546 and prints 1:02:05.46.
  int64_t cs = units(seconds, 100);
  return fmt::format("{:d}:{:02d}:{:02d}.{:02d}", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
}

bool isCJK(char32_t r) {
  // Finds the first range that starts after r, so only the range before it can hold r. This relies
  // on kCJK being sorted and free of overlaps.
  auto it = std::upper_bound(kCJK.begin(), kCJK.end(), r, [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == kCJK.begin()) return false;
  --it;
  return r <= it->hi;
}

std::vector<std::string> wrapLine(std::string_view text, int width) {
  const std::string_view trimmed = base::utf8::TrimSpace(text);
  const std::u32string runes = base::utf8::Decode(trimmed);
  const size_t n = runes.size();
  const bool cjk = std::any_of(runes.begin(), runes.end(), isCJK);
  // Text with no CJK character stays whole however long it is, and empty text gives one empty
  // line. The width test also protects the unsigned cast and the division below.
  if (!cjk || width <= 0 || n <= static_cast<size_t>(width)) return {std::string(trimmed)};

  const size_t w = static_cast<size_t>(width);
  // Both divisions round up, which evens out the lines without passing width: 28 characters at
  // width 13 need 3 lines, so per is 10, not 13.
  const size_t lines = (n + w - 1) / w;
  const size_t per = (n + lines - 1) / lines;
  std::vector<std::string> out;
  std::u32string_view rest = runes;
  while (rest.size() > per) {
    size_t take = per;
    // Looks for a break mark at the full length, then up to three characters earlier; per > back
    // keeps c at 1 or more, so each pass consumes something. Early cuts push text onward and can
    // add a line beyond the computed count.
    for (size_t back = 0; back < 4 && per > back; ++back) {
      size_t c = per - back;
      if (kBreakAfter.find(rest[c - 1]) != std::u32string_view::npos) {
        take = c;
        break;
      }
    }
    out.push_back(base::utf8::Encode(rest.substr(0, take)));
    rest.remove_prefix(take);
  }
  if (!rest.empty()) out.push_back(base::utf8::Encode(rest));
  return out;
}

std::string assEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, since the bytes of a multibyte character never equal an
  // ASCII one.
  for (char c : text) {
    switch (c) {
      // The backslash and braces that start ASS overrides become full-width characters, one for
      // one, so the character count that wrapLine measures stays the same.
      case '\\': out += "＼"; break;
      case '{': out += "（"; break;
      case '}': out += "）"; break;
      case '\r': break;
      // An event must stay on one physical line, so a line feed becomes a space; with \r dropped,
      // CRLF gives just one.
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

std::string SRT(const std::vector<Cue>& cues) {
  std::string out;
  int num = 0;
  for (const auto& c : cues) {
    out += fmt::format("{}\n{} --> {}\n{}\n\n", ++num, srtTime(c.Start), srtTime(c.End), oneLine(c.Text));
  }
  return out;
}

std::string ASS(const std::vector<Cue>& cues, int width, int height, std::string_view family,
                std::string_view label, double duration) {
  const int w = width, h = height;
  // Sizes follow the shorter side, so 720x1280 and 1280x720 both get a font of 46.
  const int font = static_cast<int>(std::lround(0.064 * std::min(w, h)));
  const int side = static_cast<int>(std::lround(0.08 * w));
  // Portrait frames lift the dialogue further from the bottom edge: 154 of 1280, against 58 of 720
  // in landscape.
  const int vert = static_cast<int>(std::lround(w < h ? 0.12 * h : 0.08 * h));
  const int outline = std::max(2, font / 14);
  const int labelSize = std::max(16, 9 * font / 20);
  // Counts each character as one font size wide: at 720x1280, (720 - 2 * 58) / 46 gives 13. The
  // inner max avoids dividing by zero when a tiny frame rounds the font to 0.
  const int wrap = std::max(6, (w - 2 * side) / std::max(1, font));

  // WrapStyle 2 turns off the renderer's own wrapping, so dialogue breaks just where \N is written
  // below.
  std::string out = fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\nWrapStyle: 2\nScaledBorderAndShadow: yes\n\n", w,
      h);
  out +=
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n";
  out += fmt::format(
      "Style: Line,{},{},&H00FFFFFF,&H000000FF,&H00101010,&H78000000,-1,0,0,0,100,100,0,0,1,{},1,2,{},{},{},1\n",
      family, font, outline, side, side, vert);
  // Alignment 9 puts the label at the top right, away from the dialogue, which alignment 2 centres
  // at the bottom.
  out += fmt::format(
      "Style: AIGC,{},{},&H40FFFFFF,&H000000FF,&H80000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,9,{},{},{},1\n\n",
      family, labelSize, labelSize, labelSize, labelSize);
  out += "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  // The label spans the whole duration on layer 1, above the dialogue on layer 0. Its zero margins
  // leave those of the style in force.
  if (!label.empty() && duration > 0) {
    out += fmt::format("Dialogue: 1,{},{},AIGC,,0,0,0,,{}\n", assTime(0), assTime(duration), assEscape(label));
  }
  for (const auto& c : cues) {
    std::string text;
    // Escaping has to come before the \N breaks are added, or their backslashes would be replaced
    // as well.
    for (const auto& line : wrapLine(assEscape(c.Text), wrap)) {
      if (!text.empty()) text += "\\N";
      text += line;
    }
    out += fmt::format("Dialogue: 0,{},{},Line,,0,0,0,,{}\n", assTime(c.Start), assTime(c.End), text);
  }
  return out;
}

}  // namespace media
