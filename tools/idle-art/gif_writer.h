#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace idleart {

using Rgb = std::array<uint8_t, 3>;

struct GifWriterFrame {
  std::vector<uint8_t> indices;  // width * height colour indices, rows top-down
  uint16_t delay = 0;            // hundredths of a second
  uint8_t controlPacked = 0;     // graphic control packed fields (disposal, transparency flag)
  uint8_t transparentIndex = 0;
};

// GIF variable-length LZW of one image's indices (without the sub-block framing).
std::vector<uint8_t> lzwEncode(const uint8_t* indices, size_t count, int minCodeSize);

// A looping GIF89a with one global palette (2..256 entries, padded to a power of two).
std::vector<uint8_t> writeGif(int width, int height, const std::vector<Rgb>& palette,
                              const std::vector<GifWriterFrame>& frames);

}  // namespace idleart
