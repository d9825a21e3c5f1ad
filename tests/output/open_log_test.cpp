// An open that finds no virtual device says which device it missed and why.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/log_capture.h"
#include "output/camera_control_listener.h"
#include "output/camera_output.h"
#include "fake_devices.h"
#include "test_env.h"

namespace engine {
namespace {

// Builds a CameraOutput in a temporary world that lacks the audio device, or only the video one,
// then checks setUp's result and the error it logs. Every case gets its own world, microphone, log
// capture and output, so nothing carries over. The capture starts before setUp, whose message it
// has to catch.
class NoListener final : public CameraControlListener {
 public:
  void onControlValue(int32_t) override {}
  void onControlSwitch(bool) override {}
};

TEST(OpenLog, MissingDeviceIsNamedWithTheReason) {
  struct Case {
    const char* what;
    bool folder;
    bool microphone;
    int result;
    // The quotes are part of the text, so the shorter camera name cannot match inside the longer
    // audio name.
    const char* device;
    const char* reason;
  } cases[] = {
      {"no device folder", false, false, -1, "\"Tovek Webcam Audio\"", "the device folder does not exist"},
      {"empty device folder", true, false, -1, "\"Tovek Webcam Audio\"", "the device folder is empty"},
      {"microphone only", true, true, -3, "\"Tovek Webcam\"", "no device of that name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempWorld world;
    clearDevicePaths();
    // TempWorld has already created the folder, so this case must delete it.
    if (!c.folder) std::filesystem::remove_all(world.devices());
    test::FakeMicrophone mic;
    if (c.microphone) {
      ASSERT_TRUE(mic.start());
    }
    test::LogCapture log;
    NoListener listener;
    CameraOutput out(0, &listener);
    EXPECT_EQ(out.setUp(), c.result);
    out.tearDown();
    EXPECT_TRUE(log.waitFor(LogLevel::Error, {"slot 0", std::string(c.device) + " not found", c.reason,
                                              world.devices()}, 0))
        << log.all();
  }
}

}  // namespace
}  // namespace engine
