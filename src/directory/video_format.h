#pragma once

#include <cstdint>

namespace engine {

struct VideoFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0.0f;
  uint32_t area() const { return width * height; }  // unsigned 32-bit product on purpose
};

}  // namespace engine
