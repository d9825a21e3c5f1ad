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

namespace engine {

namespace {

// Room around the changing rectangle, so that a conversion reading neighbouring pixels (two
// pixels share their chroma in YUY2) is covered; I420 chroma rows get two more, for the
// vertical filter that halves them.
constexpr int32_t kMarginColumns = 8;
constexpr int32_t kMarginRows = 2;
constexpr int32_t kMarginChromaRows = 2;

size_t chromaStride(int32_t width) { return size_t(width + 1) / 2; }
size_t chromaRows(int32_t rows) { return size_t(rows + 1) / 2; }

}  // namespace

size_t idlePictureBytes(int32_t width, int32_t height, uint32_t layout) {
  const auto w = size_t(width > 0 ? width : 0);
  const auto rows = size_t(std::abs(int64_t(height)));
  switch (layout) {
    case 0: return w * rows * 3;
    case 2: return w * rows + 2 * chromaStride(int32_t(w)) * chromaRows(int32_t(rows));
    case 3: return w * rows * 4;
    default: return w * rows * 2;
  }
}

int32_t idleSurfaceHeight(int32_t height, uint32_t layout) {
  if (layout == 0) return -height;
  if (layout == 1) return height;
  return height < 0 ? height : -height;
}

void convertIdlePicture(const uint8_t* surface, int32_t width, int32_t height, uint32_t layout,
                        uint8_t* out, SwsContext*& scaler) {
  const auto w = size_t(width);
  const auto rows = size_t(std::abs(height));
  const AVPixelFormat format =
      layout == 2 ? AV_PIX_FMT_YUV420P : layout == 3 ? AV_PIX_FMT_ARGB : AV_PIX_FMT_YUYV422;
  scaler = sws_getCachedContext(scaler, int(w), int(rows), AV_PIX_FMT_BGR24, int(w), int(rows), format,
                                SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return;
  const uint8_t* src[4] = {surface, nullptr, nullptr, nullptr};
  int srcStride[4] = {int(w * 3), 0, 0, 0};
  uint8_t* dst[4] = {};
  int dstStride[4] = {};
  if (layout == 2) {
    dst[0] = out;
    dst[1] = out + w * rows;
    dst[2] = dst[1] + chromaStride(width) * chromaRows(int32_t(rows));
    dstStride[0] = int(w);
    dstStride[1] = dstStride[2] = int(chromaStride(width));
  } else {
    // YUY2: a bottom-up surface (positive height) written from the last row up comes out
    // top-down. ARGB: a top-down surface, written from the last row up for a negative height.
    const size_t bytes = layout == 3 ? 4 : 2;
    const bool upwards = layout == 1 || height < 0;
    dst[0] = upwards ? out + (rows - 1) * w * bytes : out;
    dstStride[0] = upwards ? -int(w * bytes) : int(w * bytes);
  }
  sws_scale(scaler, src, srcStride, 0, int(rows), dst, dstStride);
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
  if (count == 0 || width <= 0 || height == 0 || layout > 3) return false;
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
  if (layout == 2) {
    const auto w = size_t(width);
    parts_[0] = Part{0, w, top, bottom, size_t(left), size_t(right)};
    const auto cw = chromaStride(width);
    const auto cr = int32_t(chromaRows(rows));
    const int32_t ctop = std::max(0, top / 2 - kMarginChromaRows);
    const int32_t cbottom = std::min(cr, (bottom + 1) / 2 + kMarginChromaRows);
    const size_t cleft = size_t(left) / 2, cright = std::min(cw, (size_t(right) + 1) / 2);
    parts_[1] = Part{w * size_t(rows), cw, ctop, cbottom, cleft, cright};
    parts_[2] = Part{w * size_t(rows) + cw * size_t(cr), cw, ctop, cbottom, cleft, cright};
    partCount_ = 3;
  } else {
    // Memory runs bottom-up for a negative height (see idleSurfaceHeight and the conversion).
    if (height < 0) {
      const int32_t first = rows - bottom;
      bottom = rows - top;
      top = first;
    }
    const size_t bytesPerPixel = layout == 0 ? 3 : layout == 3 ? 4 : 2;
    parts_[0] = Part{0, size_t(width) * bytesPerPixel, top, bottom, size_t(left) * bytesPerPixel,
                     size_t(right) * bytesPerPixel};
    partCount_ = 1;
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

void IdleCache::copyParts(uint8_t* picture, uint8_t* stored, bool toStore) const {
  for (size_t i = 0; i < partCount_; ++i) {
    const Part& p = parts_[i];
    const size_t n = p.endByte - p.firstByte;
    for (int32_t r = p.firstRow; r < p.endRow; ++r) {
      uint8_t* at = picture + p.offset + size_t(r) * p.rowBytes + p.firstByte;
      if (toStore) std::memcpy(stored, at, n);
      else std::memcpy(at, stored, n);
      stored += n;
    }
  }
}

void IdleCache::copyChangingPart(const uint8_t* picture, uint8_t* target) const {
  for (size_t i = 0; i < partCount_; ++i) {
    const Part& p = parts_[i];
    const size_t n = p.endByte - p.firstByte;
    for (int32_t r = p.firstRow; r < p.endRow; ++r) {
      const size_t at = p.offset + size_t(r) * p.rowBytes + p.firstByte;
      std::memcpy(target + at, picture + at, n);
    }
  }
}

const uint8_t* IdleCache::next(IdleSource& source, uint8_t* surface, int32_t width, int32_t height,
                               uint32_t layout, SwsContext*& scaler) {
  if (!prepare(source, width, height, layout)) return nullptr;
  const size_t index = source.nextInCycle() % cached_.size();
  uint8_t* out = layout == 0 ? surface : output_->data();
  uint8_t* kept = kept_.data() + index * partBytes_;
  if (!complete_ || !cached_[index]) {
    source.drawInCycle(index, surface, width, idleSurfaceHeight(height, layout), width * 3);
    if (layout != 0) convertIdlePicture(surface, width, height, layout, out, scaler);
    copyParts(out, kept, true);
    cached_[index] = true;
    complete_ = true;
  } else {
    copyParts(out, kept, false);
  }
  return out;
}

}  // namespace engine
