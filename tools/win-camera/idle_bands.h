#pragma once
// Where the idle picture's two parts lie: the animation above the middle and the text band
// below it, as boxes of lit pixels in top-down picture coordinates.

#include <cstddef>
#include <cstdint>
#include <string>

#include "picture_format.h"

struct Box {
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;  // inclusive; x0 < 0 means empty
  bool empty() const { return x0 < 0; }
  void add(int x, int y);
  std::string text() const;
};

struct IdleBands {
  Box animation;  // any pixel not black, above the middle row
  Box text;       // bright pixels from the middle row down
};

IdleBands findIdleBands(const uint8_t* data, size_t length, const engine::devices::PictureFormat& format);
