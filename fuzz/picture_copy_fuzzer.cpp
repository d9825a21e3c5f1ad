// The daemon's picture copy into a reader's buffer: any size and layout of picture, a
// source of any length, a destination laid out as readers expect or as the input says, and
// any capacity. The copy may never write or claim more than the capacity it was given.
//
// Input: width u16, height as a signed u16, layout byte, mode byte (0 the readers' layout,
// 1 the engine's, otherwise strides, offsets and row counts from the input), source length
// delta (signed u16, from the picture's size), capacity delta (signed u32, from the
// destination's size), then for mode >= 2: per plane stride u32, offset u32, rows u16.

#include <cstring>
#include <vector>

#include "byte_reader.h"
#include "fuzz_support.h"
#include "picture_copy.h"

using namespace engine;
using namespace engine::devices;

namespace {
// Kept small so one input runs fast; the sums are what matter, not the area.
constexpr size_t kMaxBuffer = 1 << 22;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  const int32_t width = int32_t(in.u16() % 2048);
  const int32_t height = int32_t(int16_t(in.u16())) % 2048;
  const int32_t layout = int32_t(in.byte() % 6) - 1;  // -1 and 4 are no layout
  const uint8_t mode = in.byte();
  const int32_t sourceDelta = int16_t(in.u16());
  const int64_t capacityDelta = int32_t(in.u32());
  const PictureFormat format = pictureFormatFor(width, height, layout);
  const PlaneLayout engineSide = engineLayout(format);
  PlaneLayout to = mode == 0 ? consumerLayout(format) : engineSide;
  if (mode >= 2) {
    to.bytes = in.u32();
    for (int p = 0; p < 3; ++p) {
      to.stride[p] = in.u32();
      to.offset[p] = in.u32();
      to.rows[p] = in.u16();
    }
  }
  if (engineSide.bytes > kMaxBuffer) return 0;
  const int64_t sourceLength = int64_t(engineSide.bytes) + sourceDelta;
  const int64_t capacity = int64_t(std::min<size_t>(to.bytes, kMaxBuffer)) + capacityDelta % 4096;
  if (sourceLength < 0 || capacity < 0 || size_t(capacity) > kMaxBuffer || size_t(sourceLength) > kMaxBuffer)
    return 0;

  // Exactly as long as they say, so any access beyond is seen.
  std::vector<uint8_t> source(size_t(sourceLength), 0x5A);
  std::vector<uint8_t> target(static_cast<size_t>(capacity));
  const size_t written = copyPicture(source.data(), source.size(), format, target.data(), to, target.size());
  FUZZ_CHECK(written <= target.size());
  FUZZ_CHECK(written == 0 || written == to.bytes);
  FUZZ_CHECK(written == 0 || source.size() >= engineSide.bytes);
  if (mode == 0 && engineSide.planes != 0 && source.size() >= engineSide.bytes && target.size() >= to.bytes)
    FUZZ_CHECK(written == to.bytes);  // the readers' layout always holds the picture
  return 0;
}
