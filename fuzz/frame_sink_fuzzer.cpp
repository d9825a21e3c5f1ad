// The frame sink's geometry: a decoded picture of any size placed into a camera format of any
// size and layout, converted for real. libswscale is not instrumented, so the picture is written
// into a buffer as large as the plan says (for I420, its three planes), followed by a guard tail
// and an inaccessible page, with a guard pattern before it. What lands in the tail is allowed only
// as far as a FrameBuffer would still hold it when the same width comes with the tallest height
// the plan accepts: past that, the FrameBuffer's own words would be overwritten.
//
// Input: source width and height (one byte each, 1..256), camera width and height (two bytes
// each, width below 1024, height's low 10 bits, its top bit meaning bottom-up), layout byte.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "byte_reader.h"
#include "fuzz_support.h"
#include "output/frame_sink_output.h"

using namespace engine;

namespace {

// bytes of storage that end right at a page nobody may touch, after a guard pattern.
class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr size_t kTail = 4096;
  explicit GuardedBuffer(size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t body = (bytes + kGuard + page - 1) / page * page;
    length_ = body + page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED || mprotect(base_ + body, page, PROT_NONE) != 0) std::abort();
    data_ = base_ + body - bytes;
    std::memset(data_ - kGuard, 0xA5, kGuard);
    std::memset(data_ + bytes - kTail, 0x5A, kTail);
  }
  // How far into the last kTail bytes (which start at `used`) anything was written.
  size_t tailWritten(size_t used) const {
    for (size_t i = kTail; i > 0; --i)
      if (data_[used + i - 1] != 0x5A) return i;
    return 0;
  }
  ~GuardedBuffer() { munmap(base_, length_); }
  uint8_t* data() const { return data_; }
  bool frontIntact() const {
    for (size_t i = 1; i <= kGuard; ++i)
      if (data_[-std::ptrdiff_t(i)] != 0xA5) return false;
    return true;
  }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  const int32_t sw = 1 + in.byte(), sh = 1 + in.byte();
  const int32_t W = int32_t(in.u16() % 1024);
  const uint16_t rawH = in.u16();
  const int32_t A = rawH & 0x3FF;
  const uint32_t layout = in.byte() % 5;  // 4: not a layout
  const CameraFormat format{W, (rawH & 0x8000) ? -A : A, 30.0f, layout};

  // A huge layout-aligned camera format is only planned, never converted.
  uint8_t* fake = reinterpret_cast<uint8_t*>(uintptr_t(1) << 20);
  OutputPlan plan;
  if (!planOutput(sw, sh, format, fake, plan)) return 0;
  FUZZ_CHECK(layout <= 3 && W > 0 && A > 0);
  FUZZ_CHECK(plan.size <= FrameBufferView::kPixelBytes);
  FUZZ_CHECK(plan.scaledWidth >= 0 && plan.scaledWidth <= W && plan.scaledHeight >= 0 && plan.scaledHeight <= A);
  if (plan.scaledWidth == 0 || plan.scaledHeight == 0) return 0;  // nothing to draw, as the sink does

  auto pictureBytes = [&](const OutputPlan& p, int64_t rows) {
    return layout == 2 ? size_t(rows) * W + 2 * size_t((rows + 1) / 2) * size_t((W + 1) / 2) : size_t(p.size);
  };
  const size_t bytes = pictureBytes(plan, A);
  GuardedBuffer storage(bytes + GuardedBuffer::kTail);
  uint8_t* pixels = storage.data();
  if (!planOutput(sw, sh, format, pixels, plan)) fuzz::fail("a plan depends on where the pixels are");

  static constexpr AVPixelFormat kLayouts[] = {AV_PIX_FMT_BGR24, AV_PIX_FMT_YUYV422, AV_PIX_FMT_YUV420P, AV_PIX_FMT_ARGB};
  SwsContext* scaler = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, plan.scaledWidth, plan.scaledHeight, kLayouts[layout],
                                      SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return 0;
  // The source is allocated as a decoder's picture is: libswscale reads a few bytes past a
  // row, which the padding of a decoded picture holds.
  AVFrame* source = av_frame_alloc();
  if (source == nullptr) std::abort();
  source->width = sw;
  source->height = sh;
  source->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(source, 0) != 0) std::abort();
  const int fill[3] = {100, 90, 160};
  for (int p = 0; p < 3; ++p) std::memset(source->data[p], fill[p], size_t(source->linesize[p]) * (p == 0 ? sh : (sh + 1) / 2));
  // The conversion writes through copies: the plan's pointers are checked against the storage.
  for (int p = 0; p < 4; ++p)
    if (plan.planes[p] != nullptr) FUZZ_CHECK(plan.planes[p] >= pixels && plan.planes[p] < pixels + bytes);
  if (layout == 2) {
    // Chroma rows hold every pixel pair, and the planes do not overlap.
    const int64_t chromaRows = (A + 1) / 2;
    FUZZ_CHECK(plan.strides[0] >= W && plan.strides[1] >= (W + 1) / 2 && plan.strides[2] >= (W + 1) / 2);
    FUZZ_CHECK(plan.planes[0] + int64_t(plan.strides[0]) * A <= plan.planes[1]);
    FUZZ_CHECK(plan.planes[1] + int64_t(plan.strides[1]) * chromaRows <= plan.planes[2]);
    FUZZ_CHECK(plan.planes[2] + int64_t(plan.strides[2]) * chromaRows <= pixels + plan.size);
  }
  sws_scale(scaler, source->data, source->linesize, 0, sh, plan.planes, plan.strides);
  av_frame_free(&source);
  sws_freeContext(scaler);
  FUZZ_CHECK(storage.frontIntact());
  const size_t over = storage.tailWritten(bytes);

  // The tallest picture of this width and layout the plan takes.
  int64_t lo = A, hi = int64_t(FrameBufferView::kPixelBytes);
  auto fits = [&](int64_t rows) {
    OutputPlan p;
    return planOutput(sw, sh, CameraFormat{W, int32_t(format.height < 0 ? -rows : rows), 30.0f, layout}, fake, p);
  };
  while (lo < hi) {
    int64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) lo = mid; else hi = mid - 1;
  }
  OutputPlan tallest;
  planOutput(sw, sh, CameraFormat{W, int32_t(format.height < 0 ? -lo : lo), 30.0f, layout}, fake, tallest);
  FUZZ_CHECK(pictureBytes(tallest, lo) + over <= FrameBufferView::kPixelBytes);
  return 0;
}
