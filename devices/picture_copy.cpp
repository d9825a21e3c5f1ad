#include "picture_copy.h"

#include <cstring>

namespace engine::devices {

size_t rowBytes(const PictureFormat& f) {
  if (pictureBytes(f) == 0) return 0;
  switch (f.layout) {
    case 0:
      return size_t(f.width) * 3;
    case 1:
      return size_t(f.width) * 2;
    case 2:
      return size_t(f.width);
    default:
      return size_t(f.width) * 4;
  }
}

size_t bufferStride(const PictureFormat& f) {
  size_t row = rowBytes(f);
  return f.layout == 2 ? row : (row + 3) & ~size_t(3);
}

size_t bufferBytes(const PictureFormat& f) {
  if (f.layout == 2) return pictureBytes(f);
  return bufferStride(f) * size_t(f.rows);
}

size_t copyPicture(const uint8_t* src, const PictureFormat& f, uint8_t* dst, size_t dstStride,
                   size_t dstCapacity) {
  const size_t row = rowBytes(f);
  if (row == 0) return 0;
  if (f.layout == 2) {
    const size_t bytes = pictureBytes(f);
    if (bytes > dstCapacity) return 0;
    std::memcpy(dst, src, bytes);
    return bytes;
  }
  const size_t rows = size_t(f.rows);
  if (dstStride < row || dstStride * (rows - 1) + row > dstCapacity) return 0;
  if (dstStride == row && !f.bottomUp) {
    std::memcpy(dst, src, row * rows);
  } else {
    for (size_t y = 0; y < rows; ++y) {
      const size_t from = f.bottomUp ? rows - 1 - y : y;
      std::memcpy(dst + y * dstStride, src + from * row, row);
    }
  }
  return dstStride * rows;
}

}  // namespace engine::devices
