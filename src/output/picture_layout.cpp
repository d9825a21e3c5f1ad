/*
 * Computes where each plane and row of a camera picture lies, from its signed size and layout
 * number; a refused format returns with zero planes.
 */
#include "output/picture_layout.h"

#include "output/device_contract.h"

namespace engine {

PictureLayout pictureLayout(int32_t width, int32_t height, uint32_t layout) {
  PictureLayout l;
  // 64-bit arithmetic on sides bounded by a FrameBuffer: the size comes from outside.
  const int64_t rows = height < 0 ? -int64_t(height) : int64_t(height);
  constexpr auto kLimit = int64_t(kFramePixelBytes);
  if (width <= 0 || rows == 0 || width > kLimit || rows > kLimit || layout > 3) return l;
  const auto w = size_t(width), h = size_t(rows);
  l.rows[0] = h;
  if (layout == 2) {
    // Rounded up: 5 x 3 gives 3 x 2 chroma planes at offsets 15 and 21, 27 bytes in all.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    l.planes = 3;
    l.pixelBytes = 1;
    l.stride[0] = w;
    l.offset[1] = w * h;
    l.offset[2] = w * h + cw * ch;
    l.stride[1] = l.stride[2] = cw;
    l.rows[1] = l.rows[2] = ch;
    l.bytes = w * h + 2 * cw * ch;
    return l;
  }
  l.planes = 1;
  l.pixelBytes = layout == 0 ? 3 : layout == 1 ? 2 : 4;
  // A 5-pixel YUY2 row takes 3 pairs, 12 bytes.
  l.stride[0] = layout == 1 ? (w + 1) / 2 * 4 : w * l.pixelBytes;
  l.bottomUp = height < 0 && layout != 1;
  l.bytes = l.stride[0] * h;
  return l;
}

}  // namespace engine
