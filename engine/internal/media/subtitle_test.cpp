/*
 * Checks the subtitle writers from the bottom up: time stamps first, then SubRip output, line
 * wrapping, character classes and escaping, and finally whole ASS scripts. Most tests walk a table
 * of rows and attach the row's input or name to a failure. Expected strings are written out in
 * full, so a change to a style, a margin or the rounding shows up here and needs the matching
 * literals updated. The layout test instead builds its expected dialogue with wrapLine and so
 * leans on the wrapping test for where lines break.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "media/internal.h"
#include "media/media.h"

namespace media {
namespace {

TEST(SubtitleTime, SrtAndAssStamps) {
  struct Row {
    double seconds;
    std::string srt, ass;
  };
  // The rows cover rounding, carry and clamping. 0.0005 s is half a millisecond and rounds up to 1
  // ms, yet is 0 in centiseconds; 59.9996 s carries into the minute in both formats; 0.125 s is
  // 12.5 centiseconds and rounds to 13; 360000 s needs three digits for the hours.
  const Row rows[] = {
      {3725.5, "01:02:05,500", "1:02:05.50"},
      {3725.456, "01:02:05,456", "1:02:05.46"},
      {-3, "00:00:00,000", "0:00:00.00"},
      {0.0005, "00:00:00,001", "0:00:00.00"},
      {59.9996, "00:01:00,000", "0:01:00.00"},
      {0.125, "00:00:00,125", "0:00:00.13"},
      {360000, "100:00:00,000", "100:00:00.00"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(srtTime(r.seconds), r.srt) << r.seconds;
    EXPECT_EQ(assTime(r.seconds), r.ass) << r.seconds;
  }
}

TEST(SubRip, NumbersCuesAndKeepsEachOnOneLine) {
  // SubRip has no header, so an empty list gives an empty string.
  EXPECT_EQ(SRT({}), "");
  // The second cue mixes a blank line, a CRLF, an indent and a trailing space, all of which must
  // shrink to single spaces between its three lines.
  std::vector<Cue> cues{
      {0.3, 2.5, "  你好，世界  "},
      {4.3, 6, "第一行\n\n第二行\r\n  第三行 "},
  };
  EXPECT_EQ(SRT(cues),
            "1\n00:00:00,300 --> 00:00:02,500\n你好，世界\n\n"
            "2\n00:00:04,300 --> 00:00:06,000\n第一行 第二行 第三行\n\n");
}

TEST(WrapLine, BalancedLinesEndingOnPunctuation) {
  struct Row {
    std::string name, text;
    int width;
    std::vector<std::string> want;
  };
  // Widths are upper limits, not targets: 20 characters at width 13 make two lines of 10. In the
  // row with punctuation three back, the comma is character 7 of a 10-character line, the last
  // position tried. In the mixed row a single CJK character makes the whole text breakable, Latin
  // letters included: 33 characters at width 10 need 4 lines of at most 9.
  const Row rows[] = {
      {"short stays", "  你好，世界  ", 13, {"你好，世界"}},
      {"english never breaks", std::string(40, 'a') + " and more english words here", 13,
       {std::string(40, 'a') + " and more english words here"}},
      {"thirty characters, three lines on punctuation", "一二三四五六七八九，一二三四五六七八九。一二三四五六七八九。", 13,
       {"一二三四五六七八九，", "一二三四五六七八九。", "一二三四五六七八九。"}},
      {"a line may end early and add one", "我们今天一起去看海，然后去吃晚饭。你觉得这个安排怎么样吧", 13,
       {"我们今天一起去看海，", "然后去吃晚饭。", "你觉得这个安排怎么样", "吧"}},
      {"no punctuation: even cuts", "一二三四五六七八九十一二三四五六七八九十", 13,
       {"一二三四五六七八九十", "一二三四五六七八九十"}},
      {"punctuation three back", "一二三四五六，八九十一二三四五六七八九十", 13,
       {"一二三四五六，", "八九十一二三四五六七", "八九十"}},
      {"zero width keeps the line", "一二三四五六七八九十一二三四五六七八九十", 0,
       {"一二三四五六七八九十一二三四五六七八九十"}},
      {"mixed latin and han", "Hello世界abcdefghijklmnopqrstuvwxyz", 10,
       {"Hello世界ab", "cdefghijk", "lmnopqrst", "uvwxyz"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(wrapLine(r.text, r.width), r.want) << r.name;
  }
}

TEST(WrapLine, IsCJK) {
  struct Row {
    char32_t r;
    bool want;
  };
  // Full-width punctuation counts as false, because the table holds scripts and such marks are
  // shared between them. U'〇' sits in a range of one character, and U'𠀀' is the first character of
  // its range, outside the 16-bit plane.
  const Row rows[] = {{U'汉', true}, {U'の', true}, {U'カ', true}, {U'한', true}, {U'〇', true},
                      {U'𠀀', true}, {U'a', false},  {U'，', false}, {U'。', false}, {U'é', false}};
  for (const auto& r : rows) EXPECT_EQ(isCJK(r.r), r.want) << static_cast<uint32_t>(r.r);
}

TEST(AssText, EscapeNeutralisesOverridesAndBreaks) {
  // Brackets and commas inside the override pass through unchanged; only the braces and
  // backslashes are replaced.
  EXPECT_EQ(assEscape("{\\b1}粗体{\\pos(1,2)}"), "（＼b1）粗体（＼pos(1,2)）");
  EXPECT_EQ(assEscape("一\r\n二\n三"), "一 二 三");
  EXPECT_EQ(assEscape("plain, text"), "plain, text");
}

TEST(AssScript, LayoutFollowsFrameSize) {
  struct Row {
    int w, h;
    std::string line, label;
    int wrap;
  };
  // The last number of each row is the wrap width that ASS should derive. For 1280x720 the side
  // margins are 102 and the font 46, so (1280 - 204) / 46 gives 23.
  const Row rows[] = {
      {720, 1280, "Style: Line,F,46,&H00FFFFFF,&H000000FF,&H00101010,&H78000000,-1,0,0,0,100,100,0,0,1,3,1,2,58,58,154,1",
       "Style: AIGC,F,20,&H40FFFFFF,&H000000FF,&H80000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,9,20,20,20,1", 13},
      {960, 960, "Style: Line,F,61,&H00FFFFFF,&H000000FF,&H00101010,&H78000000,-1,0,0,0,100,100,0,0,1,4,1,2,77,77,77,1",
       "Style: AIGC,F,27,&H40FFFFFF,&H000000FF,&H80000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,9,27,27,27,1", 13},
      {1280, 720, "Style: Line,F,46,&H00FFFFFF,&H000000FF,&H00101010,&H78000000,-1,0,0,0,100,100,0,0,1,3,1,2,102,102,58,1",
       "Style: AIGC,F,20,&H40FFFFFF,&H000000FF,&H80000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,9,20,20,20,1", 23},
  };
  // Wider frames wrap at more characters; the event text follows the frame's wrap width.
  const std::string text = "一二三四五六七八九十一二三四五六七八九十一二";
  for (const auto& r : rows) {
    std::string s = ASS({{1, 2, text}}, r.w, r.h, "F", "AI 生成", 5);
    EXPECT_NE(s.find(fmt::format("PlayResX: {}\nPlayResY: {}\n", r.w, r.h)), std::string::npos) << r.w;
    EXPECT_NE(s.find(r.line + "\n"), std::string::npos) << r.w;
    // The second newline checks the blank line that closes the styles section.
    EXPECT_NE(s.find(r.label + "\n\n"), std::string::npos) << r.w;
    std::string joined;
    // Since the expected text comes from wrapLine itself, this checks the width passed to it and
    // the \N separators, not the choice of breaks.
    for (const auto& l : wrapLine(text, r.wrap)) joined += (joined.empty() ? "" : "\\N") + l;
    EXPECT_NE(s.find("Dialogue: 0,0:00:01.00,0:00:02.00,Line,,0,0,0,," + joined + "\n"), std::string::npos) << r.w;
  }
}

TEST(AssScript, WholeScriptAndLabelEvent) {
  const std::string head =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 720\nPlayResY: 1280\nWrapStyle: 2\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n"
      "Style: Line,Noto Sans CJK SC,46,&H00FFFFFF,&H000000FF,&H00101010,&H78000000,-1,0,0,0,100,100,0,0,1,3,1,2,58,58,"
      "154,1\n"
      "Style: AIGC,Noto Sans CJK SC,20,&H40FFFFFF,&H000000FF,&H80000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,9,20,20,"
      "20,1\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  const std::string label = "Dialogue: 1,0:00:00.00,0:01:00.25,AIGC,,0,0,0,,AI 生成\n";
  EXPECT_EQ(ASS({}, 720, 1280, "Noto Sans CJK SC", "AI 生成", 60.25), head + label);
  // A zero duration or an empty label leaves out the label event but keeps its style, so the
  // output is exactly the header.
  EXPECT_EQ(ASS({}, 720, 1280, "Noto Sans CJK SC", "AI 生成", 0), head);
  EXPECT_EQ(ASS({}, 720, 1280, "Noto Sans CJK SC", "", 5), head);
  // The label event comes before the cues. The escaped text has 10 characters, under the limit of
  // 13, so no \N appears.
  EXPECT_EQ(ASS({{0.3, 3.9, "他说：{\\i1}快走"}}, 720, 1280, "Noto Sans CJK SC", "AI 生成", 60.25),
            head + label + "Dialogue: 0,0:00:00.30,0:00:03.90,Line,,0,0,0,,他说：（＼i1）快走\n");
}

}  // namespace
}  // namespace media
