/*
 * Builds the Chinese text prompt for a shot's video. motionPrompt loads the project and its
 * characters and passes them with the style's look to buildMotionPrompt, which collects the parts
 * in a fixed order and joins them. Quoted speech that no longer matches the shot's dialogue is
 * removed by dropStaleLines first, because the choice of body text and of sound instructions
 * depends on what remains.
 */
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "pipeline/fixes.h"
#include "pipeline/stages.h"
#include "pipeline/text.h"
#include "store/store.h"

namespace pipeline {

namespace utf8 = base::utf8;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Removes clauses of the form 某人说：“…” unless they contain line; an empty line removes them all.
// With line 再见, the text 他回头，小明说：“你好”，挥手 first becomes 他回头，，挥手 and then, with the doubled comma
// collapsed, 他回头，挥手.
std::string dropStaleLines(std::string_view text, std::string_view line) {
  static const RE2 spoken(R"(([^，。；,;！？!?\s]*说[：:]\s*“[^”]*”))");
  static const RE2 marks(R"(([；;，,。])[；;，,。\s]+)");
  std::string out;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece m;
  while (!rest.empty() && spoken.Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into the same buffer as rest, so pointer differences give the offsets.
    out.append(rest.data(), m.data() - rest.data());
    bool current = !line.empty() && contains(std::string_view(m.data(), m.size()), line);
    if (current) out.append(m.data(), m.size());
    size_t used = (m.data() - rest.data()) + m.size();
    if (m.empty()) {  // cannot happen ("说" is required), but never loop on an empty match
      out.append(rest.data() + used, rest.size() - used);
      rest = {};
      break;
    }
    rest.remove_prefix(used);
  }
  out.append(rest.data(), rest.size());
  RE2::GlobalReplace(&out, marks, R"(\1)");
  return std::string(utf8::Trim(utf8::TrimSpace(out), U"；;，,"));
}

std::string buildMotionPrompt(std::span<const store::Character> characters, std::string_view projectLanguage,
                              const store::Shot& shot, const script::Look& look) {
  std::vector<std::string> parts;

  std::string camera(utf8::TrimSpace(shot.Camera));
  if (!camera.empty()) {
    std::string end = labeled("，结束于", shot.CameraEnd, 30);
    // A fixed camera gets a plain label, without the request for visible, smooth movement.
    parts.push_back(contains(camera, "固定") ? "镜头：" + camera + end
                                             : "运镜：" + camera + end + "（运镜清晰可见、平滑连贯）");
  }
  parts.push_back(castLine(characters, shot));
  parts.push_back(labeled("站位：", shot.Blocking, 90));

  std::string line(utf8::TrimSpace(shot.Dialogue));
  std::string body = dropStaleLines(utf8::TrimSpace(shot.VideoPrompt), line);
  // Only the storyboard's own video prompt can ask for a voice-over.
  const bool fromPrompt = !body.empty();
  // A video prompt made up only of stale speech is empty by now and lands here too. Trimming drops
  // the comma left over when the action or the emotion is empty.
  if (!fromPrompt) body = std::string(utf8::Trim(shot.Action + "，" + shot.Emotion, U"，"));
  parts.push_back(body);
  parts.push_back(labeled("节拍：", shot.Beats, 160));
  parts.push_back(labeled("尾帧：", shot.CloseState, 60));

  if (line.empty()) {
    parts.push_back("声音：本镜头没有台词，所有人物全程闭口不说话，没有旁白和人声，只保留环境音效，不要背景音乐");
  } else {
    const store::Character* speaker = nullptr;
    for (const auto& c : characters) {
      // There is no break, so the last character with a matching key wins. Without a match the
      // name falls back to 角色 and the language to the project's.
      if (c.Key == shot.Speaker) speaker = &c;
    }
    std::string name = speaker && !speaker->Name.empty() ? speaker->Name : "角色";
    std::string voice = speaker ? std::string(utf8::TrimSpace(speaker->Voice)) : "";
    std::string voiced = voice.empty() ? name : fmt::format("{}（声线：{}，与前后镜头保持同一声线）", name, voice);
    std::string language = speaker ? std::string(utf8::TrimSpace(speaker->Language)) : "";
    if (language.empty()) language = script::LanguageOf(projectLanguage);
    // The line is added only when the body does not already quote it, so it appears once.
    if (!contains(body, line)) parts.push_back(fmt::format("{}说：“{}”", name, line));
    if (fromPrompt && (contains(body, "画外音") || contains(body, "旁白"))) {
      parts.push_back(fmt::format(
          "声音：画外音，{}的声音用{}念出引号里的台词，逐字不改、不翻译；画面中的人物不开口；只保留环境音效，不要背景音乐",
          voiced, language));
    } else {
      parts.push_back(fmt::format(
          "声音：{}用{}说出引号里的台词，逐字说出，不翻译、不改词、不加词；其他人物不说话；只保留环境音效，不要背景音乐",
          voiced, language));
    }
  }

  parts.push_back(labeled("环境声：", shot.Audio, 40));
  parts.push_back(labeled("保持：", shot.Hold, 60));
  for (const std::string& code : shot.Fixes) {
    // Codes that FindFixCode does not know are skipped.
    if (const FixCode* f = FindFixCode(code)) parts.push_back("重拍修正·" + f->Hint);
  }
  parts.push_back(labeled("避免：", shot.Avoid, 80));
  parts.push_back("画风：" + look.VideoStyle);
  parts.push_back("无字幕、无文字");
  return joinSentences(parts);
}

std::string motionPrompt(const job& j, const store::Shot& shot) {
  store::Project p = j.project();
  return buildMotionPrompt(j.st().Characters(j.pid), p.Language, shot, script::LookFor(p.Style));
}

}  // namespace pipeline
