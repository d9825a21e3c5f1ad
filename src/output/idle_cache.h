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

class IdleCache {
 public:
  IdleCache();
  ~IdleCache();
  IdleCache(const IdleCache&) = delete;
  IdleCache& operator=(const IdleCache&) = delete;

  // The next idle picture of the source for an output of width x height (signed as the camera
  // format) in layout 0 (BGR24) or any other layout (YUY2). surface: the drawing surface
  // (width * 3 bytes per row). Returns the picture (the surface itself for layout 0), or null
  // when the source does not draw a repeating cycle (the caller then draws every picture).
  const uint8_t* next(IdleSource& source, uint8_t* surface, int32_t width, int32_t height,
                      uint32_t layout, SwsContext*& scaler);
  // Forgets everything (a new source, or teardown).
  void reset();
  // Forgets everything and gives the output's pages back (while a phone streams).
  void discard();

 private:
  bool prepare(IdleSource& source, int32_t width, int32_t height, uint32_t layout);
  void convert(const uint8_t* surface, SwsContext*& scaler);

  const IdleSource* source_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  uint32_t layout_ = 0;
  int32_t rows_ = 0;
  size_t rowBytes_ = 0;
  // The changing part in output memory: rows [firstRow_, endRow_), bytes [firstByte_, endByte_).
  int32_t firstRow_ = 0, endRow_ = 0;
  size_t firstByte_ = 0, endByte_ = 0;
  std::vector<uint8_t> parts_;  // each picture's changing part, back to back
  std::vector<bool> cached_;
  bool complete_ = false;  // the output holds a whole picture of this format
  // YUY2 output, made once at its largest size; untouched pages cost nothing.
  std::unique_ptr<ZeroPages> output_;
};

}  // namespace engine
