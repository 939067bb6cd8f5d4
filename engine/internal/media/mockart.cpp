/*
 * Draws placeholder pictures as SVG text, computed from their inputs alone. For a shot, the seed
 * text is hashed into a random generator, compose turns its draws into an artLayout, and
 * renderLine or renderColor paints that layout into one growing string; figurePaths supplies the
 * people for both. A character sheet skips compose and places its parts at fixed positions, using
 * the generator only for hair and outfit. No state outlives a call, so equal inputs give equal
 * text as long as the order of the random draws stays the same.
 */
#include "media/mockart.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/num.h"
#include "base/utf8.h"

namespace media {

// PaletteFor picks a row by hash modulo the row count, so adding, removing or moving rows
// recolours existing pictures. The colours go into the SVG unescaped.
const std::array<MockPalette, 6> Palettes = {{
    {"霓虹夜", "#0b0620", "#2b1055", "#7a1f5c", "#140a26", "#ff2e63", "#38e1ff", {"#ff2e63", "#38e1ff", "#ffd166"}},
    {"黄金时刻", "#2d1b3d", "#b24a4a", "#ffb35c", "#2a1622", "#ffd166", "#fff1c1", {"#ffb35c", "#e76f51", "#f4a261"}},
    {"冷冽医院", "#0f2027", "#203a43", "#2c5364", "#0b161b", "#7fdbff", "#e0fbfc", {"#7fdbff", "#98c1d9", "#e0fbfc"}},
    {"宫廷朱砂", "#2a0a0a", "#6b1d1d", "#c0392b", "#1a0606", "#f1c40f", "#ffe29a", {"#f1c40f", "#e74c3c", "#fdebd0"}},
    {"雨夜都市", "#0d1b2a", "#1b263b", "#415a77", "#0a121c", "#8ecae6", "#e0e1dd", {"#8ecae6", "#ffb703", "#e0e1dd"}},
    {"晨雾山林", "#1e3a2f", "#4f7c6b", "#c7e2d4", "#15291f", "#f4d35e", "#ffffff", {"#f4d35e", "#ee964b", "#faf0ca"}},
}};

// Clearing the top bit keeps the hash between 0 and 2^63 - 1, so it also fits a signed 64-bit
// integer.
uint64_t Seed(std::string_view text) { return base::HashFnv1a64(text) & ~(uint64_t{1} << 63); }

// A seed of 13 picks row 13 % 6 = 1. The reference points into the static table and stays valid.
const MockPalette& PaletteFor(std::string_view text) { return Palettes[Seed(text) % Palettes.size()]; }

// The same sizes as FrameSize in kit.cpp; keep the two in step so that a still fills its video
// frame exactly.
std::pair<int, int> CanvasSize(std::string_view aspect) {
  if (aspect == "1:1") return {960, 960};
  if (aspect == "16:9") return {1280, 720};
  return {720, 1280};
}

namespace {

struct pt {
  double x = 0, y = 0;
};

// x and y are the top left corner; y grows downwards, as everywhere in SVG.
struct box {
  double x = 0, y = 0, w = 0, h = 0;
};

// x is the body's middle line and baseY the height of the feet, which may lie below the canvas to
// crop the figure. tilt is in degrees about the feet, and facing is 1 for right or -1 for left.
struct figure {
  double x = 0, baseY = 0, scale = 1, tilt = 0, facing = 1;
  int pose = 0;
};

// The composition shared by both renderers. Either boxes or hills is filled, depending on city.
// variant seeds a second generator for the windows, so the renderers can draw at random without
// touching the layout.
struct artLayout {
  double W = 0, H = 0;
  double horizon = 0;
  bool city = false;
  std::vector<box> boxes;
  std::vector<std::vector<pt>> hills;
  double sunX = 0, sunY = 0, sunR = 0;
  std::vector<figure> figures;
  std::string kind;
  uint64_t variant = 0;
};

// SVG path data: body and hair are closed shapes to fill, limbs are open lines that get their
// thickness from the stroke.
struct figPaths {
  std::string body, hair, limbs;
};

// Appends a formatted piece; every picture is built by appending to one string.
template <class... A>
void put(std::string& out, fmt::format_string<A...> f, A&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
}

// XML text and attribute escaping. Bad UTF-8 and control characters that XML forbids
// would make the whole document unreadable, so they come out as U+FFFD.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::utf8::Rune r = base::utf8::DecodeRune(s);
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    // Each continue returns to the while loop and so skips the copy of the raw bytes below. A
    // single quote passes unchanged, so the result suits element text and double-quoted attributes
    // only.
    switch (r.r) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      default: break;
    }
    bool forbidden = (r.r < 0x20 && r.r != '\t' && r.r != '\n' && r.r != '\r') || r.r == 0xFFFE || r.r == 0xFFFF;
    if (forbidden) {
      base::utf8::Append(out, base::utf8::kReplacement);
    } else if (r.r == base::utf8::kReplacement) {
      base::utf8::Append(out, base::utf8::kReplacement);  // a bad byte, or a real U+FFFD
    } else {
      out += raw;
    }
  }
  return out;
}

// Leaves the svg element open; each caller has to append the closing tag. The viewBox equals the
// size, so one unit is one pixel.
void svgOpen(std::string& out, double W, double H) {
  put(out,
      R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {:.0f} {:.0f}" width="{:.0f}" height="{:.0f}" )~"
      R"~(font-family="PingFang SC, Microsoft YaHei, sans-serif">)~",
      W, H, W, H);
}

// The order of the draws from r fixes the picture: a draw that is added, removed or moved shifts
// all later ones and changes the layout of existing seeds.
artLayout compose(std::string_view seedText, std::string_view kind, int n, double W, double H) {
  base::Rand r(Seed(seedText));
  artLayout L;
  L.W = W;
  L.H = H;
  L.kind = std::string(kind);
  L.variant = static_cast<uint64_t>(r.Int63());
  // Between 50% and 64% of the height, so 640 to about 819 on a 1280 canvas.
  L.horizon = (0.5 + 0.14 * r.Float64()) * H;
  L.city = r.Intn(3) != 0;
  if (L.city) {
    // Buildings stand on the horizon from just outside the left edge to past the right one. Each
    // step is at least 0.076 W, so the loop ends.
    for (double x = -10; x < W + 10;) {
      double w = (0.07 + 0.12 * r.Float64()) * W;
      double h = (0.1 + 0.3 * r.Float64()) * H;
      L.boxes.push_back({x, L.horizon - h, w, h});
      x += w + 0.006 * W;
    }
  } else {
    // Two ridges, the back one first. The front one has 0.65 of its height range, so the back
    // ridge can show above it. Both start and end on the horizon 10 units outside the canvas,
    // which hides their side edges.
    for (int j = 0; j < 2; ++j) {
      std::vector<pt> pts{{-10, L.horizon}};
      int segs = 5 + static_cast<int>(r.Intn(4));
      for (int k = 0; k <= segs; ++k) {
        double px = -10 + (W + 20) * k / segs;
        double py = L.horizon - (1 - 0.35 * j) * (0.06 + 0.22 * r.Float64()) * H;
        pts.push_back({px, py});
      }
      pts.push_back({W + 10, L.horizon});
      L.hills.push_back(std::move(pts));
    }
  }
  L.sunX = (0.2 + 0.6 * r.Float64()) * W;
  L.sunY = L.horizon - (0.12 + 0.2 * r.Float64()) * H;
  L.sunR = (0.05 + 0.05 * r.Float64()) * W;

  // The count asked for is clamped to what the kind can hold: "multi" with 5 draws 3, and an
  // ordinary shot with 0 still draws 1.
  int c;
  if (kind == "establishing") {
    c = 0;
  } else if (kind == "emotion") {
    c = 1;
  } else if (kind == "multi") {
    c = std::clamp(n, 2, 3);
  } else {
    c = std::clamp(n, 1, 2);
  }
  for (int i = 0; i < c; ++i) {
    figure f;
    f.pose = static_cast<int>(r.Intn(3));
    if (kind == "multi") {
      // Spreads the group evenly: two people stand at 0.22 and 0.78 of the width, three at 0.22,
      // 0.5 and 0.78.
      f.x = (0.22 + 0.56 * i / std::max(1, c - 1)) * W;
      f.baseY = 1.02 * H;
      f.scale = 1.05;
    } else if (kind == "action") {
      f.x = (0.35 + 0.3 * i) * W;
      f.baseY = 0.92 * H;
      f.scale = 1.25;
      f.tilt = 36 * r.Float64() - 18;
    } else if (kind == "emotion") {
      // A close-up. One body unit is 0.045 * 3.2 = 0.144 H, so the head's centre, 8.55 units above
      // the feet, lands at 1.72 - 1.23 = 0.49 H, and the lower body falls off the canvas.
      f.x = 0.5 * W;
      f.baseY = 1.72 * H;
      f.scale = 3.2;
    } else {
      // Only a lone figure draws a random place, within the middle fifth; two stand at 0.3 and
      // 0.7. The feet at 1.18 H are cut off below the frame.
      f.x = c == 1 ? (0.4 + 0.2 * r.Float64()) * W : (0.3 + 0.4 * i) * W;
      f.baseY = 1.18 * H;
      f.scale = 1.7;
    }
    // The first figure looks right and the second left, so a pair turns towards each other.
    f.facing = i % 2 == 1 ? -1 : 1;
    L.figures.push_back(f);
  }
  return L;
}

// Builds a figure upwards from its feet in units of u: the hip at 3.8, the shoulders at 7.2 and
// the head's centre at 8.55. Of the layout only H and kind are read, which is why MockSheet can
// pass one that is otherwise empty. Tilt is left to the caller's rotate.
figPaths figurePaths(const artLayout& L, const figure& F) {
  const double x = F.x, b = F.baseY, f = F.facing;
  const double u = 0.045 * L.H * F.scale;
  const double hip = b - 3.8 * u;
  const double s = hip - 3.4 * u;
  const double hc = s - 0.35 * u - u;
  figPaths p;

  // The head is two half circles, because an SVG arc that ends where it starts draws nothing. The
  // trailing space separates it from the torso appended next.
  put(p.body, "M{:.1f} {:.1f} A{:.1f} {:.1f} 0 1 1 {:.1f} {:.1f} A{:.1f} {:.1f} 0 1 1 {:.1f} {:.1f} Z ",  //
      x - u, hc, u, u, x + u, hc, u, u, x - u, hc);
  put(p.body, "M{:.1f} {:.1f} L{:.1f} {:.1f} Q{:.1f} {:.1f} {:.1f} {:.1f} L{:.1f} {:.1f} L{:.1f} {:.1f} Q{:.1f} {:.1f} {:.1f} {:.1f} Z",
      x - 0.28 * u, s - 0.4 * u, x - 1.3 * u, s, x - 1.45 * u, s + 0.2 * u, x - 1.2 * u, s + 1.2 * u,  //
      x - 0.9 * u, hip, x + 0.9 * u, hip, x + 1.45 * u, s + 0.2 * u, x + 1.3 * u, s);

  put(p.hair, "M{:.1f} {:.1f} Q{:.1f} {:.1f} {:.1f} {:.1f} Q{:.1f} {:.1f} {:.1f} {:.1f} Q{:.1f} {:.1f} {:.1f} {:.1f} Z",
      x - 1.05 * u, hc + 0.2 * u, x - 0.9 * u, hc - 1.35 * u, x + 0.2 * u, hc - 1.08 * u,  //
      x + 1.25 * u, hc - 0.9 * u, x + 1.05 * u, hc + 0.35 * u, x + 0.1 * f * u, hc - 0.25 * u, x - 1.05 * u,
      hc + 0.2 * u);

  pt sh1{x - 1.25 * u, s + 0.3 * u}, sh2{x + 1.25 * u, s + 0.3 * u};
  pt h1, h2;
  // Pose 1 lifts one hand above the shoulders towards the facing side, pose 2 reaches forward at
  // chest height, and the default lets both arms hang.
  switch (F.pose) {
    case 1:
      h1 = {x - 1.5 * u, s + 3 * u};
      h2 = {x + 2.4 * f * u, s - 1.2 * u};
      break;
    case 2:
      h1 = {x - 1.4 * f * u, s + 2.8 * u};
      h2 = {x + 2.2 * f * u, s + 1.4 * u};
      break;
    default:
      h1 = {x - 1.55 * u, s + 3 * u};
      h2 = {x + 1.55 * u, s + 3 * u};
      break;
  }
  for (auto [sp, hp] : {std::pair{sh1, h1}, std::pair{sh2, h2}}) {
    // The control point is the arm's midpoint moved outwards by a quarter of the shoulder's
    // offset, about 0.31 u, and slightly down, which bends the arm.
    double cx = (sp.x + hp.x) / 2 + (sp.x - x) / 4;
    double cy = (sp.y + hp.y) / 2 + 0.3 * u;
    put(p.limbs, "M{:.1f} {:.1f} Q{:.1f} {:.1f} {:.1f} {:.1f} ", sp.x, sp.y, cx, cy, hp.x, hp.y);
  }
  // An action shot doubles the spread of the feet into a wide stance.
  const double g = (L.kind == "action" ? 1.8 : 0.9) * u;
  put(p.limbs, "M{:.1f} {:.1f} L{:.1f} {:.1f} M{:.1f} {:.1f} L{:.1f} {:.1f}",  //
      x - 0.5 * u, hip, x - g, b, x + 0.5 * u, hip, x + g, b);
  return p;
}

void caption(std::string& out, std::string_view text, bool dark, double W, double H) {
  if (text.empty()) return;
  const double fs = std::max(18.0, 0.026 * W);
  // Counts characters and not bytes: a Chinese character takes three bytes in UTF-8 and would make
  // the box about three times too wide. Each is given 0.9 of the font size, plus 1.4 for padding.
  const double k = static_cast<double>(base::utf8::Count(text));
  const char* bg = dark ? "rgba(0,0,0,0.45)" : "rgba(28,28,28,0.08)";
  const char* fg = dark ? "#f8f8f8" : "#1c1c1c";
  put(out,
      R"~(<rect x="{:.0f}" y="{:.0f}" width="{:.0f}" height="{:.0f}" rx="{:.0f}" fill="{}"/>)~"
      R"~(<text x="{:.0f}" y="{:.0f}" font-size="{:.0f}" fill="{}" letter-spacing="1">{}</text>)~",
      0.8 * fs, H - 2.6 * fs, 0.9 * fs * k + 1.4 * fs, 1.8 * fs, 0.9 * fs, bg, 1.5 * fs, H - 1.3 * fs, fs, fg,
      esc(text));
}

// Calls lit(box, y) for every window position whose I(3) draw is 0, in drawing order.
template <class Fn>
void windows(base::Rand& r, const artLayout& L, const box& bx, Fn&& lit) {
  // Rows run from just below the roof to just above the horizon. On a 1280 canvas the lowest
  // building, 128 high, gets three rows, at 10, 49 and 87 below its top. Each row costs one draw
  // whether lit or not, and lit may draw from the same r, as renderColor does, so the order of
  // calls matters.
  for (double y = bx.y + 0.08 * bx.h; y < L.horizon - 0.06 * bx.h; y += 0.03 * L.H) {
    if (r.Intn(3) == 0) lit(y);
  }
}

// Paints back to front, since SVG covers what came earlier. All stroke widths derive from m, about
// 2.5 on a 720 canvas, so the line weight follows the canvas size.
std::string renderLine(std::string_view text, const artLayout& L) {
  const double W = L.W, H = L.H, m = 0.0035 * W;
  std::string out;
  out.reserve(8192);
  svgOpen(out, W, H);
  out += R"~(<rect width="100%" height="100%" fill="#f6f3ec"/>)~";

  put(out, R"~(<g stroke="#9fb3c8" stroke-width="{:.1f}" stroke-dasharray="8 10" opacity="0.7">)~", 0.6 * m);
  put(out, R"~(<line x1="0" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)~", L.horizon, W, L.horizon);
  for (int i = 0; i <= 6; ++i) {
    put(out, R"~(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)~", W / 2, L.horizon, 2 * W * i / 6 - W / 2, H);
  }
  out += "</g>";

  put(out, R"~(<g fill="none" stroke="#1c1c1c" stroke-width="{:.1f}" stroke-linecap="round" stroke-linejoin="round">)~", m);
  put(out, R"~(<circle cx="{:.1f}" cy="{:.1f}" r="{:.1f}" stroke-dasharray="4 6" opacity="0.6"/>)~", L.sunX, L.sunY, L.sunR);

  base::Rand wr(L.variant);
  for (const box& bx : L.boxes) {
    put(out, R"~(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/>)~", bx.x, bx.y, bx.w, bx.h);
    windows(wr, L, bx, [&](double y) {
      put(out, R"~(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke-width="{:.1f}" opacity="0.55"/>)~",
          bx.x + 0.2 * bx.w, y, bx.x + 0.8 * bx.w, y, 0.6 * m);
    });
  }
  for (const auto& layer : L.hills) {
    out += R"~(<polyline points=")~";
    for (const pt& p : layer) put(out, "{:.1f},{:.1f} ", p.x, p.y);
    out += R"~("/>)~";
  }
  for (const figure& f : L.figures) {
    figPaths p = figurePaths(L, f);
    // The group inherits no fill, so the body is filled with the paper colour to hide the scenery
    // and earlier figures behind it.
    put(out,
        R"~(<g transform="rotate({:.1f} {:.1f} {:.1f})"><path d="{}" fill="#f6f3ec"/><path d="{}"/>)~"
        R"~(<path d="{}" stroke-width="{:.1f}"/></g>)~",
        f.tilt, f.x, f.baseY, p.body, p.hair, p.limbs, 1.1 * m);
  }
  // Short speed lines at the left edge; i % 3 varies where they end, at 0.18, 0.22 or 0.26 of the
  // width.
  if (L.kind == "action") {
    for (int i = 0; i <= 6; ++i) {
      double y = (0.25 + 0.08 * i) * H;
      put(out, R"~(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke-width="{:.1f}" opacity="0.5"/>)~",
          0.02 * W, y, (0.18 + 0.04 * (i % 3)) * W, y - 0.01 * H, 0.7 * m);
    }
  }
  out += "</g>";
  put(out, R"~(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="none" stroke="#1c1c1c" stroke-width="{:.1f}"/>)~",
      3 * m, 3 * m, W - 6 * m, H - 6 * m, 1.2 * m);
  caption(out, text, false, W, H);
  out += "</svg>";
  return out;
}

// Defines the gradients first and then paints back to front. The vignette goes over the whole
// scene, and the caption comes after it so that its text isn't darkened.
std::string renderColor(std::string_view text, const artLayout& L, const MockPalette& P) {
  const double W = L.W, H = L.H;
  std::string out;
  out.reserve(12288);
  svgOpen(out, W, H);
  put(out,
      R"~(<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="{}"/>)~"
      R"~(<stop offset="0.55" stop-color="{}"/><stop offset="1" stop-color="{}"/></linearGradient>)~",
      P.SkyTop, P.SkyMid, P.SkyLow);
  put(out,
      R"~(<radialGradient id="sun"><stop offset="0" stop-color="{}" stop-opacity="0.95"/>)~"
      R"~(<stop offset="0.35" stop-color="{}" stop-opacity="0.45"/><stop offset="1" stop-color="{}" stop-opacity="0"/></radialGradient>)~",
      P.Light, P.Glow, P.Glow);
  put(out,
      R"~(<linearGradient id="ground" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="{}"/>)~"
      R"~(<stop offset="1" stop-color="#000"/></linearGradient>)~",
      P.Ground);
  out += R"~(<radialGradient id="vig" cx="0.5" cy="0.5" r="0.75"><stop offset="0.55" stop-color="#000" stop-opacity="0"/>)~"
         R"~(<stop offset="1" stop-color="#000" stop-opacity="0.6"/></radialGradient></defs>)~";
  out += R"~(<rect width="100%" height="100%" fill="url(#sky)"/>)~";
  // The gradient fades to nothing at its rim, so the circle is four times the sun's radius; the
  // bright core ends at 35% of that, 1.4 radii.
  put(out, R"~(<circle cx="{:.1f}" cy="{:.1f}" r="{:.1f}" fill="url(#sun)"/>)~", L.sunX, L.sunY, 4 * L.sunR);
  for (int i = 0; i <= 4; ++i) {
    // Five faint rays, each a triangle 0.12 radians wide and H long. Angles count from straight
    // down, from -0.9 to 0.9, so the third ray starts at 0.
    double t = -0.9 + 0.45 * i;
    put(out, R"~(<polygon points="{:.1f},{:.1f} {:.1f},{:.1f} {:.1f},{:.1f}" fill="{}" opacity="0.06"/>)~",  //
        L.sunX, L.sunY, L.sunX + H * std::sin(t), L.sunY + H * std::cos(t), L.sunX + H * std::sin(t + 0.12),
        L.sunY + H * std::cos(t + 0.12), P.Light);
  }

  base::Rand wr(L.variant);
  for (size_t j = 0; j < L.hills.size(); ++j) {
    out += R"~(<polygon points=")~";
    for (const pt& p : L.hills[j]) put(out, "{:.1f},{:.1f} ", p.x, p.y);
    // The back ridge is painted at 0.55 and the front one at 0.90 opacity, which reads as
    // distance.
    put(out, R"~(" fill="{}" opacity="{:.2f}"/>)~", P.Ground, 0.55 + 0.35 * static_cast<double>(j));
  }
  for (const box& bx : L.boxes) {
    put(out, R"~(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="{}" opacity="0.92"/>)~",  //
        bx.x, bx.y, bx.w, bx.h, P.Ground);
    windows(wr, L, bx, [&](double y) {
      std::string_view color = P.Accents[static_cast<size_t>(wr.Intn(static_cast<int64_t>(P.Accents.size())))];
      put(out, R"~(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="{}" opacity="0.75"/>)~",
          bx.x + 0.2 * bx.w, y, 0.6 * bx.w, 0.006 * H, color);
    });
  }
  put(out, R"~(<rect x="0" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="url(#ground)"/>)~", L.horizon, W, H - L.horizon);

  for (size_t j = 0; j < L.figures.size(); ++j) {
    const figure& f = L.figures[j];
    // The same unit as in figurePaths; the two formulas must agree, or the limbs would be too
    // thick or thin for the body.
    const double u = 0.045 * H * f.scale;
    figPaths p = figurePaths(L, f);
    put(out, R"~(<g transform="rotate({:.1f} {:.1f} {:.1f})">)~", f.tilt, f.x, f.baseY);
    // A light copy of the figure, shifted 0.12 u away from the facing side. The dark figure
    // painted over it leaves only a thin lit edge.
    put(out,
        R"~(<g transform="translate({:.1f} 0)" fill="{}" stroke="{}" stroke-width="{:.1f}" stroke-linecap="round" opacity="0.9">)~"
        R"~(<path d="{}"/><path d="{}" fill="none"/></g>)~",
        -f.facing * 0.12 * u, P.Light, P.Light, 0.55 * u, p.body, p.limbs);
    put(out,
        R"~(<path d="{}" fill="none" stroke="#07060d" stroke-width="{:.1f}" stroke-linecap="round"/>)~"
        R"~(<path d="{}" fill="#07060d"/><path d="{}" fill="{}" opacity="0.92"/></g>)~",
        p.limbs, 0.55 * u, p.body, p.hair, P.Accents[j % 3]);
  }
  if (L.kind == "action") {
    for (int k = 0; k <= 8; ++k) {
      double y = (0.2 + 0.07 * k) * H;
      put(out, R"~(<line x1="0" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="{}" stroke-width="{:.1f}" opacity="0.35"/>)~",  //
          y, (0.25 + 0.05 * (k % 3)) * W, y - 0.01 * H, P.Light, 0.004 * W);
    }
  }
  out += R"~(<rect width="100%" height="100%" fill="url(#vig)"/>)~";
  caption(out, text, true, W, H);
  out += "</svg>";
  return out;
}

// Both shot functions come through here, so the line art and the colour picture of one shot share
// a composition when seed, kind, character count and aspect are equal.
artLayout layoutFor(std::string_view seed, std::string_view kind, int characters, std::string_view aspect) {
  auto [w, h] = CanvasSize(aspect);
  return compose(seed, kind, characters, w, h);
}

// Picked by random index, so a change of order or count changes the hair of existing characters.
constexpr std::array<std::string_view, 6> hairColors = {"#1b1b1f", "#3b2a20", "#6d4c41", "#c0c0c8", "#7b1e3a", "#2d3a6b"};
constexpr std::string_view kSkin = "#f2d3bd";
constexpr std::string_view kPaper = "#f6f3ec";
constexpr std::string_view kInk = "#1c1c1c";

}  // namespace

std::string MockShotLineart(std::string_view seed, std::string_view kind, int characters, std::string_view aspect,
                            std::string_view caption) {
  return renderLine(caption, layoutFor(seed, kind, characters, aspect));
}

// The palette hangs on paletteText alone, so shots with different seeds can share their colours by
// passing the same text.
std::string MockShotColor(std::string_view seed, std::string_view kind, int characters, std::string_view aspect,
                          std::string_view caption, std::string_view paletteText) {
  return renderColor(caption, layoutFor(seed, kind, characters, aspect), PaletteFor(paletteText));
}

std::string MockSheet(std::string_view seed, std::string_view name, std::string_view role, bool color) {
  // Hair is drawn before outfit, and both are drawn even for a line sheet. Swapping the two would
  // change existing characters.
  base::Rand r(Seed(seed));
  const MockPalette& P = PaletteFor(seed);
  const std::string_view hair = hairColors[static_cast<size_t>(r.Intn(hairColors.size()))];
  const std::string_view outfit = P.Accents[static_cast<size_t>(r.Intn(P.Accents.size()))];

  artLayout L;
  L.W = 1600;
  L.H = 900;
  L.kind = "sheet";

  std::string out;
  out.reserve(16384);
  svgOpen(out, L.W, L.H);
  if (color) {
    out += R"~(<defs><linearGradient id="bg" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#f4f1ea"/>)~"
           R"~(<stop offset="1" stop-color="#e3ddd2"/></linearGradient></defs><rect width="100%" height="100%" fill="url(#bg)"/>)~";
  } else {
    out += R"~(<rect width="100%" height="100%" fill="#f6f3ec"/>)~";
  }
  put(out, R"~(<text x="60" y="92" font-size="54" font-weight="700" fill="{}">{}</text>)~", kInk, esc(name));
  put(out, R"~(<text x="62" y="136" font-size="24" fill="#555" letter-spacing="4">{} · 角色设定 TURNAROUND</text>)~", esc(role));
  put(out, R"~(<line x1="60" y1="160" x2="1540" y2="160" stroke="{}" stroke-width="2" opacity="0.25"/>)~", kInk);

  struct view {
    std::string_view label;
    double x;
  };
  constexpr std::array<view, 3> views = {{{"正面", 250}, {"侧面", 540}, {"背面", 830}}};
  for (size_t v = 0; v < views.size(); ++v) {
    const double x = views[v].x;
    // Pose, tilt and facing keep their defaults, so the three views show the same upright figure.
    // With u = 62.8 the head's top lies near 240, clear of the heading line at 160.
    figure F;
    F.x = x;
    F.baseY = 840;
    F.scale = 1.55;
    const double u = 0.045 * L.H * F.scale;
    figPaths p = figurePaths(L, F);
    // The side view is the front view squeezed to 62% of its width. The two translations move the
    // scaling's fixed point to x, so the figure stays above its label.
    if (v == 1) {
      put(out, R"~(<g transform="translate({:.1f} 0) scale(0.62 1) translate({:.1f} 0)">)~", x, -x);
    } else {
      out += "<g>";
    }
    if (color) {
      put(out, R"~(<path d="{}" fill="none" stroke="{}" stroke-width="22" stroke-linecap="round"/>)~", p.limbs, kSkin);
      put(out, R"~(<path d="{}" fill="{}" stroke="{}" stroke-width="3"/>)~", p.body, outfit, kInk);
      put(out, R"~(<path d="{}" fill="{}" stroke="{}" stroke-width="3"/>)~", p.hair, hair, kInk);
      // A disc of hair covers the face for the back view. Its centre repeats the 8.55 u of
      // figurePaths, and its radius is slightly larger than the head's, so no skin or outline
      // shows around it.
      if (v == 2) {
        put(out, R"~(<circle cx="{:.1f}" cy="{:.1f}" r="{:.1f}" fill="{}"/>)~", x, 840 - 8.55 * u, 1.02 * u, hair);
      }
    } else {
      put(out,
          R"~(<g fill="none" stroke="{}" stroke-width="3" stroke-linecap="round"><path d="{}" fill="#f6f3ec"/>)~"
          R"~(<path d="{}"/><path d="{}" stroke-width="4"/></g>)~",
          kInk, p.body, p.hair, p.limbs);
    }
    out += "</g>";
    put(out, R"~(<text x="{:.0f}" y="880" font-size="24" text-anchor="middle" fill="#555">{}</text>)~", x, views[v].label);
  }

  constexpr std::array<std::string_view, 3> moods = {"平静", "微笑", "愤怒"};
  for (int j = 0; j < 3; ++j) {
    // Face centres at 1130, 1290 and 1450; the radius of 58 leaves a gap between neighbours.
    const double J = 1130 + 160 * j;
    put(out, R"~(<circle cx="{:.0f}" cy="{:.0f}" r="{:.0f}" fill="{}" stroke="{}" stroke-width="3"/>)~",  //
        J, 330.0, 58.0, color ? kSkin : kPaper, kInk);
    put(out,
        R"~(<path d="M{:.0f} {:.0f} Q{:.0f} {:.0f} {:.0f} {:.0f} Q{:.0f} {:.0f} {:.0f} {:.0f} Z" fill="{}" stroke="{}" stroke-width="3"/>)~",
        J - 58, 325.0, J, 231.4, J + 58, 325.0, J + 11.6, 298.1, J - 58, 325.0, color ? hair : "none", kInk);
    put(out, R"~(<ellipse cx="{:.0f}" cy="{:.0f}" rx="6" ry="8" fill="{}"/><ellipse cx="{:.0f}" cy="{:.0f}" rx="6" ry="8" fill="{}"/>)~",
        J - 20, 338.0, kInk, J + 20, 338.0, kInk);
    // y grows downwards, so a control point below the mouth's ends makes the smile and one above
    // them the angry mouth, whose brows also slope down towards the nose.
    switch (j) {
      case 0:
        put(out, R"~(<line x1="{:.0f}" y1="{:.0f}" x2="{:.0f}" y2="{:.0f}" stroke="{}" stroke-width="3"/>)~",  //
            J - 14, 366.0, J + 14, 366.0, kInk);
        break;
      case 1:
        put(out, R"~(<path d="M{:.0f} {:.0f} Q{:.0f} {:.0f} {:.0f} {:.0f}" fill="none" stroke="{}" stroke-width="3"/>)~",  //
            J - 18, 360.0, J, 376.0, J + 18, 360.0, kInk);
        break;
      default:
        put(out,
            R"~(<path d="M{:.0f} {:.0f} Q{:.0f} {:.0f} {:.0f} {:.0f} M{:.0f} {:.0f} L{:.0f} {:.0f} M{:.0f} {:.0f} L{:.0f} {:.0f}" )~"
            R"~(fill="none" stroke="{}" stroke-width="3"/>)~",
            J - 16, 370.0, J, 358.0, J + 16, 370.0, J - 32, 320.0, J - 10, 328.0, J + 32, 320.0, J + 10, 328.0, kInk);
        break;
    }
    put(out, R"~(<text x="{:.0f}" y="{:.0f}" font-size="22" text-anchor="middle" fill="#555">{}</text>)~", J, 428.0, moods[j]);
  }

  constexpr std::array<std::string_view, 4> swatchLabels = {"发色", "服装", "肤色", "点缀"};
  // Paired with the labels above by index, so the two lists must keep the same order.
  const std::array<std::string_view, 4> swatches = {hair, outfit, kSkin, P.Glow};
  for (int k = 0; k < 4; ++k) {
    const double X = 1070 + 120 * k;
    // A line sheet keeps the same boxes and labels but leaves the boxes empty with a dashed edge,
    // so both versions have the same layout.
    if (color) {
      put(out, R"~(<rect x="{:.0f}" y="560" width="96" height="96" rx="14" fill="{}" stroke="{}" stroke-width="2"/>)~",  //
          X, swatches[k], kInk);
    } else {
      put(out, R"~(<rect x="{:.0f}" y="560" width="96" height="96" rx="14" fill="none" stroke="{}" stroke-width="2" stroke-dasharray="6 6"/>)~",
          X, kInk);
    }
    put(out, R"~(<text x="{:.0f}" y="690" font-size="20" text-anchor="middle" fill="#555">{}</text>)~", X + 48, swatchLabels[k]);
  }
  out += "</svg>";
  return out;
}

}  // namespace media
