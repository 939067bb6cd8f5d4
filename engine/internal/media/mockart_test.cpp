/*
 * Checks the SVG that the mock art functions return, mostly as text: small helpers count
 * substrings, pull out attribute values, strip colours or parse figure positions, and the tests
 * compare the results with exact numbers. One test instead writes the SVG to a temporary
 * directory, runs rsvg-convert on it and reads the size from the resulting PNG header. Because
 * many expectations match literal fragments, a change in attribute order or number formatting
 * breaks them even when the picture looks the same. The tests share helpers but no state, so they
 * can run in any order.
 */
#include "media/mockart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace media {
namespace {

namespace fs = std::filesystem;

// Counts non-overlapping matches. The search advances by the needle's length, so the needle must
// not be empty or the loop would stay at one position.
size_t countOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// The text between the first occurrence of before (after from) and the next quote.
std::string attrAfter(std::string_view svg, std::string_view before, size_t from = 0) {
  size_t at = svg.find(before, from);
  // A from of npos also ends here, so a caller may pass on the result of a failed find and gets an
  // empty string.
  if (at == std::string_view::npos) return "";
  at += before.size();
  // Without a closing quote the length becomes huge and substr clamps it to the end of the text.
  return std::string(svg.substr(at, svg.find('"', at) - at));
}

// Replaces every "#rrggbb" colour by "#", leaving the geometry.
std::string withoutColours(std::string_view svg) {
  std::string out;
  for (size_t i = 0; i < svg.size(); ++i) {
    // Needs six more characters after the '#', so the range below stays inside the text.
    // References such as url(#bg) are kept because 'g' is not a hex digit. The cast matters for
    // Chinese captions, whose bytes may be negative as char, which isxdigit does not accept.
    if (svg[i] == '#' && i + 7 <= svg.size() &&
        std::all_of(svg.begin() + i + 1, svg.begin() + i + 7, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      out += '#';
      // Six here plus the loop's own increment skip the seven characters of "#rrggbb".
      i += 6;
      continue;
    }
    out += svg[i];
  }
  return out;
}

// The centre x of every figure, from its rotate(tilt x baseY) transform.
std::vector<double> figureXs(std::string_view svg) {
  std::vector<double> xs;
  constexpr std::string_view mark = "<g transform=\"rotate(";
  for (size_t at = svg.find(mark); at != std::string_view::npos; at = svg.find(mark, at + 1)) {
    // Forty characters are enough for the two leading numbers; substr shortens the piece near the
    // end of the text.
    std::istringstream in(std::string(svg.substr(at + mark.size(), 40)));
    double tilt = 0, x = 0;
    in >> tilt >> x;
    // One entry is added per matching group even if the numbers don't parse (x is then 0), so the
    // size of the result is also the figure count.
    xs.push_back(x);
  }
  return xs;
}

using testkit::TempDir;

// The default value means failure: readPngSize and render return it on every error path, and its
// zero size then fails the size checks too.
struct PngSize {
  bool ok = false;
  uint32_t w = 0, h = 0;
};

// Reads just the fixed start of a PNG: 8 signature bytes, 4 of chunk length, the type "IHDR" at
// offset 12, then width at 16 and height at 20. A missing or shorter file fails the read.
PngSize readPngSize(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char b[24] = {};
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return {};
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(sig, sig + 8, b) || std::string_view(reinterpret_cast<char*>(b + 12), 4) != "IHDR") return {};
  // PNG integers are big-endian: 00 00 02 d0 gives 2 * 256 + 208 = 720. The casts come before the
  // shifts because a byte promoted to int could overflow when shifted by 24.
  auto be = [&](int o) { return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3]; };
  return {true, be(16), be(20)};
}

// The shell's "command -v" exits with 0 only if it finds the program.
bool haveRsvg() { return std::system("command -v rsvg-convert >/dev/null 2>&1") == 0; }

// Renders svg with a real SVG renderer and returns the PNG's size.
PngSize render(const TempDir& dir, const std::string& name, const std::string& svg) {
  fs::path in = dir.Path() / (name + ".svg"), out = dir.Path() / (name + ".png"), log = dir.Path() / (name + ".log");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the renderer opens the file.
  std::ofstream(in, std::ios::binary) << svg;
  // Single quotes let case names contain spaces, as "bad bytes in caption" does; a name with a
  // single quote would end the quoting early.
  std::string cmd = "rsvg-convert '" + in.string() + "' -o '" + out.string() + "' 2>'" + log.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream err(log);
    // A non-fatal failure that carries the renderer's own error text; the caller goes on with the
    // remaining pictures.
    ADD_FAILURE() << name << ": rsvg-convert failed: " << std::string(std::istreambuf_iterator<char>(err), {});
    return {};
  }
  return readPngSize(out);
}

TEST(MockArt, PicturesRenderAtCanvasSize) {
  // A missing renderer fails the test instead of skipping it, so the rendering check can't drop
  // out unnoticed.
  ASSERT_TRUE(haveRsvg()) << "rsvg-convert missing; scripts/setup.sh installs librsvg2-bin";
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  struct {
    std::string name, seed, kind;
    int chars;
    std::string aspect, caption;
    uint32_t w, h;
  } cases[] = {
      {"dialogue", "sh_1", "dialogue", 2, "9:16", "EP01-S01 对峙", 720, 1280},
      {"multi", "sh_5", "multi", 5, "16:9", "EP01-S02 <全员> & \"合影\"", 1280, 720},
      {"action", "sh_2", "action", 2, "1:1", "EP02-S07 追逐", 960, 960},
      {"emotion", "sh_7", "emotion", 1, "", "", 720, 1280},
      {"establishing", "sh_3", "establishing", 0, "4:3", "天台 · 线稿", 720, 1280},
      {"bad bytes in caption", "sh_6", "dialogue", 1, "9:16", std::string("坏\xff字节\x01\x1b"), 720, 1280},
  };
  // Record which backdrop the seeds produced; a polyline in the line art counts as hills, its
  // absence as a skyline.
  bool hills = false, skyline = false;
  for (const auto& c : cases) {
    std::string line = MockShotLineart(c.seed, c.kind, c.chars, c.aspect, c.caption);
    (line.find("<polyline") != std::string::npos ? hills : skyline) = true;
    for (const PngSize& p : {render(dir, c.name + "-line", line),
                             render(dir, c.name + "-color", MockShotColor(c.seed, c.kind, c.chars, c.aspect, c.caption, "scn_1"))}) {
      EXPECT_TRUE(p.ok) << c.name;
      EXPECT_EQ(p.w, c.w) << c.name;
      EXPECT_EQ(p.h, c.h) << c.name;
    }
  }
  // If a change to the drawing code makes these seeds agree on one backdrop, pick other seeds so
  // that both are still rendered.
  EXPECT_TRUE(hills && skyline) << "the seeds should cover both backdrops";
  for (bool color : {true, false}) {
    PngSize p = render(dir, color ? "sheet-color" : "sheet-pencil", MockSheet("chr_1", "林<晚>&\"", "女主", color));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.w, 1600u);
    EXPECT_EQ(p.h, 900u);
  }
}

TEST(MockArt, DeterministicPerSeed) {
  for (const char* kind : {"dialogue", "multi", "action", "emotion", "establishing"}) {
    EXPECT_EQ(MockShotLineart("sh_a", kind, 2, "9:16", "x"), MockShotLineart("sh_a", kind, 2, "9:16", "x")) << kind;
    EXPECT_EQ(MockShotColor("sh_a", kind, 2, "9:16", "x", "scn_1"), MockShotColor("sh_a", kind, 2, "9:16", "x", "scn_1"))
        << kind;
    // The caption and kind are equal on both sides, so the difference has to come from the seed.
    EXPECT_NE(MockShotLineart("sh_a", kind, 2, "9:16", "x"), MockShotLineart("sh_b", kind, 2, "9:16", "x")) << kind;
    EXPECT_NE(MockShotColor("sh_a", kind, 2, "9:16", "x", "scn_1"), MockShotColor("sh_b", kind, 2, "9:16", "x", "scn_1"))
        << kind;
  }
  EXPECT_EQ(MockSheet("chr_1", "林晚", "女主", true), MockSheet("chr_1", "林晚", "女主", true));
  EXPECT_NE(MockSheet("chr_1", "林晚", "女主", true), MockSheet("chr_2", "林晚", "女主", true));
}

TEST(MockArt, PaletteTextChangesOnlyColours) {
  std::string a = "scn_1", b = "scn_2";
  while (&PaletteFor(b) == &PaletteFor(a)) b += "x";
  // Here b has been lengthened until it selects another palette row; with the same row the two
  // pictures would be equal and the next check would fail. Comparing addresses works because
  // PaletteFor returns a reference into Palettes.
  std::string ca = MockShotColor("sh_p", "multi", 3, "9:16", "EP01", a);
  std::string cb = MockShotColor("sh_p", "multi", 3, "9:16", "EP01", b);
  EXPECT_NE(ca, cb);
  // Equal text after removing colours means that no coordinate, size or element depends on the
  // palette text.
  EXPECT_EQ(withoutColours(ca), withoutColours(cb));
  EXPECT_NE(ca.find(PaletteFor(a).SkyTop), std::string::npos);
  EXPECT_NE(cb.find(PaletteFor(b).SkyTop), std::string::npos);
}

TEST(MockArt, LineAndColourShareOneComposition) {
  for (const char* seed : {"sh_1", "sh_2", "sh_3", "scn_9"}) {
    std::string line = MockShotLineart(seed, "dialogue", 2, "9:16", "");
    std::string color = MockShotColor(seed, "dialogue", 2, "9:16", "", "p");
    std::string horizonLine = attrAfter(line, "<line x1=\"0\" y1=\"");
    // Takes the first rect written with x="0" and then y, so the ground must precede any other
    // rect of that form in the colour art.
    std::string horizonGround = attrAfter(color, "<rect x=\"0\" y=\"");
    // Two failed lookups would both be empty and compare equal below, so this check keeps the
    // comparison meaningful.
    EXPECT_FALSE(horizonLine.empty()) << seed;
    EXPECT_EQ(horizonLine, horizonGround) << seed;
    EXPECT_EQ(figureXs(line), figureXs(color)) << seed;
  }
}

TEST(MockArt, FiguresFollowKindAndCast) {
  struct {
    const char* kind;
    int chars;
    size_t want;
  } cases[] = {
      {"establishing", 3, 0}, {"emotion", 0, 1}, {"emotion", 4, 1}, {"multi", 0, 2}, {"multi", 1, 2},
      {"multi", 5, 3},        {"dialogue", 0, 1}, {"dialogue", 4, 2}, {"action", 3, 2}, {"unknown", -1, 1},
  };
  // The cast is clamped per kind: multi draws 2 to 3 figures, so 5 becomes 3; dialogue, action and
  // unknown kinds draw 1 to 2, so -1 becomes 1; emotion draws one and establishing none, whatever
  // the number.
  for (const auto& c : cases) {
    std::string line = MockShotLineart("sh_f", c.kind, c.chars, "9:16", "");
    EXPECT_EQ(figureXs(line).size(), c.want) << c.kind << " " << c.chars;
    // Three such paths per figure; the zero for establishing shots also shows that the backdrop
    // uses no path starting this way.
    EXPECT_EQ(countOf(line, "<path d=\"M"), 3 * c.want) << c.kind << " " << c.chars;
  }
  // Two talking figures stand at 0.3W and 0.7W; a lone one somewhere in 0.4W..0.6W.
  EXPECT_EQ(figureXs(MockShotLineart("sh_f", "dialogue", 4, "9:16", "")), (std::vector<double>{216.0, 504.0}));
  for (const char* seed : {"sh_1", "sh_2", "sh_3", "sh_4", "sh_5"}) {
    auto xs = figureXs(MockShotLineart(seed, "dialogue", 0, "9:16", ""));
    ASSERT_EQ(xs.size(), 1u);
    // On the 720 wide canvas 0.4W is 288 and 0.6W is 432.
    EXPECT_GE(xs[0], 288.0) << seed;
    EXPECT_LE(xs[0], 432.0) << seed;
  }
  // Only action shots carry speed lines and streaks.
  EXPECT_EQ(countOf(MockShotLineart("sh_f", "action", 2, "9:16", ""), "opacity=\"0.5\"/>"), 7u);
  // The needle includes the closing "/>", so it counts elements whose last attribute is this
  // opacity.
  EXPECT_EQ(countOf(MockShotColor("sh_f", "action", 2, "9:16", "", "p"), "opacity=\"0.35\"/>"), 9u);
  EXPECT_EQ(countOf(MockShotLineart("sh_f", "dialogue", 2, "9:16", ""), "opacity=\"0.5\"/>"), 0u);
}

TEST(MockArt, CanvasSizes) {
  struct {
    const char* aspect;
    int w, h;
    const char* open;
  } cases[] = {
      {"1:1", 960, 960, R"~(viewBox="0 0 960 960" width="960" height="960")~"},
      {"16:9", 1280, 720, R"~(viewBox="0 0 1280 720" width="1280" height="720")~"},
      {"9:16", 720, 1280, R"~(viewBox="0 0 720 1280" width="720" height="1280")~"},
      {"", 720, 1280, R"~(viewBox="0 0 720 1280" width="720" height="1280")~"},
      {"4:3", 720, 1280, R"~(viewBox="0 0 720 1280" width="720" height="1280")~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanvasSize(c.aspect), std::make_pair(c.w, c.h)) << c.aspect;
    std::string svg = MockShotLineart("sh_c", "dialogue", 1, c.aspect, "");
    // The opening tag is compared as a prefix, which fixes the order of its attributes too.
    EXPECT_TRUE(svg.starts_with(std::string(R"~(<svg xmlns="http://www.w3.org/2000/svg" )~") + c.open)) << c.aspect;
    EXPECT_TRUE(svg.ends_with("</svg>")) << c.aspect;
  }
}

TEST(MockArt, Caption) {
  // No caption, no caption box.
  EXPECT_EQ(countOf(MockShotLineart("sh_k", "dialogue", 1, "9:16", ""), "<text"), 0u);
  EXPECT_EQ(countOf(MockShotColor("sh_k", "dialogue", 1, "9:16", "", "p"), "<text"), 0u);

  // Escaped once; the box is sized by characters before escaping: fs = 0.026 * 720 = 18.72,
  // width = 0.9 * fs * 6 + 1.4 * fs = 127.3.
  std::string line = MockShotLineart("sh_k", "dialogue", 1, "9:16", "A<B&C\"");
  // Counting after escaping would take 18 characters instead of 6 and give a width of 329. The raw
  // strings use the ~ delimiter because the text itself contains )", which would end a plain one.
  EXPECT_NE(line.find(R"~(<rect x="15" y="1231" width="127" height="34" rx="17" fill="rgba(28,28,28,0.08)"/>)~"),
            std::string::npos);
  EXPECT_NE(line.find(R"~(<text x="28" y="1256" font-size="19" fill="#1c1c1c" letter-spacing="1">A&lt;B&amp;C&quot;</text>)~"),
            std::string::npos);
  // Chinese counts per character; the colour art uses the dark caption. fs = max(18, 0.026 * 1280).
  std::string color = MockShotColor("sh_k", "dialogue", 1, "16:9", "镜头一", "p");
  // With fs = 33.28 the width is 0.9 * 33.28 * 3 + 1.4 * 33.28 = 136.4. Counting the nine UTF-8
  // bytes instead of three characters would give 316.
  EXPECT_NE(color.find(R"~(width="136" height="60" rx="30" fill="rgba(0,0,0,0.45)"/>)~"), std::string::npos);
  EXPECT_NE(color.find(R"~(fill="#f8f8f8" letter-spacing="1">镜头一</text>)~"), std::string::npos);
  // A text that XML cannot carry still gives a readable document.
  std::string bad = MockShotLineart("sh_k", "dialogue", 1, "9:16", std::string("a\xff\x01z"));
  // The invalid UTF-8 byte and the control character, which XML 1.0 forbids, each become one
  // U+FFFD, written EF BF BD in UTF-8.
  EXPECT_NE(bad.find("a\xEF\xBF\xBD\xEF\xBF\xBDz</text>"), std::string::npos);
}

TEST(MockPalette, SeedAndChoice) {
  // The empty text leaves the FNV offset basis unchanged. This value and the hash of "a" both have
  // the top bit set, so both checks notice if the clearing is lost.
  EXPECT_EQ(Seed(""), 14695981039346656037ull & ~(1ull << 63));
  EXPECT_EQ(Seed("a"), 0xaf63dc4c8601ec8cull & ~(1ull << 63));
  std::set<std::string_view> names;
  for (int i = 0; i < 200; ++i) {
    std::string text = "scn_" + std::to_string(i);
    const MockPalette& p = PaletteFor(text);
    // Compares addresses, not contents: the result must be the row in Palettes itself, which the
    // palette comparison in PaletteTextChangesOnlyColours relies on.
    EXPECT_EQ(&p, &Palettes[Seed(text) % 6]) << text;
    EXPECT_EQ(&p, &PaletteFor(text)) << text;
    names.insert(p.Name);
  }
  // The 200 texts have to reach every row.
  EXPECT_EQ(names.size(), 6u);
  std::vector<std::string_view> order;
  for (const auto& p : Palettes) order.push_back(p.Name);
  // The order is part of the behaviour: the row is an index from the hash, so moving or inserting
  // rows would recolour existing pictures.
  EXPECT_EQ(order, (std::vector<std::string_view>{"霓虹夜", "黄金时刻", "冷冽医院", "宫廷朱砂", "雨夜都市", "晨雾山林"}));
  const MockPalette& rain = Palettes[4];
  EXPECT_EQ(rain.SkyMid, "#1b263b");
  EXPECT_EQ(rain.Glow, "#8ecae6");
  EXPECT_EQ(rain.Accents, (std::array<std::string_view, 3>{"#8ecae6", "#ffb703", "#e0e1dd"}));
}

// The hair and outfit swatches of a colour sheet.
std::pair<std::string, std::string> sheetColours(const std::string& svg) {
  // The swatches are found by their fixed position on the sheet. If one moves, find gives npos and
  // its colour comes back empty, which the membership checks in the test then reject.
  size_t hair = svg.find("<rect x=\"1070\" y=\"560\"");
  size_t outfit = svg.find("<rect x=\"1190\" y=\"560\"");
  return {attrAfter(svg, "fill=\"", hair), attrAfter(svg, "fill=\"", outfit)};
}

TEST(MockSheet, ColoursDependOnIdentifierOnly) {
  const std::set<std::string> hairs = {"#1b1b1f", "#3b2a20", "#6d4c41", "#c0c0c8", "#7b1e3a", "#2d3a6b"};
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    std::string id = "chr_" + std::to_string(i);
    auto [hair, outfit] = sheetColours(MockSheet(id, "林晚", "女主", true));
    // Another name and role with the same identifier must leave both colours as they were.
    EXPECT_EQ(sheetColours(MockSheet(id, "顾沉", "反派", true)), std::make_pair(hair, outfit)) << id;
    EXPECT_TRUE(hairs.contains(hair)) << id << " " << hair;
    const auto& acc = PaletteFor(id).Accents;
    // The outfit is one of the three accents of the palette chosen by the same identifier.
    EXPECT_NE(std::find(acc.begin(), acc.end(), outfit), acc.end()) << id << " " << outfit;
    seen.insert(hair);
    // The figures wear the swatch colours.
    std::string svg = MockSheet(id, "林晚", "女主", true);
    EXPECT_EQ(countOf(svg, "fill=\"" + outfit + "\" stroke=\"#1c1c1c\" stroke-width=\"3\"/>"), 3u)
        << id;
  }
  // A constant hair colour would pass every check in the loop, so at least two different ones must
  // turn up.
  EXPECT_GT(seen.size(), 1u);
}

TEST(MockSheet, VersionsAndEscaping) {
  std::string color = MockSheet("chr_1", "A<B&\"C", "女<主>", true);
  std::string pencil = MockSheet("chr_1", "A<B&\"C", "女<主>", false);
  for (const std::string& svg : {color, pencil}) {
    EXPECT_TRUE(svg.starts_with(R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1600 900" width="1600" height="900")~"));
    EXPECT_NE(svg.find(R"~(fill="#1c1c1c">A&lt;B&amp;&quot;C</text>)~"), std::string::npos);
    EXPECT_NE(svg.find("女&lt;主&gt; · 角色设定 TURNAROUND</text>"), std::string::npos);
    // Narrows a figure to 62 percent around x = 540: that axis stays in place, and a point at x =
    // 600 lands at 540 + 0.62 * 60 = 577.2. Heights don't change.
    EXPECT_NE(svg.find(R"~(<g transform="translate(540.0 0) scale(0.62 1) translate(-540.0 0)">)~"), std::string::npos);
    // The hair cap's control points are written as whole numbers.
    EXPECT_NE(svg.find("M1072 325 Q1130 231 1188 325 Q1142 298 1072 325 Z"), std::string::npos);
    EXPECT_EQ(countOf(svg, "<g>"), 2u);
  }
  // Only the colour back view hides the face under hair: u = 62.775, centre 840 - 8.55u.
  EXPECT_EQ(countOf(color, R"~(<circle cx="830.0" cy="303.3" r="64.0")~"), 1u);
  // Together with the exact match above, this shows that no other circle on the sheet has that
  // radius.
  EXPECT_EQ(countOf(color, "r=\"64.0\""), 1u);
  EXPECT_EQ(countOf(pencil, "r=\"64.0\""), 0u);
  // Dashed strokes belong to the pencil version alone, just as the "bg" fill belongs to the colour
  // one.
  EXPECT_EQ(countOf(pencil, "stroke-dasharray=\"6 6\""), 4u);
  EXPECT_EQ(countOf(color, "stroke-dasharray"), 0u);
  EXPECT_NE(color.find("url(#bg)"), std::string::npos);
  EXPECT_EQ(pencil.find("url(#bg)"), std::string::npos);
}

}  // namespace
}  // namespace media
