/*
 * Describes how a picture's planes and rows lie in the engine's buffer and converts pictures to
 * RGB. pictureFormatFor splits a signed height into a row count and a direction, and engineLayout
 * turns the result into offsets and strides without padding, which the size and conversion
 * functions build on. A format it cannot describe yields a layout with no planes, and users must
 * test for that.
 */
#include "picture_format.h"

#include <algorithm>
#include <cstdlib>

namespace engine::devices {

namespace {

// Reads past the received bytes give zero instead of touching memory that is not ours.
struct Bounded {
  const uint8_t* data;
  size_t length;
  uint8_t operator[](size_t i) const { return i < length ? data[i] : 0; }
};

uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Limited-range BT.601, which is what the scaler produces for these layouts.
void yuvToRgb(int y, int u, int v, uint8_t* out) {
  // Fixed point with 8 fractional bits; the 128 rounds before the shift. With neutral chroma, y =
  // 16 gives 0 and y = 235 gives 65390 >> 8 = 255.
  int c = 298 * (y - 16) + 128;
  int d = u - 128;
  int e = v - 128;
  out[0] = clamp8((c + 409 * e) >> 8);
  out[1] = clamp8((c - 100 * d - 208 * e) >> 8);
  out[2] = clamp8((c + 516 * d) >> 8);
}

}  // namespace

bool knownLayout(int32_t layout) { return layout >= 0 && layout <= 3; }

PictureFormat pictureFormatFor(int32_t width, int32_t height, int32_t layout) {
  PictureFormat f;
  f.width = width;
  f.rows = height < 0 ? -height : height;
  f.layout = layout;
  // The YUV layouts stay top-down even with a negative height; the sign matters for layouts 0 and
  // 3.
  f.bottomUp = height < 0 && (layout == 0 || layout == 3);
  return f;
}

PlaneLayout engineLayout(const PictureFormat& f) {
  PlaneLayout l;
  // The engine's pictures are at most 3840 x 2160; this bound only keeps the sums in range.
  if (f.width <= 0 || f.rows <= 0 || f.width > 65536 || f.rows > 65536 || !knownLayout(f.layout)) return l;
  const size_t w = size_t(f.width), h = size_t(f.rows);
  if (f.layout == 2) {
    // Rounded up so that an odd last column or row has chroma too: 5 x 3 has 3 x 2 chroma, planes
    // at 0, 15 and 21, and 27 bytes in total.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    l.planes = 3;
    l.offset[0] = 0;
    l.stride[0] = l.rowBytes[0] = w;
    l.rows[0] = h;
    l.offset[1] = w * h;
    l.offset[2] = w * h + cw * ch;
    for (int p = 1; p < 3; ++p) {
      l.stride[p] = l.rowBytes[p] = cw;
      l.rows[p] = ch;
    }
    l.bytes = w * h + 2 * cw * ch;
    return l;
  }
  l.planes = 1;
  // YUY2 keeps two pixels in 4 bytes, so a width of 5 takes 12 bytes; BGR24 takes 15 and ARGB 20.
  l.rowBytes[0] = f.layout == 0 ? w * 3 : f.layout == 1 ? (w + 1) / 2 * 4 : w * 4;
  l.stride[0] = l.rowBytes[0];
  l.rows[0] = h;
  l.bytes = l.stride[0] * h;
  return l;
}

size_t pictureBytes(const PictureFormat& f) { return engineLayout(f).bytes; }

bool pictureToRgb(const uint8_t* data, size_t length, const PictureFormat& f, uint8_t* rgb) {
  const PlaneLayout l = engineLayout(f);
  if (l.planes == 0) return false;
  // A short or null picture still returns true, its missing bytes read as zero. That is black in
  // BGR24 but green in the YUV layouts. rgb must hold width * rows * 3 bytes.
  Bounded in{data, data ? length : 0};
  const size_t w = size_t(f.width);
  const size_t h = size_t(f.rows);
  for (size_t y = 0; y < h; ++y) {
    const size_t row = f.bottomUp ? h - 1 - y : y;
    uint8_t* out = rgb + y * w * 3;
    for (size_t x = 0; x < w; ++x, out += 3) {
      switch (f.layout) {
        case 0: {
          size_t p = (row * w + x) * 3;
          out[0] = in[p + 2];
          out[1] = in[p + 1];
          out[2] = in[p];
          break;
        }
        case 1: {
          // A group holds Y, U, Y, V for two pixels: x = 3 uses the group at byte 4, with its luma
          // at 6, U at 5 and V at 7.
          size_t pair = row * l.stride[0] + (x / 2) * 4;
          yuvToRgb(in[pair + (x % 2) * 2], in[pair + 1], in[pair + 3], out);
          break;
        }
        case 2: {
          // One chroma sample serves a block of 2 x 2 pixels.
          size_t c = (row / 2) * l.stride[1] + x / 2;
          yuvToRgb(in[row * w + x], in[l.offset[1] + c], in[l.offset[2] + c], out);
          break;
        }
        default: {
          size_t p = (row * w + x) * 4;
          // Byte p is alpha and is dropped.
          out[0] = in[p + 1];
          out[1] = in[p + 2];
          out[2] = in[p + 3];
          break;
        }
      }
    }
  }
  return true;
}

}  // namespace engine::devices
