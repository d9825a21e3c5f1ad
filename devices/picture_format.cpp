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
  f.bottomUp = height < 0 && (layout == 0 || layout == 3);
  return f;
}

size_t pictureBytes(const PictureFormat& f) {
  if (f.width <= 0 || f.rows <= 0 || !knownLayout(f.layout)) return 0;
  size_t pixels = size_t(f.width) * size_t(f.rows);
  switch (f.layout) {
    case 0:
      return pixels * 3;
    case 1:
      return pixels * 2;
    case 2:
      return pixels * 3 / 2;
    default:
      return pixels * 4;
  }
}

bool pictureToRgb(const uint8_t* data, size_t length, const PictureFormat& f, uint8_t* rgb) {
  if (pictureBytes(f) == 0) return false;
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
          size_t pair = row * w * 2 + (x / 2) * 4;
          yuvToRgb(in[pair + (x % 2) * 2], in[pair + 1], in[pair + 3], out);
          break;
        }
        case 2: {
          size_t chromaStride = w / 2;
          size_t c = (row / 2) * chromaStride + x / 2;
          yuvToRgb(in[row * w + x], in[w * h + c], in[w * h * 5 / 4 + c], out);
          break;
        }
        default: {
          size_t p = (row * w + x) * 4;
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
