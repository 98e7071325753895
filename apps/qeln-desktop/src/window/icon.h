#pragma once
// The program's icon, drawn in code: a black field, a pure blue square over
// pixels 32..223 on both axes and a white disc of radius 56 centred at
// (128, 128); fully opaque. The main window and the tray show it.

#include <cstdint>
#include <vector>

namespace qeln::desktop {

inline constexpr int window_icon_size = 256;

// 256 x 256 pixels, 8-bit RGBA, rows top to bottom (262,144 bytes).
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace qeln::desktop
