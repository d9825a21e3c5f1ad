// The device daemon as a process, given bad input: a stale section of the wrong size, its
// version word overwritten, picture calls that do not fit the format, and clients that send
// garbage to its sockets. Each gets a log line with the reason, and the daemon goes on.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/platform/ipc/device_directory.h"
#include "common/platform/ipc/device_file.h"
#include "common/platform/ipc/shared_section.h"
#include "e2e/child_process.h"
#include "output/device_contract.h"

namespace engine {
namespace {

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("devices-proc-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
    setenv("TOVEK_IPC_TAG", ("dp" + std::to_string(getpid())).c_str(), 1);
  }
  void TearDown() override {
    if (daemon) {
      daemon->stop();
      for (const std::string& line : daemon->lines())
        EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << daemon->transcript();
    }
    daemon.reset();
    std::filesystem::remove_all(dir);
  }
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = {DAEMON_PATH, "--slots", "0", "--no-pipewire"};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = std::make_unique<e2e::ChildProcess>(args);
    ASSERT_FALSE(daemon->waitForText("ready", 20).empty()) << daemon->transcript();
  }
  // The daemon still answers a status call.
  void expectAlive() {
    DeviceFile camera;
    ASSERT_TRUE(camera.open(devicePathFor(kSlotNames[0].cameraName)));
    uint8_t in[8] = {};
    storeU32(in, kCameraProtocol);
    uint8_t out[kCameraStatusBytes] = {};
    uint32_t returned = 0;
    EXPECT_TRUE(camera.control(kControlStatus, in, sizeof in, out, sizeof out, &returned));
    EXPECT_EQ(returned, kCameraStatusBytes);
  }

  std::filesystem::path dir;
  std::unique_ptr<e2e::ChildProcess> daemon;
};

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(DaemonProcess, GarbageOnItsSocketsIsRefusedWithAReason) {
  start({});
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;
  } cases[] = {
      {"text instead of calls", std::vector<uint8_t>({'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}),
       "beyond the bounds"},
      {"a huge picture announced", {0x10, 0x20, 0x22, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, "beyond the bounds"},
      {"a call that stops half way", {0x10, 0x20, 0x22, 0x00, 100, 0, 0, 0, 28, 0, 0, 0, 1, 2, 3}, "cut short"},
  };
  for (const auto& c : cases) {
    const size_t from = daemon->lineCount();
    int fd = connectTo(devicePathFor(kSlotNames[0].cameraName));
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size())) << c.name;
    shutdown(fd, SHUT_WR);
    std::string line = daemon->waitForText("client refused slot=0 device=\"Tovek Webcam\"", 20, from);
    EXPECT_NE(line.find(c.logged), std::string::npos) << c.name << "\n" << daemon->transcript();
    close(fd);
  }
  expectAlive();
}

TEST_F(DaemonProcess, APictureCallOfTheWrongSizeIsRefused) {
  start({"--device-path", "--size", "640x360"});
  DeviceFile camera;
  ASSERT_TRUE(camera.open(devicePathFor(kSlotNames[0].cameraName)));
  uint8_t reply[kFrameReplyBytes];
  uint32_t returned = 0;
  std::vector<uint8_t> picture(640 * 360 * 2, 0x80);
  // Too short, then too long, then right: one refusal line, one line when it fits again.
  EXPECT_TRUE(camera.control(kControlFrame, picture.data(), 100, reply, sizeof reply, &returned));
  std::vector<uint8_t> longer(picture.size() + 2, 0x80);
  EXPECT_TRUE(camera.control(kControlFrame, longer.data(), uint32_t(longer.size()), reply, sizeof reply, &returned));
  EXPECT_TRUE(camera.control(kControlFrame, picture.data(), uint32_t(picture.size()), reply, sizeof reply, &returned));
  EXPECT_FALSE(daemon->waitForText("picture slot=0 refused: 100 bytes where 640x360 layout 1 takes 460800", 20).empty())
      << daemon->transcript();
  EXPECT_FALSE(daemon->waitForText("sizes match again after 2 refused", 20).empty()) << daemon->transcript();
  EXPECT_FALSE(daemon->waitForText("pictures slot=0 flowing 640x360 layout 1", 20).empty()) << daemon->transcript();
}

TEST_F(DaemonProcess, AStaleSectionIsReplacedAndItsVersionKept) {
  {
    // Left by something else: far too small for the contract.
    SharedSection stale;
    ASSERT_TRUE(stale.open(kSlotNames[0].section, 4096));
    stale.keepName(true);
  }
  start({});
  EXPECT_FALSE(daemon->waitForText("section slot=0: an existing section is too small", 1).empty())
      << daemon->transcript();
  SharedSection section;
  ASSERT_TRUE(section.openExisting(kSlotNames[0].section, kSectionBytes));
  FrameSectionView view(section.data());
  EXPECT_EQ(view.version(), kSectionVersion);
  view.setVersion(5);
  // The outcome is the word set right; the line is checked once the word is.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (view.version() != kSectionVersion && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(view.version(), kSectionVersion);
  EXPECT_FALSE(daemon->waitForText("version word changed to 5 by another program; set back to 6", 20).empty())
      << daemon->transcript();
  expectAlive();
}

}  // namespace
}  // namespace engine
