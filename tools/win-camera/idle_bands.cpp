/*
 * Decodes one picture to RGB and scans each pixel once, growing one box from lit pixels above the
 * middle row and another from brighter ones at or below it. A picture that is empty or cannot be
 * converted leaves both boxes empty.
 */
#include "idle_bands.h"

#include <vector>

void Box::add(int x, int y) {
  if (empty()) {
    x0 = x1 = x;
    y0 = y1 = y;
    return;
  }
  if (x < x0) x0 = x;
  if (x > x1) x1 = x;
  if (y < y0) y0 = y;
  if (y > y1) y1 = y;
}

std::string Box::text() const {
  if (empty()) return "none";
  return std::to_string(x0) + "," + std::to_string(y0) + "," + std::to_string(x1) + "," + std::to_string(y1);
}

IdleBands findIdleBands(const uint8_t* data, size_t length, const engine::devices::PictureFormat& format) {
  IdleBands bands;
  std::vector<uint8_t> rgb(size_t(format.width) * size_t(format.rows) * 3);
  if (rgb.empty() || !engine::devices::pictureToRgb(data, length, format, rgb.data())) return bands;
  // An odd row count gives its centre row to the text half: 5 rows make middle 2, so only rows 0
  // and 1 can count as animation.
  const int middle = format.rows / 2;
  for (int y = 0; y < format.rows; ++y) {
    for (int x = 0; x < format.width; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * size_t(format.width) + size_t(x)) * 3];
      int brightest = p[0] > p[1] ? (p[0] > p[2] ? p[0] : p[2]) : (p[1] > p[2] ? p[1] : p[2]);
      // Chroma subsampling and the converter's rounding leave black a little above zero.
      if (y < middle && brightest > 48) bands.animation.add(x, y);
      if (y >= middle && brightest > 160) bands.text.add(x, y);
    }
  }
  return bands;
}
