/*
 * Implements the surface on top of a Gdi object kept in system_, which allocate and attach create
 * once and resize through ensure. After allocate, pixels_ is the DIB section's own memory; after
 * attach it is the caller's, and the DIB section of the same signed size serves as a drawing
 * board. Drawing methods clip, draw into the device context and end with publish, which flushes
 * GDI and copies the rectangle out if the two memories differ. Text also calls fetch beforehand,
 * because it does not cover its whole rectangle.
 */
#include "output/drawing_surface.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "output/bitmap_font.h"

// GDI draws: a memory device context with a 24-bit DIB section, a brush for rectangles, a
// bitmap transfer for the animation and a font for the text. A surface drawing into memory of
// the caller's gets each drawn rectangle copied there from the DIB section.

namespace engine {

namespace {

// The side limit also keeps row arithmetic inside 32 bits: 8192 * 3 + 3 is 24579, so strideOf and
// the stride test in attach cannot overflow.
bool validSize(int32_t width, int32_t height) {
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  int32_t rows = height < 0 ? -height : height;
  return width <= DrawingSurface::kMaxSide && rows <= DrawingSurface::kMaxSide &&
         int64_t(width) * rows <= DrawingSurface::kMaxPixels;
}

// A 24-bit DIB section pads its rows to 4 bytes, so this must match GDI's layout: width 5 gives
// 16, not 15.
int32_t strideOf(int32_t width) { return (width * 3 + 3) & ~3; }

// Owns the GDI handles. The bitmap stays selected in dc between calls, while the font is selected
// just for the duration of a text call.
struct Gdi {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
  uint8_t* bits = nullptr;
  int32_t width = 0, height = 0;
  HFONT font = nullptr;
  int32_t fontHeight = 0;

  ~Gdi() {
    // GDI does not delete a bitmap that is still selected into a device context, so the original
    // one goes back first.
    if (dc && previous) SelectObject(dc, previous);
    if (bitmap) DeleteObject(bitmap);
    if (font) DeleteObject(font);
    if (dc) DeleteDC(dc);
  }

  // A DIB section of this size selected into the memory context; kept while the size stays.
  bool ensure(int32_t w, int32_t h) {
    // The height is compared with its sign: going from 480 to -480 rebuilds the section, because
    // the row order changes.
    if (bitmap && w == width && h == height) return true;
    if (!dc) {
      HDC screen = GetDC(nullptr);
      dc = CreateCompatibleDC(screen);
      ReleaseDC(nullptr, screen);
      if (!dc) return false;
    }
    // Deleting the section frees the memory behind bits, so pointers into the old picture end
    // here. If creation then fails, the null bitmap makes the next call try again even for the
    // same size.
    if (bitmap) {
      SelectObject(dc, previous);
      DeleteObject(bitmap);
      bitmap = nullptr;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;  // positive: bottom row first, as the surface's own
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &p, nullptr, 0);
    if (!bitmap) return false;
    previous = SelectObject(dc, bitmap);
    bits = static_cast<uint8_t*>(p);
    width = w;
    height = h;
    return true;
  }

  // A bold fixed-pitch font in the embedded font's cells, so the text takes the same room.
  bool useFont(int32_t scale) {
    int32_t pixelHeight = kGlyphHeight * scale;
    if (font && fontHeight == pixelHeight) return true;
    if (font) DeleteObject(font);
    // A positive height asks GDI for the cell height rather than the character height, which is
    // what matching the embedded font's cells needs.
    font = CreateFontA(pixelHeight, kGlyphWidth * scale, 0, 0, FW_BOLD, FALSE, FALSE, FALSE,
                       ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY,
                       FIXED_PITCH | FF_MODERN, "Courier New");
    fontHeight = font ? pixelHeight : 0;
    return font != nullptr;
  }
};

// COLORREF keeps red in its lowest byte, the reverse of the B, G, R order in memory; GDI converts
// when it draws.
COLORREF colourOf(Colour c) { return RGB(c.red, c.green, c.blue); }

}  // namespace

void DrawingSurface::clear() {
  pixels_ = nullptr;
  width_ = height_ = stride_ = 0;
}

bool DrawingSurface::allocate(int32_t width, int32_t height) {
  clear();
  if (!validSize(width, height)) return false;
  // The shared_ptr<void> remembers how to destroy a Gdi, so the handles are released although the
  // header does not know the type.
  if (!system_) system_ = std::make_shared<Gdi>();
  auto* gdi = static_cast<Gdi*>(system_.get());
  // On failure the surface stays as clear() left it, and the null pixels_ makes the drawing
  // methods return before they use the context.
  if (!gdi->ensure(width, height)) return false;
  pixels_ = gdi->bits;  // GDI draws straight into the surface's memory
  width_ = width;
  height_ = height;
  stride_ = strideOf(width);
  return true;
}

bool DrawingSurface::attach(uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
  clear();
  if (pixels == nullptr || !validSize(width, height) || stride < width * 3) return false;
  if (!system_) system_ = std::make_shared<Gdi>();
  // The section gets the caller's signed height, so both memories have the same row order; their
  // strides may still differ.
  if (!static_cast<Gdi*>(system_.get())->ensure(width, height)) return false;
  pixels_ = pixels;
  width_ = width;
  height_ = height;
  stride_ = stride;
  return true;
}

uint8_t* DrawingSurface::row(int32_t y) {
  if (y < 0 || y >= rows()) return nullptr;
  int32_t memoryRow = height_ < 0 ? y : rows() - 1 - y;
  return pixels_ + size_t(memoryRow) * size_t(stride_);
}

const uint8_t* DrawingSurface::row(int32_t y) const { return const_cast<DrawingSurface*>(this)->row(y); }

namespace {

// After GDI drew the rectangle (clipped already), the caller's memory gets it.
void publish(Gdi* gdi, DrawingSurface& surface, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // GDI may batch its calls, so the section's memory is current only after a flush. This comes
  // before the early return because the surface's own memory may be read directly as well.
  GdiFlush();
  if (surface.pixels() == gdi->bits || left >= right || top >= bottom) return;
  int32_t rows = surface.rows(), stride = strideOf(gdi->width);
  for (int32_t y = top; y < bottom; ++y) {
    int32_t dibRow = gdi->height < 0 ? y : rows - 1 - y;
    // Copies row by row since the strides can differ: a caller's row of width 5 may take 20 bytes
    // where the section uses 16. Bytes outside the rectangle, padding included, stay untouched.
    std::memcpy(surface.row(y) + size_t(left) * 3, gdi->bits + size_t(dibRow) * size_t(stride) + size_t(left) * 3,
                size_t(right - left) * 3);
  }
}

// Memory of the caller's holds what was there before: GDI starts from it.
void fetch(Gdi* gdi, DrawingSurface& surface, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (surface.pixels() == gdi->bits || left >= right || top >= bottom) return;
  // Finishes pending drawing first, so that it cannot land on top of the bytes copied in below.
  GdiFlush();
  int32_t rows = surface.rows(), stride = strideOf(gdi->width);
  for (int32_t y = top; y < bottom; ++y) {
    int32_t dibRow = gdi->height < 0 ? y : rows - 1 - y;
    std::memcpy(gdi->bits + size_t(dibRow) * size_t(stride) + size_t(left) * 3, surface.row(y) + size_t(left) * 3,
                size_t(right - left) * 3);
  }
}

}  // namespace

void DrawingSurface::fillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, Colour c) {
  if (pixels_ == nullptr) return;
  auto* gdi = static_cast<Gdi*>(system_.get());
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, width_);
  bottom = std::min(bottom, rows());
  if (left >= right || top >= bottom) return;
  RECT r{left, top, right, bottom};
  HBRUSH brush = CreateSolidBrush(colourOf(c));
  // FillRect leaves out the right and bottom edges, which fits the half-open rectangle. It covers
  // every pixel that publish copies, so no fetch is needed.
  FillRect(gdi->dc, &r, brush);
  DeleteObject(brush);
  publish(gdi, *this, left, top, right, bottom);
}

void DrawingSurface::copyBitmap32(const uint8_t* bgra, int32_t width, int32_t height, int32_t stride,
                                  int32_t x, int32_t y) {
  if (pixels_ == nullptr || bgra == nullptr || width <= 0 || height <= 0 || stride < width * 4) return;
  auto* gdi = static_cast<Gdi*>(system_.get());
  int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(int64_t(x) + width, width_);
  int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(int64_t(y) + height, rows());
  if (x0 >= x1 || y0 >= y1) return;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  // The row length is given to GDI as a width in pixels: a stride of 2624 bytes describes 656
  // columns, of which the call below transfers just `width`.
  info.bmiHeader.biWidth = stride / 4;
  info.bmiHeader.biHeight = -height;  // the frame is top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // Takes the unclipped position and lets GDI cut off what lies outside. The clipped bounds x0 to
  // y1 serve to skip invisible bitmaps and to tell publish what changed.
  SetDIBitsToDevice(gdi->dc, x, y, DWORD(width), DWORD(height), 0, 0, 0, UINT(height), bgra, &info,
                    DIB_RGB_COLORS);
  publish(gdi, *this, int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1));
}

void DrawingSurface::drawCentredText(std::string_view text, int32_t left, int32_t top, int32_t right,
                                     int32_t bottom, Colour ink, Colour paper, int32_t scale) {
  if (scale <= 0 || text.empty() || pixels_ == nullptr) return;
  auto* gdi = static_cast<Gdi*>(system_.get());
  int64_t bandBottom = std::min<int64_t>({int64_t(bottom), int64_t(top) + int64_t(kGlyphHeight) * scale, rows()});
  int32_t clipL = std::max(left, 0), clipR = std::min(right, width_), clipT = std::max(top, 0);
  int32_t clipB = int32_t(bandBottom);
  // useFont comes last, so no font is created for text that would not be visible; if it fails,
  // nothing is drawn.
  if (clipL >= clipR || clipT >= clipB || !gdi->useFont(scale)) return;
  fetch(gdi, *this, clipL, clipT, clipR, clipB);
  HGDIOBJ oldFont = SelectObject(gdi->dc, gdi->font);
  SetBkMode(gdi->dc, OPAQUE);
  SetBkColor(gdi->dc, colourOf(paper));
  SetTextColor(gdi->dc, colourOf(ink));
  // Keeps the unclipped left and right so that clipping does not shift the text: [-20, 100)
  // centres at 40, whereas the clipped [0, 100) would centre at 50.
  RECT band{left, top, right, clipB};
  // Limits drawing to exactly the rectangle that fetch loaded and publish will copy.
  IntersectClipRect(gdi->dc, clipL, clipT, clipR, clipB);
  // DT_NOPREFIX draws an ampersand as it is instead of underlining the next character.
  DrawTextA(gdi->dc, text.data(), int(text.size()), &band, DT_CENTER | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
  // The clip region must be removed, since later IntersectClipRect calls could only shrink it
  // further.
  SelectClipRgn(gdi->dc, nullptr);
  // Deselects the font, so that useFont or the destructor can delete it.
  SelectObject(gdi->dc, oldFont);
  publish(gdi, *this, clipL, clipT, clipR, clipB);
}

}  // namespace engine
