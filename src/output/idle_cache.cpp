#include "output/idle_cache.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "output/camera_output.h"
#include "output/device_contract.h"
#include "output/picture_layout.h"

namespace engine {

namespace {

// Room around the changing rectangle, so that a conversion reading neighbouring pixels (two
// pixels share their chroma in YUY2) is covered; I420 chroma rows get two more, for the
// vertical filter that halves them.
constexpr int32_t kMarginColumns = 8;
constexpr int32_t kMarginRows = 2;
constexpr int32_t kMarginChromaRows = 2;

}  // namespace

int32_t idleSurfaceHeight(int32_t height, uint32_t layout) {
  if (layout == 0) return -height;
  if (layout == 1) return height;
  return height < 0 ? height : -height;
}

void convertIdlePicture(const uint8_t* surface, int32_t width, int32_t height, uint32_t layout,
                        uint8_t* out, SwsContext*& scaler) {
  const PictureLayout to = pictureLayout(width, height, layout);
  if (to.planes == 0 || layout == 0) return;
  const int rows = int(to.rows[0]);
  const AVPixelFormat format =
      layout == 2 ? AV_PIX_FMT_YUV420P : layout == 3 ? AV_PIX_FMT_ARGB : AV_PIX_FMT_YUYV422;
  scaler = sws_getCachedContext(scaler, width, rows, AV_PIX_FMT_BGR24, width, rows, format,
                                SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return;
  // Rows are written top to bottom in picture order: the scaler may store a few bytes past a
  // row's end, which the next row written then covers. So a bottom-up surface is read from its
  // last row up.
  const bool surfaceUp = idleSurfaceHeight(height, layout) > 0;
  const int32_t surfaceStride = width * 3;
  const uint8_t* src[4] = {surfaceUp ? surface + size_t(rows - 1) * size_t(surfaceStride) : surface};
  int srcStride[4] = {surfaceUp ? -surfaceStride : surfaceStride};
  uint8_t* dst[4] = {};
  int dstStride[4] = {};
  for (int p = 0; p < to.planes; ++p) {
    dst[p] = out + to.rowOffset(p, 0);
    dstStride[p] = int(to.rowStep(p));
  }
  sws_scale(scaler, src, srcStride, 0, rows, dst, dstStride);
}

IdleCache::IdleCache() = default;

IdleCache::~IdleCache() = default;

void IdleCache::reset() {
  source_ = nullptr;
  width_ = height_ = 0;
  complete_ = false;
  cached_.clear();
  ++generation_;
}

void IdleCache::discard() {
  reset();
  kept_ = std::vector<uint8_t>();
  if (output_) output_->discard();
}

bool IdleCache::prepare(IdleSource& source, int32_t width, int32_t height, uint32_t layout) {
  const size_t count = source.cycleLength();
  const PictureLayout l = pictureLayout(width, height, layout);
  if (count == 0 || l.planes == 0) return false;
  if (&source == source_ && width == width_ && height == height_ && layout == layout_ &&
      cached_.size() == count)
    return true;
  if (layout != 0 && !output_) {
    // Only the rows a format uses become resident.
    try {
      output_ = std::make_unique<ZeroPages>(kFramePixelBytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  ++generation_;
  source_ = &source;
  width_ = width;
  height_ = height;
  layout_ = layout;
  const int32_t rows = std::abs(height);

  IdleSource::Area a = source.changingArea(width, rows);
  int32_t left = std::clamp(a.left - kMarginColumns, 0, width) & ~1;
  int32_t right = std::min(width, (std::clamp(a.right + kMarginColumns, 0, width) + 1) & ~1);
  int32_t top = std::clamp(a.top - kMarginRows, 0, rows);
  int32_t bottom = std::clamp(a.bottom + kMarginRows, 0, rows);
  if (right < left) right = left;
  if (bottom < top) bottom = top;
  // Byte columns [left, right) of plane 0; YUY2 in whole pixel pairs.
  const size_t firstByte = layout == 1 ? size_t(left) / 2 * 4 : size_t(left) * l.pixelBytes;
  const size_t endByte =
      std::min(l.stride[0], layout == 1 ? (size_t(right) + 1) / 2 * 4 : size_t(right) * l.pixelBytes);
  parts_[0] = Part{l.offset[0], l.stride[0], top, bottom, firstByte, endByte};
  if (layout == 2) {
    const auto cr = int32_t(l.rows[1]);
    const int32_t ctop = std::max(0, top / 2 - kMarginChromaRows);
    const int32_t cbottom = std::min(cr, (bottom + 1) / 2 + kMarginChromaRows);
    const size_t cleft = size_t(left) / 2, cright = std::min(l.stride[1], (size_t(right) + 1) / 2);
    parts_[1] = Part{l.offset[1], l.stride[1], ctop, cbottom, cleft, cright};
    parts_[2] = Part{l.offset[2], l.stride[2], ctop, cbottom, cleft, cright};
  }
  partCount_ = size_t(l.planes);
  // Rows of picture coordinates, stored in memory order.
  for (size_t i = 0; l.bottomUp && i < partCount_; ++i) {
    Part& p = parts_[i];
    const auto planeRows = int32_t(l.rows[i]);
    const int32_t first = planeRows - p.endRow;
    p.endRow = planeRows - p.firstRow;
    p.firstRow = first;
  }
  partBytes_ = 0;
  for (size_t i = 0; i < partCount_; ++i) partBytes_ += parts_[i].bytes();
  try {
    kept_.assign(partBytes_ * count, 0);
    cached_.assign(count, false);
  } catch (const std::bad_alloc&) {
    reset();
    return false;
  }
  complete_ = false;
  return true;
}

void IdleCache::storeParts(const uint8_t* picture, uint8_t* stored) const {
  forEachPartRow([&](size_t at, size_t n) {
    std::memcpy(stored, picture + at, n);
    stored += n;
  });
}

void IdleCache::restoreParts(const uint8_t* stored, uint8_t* picture) const {
  forEachPartRow([&](size_t at, size_t n) {
    std::memcpy(picture + at, stored, n);
    stored += n;
  });
}

void IdleCache::copyChangingPart(uint8_t* target) const { restoreParts(kept(current_), target); }

bool IdleCache::advance(IdleSource& source, uint8_t* surface, int32_t width, int32_t height,
                        uint32_t layout, SwsContext*& scaler) {
  if (!prepare(source, width, height, layout)) return false;
  current_ = source.nextInCycle() % cached_.size();
  out_ = layout == 0 ? surface : output_->data();
  if (!complete_ || !cached_[current_]) {
    source.drawInCycle(current_, surface, width, idleSurfaceHeight(height, layout), width * 3);
    if (layout != 0) convertIdlePicture(surface, width, height, layout, out_, scaler);
    storeParts(out_, kept(current_));
    cached_[current_] = true;
    complete_ = true;
    outHolds_ = current_;
  }
  return true;
}

const uint8_t* IdleCache::picture() {
  // Brought up to date only when asked: a buffer that holds the cycle takes the part alone.
  if (outHolds_ != current_) {
    restoreParts(kept(current_), out_);
    outHolds_ = current_;
  }
  return out_;
}

}  // namespace engine
