/*
 * Checks when PictureScaler uses a second thread and that doing so does not change a single byte
 * of the result. The thread rule is tested on sizes alone; the pictures are compared with those of
 * a plain single-threaded libswscale context given the same plan.
 */
#include "output/picture_scaler.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "common/platform/usable_cores.h"
#include "output/device_contract.h"
#include "output/frame_sink_output.h"
#include "source_frame.h"

namespace engine {
namespace {

// Indexed by the camera format's layout number, so the order must stay 0 BGR24, 1 YUY2, 2 I420, 3
// ARGB.
constexpr AVPixelFormat kLayouts[] = {AV_PIX_FMT_BGR24, AV_PIX_FMT_YUYV422, AV_PIX_FMT_YUV420P, AV_PIX_FMT_ARGB};

struct Frame {
  AVFrame* frame = av_frame_alloc();
  ~Frame() { av_frame_free(&frame); }
};

TEST(PictureScaler, ThreadsOnlyForPicturesLargerThan1080pAndWholeRowBlocks) {
  // On a machine with one usable core the large pictures are expected to run on one thread too.
  const int two = usableCores() >= 2 ? 2 : 1;
  struct Case {
    int sourceWidth, sourceHeight, width, threads;
  } cases[] = {
      {1920, 1080, 1920, 1}, {1920, 1088, 1280, 1}, {3840, 2160, 1920, two},
      {2160, 3840, 1280, two}, {3840, 2160, 1366, 1}, {3840, 2160, 641, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PictureScaler::threadsFor(c.sourceWidth, c.sourceHeight, c.width), c.threads)
        << c.sourceWidth << "x" << c.sourceHeight << " to " << c.width;
}

// A 4K picture scaled by the slice threads is, in every layout and direction, the picture one
// thread makes, and nothing past it is written.
TEST(PictureScaler, ThreadedPictureIsTheOneThreadPicture) {
  Frame source;
  ASSERT_TRUE(testing::fillTestFrame(source.frame, 3840, 2160, 1234));
  struct Size {
    int32_t width, height;
  } sizes[] = {{1920, 1080}, {1920, -1080}, {1280, 720}, {1366, 768}, {1280, -720}};
  // Both buffers are filled with 0x5a and compared in full, so a write outside the picture counts
  // as a difference.
  std::vector<uint8_t> got(kFrameBufferBytes), want(kFrameBufferBytes);
  // One scaler serves all sizes and layouts, so settings kept from the previous case would show up
  // here.
  PictureScaler scaler;
  for (const Size& s : sizes) {
    for (uint32_t layout = 0; layout < 4; ++layout) {
      SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " layout " << layout);
      const CameraFormat format{s.width, s.height, 30.0f, layout};
      OutputPlan plan, reference;
      std::fill(got.begin(), got.end(), 0x5a);
      std::fill(want.begin(), want.end(), 0x5a);
      ASSERT_TRUE(planOutput(3840, 2160, format, got.data(), plan));
      // A plan's planes point into the buffer it was made for, so the reference needs its own.
      ASSERT_TRUE(planOutput(3840, 2160, format, want.data(), reference));
      ASSERT_TRUE(scaler.scale(*source.frame, AV_PIX_FMT_YUV420P, plan.scaledWidth, plan.scaledHeight,
                               kLayouts[layout], plan.planes, plan.strides));
      // Equal bytes depend on the same scaling flags in both paths.
      SwsContext* one = sws_getContext(3840, 2160, AV_PIX_FMT_YUV420P, plan.scaledWidth, plan.scaledHeight,
                                       kLayouts[layout], SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
      ASSERT_NE(one, nullptr);
      sws_scale(one, source.frame->data, source.frame->linesize, 0, 2160, reference.planes, reference.strides);
      sws_freeContext(one);
      ASSERT_TRUE(got == want);
    }
  }
}

}  // namespace
}  // namespace engine
