// The camera output against the virtual device tool running as its own process.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "output/camera_control_listener.h"
#include "output/camera_output.h"
#include "test_env.h"
#include "vdev/vdev_process.h"

namespace engine {
namespace {

using vdev::test::numberField;
using vdev::test::VdevProcess;

struct NullListener : CameraControlListener {
  void onControlValue(int32_t) override {}
  void onControlSwitch(bool) override {}
};

class CameraVdevTest : public ::testing::Test {
 protected:
  void SetUp() override { clearDevicePaths(); }
  void startVdev(std::vector<std::string> args) {
    args.insert(args.end(), {"--slots", "0", "--verbose", "--stats", "0"});
    ASSERT_TRUE(vdev.start(args));
    ASSERT_TRUE(vdev.waitLine("ready"));
  }
  // The next picture line whose size is width x height.
  bool pictureOfSize(int width, int height) {
    for (int i = 0; i < 100; ++i) {
      auto line = vdev.waitLine("picture slot=0", 30000);
      if (!line) return false;
      if (numberField(*line, "width") == width && numberField(*line, "height") == height) return true;
    }
    return false;
  }
  // The tool reports every picture in the size it last asked for, so a picture of a new size
  // may still be one the output drew before it took the request: its own format is the proof.
  static bool formatBecomes(const CameraOutput& out, int width, int height) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      CameraFormat f = out.format();
      if (f.width == width && f.height == height) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  test::TempWorld world;
  VdevProcess vdev;
  NullListener listener;
};

TEST_F(CameraVdevTest, SectionPath) {
  startVdev({"--mode", "section", "--width", "1280", "--height", "720", "--layout", "1"});
  CameraOutput out(0, &listener);
  ASSERT_EQ(out.setUp(), 0);
  EXPECT_TRUE(out.sectionPath());
  EXPECT_EQ(out.format().width, 1280);
  EXPECT_TRUE(vdev.waitLine("producer slot=0 attached=1"));
  EXPECT_TRUE(pictureOfSize(1280, 720));  // idle pictures
  vdev.send("size 640 480");
  // The tool labels pictures with the size it asked for, so the output may still be drawing
  // the old size when the first such line comes: wait for the output to follow.
  EXPECT_TRUE(pictureOfSize(640, 480));
  EXPECT_TRUE(formatBecomes(out, 640, 480));
  out.tearDown();
  EXPECT_TRUE(vdev.waitLine("producer slot=0 attached=0"));
  EXPECT_EQ(vdev.quit(), 0);
}

TEST_F(CameraVdevTest, DevicePathWithSound) {
  startVdev({"--mode", "device", "--width", "640", "--height", "360", "--layout", "0"});
  CameraOutput out(0, &listener);
  ASSERT_EQ(out.setUp(), 0);
  EXPECT_FALSE(out.sectionPath());
  EXPECT_TRUE(vdev.waitLine("camera_start slot=0"));
  EXPECT_TRUE(pictureOfSize(640, 360));
  vdev.send("size 320 240");
  EXPECT_TRUE(pictureOfSize(320, 240));

  std::vector<int16_t> pcm(960, 1000);
  out.onAudioPcm(pcm.data(), int32_t(pcm.size() * 2));
  vdev.send("stats");
  auto stats = vdev.waitLine("stats slot=0");
  ASSERT_TRUE(stats);
  EXPECT_EQ(numberField(*stats, "audio_samples"), 960);
  out.tearDown();
  EXPECT_TRUE(vdev.waitLine("camera_stop slot=0"));
  EXPECT_TRUE(vdev.waitLine("mic_stop slot=0"));
  EXPECT_EQ(vdev.quit(), 0);
}

TEST_F(CameraVdevTest, RefusedSetUps) {
  struct Case {
    std::vector<std::string> args;
    int result;
  } cases[] = {
      {{"--mode", "device", "--no-mic"}, -1},
      {{"--mode", "device", "--protocol", "1"}, -6},
      {{"--mode", "section", "--mic-status", "0"}, -5},
  };
  for (const Case& c : cases) {
    VdevProcess tool;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--slots", "0", "--stats", "0"});
    ASSERT_TRUE(tool.start(args));
    ASSERT_TRUE(tool.waitLine("ready"));
    clearDevicePaths();
    CameraOutput out(0, &listener);
    EXPECT_EQ(out.setUp(), c.result) << c.args[1] << " " << c.args[2];
    out.tearDown();
    EXPECT_EQ(tool.quit(), 0);
  }
}

}  // namespace
}  // namespace engine
