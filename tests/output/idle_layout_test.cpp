// The idle and blank pictures in every camera layout: I420 and ARGB cameras get the same
// picture a YUY2 camera gets, converted; a buffer that another writer touched gets a whole
// idle picture again, not only the part that moves.

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_devices.h"
#include "output/camera_output.h"
#include "output/frame_sink_output.h"
#include "output/idle_pacer.h"
#include "output/idle_picture.h"
#include "output/picture_layout.h"
#include "test_env.h"

namespace engine {
namespace {

struct NoWaitClock : PacingClock {
  double now() override { return t += 1.0; }
  void sleep(unsigned) override {}
  double t = 0;
};

// The built-in animation, always at the same picture, so that outputs can be compared.
class OnePictureIdle final : public IdleSource {
 public:
  OnePictureIdle() : picture_(IdlePicture::create()) {}
  void draw(uint8_t* pixels, int32_t w, int32_t h, int32_t stride) override {
    picture_->drawInCycle(kIndex, pixels, w, h, stride);
  }
  size_t cycleLength() const override { return picture_->cycleLength(); }
  size_t nextInCycle() override { return kIndex; }
  void drawInCycle(size_t i, uint8_t* pixels, int32_t w, int32_t h, int32_t stride) override {
    picture_->drawInCycle(i, pixels, w, h, stride);
  }
  Area changingArea(int32_t w, int32_t rows) const override { return picture_->changingArea(w, rows); }

 private:
  static constexpr size_t kIndex = 5;
  std::unique_ptr<IdlePicture> picture_;
};

// One camera on the section path, pumped by the test.
struct SectionCamera {
  SectionCamera(int32_t width, int32_t height, int32_t layout,
                std::unique_ptr<IdleSource> idle = std::make_unique<OnePictureIdle>()) {
    clearDevicePaths();
    EXPECT_TRUE(mic.start());
    EXPECT_TRUE(section.open(kSlotNames[0].section, kSectionBytes));
    view = FrameSectionView(section.data());
    view.setVersion(kSectionVersion);
    view.setRequested(width, height, 30.0f, layout);
    out = std::make_unique<CameraOutput>(0, nullptr, std::move(idle));
    out->useIdlePacer(pacer);
    EXPECT_EQ(out->setUp(), 0);
  }
  ~SectionCamera() { out->tearDown(); }
  // The picture the next pump hands to the camera.
  std::vector<uint8_t> pump(size_t bytes) {
    view.buffer(0).setReady(false);
    view.buffer(1).setReady(false);
    EXPECT_TRUE(out->pumpOnce());
    const int got = view.buffer(0).ready() ? 0 : 1;
    EXPECT_TRUE(view.buffer(got).ready());
    const uint8_t* p = view.buffer(got).pixels();
    return std::vector<uint8_t>(p, p + bytes);
  }

  test::TempWorld world;
  test::FakeMicrophone mic;
  SharedSection section;
  FrameSectionView view;
  NoWaitClock clock;
  IdlePacer pacer{&clock};
  std::unique_ptr<CameraOutput> out;
};

// Converts a whole top-down YUY2 picture as the frame sink converts decoded ones.
std::vector<uint8_t> convertYuy2(const std::vector<uint8_t>& yuy2, int w, int h, uint32_t layout) {
  const PictureLayout from = pictureLayout(w, h, 1), to = pictureLayout(w, h, layout);
  std::vector<uint8_t> out(to.bytes);
  SwsContext* c = sws_getContext(w, h, AV_PIX_FMT_YUYV422, w, h, layout == 2 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_ARGB,
                                 SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  const uint8_t* src[4] = {yuy2.data()};
  int srcStride[4] = {int(from.stride[0])};
  uint8_t* dst[4] = {};
  int dstStride[4] = {};
  for (int p = 0; p < to.planes; ++p) {
    dst[p] = out.data() + to.offset[p];
    dstStride[p] = int(to.stride[p]);
  }
  sws_scale(c, src, srcStride, 0, h, dst, dstStride);
  sws_freeContext(c);
  return out;
}

// The conversions differ in rounding and in how they filter colour and sharp edges (YUY2's
// is smoothed sideways; an odd width's last pixel has no pair): a few edge bytes differ much,
// a wrong picture (flipped, shifted, another layout's bytes) differs everywhere.
struct Difference {
  double mean = 0;
  double far = 0;  // share of bytes more than 16 apart
};

Difference compare(const uint8_t* a, const uint8_t* b, size_t n) {
  Difference d;
  size_t count = 0, far = 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i, ++count) {
    const int diff = std::abs(int(a[i]) - int(b[i]));
    sum += diff;
    if (diff > 16) ++far;
  }
  d.mean = count ? sum / double(count) : 0;
  d.far = count ? double(far) / double(count) : 0;
  return d;
}

TEST(IdleLayouts, I420AndArgbGetTheYuy2PictureConverted) {
  struct Size {
    int32_t width, height;
  } sizes[] = {{640, 360}, {641, 361}, {854, 480}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height);
    const size_t pixels = size_t(s.width) * size_t(s.height);
    std::vector<uint8_t> yuy2;
    {
      SectionCamera camera(s.width, s.height, 1);
      yuy2 = camera.pump(pictureLayout(s.width, s.height, 1).bytes);
    }
    {
      SectionCamera camera(s.width, s.height, 2);
      const std::vector<uint8_t> expected = convertYuy2(yuy2, s.width, s.height, 2);
      const std::vector<uint8_t> got = camera.pump(expected.size());
      const Difference luma = compare(got.data(), expected.data(), pixels);
      const Difference chroma = compare(got.data() + pixels, expected.data() + pixels, expected.size() - pixels);
      EXPECT_LT(luma.mean, 1.0);
      EXPECT_LT(luma.far, 0.01);
      EXPECT_LT(chroma.mean, 1.0);
      EXPECT_LT(chroma.far, 0.01);
    }
    {
      SectionCamera camera(s.width, s.height, 3);
      const std::vector<uint8_t> expected = convertYuy2(yuy2, s.width, s.height, 3);
      const std::vector<uint8_t> got = camera.pump(expected.size());
      for (size_t i = 0; i < pixels; ++i) ASSERT_EQ(got[i * 4], 0xFF) << "alpha of pixel " << i;
      const Difference colour = compare(got.data(), expected.data(), expected.size());
      EXPECT_LT(colour.mean, 1.0);
      EXPECT_LT(colour.far, 0.01);
    }
  }
}

TEST(IdleLayouts, BlankPictureInEveryLayout) {
  struct Case {
    int32_t layout;
    size_t bytes;
    // The pattern of each plane, repeated over its bytes.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> planes;
  };
  // An odd width: each YUY2 row holds 321 whole pixel pairs.
  const size_t w = 641, h = 361, cw = 321, ch = 181;
  const Case cases[] = {
      {0, w * h * 3, {{w * h * 3, {0x00, 0xB1, 0x40}}}},
      {1, cw * 4 * h, {{cw * 4 * h, {0x6F, 0x65, 0x6F, 0x30}}}},
      {2, w * h + 2 * cw * ch, {{w * h, {0x6F}}, {cw * ch, {0x65}}, {cw * ch, {0x30}}}},
      {3, w * h * 4, {{w * h * 4, {0xFF, 0x40, 0xB1, 0x00}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    SectionCamera camera(int32_t(w), int32_t(h), c.layout);
    camera.out->setBlank(true);
    const std::vector<uint8_t> got = camera.pump(c.bytes);
    size_t at = 0;
    for (const auto& [bytes, pattern] : c.planes) {
      for (size_t i = 0; i < bytes; ++i)
        ASSERT_EQ(got[at + i], pattern[i % pattern.size()]) << "byte " << at + i;
      at += bytes;
    }
  }
}

// Writes both buffers the way the frame sink does, so the next idle picture must be whole.
void writeBothBuffers(FrameBufferPair& pair, size_t bytes) {
  for (int i = 0; i < 2; ++i) {
    const int index = pair.claimForWriting(FrameBufferPair::Pick::Older);
    ASSERT_GE(index, 0);
    std::memset(pair.view(index).pixels(), 0x11, bytes);
    pair.release(index, true);
  }
}

// Each buffer is written in full when it last held something other than an idle picture of
// the same cycle, here a decoded picture the test writes the way the frame sink does.
TEST(IdleLayouts, BufferWrittenByAnotherGetsAWholeIdlePicture) {
  for (int32_t layout : {0, 1, 2, 3}) {
    SCOPED_TRACE(layout);
    const int32_t w = 320, h = 240;
    const size_t bytes = pictureLayout(w, h, uint32_t(layout)).bytes;
    SectionCamera camera(w, h, layout);
    const std::vector<uint8_t> idle = camera.pump(bytes);
    ASSERT_EQ(camera.pump(bytes), idle);  // into the other buffer
    writeBothBuffers(camera.out->buffers(), bytes);
    EXPECT_EQ(camera.pump(bytes), idle);
    EXPECT_EQ(camera.pump(bytes), idle);
  }
}

// The camera side reads the idle picture as it reads decoded ones, at the planes and strides the
// frame sink writes. Read so, in every layout and at odd sizes in both directions, it is the
// picture that was drawn: not slanted by a row a few bytes short, nor upside down.
TEST(IdleLayouts, ReadAsTheFrameSinkWritesItIsThePictureDrawn) {
  const AVPixelFormat formats[] = {AV_PIX_FMT_BGR24, AV_PIX_FMT_YUYV422, AV_PIX_FMT_YUV420P, AV_PIX_FMT_ARGB};
  struct Size {
    int32_t width, height;
  } sizes[] = {{641, 361}, {641, -361}, {640, -360}, {323, 240}};
  for (const Size& s : sizes) {
    const int32_t rows = std::abs(s.height);
    const size_t rgbBytes = size_t(s.width) * size_t(rows) * 3;
    // The picture as drawn, top row first.
    std::vector<uint8_t> drawn(rgbBytes);
    OnePictureIdle().draw(drawn.data(), s.width, -rows, s.width * 3);
    for (uint32_t layout = 0; layout < 4; ++layout) {
      SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " layout " << layout);
      SectionCamera camera(s.width, s.height, int32_t(layout));
      OutputPlan plan;
      // A decoded picture of the output's own size fills it: the plan is the whole layout.
      ASSERT_TRUE(planOutput(s.width, rows, CameraFormat{s.width, s.height, 30.0f, layout},
                             camera.view.buffer(0).pixels(), plan));
      ASSERT_EQ(plan.scaledWidth, s.width);
      ASSERT_EQ(plan.scaledHeight, rows);
      std::vector<uint8_t> got = camera.pump(plan.size);
      got.resize(plan.size + 64);  // room for a reader that takes whole words
      const uint8_t* src[4] = {};
      int srcStride[4] = {};
      for (int p = 0; p < 4 && plan.planes[p] != nullptr; ++p) {
        src[p] = got.data() + (plan.planes[p] - camera.view.buffer(0).pixels());
        srcStride[p] = plan.strides[p];
      }
      std::vector<uint8_t> read(rgbBytes);
      SwsContext* c = sws_getContext(s.width, rows, formats[layout], s.width, rows, AV_PIX_FMT_BGR24,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
      ASSERT_NE(c, nullptr);
      uint8_t* dst[4] = {read.data()};
      int dstStride[4] = {s.width * 3};
      sws_scale(c, src, srcStride, 0, rows, dst, dstStride);
      sws_freeContext(c);
      const Difference d = compare(read.data(), drawn.data(), rgbBytes);
      EXPECT_LT(d.mean, 1.0);
      EXPECT_LT(d.far, 0.02);
    }
  }
}

// At odd sizes too, the pictures made from what the cache kept are the ones drawn in full: the
// part copied covers every byte that changes, a last half pixel pair or chroma column included.
// A buffer another wrote in between gets the whole picture of the cycle's place, not the last
// one drawn.
TEST(IdleLayouts, KeptCycleAtOddSizesIsTheCycleDrawn) {
  for (bool writtenBetween : {false, true}) {
    for (int32_t height : {361, -361}) {
      for (int32_t layout = 0; layout < 4; ++layout) {
        SCOPED_TRACE(::testing::Message() << "641x" << height << " layout " << layout
                                          << (writtenBetween ? ", written between" : ""));
        const size_t bytes = pictureLayout(641, height, uint32_t(layout)).bytes;
        SectionCamera camera(641, height, layout, IdlePicture::create());
        const size_t cycle = IdlePicture::create()->cycleLength();
        std::vector<std::vector<uint8_t>> drawn;
        for (size_t i = 0; i < cycle; ++i) drawn.push_back(camera.pump(bytes));
        for (size_t i = 0; i < cycle; ++i) {
          if (writtenBetween && i % 3 == 1) writeBothBuffers(camera.out->buffers(), bytes);
          ASSERT_EQ(camera.pump(bytes), drawn[i]) << "picture " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace engine
