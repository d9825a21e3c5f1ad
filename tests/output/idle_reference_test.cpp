// The idle pictures a camera receives, compared with checksums of pictures recorded from an
// earlier build: how they are made may change, what the camera sees may not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fake_devices.h"
#include "output/camera_output.h"
#include "output/idle_pacer.h"
#include "output/idle_picture.h"
#include "test_env.h"

namespace engine {
namespace {

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

struct Case {
  int32_t width, height, layout;
  uint64_t sortedSums[17];  // of the 17 pictures of one animation cycle, in ascending order
};

// Recorded once from the build that drew and converted every idle picture in full.
const Case kCases[] = {
#include "idle_reference_sums.inc"
};

// A clock that never waits: the test pumps pictures back to back.
struct NoWaitClock : PacingClock {
  double now() override { return t += 1.0; }
  void sleep(unsigned) override {}
  double t = 0;
};

// Three cycles: the first draws every picture, the second is made from what was kept, the
// third follows a stream.
TEST(IdleReference, EveryAnimationPictureIsAsRecorded) {
  NoWaitClock clock;
  IdlePacer pacer(&clock);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " layout " << c.layout);
    test::TempWorld world;
    clearDevicePaths();
    test::FakeMicrophone mic;
    ASSERT_TRUE(mic.start());
    SharedSection section;
    ASSERT_TRUE(section.open(kSlotNames[0].section, kSectionBytes));
    FrameSectionView view(section.data());
    view.setVersion(kSectionVersion);
    view.setRequested(c.width, c.height, 30.0f, c.layout);
    CameraOutput out(0, nullptr, IdlePicture::create());
    out.useIdlePacer(pacer);
    ASSERT_EQ(out.setUp(), 0);
    const size_t bytes = size_t(c.width) * size_t(std::abs(c.height)) * (c.layout == 0 ? 3 : 2);
    for (int cycle = 0; cycle < 3; ++cycle) {
      SCOPED_TRACE(cycle);
      if (cycle == 2) {
        // A stream in between gives the idle pictures' memory back; they are made again.
        out.setStreaming(true);
        ASSERT_TRUE(out.pumpOnce());
        out.setStreaming(false);
      }
      std::vector<uint64_t> sums;
      for (int i = 0; i < 17; ++i) {
        view.buffer(0).setReady(false);
        view.buffer(1).setReady(false);
        ASSERT_TRUE(out.pumpOnce());
        const int got = view.buffer(0).ready() ? 0 : 1;
        ASSERT_TRUE(view.buffer(got).ready());
        sums.push_back(fnv1a(view.buffer(got).pixels(), bytes));
      }
      std::sort(sums.begin(), sums.end());
      std::string printed;
      for (uint64_t s : sums) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%016llxull, ", static_cast<unsigned long long>(s));
        printed += text;
      }
      EXPECT_TRUE(std::equal(sums.begin(), sums.end(), std::begin(c.sortedSums))) << printed;
    }
    out.tearDown();
  }
}

}  // namespace
}  // namespace engine
