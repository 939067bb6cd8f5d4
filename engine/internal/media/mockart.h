#pragma once
// Placeholder art of mock mode: seeded SVG line art, colour frames and character sheets,
// and the palettes that mock clips share with them. Pure functions of their arguments:
// nothing here fails, touches files or keeps state.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace media {

// One colour scheme of mock pictures and clips. Colours are "#rrggbb".
struct MockPalette {
  std::string_view Name;
  std::string_view SkyTop;
  std::string_view SkyMid;
  std::string_view SkyLow;
  std::string_view Ground;  // ground, hills and buildings
  std::string_view Glow;    // sun glow
  std::string_view Light;   // sun core, rays, rim light, streaks
  std::array<std::string_view, 3> Accents;  // lit windows, hair, sheet outfit
};

extern const std::array<MockPalette, 6> Palettes;

// FNV-1a 64 of the text's bytes with the top bit cleared.
uint64_t Seed(std::string_view text);

// The palette row Seed(text) mod 6.
const MockPalette& PaletteFor(std::string_view text);

// Width and height of mock pictures: "1:1" 960x960, "16:9" 1280x720, anything else 720x1280.
std::pair<int, int> CanvasSize(std::string_view aspect);

// Pencil line art of a shot or scene. The seed text fixes the composition; kind and
// characters decide the figures; an empty caption draws no caption.
std::string MockShotLineart(std::string_view seed, std::string_view kind, int characters,
                            std::string_view aspect, std::string_view caption);

// The colour frame of the same composition, painted with PaletteFor(paletteText).
std::string MockShotColor(std::string_view seed, std::string_view kind, int characters,
                          std::string_view aspect, std::string_view caption,
                          std::string_view paletteText);

// A 1600x900 turnaround sheet; palette, hair and outfit depend on the seed alone.
// color false gives the pencil version.
std::string MockSheet(std::string_view seed, std::string_view name, std::string_view role, bool color);

}  // namespace media
