/*
 * Draws into 24-bit B, G, R memory with plain loops over bytes. allocate or attach must succeed
 * first; both begin by emptying the surface, so a refused size leaves pixels_ null and the sizes
 * 0. The drawing methods clip to width_ and rows() and then reach memory through row(), which
 * hides the two storage orders. On an empty surface the clipped ranges come out empty or the
 * method returns early, so nothing is written.
 */
#include "output/drawing_surface.h"

#include <algorithm>

#include "output/bitmap_font.h"

namespace engine {

namespace {

bool validSize(int32_t width, int32_t height) {
  // INT32_MIN must be refused before the negation below, which would overflow for it.
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  int32_t rows = height < 0 ? -height : height;
  return width <= DrawingSurface::kMaxSide && rows <= DrawingSurface::kMaxSide &&
         int64_t(width) * rows <= DrawingSurface::kMaxPixels;
}

void putPixel(uint8_t* p, Colour c) {
  p[0] = c.blue;
  p[1] = c.green;
  p[2] = c.red;
}

}  // namespace

void DrawingSurface::clear() {
  pixels_ = nullptr;
  width_ = height_ = stride_ = 0;
}

bool DrawingSurface::allocate(int32_t width, int32_t height) {
  clear();
  if (!validSize(width, height)) return false;
  // Rounds the row up to a multiple of 4 bytes: width 5 needs 15 and gets 16.
  int32_t stride = (width * 3 + 3) & ~3;
  size_t bytes = size_t(stride) * size_t(height < 0 ? -height : height);
  // Growing may move the vector's memory, so pointers taken earlier from pixels() or row() go
  // stale. Reused bytes keep their old content; the picture is not blanked here.
  if (storage_.size() < bytes) storage_.resize(bytes);
  pixels_ = storage_.data();
  width_ = width;
  height_ = height;
  stride_ = stride;
  return true;
}

bool DrawingSurface::attach(uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
  clear();
  if (pixels == nullptr || !validSize(width, height) || stride < width * 3) return false;
  pixels_ = pixels;
  width_ = width;
  height_ = height;
  stride_ = stride;
  return true;
}

uint8_t* DrawingSurface::row(int32_t y) {
  if (y < 0 || y >= rows()) return nullptr;
  // With 4 rows and a positive height, picture row 0 lies in memory row 3.
  int32_t memoryRow = height_ < 0 ? y : rows() - 1 - y;
  return pixels_ + size_t(memoryRow) * size_t(stride_);
}

const uint8_t* DrawingSurface::row(int32_t y) const { return const_cast<DrawingSurface*>(this)->row(y); }

void DrawingSurface::fillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, Colour c) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, width_);
  bottom = std::min(bottom, rows());
  for (int32_t y = top; y < bottom; ++y) {
    uint8_t* p = row(y) + size_t(left) * 3;
    for (int32_t x = left; x < right; ++x, p += 3) putPixel(p, c);
  }
}

void DrawingSurface::copyBitmap32(const uint8_t* bgra, int32_t width, int32_t height, int32_t stride,
                                  int32_t x, int32_t y) {
  if (bgra == nullptr || width <= 0 || height <= 0 || stride < width * 4) return;
  // The 64-bit sum keeps x + width from overflowing. With x = -10 and width = 100, columns 0 to 89
  // are drawn, starting at source column 10.
  int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(int64_t(x) + width, width_);
  int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(int64_t(y) + height, rows());
  for (int64_t dy = y0; dy < y1; ++dy) {
    const uint8_t* s = bgra + size_t(dy - y) * size_t(stride) + size_t(x0 - x) * 4;
    uint8_t* d = row(int32_t(dy)) + size_t(x0) * 3;
    for (int64_t dx = x0; dx < x1; ++dx, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
}

void DrawingSurface::drawCentredText(std::string_view text, int32_t left, int32_t top, int32_t right,
                                     int32_t bottom, Colour ink, Colour paper, int32_t scale) {
  if (scale <= 0 || text.empty() || pixels_ == nullptr) return;
  int64_t textWidth = int64_t(text.size()) * kGlyphWidth * scale;
  // Text wider than the rectangle gets a start left of it: 140 pixels in [0, 100) start at -20,
  // and the loop then begins 20 pixels into the text.
  int64_t textLeft = int64_t(left) + (int64_t(right) - left - textWidth) / 2;
  int64_t clipL = std::max<int64_t>(left, 0), clipR = std::min<int64_t>(right, width_);
  int64_t clipT = std::max<int64_t>(top, 0);
  int64_t clipB = std::min<int64_t>({int64_t(bottom), int64_t(top) + int64_t(kGlyphHeight) * scale, rows()});
  int64_t x0 = std::max(clipL, textLeft), x1 = std::min(clipR, textLeft + textWidth);
  for (int64_t y = clipT; y < clipB; ++y) {
    int glyphRow = int((y - top) / scale);
    uint8_t* p = row(int32_t(y)) + size_t(x0) * 3;
    for (int64_t x = x0; x < x1; ++x, p += 3) {
      int64_t offset = (x - textLeft) / scale;
      const uint8_t* glyph = glyphRows(text[size_t(offset / kGlyphWidth)]);
      int column = int(offset % kGlyphWidth);
      // A glyph row is one byte with its leftmost pixel in the top bit; cell columns from 8 on are
      // paper.
      bool lit = column < 8 && (glyph[glyphRow] & (0x80 >> column)) != 0;
      putPixel(p, lit ? ink : paper);
    }
  }
}

}  // namespace engine
