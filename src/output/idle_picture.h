#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "output/camera_output.h"
#include "output/drawing_surface.h"

namespace engine {

// The picture a camera shows while no phone streams: black, the animation above the middle and
// "Looking for the phone" below it. Frames are decoded once; drawing allocates nothing.
class IdlePicture : public IdleSource {
 public:
  static constexpr const char* kText = "Looking for the phone";

  // Loaded from the animation built into the library.
  static std::unique_ptr<IdlePicture> create();

  // Decodes a GIF into ready-to-draw frames (B, G, R, A, rows top-down); returns the frame count.
  size_t load(const uint8_t* gif, size_t length);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t frameCount() const { return frameCount_; }
  const uint8_t* framePixels(size_t index) const;  // width * height * 4 bytes, or null

  // Draws the next frame of the process-wide idle sequence; slots idle at the same time share it.
  void draw(DrawingSurface& surface);
  // The same into a B, G, R picture of the caller's (negative height: top row first in memory).
  void draw(uint8_t* pixels, int32_t width, int32_t surfaceHeight, int32_t stride) override;
  // Draws a given frame; without frames only the text is drawn.
  void drawFrame(DrawingSurface& surface, size_t index) const;

  // The frames repeat; only the animation's rectangle differs between them.
  size_t cycleLength() const override { return frameCount_; }
  size_t nextInCycle() override;
  void drawInCycle(size_t index, uint8_t* pixels, int32_t width, int32_t surfaceHeight, int32_t stride) override;
  Area changingArea(int32_t width, int32_t rows) const override;

  // Text scale (font pixel size) used for an output of that many rows.
  static int32_t textScale(int32_t rows);

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  size_t frameCount_ = 0;
  std::vector<uint8_t> pixels_;  // all frames back to back
  std::vector<int32_t> delays_;
  DrawingSurface view_;
};

}  // namespace engine
