#pragma once
// How a received picture sits in memory, and its conversion to top-down RGB rows.

#include <cstddef>
#include <cstdint>

namespace engine::devices {

struct PictureFormat {
  int32_t width = 0;
  int32_t rows = 0;    // always positive; the direction is bottomUp
  int32_t layout = 0;  // 0 BGR24, 1 YUY2, 2 I420, 3 ARGB; anything else cannot be read
  bool bottomUp = false;

  bool operator==(const PictureFormat&) const = default;
};

// The format a camera of the given size and layout receives. A negative height means
// bottom-up rows for the packed layouts, as the engine stores them.
PictureFormat pictureFormatFor(int32_t width, int32_t height, int32_t layout);

// Bytes of one whole picture in this format; 0 for an unknown layout or an empty size.
size_t pictureBytes(const PictureFormat& format);

bool knownLayout(int32_t layout);

// Converts into width * rows * 3 bytes of R, G, B, top row first. Bytes beyond length
// read as zero, so a short picture converts safely. False for an unknown layout or size.
bool pictureToRgb(const uint8_t* data, size_t length, const PictureFormat& format, uint8_t* rgb);

}  // namespace engine::devices
