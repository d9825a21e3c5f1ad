/*
 * Draws numbered test pictures in I420 and recovers the number from a received image.
 * drawTestPicture paints bars, a moving square and, along the bottom, 32 black or white cells that
 * cellBits derives from the number; readFrameNumber averages the luma of the same cells and gives
 * up unless guard and check bits agree. Both sides share stripTop, the cell grid, kGuard and
 * checkNibble, so changing one of these alters writer and reader together.
 */
#include "testmedia/test_picture.h"

#include <algorithm>
#include <cstring>

namespace engine::testmedia {
namespace {

struct Yuv {
  uint8_t y, u, v;
};

// 75% colour bars, BT.601 limited range.
constexpr Yuv kBars[7] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}};
// Black and white share neutral chroma, so a code cell with an odd edge can spill into its
// neighbour's chroma sample without tinting it.
constexpr Yuv kBlack{16, 128, 128};
constexpr Yuv kWhite{235, 128, 128};

// Code strip: the bottom part of the picture, 2 rows x 16 cells.
// Cells 0..3 guard, 4..27 the 24-bit number (most significant first), 28..31 check nibble.
constexpr int kColumns = 16;
constexpr int kRows = 2;
constexpr int kCells = kColumns * kRows;
constexpr int kStripTopPercent = 78;
constexpr bool kGuard[4] = {true, false, true, false};

int stripTop(int height) { return height * kStripTopPercent / 100; }

// XORs the six hex digits onto 0xA, so a change in one digit always changes the result. For 0x12:
// A ^ 2 = 8, then 8 ^ 1 = 9.
uint32_t checkNibble(uint32_t number) {
  uint32_t x = 0xA;
  for (int i = 0; i < 6; ++i) x ^= (number >> (4 * i)) & 0xF;
  return x;
}

// Number 5 sets cells 25 and 27, and its check nibble A ^ 5 = F sets all of 28..31.
void cellBits(uint32_t number, bool (&bits)[kCells]) {
  number &= kFrameNumberMask;
  for (int i = 0; i < 4; ++i) bits[i] = kGuard[i];
  for (int i = 0; i < 24; ++i) bits[4 + i] = (number >> (23 - i)) & 1;
  uint32_t check = checkNibble(number);
  for (int i = 0; i < 4; ++i) bits[28 + i] = (check >> (3 - i)) & 1;
}

void fillRect(const I420Planes& p, int width, int height, int x0, int y0, int x1, int y1, Yuv c) {
  x0 = std::clamp(x0, 0, width);
  x1 = std::clamp(x1, 0, width);
  y0 = std::clamp(y0, 0, height);
  y1 = std::clamp(y1, 0, height);
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) std::memset(p.y + size_t(y) * p.strideY + x0, c.y, size_t(x1 - x0));
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  int cx0 = x0 / 2, cx1 = std::min(cw, (x1 + 1) / 2);
  int cy0 = y0 / 2, cy1 = std::min(ch, (y1 + 1) / 2);
  for (int y = cy0; y < cy1; ++y) {
    std::memset(p.u + size_t(y) * p.strideU + cx0, c.u, size_t(cx1 - cx0));
    std::memset(p.v + size_t(y) * p.strideV + cx0, c.v, size_t(cx1 - cx0));
  }
}

}  // namespace

void drawTestPicture(const I420Planes& p, int width, int height, uint32_t frameNumber) {
  int top = stripTop(height) & ~1;  // even, so no chroma sample mixes bars and code
  // Starts round down and ends round up to even, so neighbours overlap instead of leaving a gap:
  // at width 640 bar 0 covers 0..92 and bar 1 overwrites it from 90.
  for (int i = 0; i < 7; ++i)
    fillRect(p, width, height, (i * width / 7) & ~1, 0, ((i + 1) * width / 7 + 1) & ~1, top, kBars[i]);

  int side = std::max(2, (height / 6) & ~1);
  int travel = std::max(2, width - side);
  int step = std::max(2, (width / 64) & ~1);
  // The 64-bit product cannot wrap for large frame numbers. At 640x360 the side is 60, travel 580
  // and step 10, so the square is back at the left edge every 58 pictures.
  int x = int((uint64_t(frameNumber) * step) % uint64_t(travel)) & ~1;
  int y = ((top - side) / 2) & ~1;
  fillRect(p, width, height, x, y, x + side, y + side, kBlack);

  bool bits[kCells];
  cellBits(frameNumber, bits);
  int rowHeight = height - top;
  for (int row = 0; row < kRows; ++row) {
    int y0 = top + row * rowHeight / kRows;
    int y1 = top + (row + 1) * rowHeight / kRows;
    for (int col = 0; col < kColumns; ++col) {
      int x0 = col * width / kColumns;
      int x1 = (col + 1) * width / kColumns;
      fillRect(p, width, height, x0, y0, x1, y1, bits[row * kColumns + col] ? kWhite : kBlack);
    }
  }
}

TestPicture::TestPicture(int width, int height)
    : width_(width),
      height_(height),
      storage_(size_t(width) * height + 2 * size_t((width + 1) / 2) * ((height + 1) / 2)) {
  // planes_ points into storage_, so storage_ must keep its size. For 640x360, U starts at byte
  // 230400 and V at 288000 of 345600.
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  planes_.y = storage_.data();
  planes_.strideY = width;
  planes_.u = planes_.y + size_t(width) * height;
  planes_.strideU = cw;
  planes_.v = planes_.u + size_t(cw) * ch;
  planes_.strideV = cw;
}

namespace {

// Bytes that one image row occupies in the given layout.
size_t rowBytes(PixelLayout layout, int width) {
  switch (layout) {
    case PixelLayout::Bgr24: return size_t(width) * 3;
    case PixelLayout::Yuy2: return size_t((width + 1) / 2) * 4;
    case PixelLayout::I420: return size_t(width);
    case PixelLayout::Bgra:
    case PixelLayout::Argb: return size_t(width) * 4;
  }
  return 0;
}

// Luma of one pixel, 0..255 (limited range for the YUV layouts, full range for RGB).
int lumaAt(const uint8_t* row, PixelLayout layout, int x) {
  const uint8_t* p;
  switch (layout) {
    case PixelLayout::Bgr24: p = row + 3 * x; return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;
    case PixelLayout::Bgra: p = row + 4 * x; return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;
    case PixelLayout::Argb: p = row + 4 * x; return (77 * p[1] + 150 * p[2] + 29 * p[3]) >> 8;
    case PixelLayout::Yuy2: return row[2 * x];
    case PixelLayout::I420: return row[x];
  }
  return 0;
}

}  // namespace

std::optional<uint32_t> readFrameNumber(const PictureView& view, const Rect& r) {
  if (!view.data || view.width <= 0 || view.height <= 0) return std::nullopt;
  size_t need = rowBytes(view.layout, view.width);
  if (need == 0 || view.stride <= 0 || size_t(view.stride) < need) return std::nullopt;
  // The last row needs only its pixels, not a full stride. For I420 this covers the Y plane, the
  // only one read.
  if (size_t(view.height - 1) * size_t(view.stride) + need > view.size) return std::nullopt;
  if (r.width < kColumns || r.height < 8 || r.x < 0 || r.y < 0 || r.x > view.width - r.width ||
      r.y > view.height - r.height)
    return std::nullopt;

  auto rowPtr = [&](int y) {
    int line = view.bottomUp ? view.height - 1 - y : y;
    return view.data + size_t(line) * size_t(view.stride);
  };

  constexpr int kDark = 90, kBright = 160;
  // The drawing side also rounds this down to even, at height 720 to 560 instead of 561; sampling
  // only the middle of each cell absorbs the difference.
  int top = stripTop(r.height);
  int rowHeight = r.height - top;
  uint32_t number = 0, check = 0;
  for (int cell = 0; cell < kCells; ++cell) {
    int row = cell / kColumns, col = cell % kColumns;
    int x0 = r.x + col * r.width / kColumns, x1 = r.x + (col + 1) * r.width / kColumns;
    int y0 = r.y + top + row * rowHeight / kRows, y1 = r.y + top + (row + 1) * rowHeight / kRows;
    // Sample the middle half of the cell: edges blur under scaling and coding.
    int sx0 = x0 + (x1 - x0) / 4, sx1 = std::max(sx0 + 1, x1 - (x1 - x0) / 4);
    int sy0 = y0 + (y1 - y0) / 4, sy1 = std::max(sy0 + 1, y1 - (y1 - y0) / 4);
    // At 640x360 a cell is 40x40, sampled from 10 to 30 in steps of 2, which makes 100 pixels. sx1
    // and sy1 lie past their starts, so n is never zero.
    int stepX = std::max(1, (sx1 - sx0) / 8), stepY = std::max(1, (sy1 - sy0) / 8);
    int sum = 0, n = 0;
    for (int y = sy0; y < sy1; y += stepY) {
      const uint8_t* line = rowPtr(y);
      for (int x = sx0; x < sx1; x += stepX) {
        sum += lumaAt(line, view.layout, x);
        ++n;
      }
    }
    int mean = sum / n;
    bool bit;
    // A mean between the two limits rejects the whole picture, since a guessed bit could yield a
    // wrong number.
    if (mean >= kBright)
      bit = true;
    else if (mean <= kDark)
      bit = false;
    else
      return std::nullopt;
    if (cell < 4) {
      if (bit != kGuard[cell]) return std::nullopt;
    } else if (cell < 28) {
      number = number << 1 | uint32_t(bit);
    } else {
      check = check << 1 | uint32_t(bit);
    }
  }
  if (check != checkNibble(number)) return std::nullopt;
  return number;
}

std::optional<uint32_t> readFrameNumber(const PictureView& view) {
  return readFrameNumber(view, Rect{0, 0, view.width, view.height});
}

}  // namespace engine::testmedia
