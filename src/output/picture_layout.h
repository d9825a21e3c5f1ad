#pragma once
// How one picture of the camera's format sits in a FrameBuffer's pixels. Decoded, idle and
// blank pictures all follow it: the camera side reads every picture this way.

#include <cstddef>
#include <cstdint>

namespace engine {

struct PictureLayout {
  int planes = 0;  // 0: no picture of that format can be laid out
  size_t pixelBytes = 0;   // of one pixel in plane 0 (I420: its Y byte)
  size_t offset[3] = {};   // of each plane's first row in memory
  size_t stride[3] = {};   // bytes from one row to the next in memory
  size_t rows[3] = {};
  // The picture's top row is each plane's last row in memory.
  bool bottomUp = false;
  size_t bytes = 0;  // of the whole picture, padding included

  // Offset of picture row r (0 = top) of plane p, and the signed step to the row below it.
  size_t rowOffset(int p, size_t r) const {
    return offset[p] + (bottomUp ? rows[p] - 1 - r : r) * stride[p];
  }
  ptrdiff_t rowStep(int p) const { return bottomUp ? -ptrdiff_t(stride[p]) : ptrdiff_t(stride[p]); }
};

// The layout of a width x height picture (height signed as the camera format: negative stores
// BGR24 and ARGB rows bottom-up) in layout 0 (BGR24), 1 (YUY2), 2 (I420) or 3 (ARGB). YUY2 rows
// hold whole pixel pairs, and I420 chroma covers a last odd row or column; otherwise rows are
// packed. No planes for a size of zero, a side beyond any FrameBuffer, or another layout.
PictureLayout pictureLayout(int32_t width, int32_t height, uint32_t layout);

}  // namespace engine
