/*
 * Composes the idle picture from decoded animation frames and a line of text. Loading fills one
 * pixel block that is then sliced by frame index. Both draw() forms take that index from a counter
 * shared by the process, while drawInCycle() draws the index it is given and leaves the counter
 * alone.
 */
#include "output/idle_picture.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "media/gif_decoder.h"
#include "media/idle_animation.h"
#include "output/bitmap_font.h"

namespace engine {

namespace {

// Idle pictures drawn by any slot.
std::atomic<uint32_t> idleFrameCounter{0};

constexpr Colour kBlack{0, 0, 0};
constexpr Colour kTextColour{250, 250, 250};
constexpr int32_t kTextBandHeight = 50;
// The animation's top is this far above the middle row.
constexpr int32_t kAnimationAbove = 100;

}  // namespace

std::unique_ptr<IdlePicture> IdlePicture::create() {
  auto picture = std::make_unique<IdlePicture>();
  picture->load(kIdleAnimationGif, kIdleAnimationGifSize);
  return picture;
}

size_t IdlePicture::load(const uint8_t* gif, size_t length) {
  GifImage image = decodeGif(gif, length);
  width_ = image.width;
  height_ = image.height;
  frameCount_ = image.frameCount();
  delays_ = std::move(image.delays);
  pixels_ = std::move(image.pixels);
  // Swaps the first and third byte of each pixel once here, so that drawing can copy frames as
  // they are.
  for (size_t i = 0; i + 3 < pixels_.size(); i += 4) std::swap(pixels_[i], pixels_[i + 2]);
  return frameCount_;
}

const uint8_t* IdlePicture::framePixels(size_t index) const {
  if (index >= frameCount_) return nullptr;
  return pixels_.data() + index * size_t(width_) * size_t(height_) * 4;
}

int32_t IdlePicture::textScale(int32_t rows) {
  // Twice the font's size up to 720 rows, growing with the picture, never taller than its band.
  return std::clamp(rows / 270, 2, kTextBandHeight / kGlyphHeight);
}

IdleSource::Area IdlePicture::changingArea(int32_t width, int32_t rows) const {
  // For 1280 x 720 and a 200-pixel-wide animation, left is 640 - 100 = 540 and top is 360 - 100 =
  // 260. Nothing is clipped here: a small output gives negative edges.
  const int32_t left = width / 2 - width_ / 2, top = rows / 2 - kAnimationAbove;
  return Area{left, top, left + width_, top + height_};
}

void IdlePicture::drawFrame(DrawingSurface& surface, size_t index) const {
  int32_t w = surface.width(), a = surface.rows();
  surface.fillRect(0, 0, w, a, kBlack);
  if (const uint8_t* frame = framePixels(index)) {
    const Area at = changingArea(w, a);
    surface.copyBitmap32(frame, width_, height_, width_ * 4, at.left, at.top);
  }
  // Drawn last, so the text stays on top where an animation taller than 100 rows reaches into its
  // band.
  surface.drawCentredText(kText, 0, a / 2, w, a / 2 + kTextBandHeight, kTextColour, kBlack, textScale(a));
}

void IdlePicture::draw(DrawingSurface& surface) { drawFrame(surface, nextInCycle()); }

size_t IdlePicture::nextInCycle() {
  uint32_t n = idleFrameCounter.fetch_add(1, std::memory_order_relaxed);
  // The test avoids a division by zero when no frames are loaded.
  return frameCount_ == 0 ? 0 : n % frameCount_;
}

void IdlePicture::drawInCycle(size_t index, uint8_t* pixels, int32_t width, int32_t surfaceHeight, int32_t stride) {
  if (!view_.attach(pixels, width, surfaceHeight, stride)) return;
  drawFrame(view_, index);
}

void IdlePicture::draw(uint8_t* pixels, int32_t width, int32_t surfaceHeight, int32_t stride) {
  // Returning here leaves the shared counter untouched, so a refused surface uses up no frame.
  if (!view_.attach(pixels, width, surfaceHeight, stride)) return;
  draw(view_);
}

}  // namespace engine
