#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace engine {

struct Colour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};

// A 24-bit picture in memory (pixels B, G, R). As with a device-independent bitmap, a negative
// height stores the top row first and a positive one the bottom row first. Coordinates are always
// picture coordinates (y = 0 at the top); every operation clips to the surface.
class DrawingSurface {
 public:
  static constexpr int32_t kMaxSide = 8192;
  static constexpr int64_t kMaxPixels = int64_t(3840) * 2160;

  // Owns its memory, rows padded to 4 bytes; memory is only allocated when the size grows.
  // A size out of range leaves an empty surface and returns false.
  bool allocate(int32_t width, int32_t height);
  // Draws into memory of the caller's (stride bytes from one row to the next in memory).
  // A null or too small description leaves an empty surface and returns false.
  bool attach(uint8_t* pixels, int32_t width, int32_t height, int32_t stride);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }  // signed, as given
  int32_t rows() const { return height_ < 0 ? -height_ : height_; }
  int32_t stride() const { return stride_; }
  uint8_t* pixels() { return pixels_; }
  const uint8_t* pixels() const { return pixels_; }
  // Memory of picture row y (0 = top), or null outside the surface.
  uint8_t* row(int32_t y);
  const uint8_t* row(int32_t y) const;

  // Fills the rectangle [left, right) x [top, bottom).
  void fillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, Colour c);
  // Copies a top-down 32-bit B, G, R, A bitmap with its top-left corner at (x, y); alpha is ignored.
  void copyBitmap32(const uint8_t* bgra, int32_t width, int32_t height, int32_t stride, int32_t x, int32_t y);
  // One line of text, centred horizontally in [left, right), its top at `top`, each font pixel
  // drawn as scale x scale, on an opaque background, clipped to the rectangle.
  void drawCentredText(std::string_view text, int32_t left, int32_t top, int32_t right, int32_t bottom,
                       Colour ink, Colour paper, int32_t scale);

 private:
  void clear();
  std::vector<uint8_t> storage_;
  uint8_t* pixels_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_ = 0;
  std::shared_ptr<void> system_;  // the system's drawing objects, where the system draws
};

}  // namespace engine
