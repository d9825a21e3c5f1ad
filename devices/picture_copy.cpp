/*
 * Works out the padded layout a consumer expects and copies an engine picture into such a layout.
 * copyPicture checks the source length and the destination's description completely before its
 * first write, so a refused picture leaves dst untouched.
 */
#include "picture_copy.h"

#include <cstring>

namespace engine::devices {

namespace {
size_t roundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }
}  // namespace

PlaneLayout consumerLayout(const PictureFormat& f) {
  PlaneLayout l = engineLayout(f);
  if (l.planes == 0) return l;
  if (l.planes == 1) {
    l.stride[0] = roundUp(l.rowBytes[0], 4);
    l.bytes = l.stride[0] * l.rows[0];
    return l;
  }
  const size_t w = size_t(f.width), h = size_t(f.rows);
  // For 6 x 3 the Y stride is 8 and the chroma strides 4. Y takes 4 rows, so the chroma planes
  // start at 32 and 40 and the total is 48.
  l.stride[0] = roundUp(w, 4);
  l.stride[1] = l.stride[2] = roundUp(roundUp(w, 2) / 2, 4);
  const size_t evenRows = roundUp(h, 2);
  l.offset[1] = l.stride[0] * evenRows;
  l.offset[2] = l.offset[1] + l.stride[1] * (evenRows / 2);
  l.bytes = l.offset[2] + l.stride[2] * (evenRows / 2);
  return l;
}

size_t copyPicture(const uint8_t* src, size_t length, const PictureFormat& f, uint8_t* dst,
                   const PlaneLayout& to, size_t dstCapacity) {
  const PlaneLayout from = engineLayout(f);
  if (from.planes == 0 || src == nullptr || dst == nullptr || length < from.bytes || to.planes != from.planes ||
      to.bytes > dstCapacity)
    return 0;
  // The destination's own description must hold every row it is asked to take.
  for (int p = 0; p < to.planes; ++p) {
    // The order matters: the stride test rules out division by zero, the offset test keeps the
    // subtraction from wrapping, and the division proves that the product in the last test cannot
    // overflow. The last row needs its pixels but no padding after them.
    if (to.rows[p] != from.rows[p] || to.rowBytes[p] != from.rowBytes[p] || to.stride[p] < to.rowBytes[p] ||
        to.offset[p] > to.bytes || (to.bytes - to.offset[p]) / to.stride[p] < to.rows[p] - 1 ||
        to.offset[p] + to.stride[p] * (to.rows[p] - 1) + to.rowBytes[p] > to.bytes)
      return 0;
  }
  for (int p = 0; p < from.planes; ++p) {
    const size_t rows = from.rows[p], row = from.rowBytes[p];
    const uint8_t* in = src + from.offset[p];
    uint8_t* out = dst + to.offset[p];
    if (to.stride[p] == from.stride[p] && !f.bottomUp) {
      // Stops at the last row's pixels, so no padding behind it is read or written.
      std::memcpy(out, in, from.stride[p] * (rows - 1) + row);
      continue;
    }
    for (size_t y = 0; y < rows; ++y) {
      const size_t line = f.bottomUp ? rows - 1 - y : y;
      std::memcpy(out + y * to.stride[p], in + line * from.stride[p], row);
    }
  }
  return to.bytes;
}

}  // namespace engine::devices
