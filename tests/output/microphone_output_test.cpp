// The microphone's drift correction and block splitting, against an in-test device.

#include <gtest/gtest.h>

#include <numeric>

#include "fake_devices.h"
#include "output/microphone_output.h"
#include "test_env.h"

namespace engine {
namespace {

// Alternating the two values makes them the smallest and largest entries, whose distance is the
// spread.
BacklogHistory historyOf(uint32_t lowValue, uint32_t highValue) {
  BacklogHistory h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = i % 2 == 0 ? lowValue : highValue;
  return h;
}

// The expected steps follow k = (low - spread) / 2 / 400 in whole numbers and step = 960 / k. For
// a steady 4800 k is 6 and the step 160; for 799 k is 0 and nothing is dropped.
TEST(BacklogDropStep, FromHistory) {
  struct Case {
    const char* what;
    BacklogHistory history;
    uint32_t step;
  } cases[] = {
      {"all zero (fewer than 100 writes)", historyOf(0, 0), 0},
      {"steady 4800: k 6", historyOf(4800, 4800), 160},
      {"1000..3000: low not above spread", historyOf(1000, 3000), 0},
      {"k 1", historyOf(800, 800), 960},
      {"k below 1", historyOf(799, 799), 0},
      {"k 2 with some spread", historyOf(2000, 2400), 960 / 2},  // (2000-400)/2/400 = 2
      {"k above 960", historyOf(800'000, 800'000), 0},
      {"above the cap: low stays 1,000,000", historyOf(2'000'000, 2'000'000), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(backlogDropStep(c.history), c.step) << c.what;
}

class MicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device must be running before the microphone opens its path.
    ASSERT_TRUE(device.start());
    ASSERT_TRUE(mic.open(devicePathFor(kSlotNames[0].microphoneName)));
  }
  void write(size_t samples) {
    // Each sample holds its own index, so the values that arrive show which ones were dropped.
    std::vector<int16_t> pcm(samples);
    std::iota(pcm.begin(), pcm.end(), int16_t(0));
    mic.onAudioPcm(pcm.data(), int32_t(samples * 2));
  }

  // Declared first, so the world exists before the device and the microphone and outlives both.
  test::TempWorld world;
  test::FakeMicrophone device;
  MicrophoneOutput mic;
};

TEST_F(MicrophoneTest, DropsSpreadSamplesOnceTheQueueStaysLong) {
  device.edit([](auto& d) { d.backlog = 4800; });
  for (int i = 0; i < 99; ++i) write(960);
  // Still one zero entry: nothing dropped yet.
  EXPECT_EQ(device.lastWrite().size(), 960u);
  write(960);
  ASSERT_EQ(mic.backlogWrites(), 100u);
  write(960);
  // The step is now 160: samples 160, 320, 480, 640 and 800 go, which leaves 955 of 960. The first
  // and last stay.
  std::vector<int16_t> last = device.lastWrite();
  ASSERT_EQ(last.size(), 955u);
  for (int16_t dropped : {160, 320, 480, 640, 800})
    EXPECT_EQ(std::count(last.begin(), last.end(), dropped), 0) << dropped;
  EXPECT_EQ(last.front(), 0);
  EXPECT_EQ(last.back(), 959);
}

TEST_F(MicrophoneTest, BlocksSizesAndFailures) {
  // 4000 samples split into 1920, 1920 and 160, so the third block begins at sample 3840.
  write(4000);  // longer than one block: several calls
  ASSERT_EQ(device.writeCount(), 3u);
  EXPECT_EQ(device.write(0).size(), 1920u);
  EXPECT_EQ(device.write(1).size(), 1920u);
  ASSERT_EQ(device.write(2).size(), 160u);
  EXPECT_EQ(device.write(2).front(), 3840);

  mic.onAudioPcm(nullptr, -1);  // decoding error: nothing written
  EXPECT_EQ(device.writeCount(), 3u);
  mic.onAudioPcm(nullptr, 0);  // still asks for the backlog
  EXPECT_EQ(device.writeCount(), 4u);
  EXPECT_EQ(mic.backlogWrites(), 4u);

  device.edit([](auto& d) { d.backlog = -100; });  // queued less than just written
  write(10);
  // The four calls so far filled entries 0 to 3. A negative backlog is stored as 0, as it would
  // wrap to a huge value in an unsigned entry.
  EXPECT_EQ(mic.backlogHistory()[4], 0u);
  device.edit([](auto& d) { d.backlog = 300; });
  write(10);
  EXPECT_EQ(mic.backlogHistory()[5], 300u);

  device.edit([](auto& d) { d.writeOk = false; });  // a failed call leaves the history
  write(10);
  EXPECT_EQ(mic.backlogWrites(), 6u);
}

}  // namespace
}  // namespace engine
