/*
 * Draws the default icon pixel by pixel at compile time and hands out a view of it. MakeIcon asks
 * InRoundedSquare whether a pixel is painted and InLetter which colour it gets.
 */
#include "desktop/config/default_icon.h"

#include <array>

namespace tolm::desktop::config {
namespace {

constexpr uint8_t kGreen[3] = {138, 209, 46};

// A green rounded square with a white "T", computed when the program is compiled.
constexpr bool InRoundedSquare(int x, int y) {
  constexpr int r = 7, lo = 1, hi = kIconSize - 2;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  // Clamps the pixel to the inner square 8 to 23 and measures the distance from there. Corner
  // (1,1) gives 49 + 49 = 98 > 49, outside; (1,8) gives 49 + 0, inside.
  const int cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
  const int cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
  const int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

constexpr bool InLetter(int x, int y) {
  const bool bar = y >= 8 && y <= 11 && x >= 8 && x <= 23;
  const bool stem = x >= 14 && x <= 17 && y >= 8 && y <= 24;
  return bar || stem;
}

constexpr std::array<uint8_t, kIconSize * kIconSize * 4> MakeIcon() {
  std::array<uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      uint8_t* p = &px[(y * kIconSize + x) * 4];
      // The array starts zeroed, so a skipped pixel keeps alpha 0.
      if (!InRoundedSquare(x, y)) continue;  // transparent
      const bool white = InLetter(x, y);
      for (int c = 0; c < 3; ++c) p[c] = white ? 255 : kGreen[c];
      p[3] = 255;
    }
  }
  return px;
}

constexpr auto kIcon = MakeIcon();

}  // namespace

Icon default_window_icon() { return Icon{kIcon, kIconSize, kIconSize}; }

}  // namespace tolm::desktop::config
