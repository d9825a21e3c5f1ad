/*
 * Drives FrameSinkOutput with pictures of known content and inspects what reaches the camera
 * buffers, the preview, the phone link and the host. A test fills a decoded frame in the exchange,
 * marks it ready and calls onFrame, which does its work before returning, so results are read
 * straight afterwards. Most pictures carry a number that is read back from the output, which shows
 * both that the right picture arrived and that its placement is right. The fixture's context
 * decides which camera, link and slot activity the sink sees, and tests change it between calls.
 */
#include "output/frame_sink_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "common/byte_order.h"
#include "error_record_probe.h"
#include "fake_camera.h"
#include "host/host_sink.h"
#include "link/phone_link.h"
#include "source_frame.h"
#include "testmedia/test_picture.h"

namespace engine {
namespace {

using testing::FakeCamera;
namespace tm = engine::testmedia;

// Keeps a copy of each message, since the sender's bytes need not outlive the call, and reports
// success so that the sink sees a working link.
class RecordingLink final : public PhoneLink {
 public:
  bool send(const uint8_t* data, size_t length) override {
    sent.emplace_back(data, data + length);
    return true;
  }
  void close() override {}
  std::vector<std::vector<uint8_t>> sent;
};

// Records the video sizes in call order and ignores the other notices; the tests clear or count
// this list to see whether a picture was reported.
class RecordingHost final : public HostSink {
 public:
  void reportPhoneList(const std::vector<PhoneListItem>&) override {}
  int32_t chooseResolution() override { return 0; }
  void reportVideoSize(int32_t width, int32_t height) override { sizes.push_back({width, height}); }
  void reportIntQuadA(int32_t, int32_t, int32_t, int32_t) override {}
  void reportFloatTriple(float, float, float, int32_t) override {}
  void reportFloatQuad(float, float, float, float) override {}
  void reportIntQuadB(int32_t, int32_t, int32_t, int32_t) override {}
  void reportFocusDistance(int32_t, float) override {}
  void reportButtonEvent(int32_t, int32_t) override {}
  void reportTextList(const char*, int32_t) override {}
  uint64_t passcodeHash(const PhoneId&) override { return 0; }
  std::vector<std::pair<int32_t, int32_t>> sizes;
};

// The pointers are not owned: a test that points them at a local object has to redirect them
// before that object is used again after its scope ends. A null link stands for no connected
// phone.
class Context final : public FrameSinkContext {
 public:
  CameraTarget* camera() override { return cameraTarget; }
  PhoneLink* activeLink() override { return link; }
  HostSink* hostSink() override { return &host; }
  bool isActiveSlot() const override { return active; }

  CameraTarget* cameraTarget = nullptr;
  PhoneLink* link = nullptr;
  RecordingHost host;
  bool active = false;
};

// The preview picture of these tests, apart from the process-wide one.
struct LocalPreview {
  // The pixel array is a member initialised before this body runs, so its address is ready here.
  // PreviewPicture gets a plain pointer, and the array, declared first, is destroyed after the
  // picture that points to it.
  LocalPreview() { picture.previewPixels = pixels.get(); }
  std::unique_ptr<uint8_t[]> pixels{new uint8_t[PreviewPicture::kBytes]};
  PreviewPicture picture;
};

class FrameSinkTest : public ::testing::Test {
 protected:
  // Any error note left by an earlier test is removed here, because a stored note would keep the
  // next one from being recorded and a test would then read the wrong code.
  void SetUp() override {
    testing::useTemporarySettings();
    testing::takeErrorRecord();
    ASSERT_TRUE(exchange.valid());
    context.cameraTarget = &camera;
  }

  // Leaves picture `number` ready in slot 0 and hands it to the sink.
  void deliver(int width, int height, uint32_t number, float time) {
    // With both slots free acquireFrame returns slot 0 without waiting. A failed ASSERT_TRUE
    // leaves only this helper, not the calling test, and the slot then stays busy, which a later
    // slotsFree() check shows.
    AVFrame* frame = exchange.acquireFrame();
    ASSERT_TRUE(testing::fillTestFrame(frame, width, height, number));
    exchange.markReady(frame, time);
    sink.onFrame(false, time);
  }

  bool slotsFree() {
    // One hold of the lock covers both reads, so the answer describes a single moment.
    std::lock_guard<std::mutex> guard(exchange.sinkLock);
    return exchange.frameSlots[0].state == 0 && exchange.frameSlots[1].state == 0;
  }

  // The sink keeps working with the exchange, context and preview it was constructed from, so it
  // is declared last: members are built in this order and destroyed in reverse, and the sink goes
  // first.
  FakeCamera camera;
  FrameExchange exchange;
  Context context;
  LocalPreview preview;
  FrameSinkOutput sink{exchange, context, preview.picture};
};

// Translates the camera format's layout number into the layout the picture reader expects. Numbers
// from 3 upwards map to ARGB, so callers pass 0 to 3.
tm::PixelLayout viewLayout(uint32_t layout) {
  switch (layout) {
    case 0: return tm::PixelLayout::Bgr24;
    case 1: return tm::PixelLayout::Yuy2;
    case 2: return tm::PixelLayout::I420;
    default: return tm::PixelLayout::Argb;
  }
}

// Bars must keep what clearBuffers left: zero bytes, or YUY2 black.
bool pixelIsBar(const uint8_t* p, uint32_t layout, int x) {
  // In YUY2 the second byte of a pixel is U for an even x and V for an odd one. Black has both at
  // 0x80, and this buffer's black has luma 0.
  if (layout == 1) return p[0] == 0x00 && p[1] == (x % 2 == 0 ? 0x80 : 0x80);
  const int b = layout == 0 ? 3 : 4;
  for (int i = 0; i < b; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST_F(FrameSinkTest, PlacesPicturesAndKeepsBars) {
  struct Case {
    int sw, sh;
    CameraFormat format;
    tm::Rect placed;  // top-down image coordinates
    uint32_t size;
  };
  // Expected rectangles keep the source's aspect and centre it. For 1280x720 into 1280x960 the
  // bars are (960 - 720) / 2 = 120 rows each. For 720x1280 into 1280x720 the exact width would be
  // 405; the plan uses 400, at x = (1280 - 400) / 2 = 440. At 1366x768 in YUY2, (1366 - 432) / 2 =
  // 467 becomes 466, so that the picture starts on a whole pixel pair. I420 fills the whole
  // format, and 1920x1082 is filled too rather than given bars of one row.
  const Case cases[] = {
      {1920, 1080, {640, 480, 30, 0}, {0, 60, 640, 360}, 640 * 480 * 3},
      {1280, 720, {1280, 960, 30, 1}, {0, 120, 1280, 720}, 1280 * 960 * 2},
      {720, 1280, {1280, 720, 30, 0}, {440, 0, 400, 720}, 1280 * 720 * 3},
      {720, 1280, {1280, 720, 30, 3}, {440, 0, 400, 720}, 1280 * 720 * 4},
      {720, 1280, {1280, -720, 30, 3}, {440, 0, 400, 720}, 1280 * 720 * 4},
      {1280, 720, {1920, 1082, 30, 0}, {0, 0, 1920, 1082}, 1920 * 1082 * 3},
      {1280, 720, {640, 480, 30, 2}, {0, 0, 640, 480}, 460800},
      {1280, 720, {640, -360, 30, 0}, {0, 0, 640, 360}, 691200},
      {1920, 1080, {640, -480, 30, 0}, {0, 60, 640, 360}, 640 * 480 * 3},
      {1280, 720, {640, 360, 30, 1}, {0, 0, 640, 360}, 640 * 360 * 2},
      {720, 1280, {1366, 768, 30, 1}, {466, 0, 432, 768}, 1366 * 768 * 2},  // even offset
  };
  uint32_t number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " into " << c.format.width << "x"
                                      << c.format.height << " layout " << c.format.layout);
    camera.setFormat(c.format);
    // Clearing in the new layout gives the bars their expected bytes. It also empties buffer 0,
    // which would otherwise still hold the last case's picture and send this one to buffer 1.
    camera.clearBuffers();
    OutputPlan plan;
    // The plan is computed here separately from the sink's own conversion, so a wrong placement
    // can be told from a wrong picture.
    ASSERT_TRUE(planOutput(c.sw, c.sh, c.format, camera.frameBuffer(0).pixels(), plan));
    EXPECT_EQ(plan.x0, c.placed.x);
    EXPECT_EQ(plan.y0, c.placed.y);
    EXPECT_EQ(plan.scaledWidth, c.placed.width);
    EXPECT_EQ(plan.scaledHeight, c.placed.height);

    // A new number for each case means that a picture left over from the case before cannot pass.
    // It doubles as the time stamp; these small integers are exact in a float.
    ++number;
    deliver(c.sw, c.sh, number, float(number));
    const FrameBufferView out = camera.frameBuffer(0);
    ASSERT_TRUE(out.ready());
    EXPECT_EQ(out.size(), c.size);
    EXPECT_EQ(out.time(), float(number));
    EXPECT_TRUE(slotsFree());

    const int width = c.format.width;
    const int height = std::abs(c.format.height);
    // Bytes per pixel of a packed row. I420 counts 1 because the view's stride is that of its luma
    // plane.
    const int bpp = c.format.layout == 0 ? 3 : c.format.layout == 1 ? 2 : c.format.layout == 2 ? 1 : 4;
    tm::PictureView view{out.pixels(), FrameBufferView::kPixelBytes, width * bpp, width, height,
                         viewLayout(c.format.layout), c.format.height < 0};
    EXPECT_EQ(tm::readFrameNumber(view, c.placed), std::optional<uint32_t>(number));

    if (c.format.layout == 2) continue;  // never barred
    int barErrors = 0;
    for (int y = 0; y < height; ++y) {
      // The placed rectangle is in top-down coordinates, while a negative format height stores the
      // bottom row first. With 480 rows, y = 0 is then found in stored row 479.
      const int row = view.bottomUp ? height - 1 - y : y;
      const uint8_t* line = out.pixels() + size_t(row) * view.stride;
      for (int x = 0; x < width; ++x) {
        const bool inside = x >= c.placed.x && x < c.placed.x + c.placed.width && y >= c.placed.y &&
                            y < c.placed.y + c.placed.height;
        if (!inside && !pixelIsBar(line + x * bpp, c.format.layout, x)) ++barErrors;
      }
    }
    EXPECT_EQ(barErrors, 0);
  }
  EXPECT_EQ(camera.frameEvents.load(), int(std::size(cases)));
  // The host hears of each picture, not just of a change: three cases in a row have a 720x1280
  // source and each adds an entry. The size reported is the source's, not the camera format's.
  ASSERT_EQ(context.host.sizes.size(), std::size(cases));
  const Case& last = cases[std::size(cases) - 1];
  EXPECT_EQ(context.host.sizes.back(), std::make_pair(last.sw, last.sh));
}

// YUY2 keeps pixels in pairs, so an odd width takes a whole last pair per row: such a format
// is placed with that stride, or refused when it would not fit, and nothing past its rows is
// written (the buffer's own words among them).
TEST_F(FrameSinkTest, Yuy2OddWidthsTakeWholePairs) {
  struct Case {
    int32_t width, height;
    bool fits;
  } cases[] = {
      {321, 240, true},
      {1, 1, true},
      {3487, 3568, false},  // 3487 * 3568 * 2 bytes fill a buffer exactly, whole pairs do not
      {2453, 5072, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    const CameraFormat format{c.width, c.height, 30, 1};
    camera.setFormat(format);
    camera.clearBuffers();
    // Two pixels share four bytes, so the width is rounded up to a pair: 321 pixels take 161 * 4 =
    // 644 bytes, not 642, and a single pixel takes 4. At 3487x3568 that adds 2 bytes to each of
    // 3568 rows, 7136 more than the buffer holds.
    const int32_t stride = (c.width + 1) / 2 * 4;
    OutputPlan plan;
    ASSERT_EQ(planOutput(c.width, c.height, format, camera.frameBuffer(0).pixels(), plan), c.fits);
    FrameBufferView out = camera.frameBuffer(0);
    // The time -1 is a marker set after the clear. If it is still there after a refused picture,
    // the sink did not touch the buffer's time.
    out.setTime(-1);
    deliver(c.width, c.height, 7, 7);
    EXPECT_EQ(out.ready(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(out.size(), 0u);
      EXPECT_EQ(out.time(), -1.0f);
      continue;
    }
    EXPECT_EQ(plan.strides[0], stride);
    EXPECT_EQ(out.size(), uint32_t(stride * c.height));
    // Past the picture the buffer is as clearBuffers left it.
    const uint8_t* end = out.pixels() + out.size();
    // YUY2 black alternates luma 0 and chroma 0x80, and the size is a multiple of 4, so the odd
    // offsets past the end are chroma. Only those are compared, over 64 bytes.
    for (int i = 0; i < 64; i += 2) ASSERT_EQ(end[i + 1], 0x80) << i;
    // The 1x1 picture is far too small to carry a readable number, so it is checked by its size
    // and the bytes after it alone.
    if (c.width >= 64) {
      tm::PictureView view{out.pixels(), FrameBufferView::kPixelBytes, stride, c.width, c.height,
                           tm::PixelLayout::Yuy2, false};
      EXPECT_EQ(tm::readFrameNumber(view, {0, 0, c.width, c.height}), std::optional<uint32_t>(7));
    }
  }
}

TEST_F(FrameSinkTest, ConvertsColoursIntoEachLayout) {
  // A uniform red picture: checks the plane offsets and byte orders, which luma alone does not.
  struct Case {
    uint32_t layout;
    int rOffset, gOffset, bOffset;  // byte offsets of R, G, B within a pixel, -1 for YUV layouts
  };
  // The offsets follow the byte order in memory: layout 0 stores B, G, R and layout 3 stores A, R,
  // G, B.
  const Case cases[] = {{0, 2, 1, 0}, {1, -1, -1, -1}, {2, -1, -1, -1}, {3, 1, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    camera.setFormat({320, 240, 30, c.layout});
    AVFrame* frame = exchange.acquireFrame();
    ASSERT_TRUE(testing::fillTestFrame(frame, 320, 240, 1));
    // Y 81, U 90, V 240 is pure red in limited-range BT.601. Rows are filled one at a time because
    // linesize may exceed the visible width; the chroma planes are half as wide and half as high,
    // 160x120.
    for (int y = 0; y < 240; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 81, 320);
    for (int y = 0; y < 120; ++y) {
      std::memset(frame->data[1] + y * frame->linesize[1], 90, 160);
      std::memset(frame->data[2] + y * frame->linesize[2], 240, 160);
    }
    exchange.markReady(frame, 1);
    camera.clearBuffers();
    sink.onFrame(false, 1);
    const uint8_t* p = camera.frameBuffer(0).pixels();
    // The pixel at row 120, column 160. YUY2 keeps U and V at bytes 1 and 3 of a pair, so the
    // index is first rounded down to the pair's even pixel. In I420 the same spot is row 60,
    // column 80 of each chroma plane; U starts at 76800, and V at 76800 * 5 / 4 = 96000, after the
    // 19200 bytes of U.
    const size_t centre = 120 * 320 + 160;
    if (c.layout == 1) {
      EXPECT_NEAR(p[centre * 2], 81, 3);
      EXPECT_NEAR(p[(centre & ~size_t(1)) * 2 + 1], 90, 3);
      EXPECT_NEAR(p[(centre & ~size_t(1)) * 2 + 3], 240, 3);
    } else if (c.layout == 2) {
      EXPECT_NEAR(p[centre], 81, 3);
      EXPECT_NEAR(p[320 * 240 + 60 * 160 + 80], 90, 3);
      EXPECT_NEAR(p[320 * 240 * 5 / 4 + 60 * 160 + 80], 240, 3);
    } else {
      const int b = c.layout == 0 ? 3 : 4;
      const uint8_t* px = p + centre * b;
      EXPECT_GT(px[c.rOffset], 200);
      EXPECT_LT(px[c.gOffset], 40);
      EXPECT_LT(px[c.bOffset], 40);
      if (c.layout == 3) {
        EXPECT_EQ(px[0], 255);  // alpha
      }
    }
  }
}

// I420 chroma covers every pixel pair, a last odd row or column included: an odd size has
// whole chroma rows and three planes one after another, none writing over the next.
TEST_F(FrameSinkTest, I420OddSizesKeepWholeChromaPlanes) {
  const std::pair<int32_t, int32_t> sizes[] = {{7, 5}, {33, 875}, {1, 1}, {320, 241}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    camera.setFormat({w, h, 30, 2});
    AVFrame* frame = exchange.acquireFrame();
    // The source is the same 64x48 flat colour for each output size. Scaling or stretching leaves
    // a flat colour as it is, so the expected value of each output byte is known whatever the
    // shape.
    ASSERT_TRUE(testing::fillTestFrame(frame, 64, 48, 1));
    for (int y = 0; y < 48; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 81, 64);
    for (int y = 0; y < 24; ++y) {
      std::memset(frame->data[1] + y * frame->linesize[1], 90, 32);
      std::memset(frame->data[2] + y * frame->linesize[2], 240, 32);
    }
    exchange.markReady(frame, 1);
    camera.clearBuffers();
    sink.onFrame(false, 1);
    const FrameBufferView out = camera.frameBuffer(0);
    ASSERT_TRUE(out.ready());
    // Chroma dimensions round up. For 7x5 that is 35 luma bytes and 4 * 3 = 12 for each chroma
    // plane, 59 in all.
    const size_t luma = size_t(w) * h, chroma = size_t((w + 1) / 2) * ((h + 1) / 2);
    EXPECT_EQ(out.size(), luma + 2 * chroma);
    const uint8_t* p = out.pixels();
    int wrong = 0;
    // The planes are walked as one run without gaps, so a plane that starts early or runs into the
    // next shows up as wrong values. For 7x5, bytes 0 to 34 are luma, 35 to 46 are U and 47 to 58
    // are V.
    for (size_t i = 0; i < luma + 2 * chroma; ++i) {
      const int expected = i < luma ? 81 : i < luma + chroma ? 90 : 240;
      if (std::abs(p[i] - expected) > 3) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(FrameSinkTest, PicturesThatCannotBePlacedAreDroppedSafely) {
  struct Case {
    const char* name;
    CameraFormat format;
    const char* record;  // expected error note, or nullptr
    bool reported;       // host hears the size
  };
  // A format with no height or an unknown layout stops the picture before the host is told its
  // size; the other rows are reported and then dropped. The pixel area is 24883232 bytes: 2 * 4 *
  // 3110404 fills it exactly, and 2 * 3 * 4147200 = 24883200 leaves 32. The 0x7fffffff row needs
  // more bytes than a signed 64-bit integer can count, and INT32_MIN has no positive counterpart
  // in 32 bits.
  const Case cases[] = {
      {"no format yet", {640, 0, 30, 0}, nullptr, false},
      {"layout out of range", {640, 360, 30, 7}, "we:qc:812", false},
      {"zero width", {0, 360, 30, 0}, nullptr, true},
      {"negative width", {-640, 360, 30, 0}, nullptr, true},
      {"larger than a buffer", {8000, 8000, 30, 0}, nullptr, true},
      {"huge width overflows", {0x7fffffff, 0x7fffffff, 30, 3}, nullptr, true},
      {"most negative height", {640, INT32_MIN, 30, 0}, nullptr, true},
      // No room left for what libswscale may store past a row: it would reach the buffer's words.
      {"fills the pixel area to its last byte", {2, 3110404, 30, 3}, nullptr, true},
      // BGR24 narrower than 16 pixels is converted in blocks of 16: 42 bytes past this row.
      {"two pixels of BGR24, 32 bytes short of the end", {2, 4147200, 30, 0}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera.setFormat(c.format);
    camera.clearBuffers();
    context.host.sizes.clear();
    // The event counter runs on through the cases, so it is compared with its value just before
    // the delivery.
    const int events = camera.frameEvents.load();
    deliver(640, 360, 5, 5);
    EXPECT_FALSE(camera.frameBuffer(0).ready());
    EXPECT_EQ(camera.frameEvents.load(), events);
    EXPECT_TRUE(slotsFree());
    EXPECT_EQ(context.host.sizes.size(), c.reported ? 1u : 0u);
    // Taking the record also deletes it, so each case starts without one and a note cannot be
    // credited to the wrong row.
    const auto record = testing::takeErrorRecord();
    EXPECT_EQ(record, c.record ? std::optional<std::string>(c.record) : std::nullopt);
  }
  // An empty decoded picture (a failed copy from the hardware) is not converted either.
  camera.setFormat({640, 360, 30, 0});
  AVFrame* frame = exchange.acquireFrame();
  // Unreferencing drops the picture's buffers and resets its fields but leaves the AVFrame in its
  // slot. The slot must still be released afterwards, or it would be lost to later pictures.
  av_frame_unref(frame);
  exchange.markReady(frame, 1);
  sink.onFrame(false, 1);
  EXPECT_FALSE(camera.frameBuffer(0).ready());
  EXPECT_TRUE(slotsFree());
}

TEST_F(FrameSinkTest, ChoosesTheDestinationBuffer) {
  struct Case {
    bool section;
    bool ready0, ready1;
    float time0, time1;
    bool lockFails;
    int expected;  // buffer written, -1 none
    const char* record;
  };
  // A buffer that is not ready is taken first, buffer 0 before buffer 1. When both are ready, the
  // section path overwrites the one with the smaller time, buffer 1 on a tie, while the other path
  // drops the new picture.
  const Case cases[] = {
      {true, false, false, 0, 0, false, 0, nullptr},
      {true, true, false, 1, 0, false, 1, nullptr},
      {true, true, true, 2, 1, false, 1, nullptr},   // older second overwritten
      {true, true, true, 2, 2, false, 1, nullptr},   // equal: second
      {true, true, true, 1, 2, false, 0, nullptr},
      {false, false, true, 0, 1, false, 0, nullptr},
      {false, true, false, 1, 0, false, 1, nullptr},
      {false, true, true, 2, 1, false, -1, nullptr},  // both unsent: dropped
      {false, false, false, 0, 0, true, -1, "we:s:676"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    FakeCamera target(c.section);
    target.setFormat({320, 180, 30, 0});
    target.lockFails = c.lockFails;
    // The target lives for one pass of the loop. The next pass points the context at its own
    // target before delivering, and the fixture's camera is put back after the loop.
    context.cameraTarget = &target;
    context.host.sizes.clear();
    const FrameBufferView b[2] = {target.frameBuffer(0), target.frameBuffer(1)};
    b[0].setReady(c.ready0);
    b[0].setTime(c.time0);
    b[1].setReady(c.ready1);
    b[1].setTime(c.time1);
    deliver(320, 180, 9, 9);
    // The preset times are 0 to 2, so a time of 9 identifies the buffer that was written. The
    // comparison also catches a picture written to both buffers.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(b[i].time() == 9.0f, i == c.expected) << "buffer " << i;
    EXPECT_EQ(target.frameEvents.load(), c.expected >= 0 ? 1 : 0);
    // The size notice and the slot's release happen whatever became of the picture.
    EXPECT_EQ(context.host.sizes.size(), 1u);
    EXPECT_TRUE(slotsFree());
    const auto record = testing::takeErrorRecord();
    EXPECT_EQ(record, c.record ? std::optional<std::string>(c.record) : std::nullopt);
  }
  context.cameraTarget = &camera;
}

TEST_F(FrameSinkTest, ConvertsTheOlderReadySlotFirst) {
  struct Case {
    float time0, time1;
    int expected;
  };
  const Case cases[] = {{5, 5, 1}, {5, 4, 1}, {4, 5, 0}, {NAN, 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    for (int i = 0; i < 2; ++i) {
      // The slots carry numbers 40 and 41, so the number read back tells which one was converted.
      // The frames are filled in place rather than through acquireFrame, since both slots have to
      // be ready at once.
      ASSERT_TRUE(testing::fillTestFrame(exchange.frameSlots[i].frame, 320, 180, 40 + i));
    }
    exchange.markReady(exchange.frameSlots[0].frame, c.time0);
    exchange.markReady(exchange.frameSlots[1].frame, c.time1);
    camera.setFormat({320, 180, 30, 2});
    camera.clearBuffers();
    sink.onFrame(false, 0);
    tm::PictureView view{camera.frameBuffer(0).pixels(), FrameBufferView::kPixelBytes, 320, 320,
                         180, tm::PixelLayout::I420, false};
    EXPECT_EQ(tm::readFrameNumber(view), std::optional<uint32_t>(40 + c.expected));
    // One onFrame call converts one picture: the chosen slot is free again and the other still
    // waits in state 2. It is then freed by hand so that the next case does not inherit it.
    std::lock_guard<std::mutex> guard(exchange.sinkLock);
    EXPECT_EQ(exchange.frameSlots[c.expected].state, 0u);
    EXPECT_EQ(exchange.frameSlots[1 - c.expected].state, 2u);
    exchange.frameSlots[1 - c.expected].state = 0;
  }
}

TEST_F(FrameSinkTest, FeedsThePreviewOfTheActiveSlotOnly) {
  struct Case {
    int sw, sh;
    bool active;
    int32_t shownWidth, shownHeight;  // the presenter's size, 0 while none is known
    int32_t width, height;  // preview size, 0 when none is made
    bool readable;          // the frame number survives (aspect kept)
  };
  // With no presenter size known, 3840x2160 is halved, while 2160x3840 keeps its full size
  // although it has the same 8294400 pixels. 4096x2176 has 8912896 and gets no preview.
  const Case cases[] = {
      {3840, 2160, true, 0, 0, 1920, 1080, true},
      {2160, 3840, true, 0, 0, 2160, 3840, true},
      {1280, 720, true, 0, 0, 1280, 720, true},
      {1280, 720, false, 0, 0, 0, 0, true},
      {4096, 2176, true, 0, 0, 0, 0, true},  // more pixels than the preview holds
      // Converted straight to a smaller presenter size, never enlarged for it.
      {3840, 2160, true, 1280, 720, 1280, 720, true},
      {1920, 1080, true, 1024, 1024, 1024, 1024, false},
      {1280, 720, true, 1920, 1080, 1280, 720, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " shown " << c.shownWidth);
    preview.picture.setShownSize(c.shownWidth, c.shownHeight);
    context.active = c.active;
    // Zero sizes make a preview that was not produced visible as 0x0, and taken() gives up any
    // waiting picture, without which the next one would be skipped.
    preview.picture.previewWidth = preview.picture.previewHeight = 0;
    preview.picture.taken();
    deliver(c.sw, c.sh, 77, 1);
    EXPECT_EQ(preview.picture.pictureWaiting(), c.width != 0);
    EXPECT_EQ(preview.picture.previewWidth, c.width);
    EXPECT_EQ(preview.picture.previewHeight, c.height);
    if (c.width == 0) continue;
    // A 16:9 picture stretched to 1024x1024 distorts the number pattern, so only its size is
    // checked.
    if (!c.readable) continue;
    tm::PictureView view{preview.picture.previewPixels, PreviewPicture::kBytes, c.width * 4,
                         c.width, c.height, tm::PixelLayout::Bgra, false};
    EXPECT_EQ(tm::readFrameNumber(view), std::optional<uint32_t>(77));
  }
  preview.picture.setShownSize(0, 0);
  // While the presenter has not taken the picture, later pictures leave it alone.
  context.active = true;
  preview.picture.taken();
  deliver(640, 360, 1, 1);
  ASSERT_TRUE(preview.picture.pictureWaiting());
  // Copies the 640 * 360 * 4 = 921600 bytes of the waiting picture, because the next delivery
  // would overwrite them in place if the sink ignored the waiting state.
  std::vector<uint8_t> before(preview.picture.previewPixels, preview.picture.previewPixels + 640 * 360 * 4);
  deliver(1280, 720, 2, 2);
  EXPECT_EQ(preview.picture.previewWidth, 640);
  EXPECT_EQ(0, std::memcmp(before.data(), preview.picture.previewPixels, before.size()));
}

// A 64-bit checksum that depends on the order of the bytes. The multiplication wraps modulo 2^64,
// which is well defined for unsigned values; changing either constant would invalidate the
// recorded sums.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Checksums of preview pictures recorded from an earlier build: a change in how the preview is
// made must leave the picture of the same size as it was, also when the presenter shows it at
// exactly that size.
TEST_F(FrameSinkTest, PreviewPicturesAreAsRecorded) {
  struct Case {
    int sw, sh;
    int32_t width, height;
    uint64_t sum;
  } cases[] = {
      {640, 360, 640, 360, 0x345db627386cf8c5ull},
      {1280, 720, 1280, 720, 0x2572553f06c38c25ull},
      {1920, 1080, 1920, 1080, 0x12dabd9f90068525ull},
      {3840, 2160, 1920, 1080, 0xbfa9f421e0e85d58ull},
      {720, 1280, 720, 1280, 0xe3fd707e32c81a5dull},
  };
  context.active = true;
  // Each size is made twice, first with no presenter size and then with exactly the expected one,
  // and both must give the same sum. For 3840x2160 this compares the default halving with a direct
  // conversion to 1920x1080.
  for (const bool presenterSize : {false, true}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << (presenterSize ? " shown at that size" : ""));
    preview.picture.setShownSize(presenterSize ? c.width : 0, presenterSize ? c.height : 0);
    preview.picture.taken();
    // The number 4242 is part of the picture's pixels, so the recorded sums hold only for this
    // number and for the present output of fillTestFrame.
    deliver(c.sw, c.sh, 4242, 1);
    ASSERT_TRUE(preview.picture.pictureWaiting());
    ASSERT_EQ(preview.picture.previewWidth, c.width);
    ASSERT_EQ(preview.picture.previewHeight, c.height);
    const uint64_t sum = fnv1a(preview.picture.previewPixels, size_t(c.width) * size_t(c.height) * 4);
    EXPECT_EQ(sum, c.sum) << std::hex << "0x" << sum;
  }
  }
  preview.picture.setShownSize(0, 0);
}

TEST_F(FrameSinkTest, ReportsTimingsAndClearsOnFailure) {
  RecordingLink link;
  context.link = &link;
  // The order matters: the first packet notice goes out before any picture has been converted and
  // so carries a zero delay, and the delivery in between gives the second one something to report.
  sink.onPacket(1.5f);
  deliver(320, 180, 3, 1.5f);
  sink.onPacket(2.5f);
  context.link = nullptr;
  sink.onPacket(3.5f);  // no link: nothing sent
  ASSERT_EQ(link.sent.size(), 2u);
  for (const auto& m : link.sent) {
    ASSERT_EQ(m.size(), 16u);
    EXPECT_EQ(loadU32(m.data()), 0x09000010u);
  }
  EXPECT_EQ(loadF32(&link.sent[0][4]), 1.5f);
  EXPECT_EQ(loadF32(&link.sent[0][8]), 0.0f);  // nothing measured yet
  EXPECT_EQ(loadF32(&link.sent[1][4]), 2.5f);
  // The sink's values are read after the 3.5 packet, so this also relies on a packet notice
  // without a link leaving both measurements alone.
  EXPECT_EQ(loadF32(&link.sent[1][8]), float(sink.decodeDelay()));
  EXPECT_EQ(loadF32(&link.sent[1][12]), sink.convertDuration());
  EXPECT_GT(sink.convertDuration(), 0.0f);

  // The fake camera already counts a clear from its constructor, so only the increase is checked.
  const int clears = camera.clears.load();
  sink.onFrame(true, 4);
  EXPECT_EQ(camera.clears.load(), clears + 1);
}

}  // namespace
}  // namespace engine
