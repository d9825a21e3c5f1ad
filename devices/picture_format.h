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

// Where the rows of each plane of one picture lie in a buffer. Packed layouts have one plane,
// I420 three (Y, U, V).
struct PlaneLayout {
  int planes = 0;  // 0: the format has no layout
  size_t offset[3] = {};
  size_t stride[3] = {};
  size_t rowBytes[3] = {};  // bytes of picture in each row
  size_t rows[3] = {};
  size_t bytes = 0;  // the whole buffer, padding included
};

// The format a camera of the given size and layout receives. A negative height means
// bottom-up rows for the packed layouts, as the engine stores them.
PictureFormat pictureFormatFor(int32_t width, int32_t height, int32_t layout);

// How the engine stores a picture: rows packed without padding, except that a YUY2 row holds
// whole pixel pairs and I420's chroma covers a last odd row or column.
PlaneLayout engineLayout(const PictureFormat& format);

// Bytes of one whole picture as the engine stores it; 0 for an unknown layout or an empty size.
size_t pictureBytes(const PictureFormat& format);

bool knownLayout(int32_t layout);

// Converts into width * rows * 3 bytes of R, G, B, top row first. Bytes beyond length
// read as zero, so a short picture converts safely. False for an unknown layout or size.
bool pictureToRgb(const uint8_t* data, size_t length, const PictureFormat& format, uint8_t* rgb);

}  // namespace engine::devices
