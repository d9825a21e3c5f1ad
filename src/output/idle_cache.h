#pragma once
// The idle pictures of one output format, made cheaply. Every picture of the idle cycle is drawn
// and converted in full once; what it holds inside the part that changes from picture to
// picture is kept, and afterwards only that part is copied into the output picture. Outside
// it all pictures of the cycle are the same, so the result is the full picture byte for byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SwsContext;

#include "common/platform/zero_pages.h"

namespace engine {

class IdleSource;

// The height the idle picture is drawn with (negative: top row first in memory). BGR24 is the
// picture itself: top-down for a positive camera height. YUY2 is drawn bottom-up for a
// positive height; I420 and ARGB are drawn top-down. The conversion reads either way.
int32_t idleSurfaceHeight(int32_t height, uint32_t layout);

// Converts the surface drawn for that layout (B, G, R, width * 3 bytes per row) into `out` in
// the camera's layout 1, 2 or 3, laid out as pictureLayout says, as decoded pictures are.
void convertIdlePicture(const uint8_t* surface, int32_t width, int32_t height, uint32_t layout,
                        uint8_t* out, SwsContext*& scaler);

class IdleCache {
 public:
  IdleCache();
  ~IdleCache();
  IdleCache(const IdleCache&) = delete;
  IdleCache& operator=(const IdleCache&) = delete;

  // Moves on to the next idle picture of the source for an output of width x height (signed as
  // the camera format) in layout 0 (BGR24), 1 (YUY2), 2 (I420) or 3 (ARGB). surface: the drawing
  // surface (width * 3 bytes per row). False when the source does not draw a repeating cycle
  // (the caller then draws every picture).
  bool advance(IdleSource& source, uint8_t* surface, int32_t width, int32_t height, uint32_t layout,
               SwsContext*& scaler);
  // The whole picture advance() moved to (the surface itself for layout 0).
  const uint8_t* picture();
  // Changes whenever the pictures made stop being of one cycle of one format.
  uint64_t generation() const { return generation_; }
  // Writes the part of the picture advance() moved to that differs between the pictures of the
  // cycle into `target`, which holds another picture of the same generation.
  void copyChangingPart(uint8_t* target) const;
  // Forgets everything (a new source, or teardown).
  void reset();
  // Forgets everything and gives the output's pages back (while a phone streams).
  void discard();

 private:
  // One plane's changing part: rows [firstRow, endRow), bytes [firstByte, endByte) of each.
  struct Part {
    size_t offset = 0;  // of the plane in the picture
    size_t rowBytes = 0;
    int32_t firstRow = 0, endRow = 0;
    size_t firstByte = 0, endByte = 0;
    size_t bytes() const { return (endByte - firstByte) * size_t(endRow - firstRow); }
  };

  bool prepare(IdleSource& source, int32_t width, int32_t height, uint32_t layout);
  // Calls f(offset, bytes) for each row of the changing parts, in the order they are kept.
  template <class F>
  void forEachPartRow(F f) const {
    for (size_t i = 0; i < partCount_; ++i) {
      const Part& p = parts_[i];
      for (int32_t r = p.firstRow; r < p.endRow; ++r)
        f(p.offset + size_t(r) * p.rowBytes + p.firstByte, p.endByte - p.firstByte);
    }
  }
  // Copies the changing parts of `picture` to `stored`, or back.
  void storeParts(const uint8_t* picture, uint8_t* stored) const;
  void restoreParts(const uint8_t* stored, uint8_t* picture) const;
  uint8_t* kept(size_t index) { return kept_.data() + index * partBytes_; }
  const uint8_t* kept(size_t index) const { return kept_.data() + index * partBytes_; }

  const IdleSource* source_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  uint32_t layout_ = 0;
  uint64_t generation_ = 1;
  Part parts_[3];
  size_t partCount_ = 0;
  size_t partBytes_ = 0;        // of one picture, all planes
  std::vector<uint8_t> kept_;  // each picture's changing parts, back to back
  std::vector<bool> cached_;
  bool complete_ = false;  // the output holds a whole picture of this format
  size_t current_ = 0;     // the picture advance() moved to
  size_t outHolds_ = 0;    // the picture whose changing part the output holds
  uint8_t* out_ = nullptr;
  // Converted output, made once at its largest size; untouched pages cost nothing.
  std::unique_ptr<ZeroPages> output_;
};

}  // namespace engine
