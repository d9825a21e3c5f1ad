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
// pixels share their chroma in YUY2) is covered.
constexpr int32_t kMarginColumns = 8;
constexpr int32_t kMarginRows = 2;

}  // namespace

IdleCache::IdleCache() = default;

IdleCache::~IdleCache() = default;

void IdleCache::reset() {
  source_ = nullptr;
  width_ = height_ = 0;
  complete_ = false;
  cached_.clear();
}

void IdleCache::discard() {
  reset();
  parts_ = std::vector<uint8_t>();
  if (output_) output_->discard();
}

bool IdleCache::prepare(IdleSource& source, int32_t width, int32_t height, uint32_t layout) {
  const size_t count = source.cycleLength();
  if (count == 0 || width <= 0 || height == 0) return false;
  const bool yuy2 = layout != 0;
  if (&source == source_ && width == width_ && height == height_ && yuy2 == (layout_ != 0) &&
      cached_.size() == count)
    return true;
  if (yuy2 && !output_) {
    // Only the rows a format uses become resident.
    try {
      output_ = std::make_unique<ZeroPages>(kFramePixelBytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  source_ = &source;
  width_ = width;
  height_ = height;
  layout_ = layout;
  rows_ = std::abs(height);
  const size_t bytesPerPixel = yuy2 ? 2 : 3;
  rowBytes_ = size_t(width) * bytesPerPixel;

  IdleSource::Area a = source.changingArea(width, rows_);
  int32_t left = std::clamp(a.left - kMarginColumns, 0, width) & ~1;
  int32_t right = std::min(width, (std::clamp(a.right + kMarginColumns, 0, width) + 1) & ~1);
  int32_t top = std::clamp(a.top - kMarginRows, 0, rows_);
  int32_t bottom = std::clamp(a.bottom + kMarginRows, 0, rows_);
  if (right < left) right = left;
  if (bottom < top) bottom = top;
  // Output memory runs bottom-up for a negative height (both layouts, see drawIdle).
  if (height < 0) {
    const int32_t first = rows_ - bottom;
    bottom = rows_ - top;
    top = first;
  }
  firstRow_ = top;
  endRow_ = bottom;
  firstByte_ = size_t(left) * bytesPerPixel;
  endByte_ = size_t(right) * bytesPerPixel;
  const size_t partBytes = (endByte_ - firstByte_) * size_t(endRow_ - firstRow_);
  try {
    parts_.assign(partBytes * count, 0);
    cached_.assign(count, false);
  } catch (const std::bad_alloc&) {
    reset();
    return false;
  }
  complete_ = false;
  return true;
}

void IdleCache::convert(const uint8_t* surface, SwsContext*& scaler) {
  // The bottom-up surface becomes a top-down YUY2 picture by writing it from the last row up.
  const auto w = size_t(width_);
  const auto rows = size_t(rows_);
  scaler = sws_getCachedContext(scaler, int(w), int(rows), AV_PIX_FMT_BGR24, int(w), int(rows),
                                AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return;
  const uint8_t* src[4] = {surface, nullptr, nullptr, nullptr};
  int srcStride[4] = {int(w * 3), 0, 0, 0};
  uint8_t* dst[4] = {output_->data() + (rows - 1) * w * 2, nullptr, nullptr, nullptr};
  int dstStride[4] = {-int(w * 2), 0, 0, 0};
  sws_scale(scaler, src, srcStride, 0, int(rows), dst, dstStride);
}

const uint8_t* IdleCache::next(IdleSource& source, uint8_t* surface, int32_t width, int32_t height,
                               uint32_t layout, SwsContext*& scaler) {
  if (!prepare(source, width, height, layout)) return nullptr;
  const size_t index = source.nextInCycle() % cached_.size();
  uint8_t* out = layout == 0 ? surface : output_->data();
  const size_t partRow = endByte_ - firstByte_;
  uint8_t* part = parts_.data() + index * partRow * size_t(endRow_ - firstRow_);
  if (!complete_ || !cached_[index]) {
    // Orientation as drawIdle: layout 0 is drawn top-down for a positive height.
    const int32_t surfaceHeight = layout != 0 ? height : -height;
    source.drawInCycle(index, surface, width, surfaceHeight, width * 3);
    if (layout != 0) convert(surface, scaler);
    for (int32_t r = firstRow_; r < endRow_; ++r)
      std::memcpy(part + size_t(r - firstRow_) * partRow, out + size_t(r) * rowBytes_ + firstByte_, partRow);
    cached_[index] = true;
    complete_ = true;
  } else {
    for (int32_t r = firstRow_; r < endRow_; ++r)
      std::memcpy(out + size_t(r) * rowBytes_ + firstByte_, part + size_t(r - firstRow_) * partRow, partRow);
  }
  return out;
}

}  // namespace engine
