/*
 * Computes the icon pixel by pixel into one RGBA buffer, with no image file involved.
 */
#include "window/icon.h"

namespace qeln::desktop {

std::vector<std::uint8_t> window_icon_rgba() {
  constexpr int n = window_icon_size;
  constexpr int square_lo = 32, square_hi = 223, radius = 56, centre = 128;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(n) * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::uint8_t r = 0, g = 0, b = 0;
      // Pixel centres at +0.5, so the disc is symmetric about (128, 128).
      const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
      // The disc is tested first because it lies inside the square, covering 72..183 of 32..223;
      // the other order would paint it blue.
      if (dx * dx + dy * dy <= radius * radius) {
        r = g = b = 255;
      } else if (x >= square_lo && x <= square_hi && y >= square_lo && y <= square_hi) {
        b = 255;
      }
      // Four bytes per pixel, row by row: x = 1, y = 2 starts at (2 * 256 + 1) * 4 = 2052.
      auto* p = &px[(static_cast<std::size_t>(y) * n + x) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  return px;
}

}  // namespace qeln::desktop
