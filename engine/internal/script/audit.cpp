/*
 * Estimates how long each line takes to speak, finds competing camera moves and links neighbouring
 * shots of a scene. AuditShots copies the plans and walks them once in order, applying the three
 * checks to each shot and counting the changes. The speech check uses SpeechSeconds, the camera
 * check uses cameraMoves and addItem, and the continuity check reads the shot before. Summary
 * later turns the counters into text.
 */
#include "script/audit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"

namespace script {
namespace {

using base::utf8::TrimSpace;

constexpr double kCJKPerSecond = 4.5;
constexpr double kWordsPerSecond = 2.5;
// Seconds added to the estimate before it is rounded up.
constexpr double kLineMargin = 1;
// Limits how far a shot is lengthened; a plan that is already longer keeps its duration.
constexpr int64_t kLongestShot = 10;

// Camera-move groups in table order: push in, pull out, pan, truck and follow, crane,
// orbit, zoom.
const std::array<std::vector<std::string_view>, 7> cameraMoveGroups = {{
    {"推近", "推进", "推镜", "前推", "缓推", "推至"},
    {"拉远", "拉开", "后拉", "拉镜", "拉出"},
    {"摇镜", "横摇", "左摇", "右摇", "上摇", "下摇", "摇摄", "摇向", "甩镜", "快摇"},
    {"横移", "平移", "侧移", "移镜", "跟拍", "跟随", "跟镜", "跟移"},
    {"升起", "上升", "升镜", "下降", "降镜", "摇臂", "俯冲", "升降"},
    {"环绕", "绕拍", "围绕", "旋转"},
    {"变焦"},
}};

// Both ends are inclusive, so a single character is written with lo equal to hi.
struct Range {
  char32_t lo, hi;
};

bool inRanges(char32_t r, std::initializer_list<Range> ranges) {
  for (const auto& g : ranges) {
    if (r >= g.lo && r <= g.hi) return true;
  }
  return false;
}

// Han, Hiragana, Katakana and Hangul script characters.
bool isCJK(char32_t r) {
  return inRanges(r, {
                         {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x3005, 0x3005},
                         {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3038, 0x303B}, {0x3400, 0x4DBF},
                         {0x4E00, 0x9FFF}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9}, {0x20000, 0x2A6DF},
                         {0x2A700, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x323AF},
                         // Hiragana
                         {0x3041, 0x3096}, {0x309D, 0x309F}, {0x1B001, 0x1B11F}, {0x1F200, 0x1F200},
                         // Katakana
                         {0x30A1, 0x30FA}, {0x30FD, 0x30FF}, {0x31F0, 0x31FF}, {0x32D0, 0x32FE},
                         {0x3300, 0x3357}, {0xFF66, 0xFF6F}, {0xFF71, 0xFF9D}, {0x1B000, 0x1B000},
                         // Hangul
                         {0x1100, 0x11FF}, {0x302E, 0x302F}, {0x3131, 0x318E}, {0x3200, 0x321E},
                         {0x3260, 0x327E}, {0xA960, 0xA97C}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6},
                         {0xD7CB, 0xD7FB}, {0xFFA0, 0xFFBE}, {0xFFC2, 0xFFDC},
                     });
}

// Letters and digits of the other scripts a line may carry: Latin, Greek, Cyrillic and
// their neighbours, the Indic and South-East Asian scripts, full-width forms.
bool isWordChar(char32_t r) {
  // An apostrophe or a point is no word character, so "don't" and "2.5" each count as two words.
  if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z');
  return inRanges(r, {
                         {0xAA, 0xAA}, {0xB2, 0xB3}, {0xB5, 0xB5}, {0xB9, 0xBA}, {0xBC, 0xBE},
                         {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x2C1}, {0x2C6, 0x2D1}, {0x2E0, 0x2E4},
                         {0x370, 0x374}, {0x376, 0x37D}, {0x37F, 0x37F}, {0x386, 0x386}, {0x388, 0x3FF},
                         {0x400, 0x481}, {0x48A, 0x52F}, {0x531, 0x556}, {0x560, 0x588}, {0x5D0, 0x5EA},
                         {0x620, 0x64A}, {0x660, 0x669}, {0x671, 0x6D3}, {0x6F0, 0x6FC}, {0x900, 0x939},
                         {0x93D, 0x93D}, {0x958, 0x961}, {0x966, 0x96F}, {0xE01, 0xE30}, {0xE40, 0xE46},
                         {0xE50, 0xE59}, {0x1E00, 0x1FFF}, {0x2070, 0x2071}, {0x2074, 0x2079},
                         {0x207F, 0x2089}, {0x2160, 0x2188}, {0x2460, 0x249B}, {0x30FC, 0x30FC},
                         {0xFF10, 0xFF19}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A},
                     });
}

}  // namespace

// Each CJK character counts by itself, while a run of word characters counts once, when it begins.
// Nine Han characters followed by "，AI 2024！" give 9 / 4.5 + 2 / 2.5 = 2.8 seconds.
double SpeechSeconds(std::string_view text) {
  int64_t cjk = 0;
  int64_t words = 0;
  bool inWord = false;
  while (!text.empty()) {
    auto [r, n] = base::utf8::DecodeRune(text);
    // The loop ends only if n is at least 1 for non-empty text.
    text.remove_prefix(n);
    if (isCJK(r)) {
      ++cjk;
      // A CJK character also closes a word, so Latin letters on both sides of one make two words
      // without any space.
      inWord = false;
    } else if (isWordChar(r)) {
      if (!inWord) ++words;
      inWord = true;
    } else {
      inWord = false;
    }
  }
  return static_cast<double>(cjk) / kCJKPerSecond + static_cast<double>(words) / kWordsPerSecond;
}

// Keeps the earliest match of each group, so synonyms of one move never look like a conflict:
// "推近再推进" yields just "推近".
std::vector<std::string> cameraMoves(std::string_view camera) {
  struct Found {
    size_t pos;
    size_t group;
    std::string_view word;
  };
  std::vector<Found> found;
  for (size_t g = 0; g < cameraMoveGroups.size(); ++g) {
    std::optional<Found> best;
    for (auto w : cameraMoveGroups[g]) {
      size_t at = camera.find(w);
      if (at == std::string_view::npos) continue;
      if (!best || at < best->pos) best = Found{at, g, w};
    }
    if (best) found.push_back(*best);
  }
  // Matches were collected in table order. In "横摇接推进" the push-in group is found first although
  // "横摇" comes first in the text, and AuditShots takes the front element as the main move.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.pos < b.pos; });
  std::vector<std::string> out;
  for (const auto& f : found) out.emplace_back(f.word);
  return out;
}

std::string addItem(std::string_view list, std::string_view item) {
  // Separators at both ends go first, so a list of nothing but separators counts as empty and no
  // doubled "、" appears.
  std::string_view l = base::utf8::Trim(TrimSpace(list), U"、，,;；");
  if (l.empty()) return std::string(item);
  // Searches the whole list instead of splitting it, because the camera note itself contains "，".
  // A list that already has the note gains no second copy.
  if (l.find(item) == std::string_view::npos) return fmt::format("{}、{}", l, item);
  return std::string(l);
}

std::pair<std::vector<ShotPlan>, Audit> AuditShots(const std::vector<ShotPlan>& plans) {
  std::vector<ShotPlan> out = plans;
  Audit a;
  for (size_t i = 0; i < out.size(); ++i) {
    ShotPlan& s = out[i];
    if (std::string_view line = TrimSpace(s.Dialogue); !line.empty()) {
      // 18 Han characters need 18 / 4.5 + 1 = 5 seconds, and 45 need 11. A fraction rounds up to
      // the next whole second.
      auto need = static_cast<int64_t>(std::ceil(SpeechSeconds(line) + kLineMargin));
      if (s.Duration < need) {
        int64_t target = std::min(need, kLongestShot);
        // With need 11, a 6-second shot becomes 10, while a 10-second shot stays as it is and is
        // not counted.
        if (s.Duration < target) {
          s.Duration = target;
          ++a.SpeechFixed;
        }
        // Stands outside the branch above so that a shot already at the limit still gets its
        // warning.
        if (need > kLongestShot) {
          a.Warnings.push_back(fmt::format("S{:02d} 台词约需 {} 秒，超过单镜 {} 秒上限，建议拆镜或精简台词", i + 1, need,
                                           kLongestShot));
        }
      }
    }

    // A camera text that says "固定" anywhere is skipped, even if it names moves as well.
    if (s.Camera.find("固定") == std::string::npos) {
      auto moves = cameraMoves(s.Camera);
      if (moves.size() > 1) {
        s.Avoid = addItem(s.Avoid, "只保留「" + moves.front() + "」一个主运镜，不叠加其他运镜");
        // Counts the conflict even when addItem found the note already in place.
        ++a.CameraFixed;
      }
    }

    if (i > 0) {
      const ShotPlan& prev = out[i - 1];
      // This view points into the previous element. It stays valid because only s is written below
      // and out is never resized.
      std::string_view close = TrimSpace(prev.CloseState);
      if (prev.SceneKey == s.SceneKey && s.Transition != "fade" && !close.empty()) {
        bool filled = false;
        if (TrimSpace(s.OpenState).empty()) {
          s.OpenState = std::string(close);
          filled = true;
        }
        // "开场" is treated like an empty value and replaced; any other text is kept. This test is
        // independent of the opening state, so a shot with its own opening can still receive
        // continuity.
        if (std::string_view c = TrimSpace(s.Continuity); c.empty() || c == "开场") {
          s.Continuity = "承接上一镜尾帧：" + std::string(close);
          filled = true;
        }
        // One count per shot, even when both fields were filled.
        if (filled) ++a.ContinuityFixed;
      }
    }
  }
  // Without the moves, building the pair would copy the whole vector and the warnings.
  return {std::move(out), std::move(a)};
}

std::string Audit::Summary() const {
  std::vector<std::string> parts;
  // A zero counter adds no part, so the joined line has no stray comma and is empty when all three
  // are zero.
  if (SpeechFixed > 0) parts.push_back(fmt::format("台词超时 {} 处已延长镜头", SpeechFixed));
  if (CameraFixed > 0) parts.push_back(fmt::format("运镜冲突 {} 处已锁定主运镜", CameraFixed));
  if (ContinuityFixed > 0) parts.push_back(fmt::format("首尾帧承接 {} 处已补全", ContinuityFixed));
  return fmt::format("{}", fmt::join(parts, "，"));
}

}  // namespace script
