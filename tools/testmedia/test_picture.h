#pragma once
// A synthetic camera picture: colour bars, a moving square and the frame number as a block code
// that survives down-scaling to 160x90, letterboxing, chroma subsampling and lossy coding.

#include <cstdint>
#include <optional>
#include <vector>

namespace engine::testmedia {

// Writable I420 planes of one picture (chroma planes are (width+1)/2 x (height+1)/2).
struct I420Planes {
  uint8_t* y = nullptr;
  int strideY = 0;
  uint8_t* u = nullptr;
  int strideU = 0;
  uint8_t* v = nullptr;
  int strideV = 0;
};

// Frame numbers are carried modulo 2^24.
inline constexpr uint32_t kFrameNumberMask = 0xFFFFFF;

// Draws picture `frameNumber` into caller-owned planes of a width x height picture.
// width and height are at least 16 and even.
void drawTestPicture(const I420Planes& planes, int width, int height, uint32_t frameNumber);

// Owns contiguous I420 storage (Y, then U, then V) for one picture size, allocated once.
class TestPicture {
 public:
  TestPicture(int width, int height);

  void draw(uint32_t frameNumber) { drawTestPicture(planes_, width_, height_, frameNumber); }

  int width() const { return width_; }
  int height() const { return height_; }
  const I420Planes& planes() const { return planes_; }
  // The whole picture as one tightly packed I420 buffer.
  const std::vector<uint8_t>& bytes() const { return storage_; }

 private:
  int width_;
  int height_;
  std::vector<uint8_t> storage_;
  I420Planes planes_;
};

enum class PixelLayout {
  Bgr24,  // bytes B, G, R
  Yuy2,   // bytes Y0, U, Y1, V
  I420,   // data is the Y plane; stride is the Y stride
  Bgra,   // bytes B, G, R, A (the 32-bit layout of Windows "ARGB32" and FFmpeg BGRA)
  Argb,   // bytes A, R, G, B (FFmpeg ARGB)
};

// A received picture as it sits in memory. Row r of the image starts at
// data + r * stride, or at data + (height - 1 - r) * stride when bottomUp.
struct PictureView {
  const uint8_t* data = nullptr;
  size_t size = 0;  // bytes readable from data
  int stride = 0;
  int width = 0;
  int height = 0;
  PixelLayout layout = PixelLayout::I420;
  bool bottomUp = false;
};

// Where the test picture was placed inside the view (image coordinates, top-down).
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Reads the frame number back; nullopt when the guard or check bits do not match
// (not a test picture, corrupted, or the rectangle is wrong).
std::optional<uint32_t> readFrameNumber(const PictureView& view, const Rect& placed);
// Same, with the test picture filling the whole view.
std::optional<uint32_t> readFrameNumber(const PictureView& view);

}  // namespace engine::testmedia
