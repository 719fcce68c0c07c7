// The default window icon: 32 × 32 pixels, RGBA, compiled into the program.
#pragma once

#include <cstdint>
#include <span>

namespace tolm::desktop::config {

inline constexpr int kIconSize = 32;

struct Icon {
  std::span<const uint8_t> rgba;  // points at program data, never copied
  int width;
  int height;
};

Icon default_window_icon();

}  // namespace tolm::desktop::config
