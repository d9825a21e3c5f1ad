// The live preview with a real phone stream: the simulator streams to a slot of the library
// (in this process), the camera side is the virtual device, and the test reads the surface
// the host would show.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/skip_outside_ci.h"
#include "api/engine_api.h"
#include "e2e/child_process.h"
#include "e2e/e2e_main.h"
#include "engine/engine_services.h"
#include "media/preview_picture.h"
#include "testmedia/test_picture.h"

namespace e2e {
namespace {

// The status callback is a plain function without a context argument, so what it records lives at
// file level. The mutex lets it append while the test thread is searching.
std::mutex statusMutex;
std::vector<std::pair<int32_t, int32_t>> statuses;
void onStatus(int32_t slot, int32_t value) {
  std::lock_guard lock(statusMutex);
  statuses.push_back({slot, value});
}
// Searches the whole history rather than the latest entry, so a status that was quickly followed
// by another is still seen. The lock is released before each sleep so that the callback can get
// in.
bool reached(int32_t slot, int32_t value, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(statusMutex);
      for (auto& s : statuses)
        if (s.first == slot && s.second == value) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PreviewEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inOwnNamespace()) SKIP_OUTSIDE_CI("needs a network namespace of its own (run as root)");
    dir = std::filesystem::temp_directory_path() / ("engine-preview-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "devices");
    // The variables are set before the virtual device starts, because a child gets its copy of the
    // environment when it is spawned. The library in this process sees the same values.
    setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
    setenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str(), 1);
    setenv("TOVEK_IPC_TAG", ("pv" + std::to_string(getpid())).c_str(), 1);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str(), 1);
    setenv("PATH", (std::string(E2E_FAKE_BIN) + ":" + std::getenv("PATH")).c_str(), 1);
    vdev = std::make_unique<ChildProcess>(std::vector<std::string>{VDEV_PATH, "--slots", "0,1", "--mode", "section"});
    ASSERT_FALSE(vdev->waitForText("ready", 10).empty()) << vdev->transcript();
    engine::setEngineEnvironment(&engine::realEngineEnvironment());
  }
  // The library is shut down while the simulator and the device still run, and the scratch folder
  // goes last, once no child can be using it. If setup stopped early, slots is 0 and dir is empty,
  // so those steps do nothing.
  void TearDown() override {
    for (uint32_t s = 0; s < slots; ++s) EUninitialize(s);
    _Destroy();
    engine::setEngineEnvironment(nullptr);
    sim.reset();
    vdev.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void stream(uint32_t slotCount, uint32_t activeSlot, const std::string& formats) {
    sim = std::make_unique<ChildProcess>(
        std::vector<std::string>{PHONE_SIM_PATH, "--bind", "127.0.0.1", "--formats", formats, "--no-audio"});
    ASSERT_FALSE(sim->waitForText("stream-port", 10).empty()) << sim->transcript();
    // Set before the library is initialised, so that TearDown uninitialises the slots even when an
    // assertion below ends this function early.
    slots = slotCount;
    EInitialize(int32_t(slotCount), onStatus);
    // Slots are expected to be handed out in order from 0. Only slot 0 is connected afterwards,
    // whichever slot is active.
    for (uint32_t s = 0; s < slotCount; ++s) ASSERT_EQ(EOpen(), int32_t(s));
    ESetActiveIdx(activeSlot);
    EConnectAddress(0, "127.0.0.1");
    ASSERT_TRUE(reached(0, ENGINE_STREAMING, 20)) << sim->transcript();
  }
  // Renders until a new picture was drawn onto the surface; false if none came. The picture's
  // size is read while it waits, the only time the presenter's side may read it.
  bool renderPicture(EngineSurface* surface, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      bool waiting = engine::previewPicture().pictureWaiting();
      if (waiting) {
        renderedWidth = engine::previewPicture().previewWidth;
        renderedHeight = engine::previewPicture().previewHeight;
      }
      // Success needs a picture that was waiting before the call and is gone after it; an OK from
      // _Render alone does not show that one was drawn. If another picture is already waiting, the
      // loop goes round again and reads its size afresh.
      if (waiting && _Render() == ENGINE_S_OK && !engine::previewPicture().pictureWaiting()) return surface != nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> vdev, sim;
  uint32_t slots = 0;
  int32_t renderedWidth = 0, renderedHeight = 0;
};

TEST_F(PreviewEndToEnd, SurfaceShowsThePhonesPictureStretched) {
  stream(1, 0, "1280x720@30");
  // The square size differs from the 16:9 source on purpose of the check: the picture has to be
  // stretched to fill it.
  ASSERT_EQ(_SetSize(1024, 1024), ENGINE_S_OK);
  EngineSurface* surface = nullptr;
  ASSERT_EQ(_GetBackBufferNoRef(&surface), ENGINE_S_OK);
  ASSERT_NE(surface, nullptr);
  ASSERT_TRUE(renderPicture(surface, 10));

  EngineSurfaceDesc desc{};
  ASSERT_EQ(surface->lpVtbl->GetDesc(surface, &desc), ENGINE_S_OK);
  EXPECT_EQ(desc.width, 1024u);
  EXPECT_EQ(desc.height, 1024u);
  EngineLockedRect locked{};
  ASSERT_EQ(surface->lpVtbl->LockRect(surface, &locked, nullptr, ENGINE_LOCK_READONLY), ENGINE_S_OK);
  const auto* bits = static_cast<const uint8_t*>(locked.bits);
  // The pitch is the byte distance between rows and may exceed 1024 * 4, so the buffer size and
  // the offsets below are computed from it.
  engine::testmedia::PictureView view{bits, size_t(locked.pitch) * 1024, locked.pitch, 1024, 1024,
                                      engine::testmedia::PixelLayout::Bgra, false};
  std::optional<uint32_t> frame = engine::testmedia::readFrameNumber(view);
  // The first bar is a light grey, the sixth a red: stretched, the bars still sit at sevenths.
  const uint8_t* grey = bits + 200 * locked.pitch + (1024 / 14) * 4;
  // The sixth of seven bars spans about columns 731 to 877, and 1024 * 11 / 14 = 804 is its
  // middle. Each pixel takes 4 bytes, so the offset within the row is 3216.
  const uint8_t* red = bits + 200 * locked.pitch + (1024 * 11 / 14) * 4;
  surface->lpVtbl->UnlockRect(surface);
  EXPECT_TRUE(frame.has_value()) << "no frame number on the preview";
  // In BGRA order byte 0 is blue, 1 is green and 2 is red. Grey needs blue and red nearly equal;
  // the tolerance of 12 leaves room for coding and scaling losses.
  EXPECT_NEAR(grey[0], grey[2], 12);
  EXPECT_GT(grey[1], 150);
  EXPECT_GT(red[2], 150);
  EXPECT_LT(red[1], 60);
  // This is the size of the preview picture before it is stretched, so it matches the stream and
  // not the 1024x1024 surface.
  EXPECT_EQ(renderedWidth, 1280);
  EXPECT_EQ(renderedHeight, 720);
}

TEST_F(PreviewEndToEnd, UltraHdStreamGivesAHalfSizePreview) {
  stream(1, 0, "3840x2160@30");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Nothing is rendered in this test; the size is read while the picture is still waiting. Both
  // sides are halved, from 3840x2160 to 1920x1080.
  while (!engine::previewPicture().pictureWaiting() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(engine::previewPicture().pictureWaiting());
  EXPECT_EQ(engine::previewPicture().previewWidth, 1920);
  EXPECT_EQ(engine::previewPicture().previewHeight, 1080);
}

TEST_F(PreviewEndToEnd, InactiveSlotNeverTouchesThePreview) {
  stream(2, 1, "1280x720@30");  // slot 0 streams, slot 1 is the one the host shows
  // Thirty numbered pictures at the device, about a second of video, prove that slot 0 really
  // streams. Without this wait the check below could pass simply because nothing had arrived yet.
  ASSERT_FALSE(vdev->waitForLine([](const std::string& l) { return l.rfind("stats slot=0", 0) == 0 && field(l, "numbered") >= 30; }, 15).empty())
      << vdev->transcript();
  // The test never calls _Render, so a picture left by slot 0 would not have been drawn away
  // before this check.
  EXPECT_FALSE(engine::previewPicture().pictureWaiting());
}

}  // namespace
}  // namespace e2e
