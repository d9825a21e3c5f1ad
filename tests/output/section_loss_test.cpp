// A camera side that shrinks or removes its shared section while pictures are written into it.
// Its own binary, out of the ThreadSanitizer run: the lost mapping is swapped under the threads
// that use it, on purpose, which that tool reports as a race.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "common/platform/ipc/ipc_name.h"
#include "fake_devices.h"
#include "output/camera_output.h"
#include "test_env.h"

namespace engine {
namespace {

using test::FakeMicrophone;

std::unique_ptr<SharedSection> makeSection(uint32_t version, int slot = 0) {
  auto s = std::make_unique<SharedSection>();
  if (!s->open(kSlotNames[size_t(slot)].section, kSectionBytes)) return nullptr;
  FrameSectionView(s->data()).setVersion(version);
  return s;
}

class CameraOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { clearDevicePaths(); }
};

// The camera side shrinks its section, or takes it away, while pictures are written into it by
// the pacing thread and by a frame writer: this process lives on, the device reads as lost, and
// the output takes up the camera side's section again once it is back.
TEST_F(CameraOutputTest, SectionTakenAwayWhilePicturesFlow) {
  enum class Loss { Truncated, Removed };
  for (Loss loss : {Loss::Truncated, Loss::Removed}) {
    SCOPED_TRACE(loss == Loss::Truncated ? "truncated" : "removed");
    test::TempWorld lossWorld;
    FakeMicrophone lossMic;
    ASSERT_TRUE(lossMic.start());
    auto section = makeSection(6);
    ASSERT_TRUE(section);
    FrameSectionView(section->data()).setRequested(1280, 720, 30.0f, 1);
    FrameSectionView(section->data()).setConsumerState(kConsumerStreaming);
    CameraOutput out(0, nullptr);
    ASSERT_EQ(out.setUp(), 0);
    ASSERT_TRUE(out.sectionPath());

    std::atomic<bool> writing{true};
    std::atomic<long> written{0};
    std::thread writer([&] {  // as the frame sink does: straight into the section's buffers
      for (int i = 0; writing; i ^= 1) {
        FrameBufferView b = out.frameBuffer(i);
        std::memset(b.pixels(), 0x55, 1280 * 720 * 2);
        b.setReady(true);
        out.consumerActive();
        ++written;
      }
    });
    auto waitFor = [](auto done) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return done();
    };
    ASSERT_TRUE(waitFor([&] { return written > 3; }));

    std::string name = *posixObjectName(kSlotNames[0].section);
    if (loss == Loss::Truncated) {
      int fd = shm_open(name.c_str(), O_RDWR, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 4096), 0);
      long before = written;
      ASSERT_TRUE(waitFor([&] { return written > before + 3; })) << "writes go on after the shrink";
      EXPECT_TRUE(waitFor([&] { return out.deviceLost(); }));
      EXPECT_FALSE(out.consumerActive());
      ASSERT_EQ(ftruncate(fd, off_t(kSectionBytes)), 0);  // back, but not whole yet
      close(fd);
    } else {
      section.reset();  // the camera side goes away and removes its section
      EXPECT_TRUE(waitFor([&] { return out.deviceLost(); }));
      EXPECT_FALSE(out.consumerActive());
    }
    auto back = std::make_unique<SharedSection>();
    ASSERT_TRUE(back->open(kSlotNames[0].section, kSectionBytes));
    FrameSectionView view(back->data());
    view.setRequested(1280, 720, 30.0f, 1);
    view.setConsumerState(kConsumerStreaming);
    view.setVersion(6);
    EXPECT_TRUE(waitFor([&] { return !out.deviceLost(); }));
    EXPECT_TRUE(view.producerAttached());
    EXPECT_TRUE(out.consumerActive());
    writing = false;
    writer.join();
    view.buffer(0).setReady(false);
    view.buffer(1).setReady(false);
    EXPECT_TRUE(waitFor([&] { return view.buffer(0).ready() || view.buffer(1).ready(); }))
        << "pictures reach the camera side again";
    out.tearDown();
    EXPECT_FALSE(view.producerAttached());
  }
}

}  // namespace
}  // namespace engine
