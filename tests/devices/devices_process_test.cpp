// The device daemon as a process, given bad input: a stale section of the wrong size, its
// version word overwritten, its section shrunk, picture calls that do not fit the format,
// clients that send garbage to its sockets or come from another user, a second daemon, and
// many short connections. Each gets a log line with the reason, and the daemon goes on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/platform/ipc/device_directory.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "common/platform/ipc/device_file.h"
#include "common/platform/ipc/ipc_name.h"
#include "common/platform/ipc/named_event.h"
#include "common/platform/ipc/named_mutex.h"
#include "common/platform/ipc/shared_section.h"
#include "e2e/child_process.h"
#include "output/camera_output.h"
#include "output/device_contract.h"

namespace engine {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// ASan holds freed memory back (its quarantine) and its UBSan checks need descriptors of their own.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The calls the engine's open makes on the microphone: connect, start, status; then close.
void openAndClose(const std::string& path) {
  DeviceFile microphone;
  ASSERT_TRUE(microphone.open(path));
  uint8_t in[8] = {};
  storeU32(in, kMicrophoneProtocol);
  ASSERT_TRUE(microphone.control(kControlStart, in, sizeof in, nullptr, 0, nullptr));
  uint8_t out[kMicrophoneStatusBytes] = {};
  uint32_t returned = 0;
  ASSERT_TRUE(microphone.control(kControlStatus, in, 4, out, sizeof out, &returned));
}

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
    // What a test made as the engine or left as another program.
    SharedSection::remove(kSlotNames[0].section);
    NamedMutex::remove(kSlotNames[0].mutex);
    NamedEvent::remove(kSlotNames[0].event);
  }
  static std::vector<std::string> daemonArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = {DAEMON_PATH, "--slots", "0", "--no-pipewire"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  void start(std::vector<std::string> extra) {
    daemon = std::make_unique<e2e::ChildProcess>(daemonArgs(std::move(extra)));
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
    EXPECT_TRUE(camera.control(kControlStatus, in, sizeof in, out, sizeof out, &returned)) << daemon->transcript();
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

// What a process holds, from /proc.
struct Holdings {
  size_t descriptors = 0, threads = 0;
  long long addressKb = 0, residentKb = 0;
};

size_t entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

Holdings holdings(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Holdings h;
  h.descriptors = entries(proc + "/fd");
  h.threads = entries(proc + "/task");
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) h.addressKb = std::atoll(line.c_str() + 7);
    else if (line.rfind("VmRSS:", 0) == 0) h.residentKb = std::atoll(line.c_str() + 6);
  return h;
}

// The daemon's own processor time so far, in clock ticks.
long long processorTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string word;
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(word);
      word.clear();
    } else {
      word += text[i];
    }
  }
  // utime and stime are fields 14 and 15; fields[0] is field 3.
  return fields.size() > 12 ? std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str()) : -1;
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(DaemonProcess, ManyShortConnectionsLeaveNoDescriptorThreadOrMemoryBehind) {
  start({});
  const std::string path = devicePathFor(kSlotNames[0].microphoneName);
  // Warmed up first: the allocator's per-thread pools are made by the first connections.
  for (int i = 0; i < 200; ++i) openAndClose(path);
  const Holdings before = holdings(daemon->pid());
  auto settled = [&](const Holdings& now) {
    return now.descriptors <= before.descriptors && now.threads <= before.threads;
  };
  for (int i = 0; i < 10'000; ++i) {
    openAndClose(path);
    if (HasFatalFailure()) return;
  }
  // Each connection's thread ends after its client has gone: wait for the last one. (The
  // first reading may still have held the warm-up's last connection, hence at most.)
  EXPECT_TRUE(waitUntil([&] { return settled(holdings(daemon->pid())); }, 20));
  const Holdings after = holdings(daemon->pid());
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_LE(after.threads, before.threads);
  // A thread left unjoined keeps its stack (8 MB of address space, some of it resident): one
  // per connection would be tens of gigabytes. The allocator may reserve another pool or two
  // for threads that overlap (64 MB of address space each, barely touched).
  EXPECT_LT(after.addressKb - before.addressKb, 256 * 1024) << before.addressKb << " kB before";
  if (!kAddressSanitizer) {
    EXPECT_LT(after.residentKb - before.residentKb, 16 * 1024) << before.residentKb << " kB before";
  }
  expectAlive();
}

TEST_F(DaemonProcess, OutOfDescriptorsItWaitsInsteadOfSpinningAndServesAgainAfter) {
  // UBSan's type check at a thread's start opens files: without a descriptor left it reports a
  // false fault and ends the daemon.
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer itself needs descriptors here";
  // A daemon with few descriptors, filled up by clients that stay connected.
  daemon = std::make_unique<e2e::ChildProcess>(std::vector<std::string>{
      "/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" --slots 0 --no-pipewire", DAEMON_PATH});
  ASSERT_FALSE(daemon->waitForText("ready", 20).empty()) << daemon->transcript();
  const std::string path = devicePathFor(kSlotNames[0].cameraName);
  std::vector<std::unique_ptr<DeviceFile>> held;
  while (daemon->waitForText("cannot take a connection", 0).empty() && held.size() < 200) {
    auto file = std::make_unique<DeviceFile>();
    if (!file->open(path)) break;  // the listen queue is full as well
    held.push_back(std::move(file));
  }
  ASSERT_FALSE(daemon->waitForText("cannot take a connection: Too many open files", 20).empty())
      << daemon->transcript();
  // A daemon that retried at once would use a whole core while the queue holds a client.
  const long long ticksBefore = processorTicks(daemon->pid());
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long ticks = processorTicks(daemon->pid()) - ticksBefore;
  const double wallTicks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count() * double(sysconf(_SC_CLK_TCK));
  EXPECT_LT(double(ticks), 0.3 * wallTicks);
  held.clear();
  expectAlive();
}

TEST_F(DaemonProcess, ASecondDaemonIsRefusedNamingTheFirstWhichKeepsServing) {
  // The engine made the mutex before any daemon ran: the daemon finds it and must leave it.
  NamedMutex enginesMutex;
  ASSERT_TRUE(enginesMutex.open(kSlotNames[0].mutex));
  ASSERT_TRUE(enginesMutex.created());
  start({});
  e2e::ChildProcess second(daemonArgs({}));
  EXPECT_GT(second.waitForExit(20), 0) << second.transcript();
  EXPECT_FALSE(second.waitForText("another tovek-devices (pid " + std::to_string(daemon->pid()) +
                                      ") already serves the device folder",
                                  1)
                   .empty())
      << second.transcript();
  // The first still has everything it made.
  expectAlive();
  openAndClose(devicePathFor(kSlotNames[0].microphoneName));
  {
    SharedSection section;
    ASSERT_TRUE(section.openExisting(kSlotNames[0].section, kSectionBytes));
    EXPECT_EQ(FrameSectionView(section.data()).version(), kSectionVersion);
  }
  // On its way out the first removes what it made, and only that.
  daemon->stop();
  EXPECT_EQ(daemon->waitForExit(0), 0);
  NamedMutex mutex;
  ASSERT_TRUE(mutex.open(kSlotNames[0].mutex));
  EXPECT_FALSE(mutex.created()) << "the engine's mutex was removed";
  NamedEvent event;
  ASSERT_TRUE(event.open(kSlotNames[0].event));
  EXPECT_TRUE(event.created()) << "the daemon's event was left behind";
  SharedSection section;
  EXPECT_FALSE(section.openExisting(kSlotNames[0].section, kSectionBytes)) << "the daemon's section was left behind";
  std::vector<DeviceEntry> listed;
  EXPECT_EQ(listDevices(listed), DeviceListStatus::EmptyCategory);
  daemon.reset();
}

TEST_F(DaemonProcess, AShrunkSectionIsMadeAgainAndTheEngineSidePicksItUp) {
  start({});
  SharedSection engineSide;
  ASSERT_TRUE(engineSide.openExisting(kSlotNames[0].section, kSectionBytes));
  // Another program of the same user cuts the section down to nothing.
  {
    auto name = posixObjectName(kSlotNames[0].section);
    ASSERT_TRUE(name.has_value());
    int fd = shm_open(name->c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
  }
  EXPECT_FALSE(daemon->waitForText("section slot=0: lost (shrunk or removed by another program)", 20).empty())
      << daemon->transcript();
  EXPECT_FALSE(daemon->waitForText("section slot=0: made again at 49865088 bytes, version 6", 20).empty())
      << daemon->transcript();
  // The engine's side, whether it saw the loss (and maps the section again) or not, finds the
  // section whole and with its version.
  EXPECT_TRUE(waitUntil(
      [&] {
        return (engineSide.check() || engineSide.reattach()) &&
               FrameSectionView(engineSide.data()).version() == kSectionVersion;
      },
      20));
  expectAlive();
}

// ---- another user ----

class OtherUser : public DaemonProcess {
 protected:
  void SetUp() override {
    DaemonProcess::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    passwd* p = getpwnam("nobody");
    if (p == nullptr) GTEST_SKIP() << "no user nobody";
    other = p->pw_uid;
    otherGroup = p->pw_gid;
    // Traversable by everyone, writable by us alone.
    chmod(dir.c_str(), 0711);
    setenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str(), 1);
  }
  // The daemon as the other user, publishing in a folder of that user's.
  std::unique_ptr<e2e::ChildProcess> startAsOther(const std::filesystem::path& theirs) {
    std::filesystem::create_directories(theirs);
    chown(theirs.parent_path().c_str(), other, otherGroup);
    chown(theirs.c_str(), other, otherGroup);
    chmod(theirs.c_str(), 0700);
    setenv("TOVEK_DEVICE_DIR", theirs.c_str(), 1);
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(other),
                                     "--regid=" + std::to_string(otherGroup), "--clear-groups", "--"};
    for (const std::string& a : daemonArgs({})) args.push_back(a);
    auto p = std::make_unique<e2e::ChildProcess>(args);
    setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
    return p;
  }

  uid_t other = 0;
  gid_t otherGroup = 0;
};

TEST_F(OtherUser, AFolderOfAnotherUserOrOpenToOthersIsRefusedByBothSides) {
  const struct {
    const char* name;
    bool theirs;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"another user's folder", true, 0700, "belongs to user 65534, not to this user (0)"},
      {"a folder others may write to", false, 0777, "may be written by other users"},
      {"a folder others may read only", false, 0755, nullptr},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir / (std::string("case-") + std::to_string(&c - cases));
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), c.mode);
    if (c.theirs) chown(folder.c_str(), other, otherGroup);
    setenv("TOVEK_DEVICE_DIR", folder.c_str(), 1);
    std::vector<DeviceEntry> listed;
    std::string refusal;
    e2e::ChildProcess daemon(daemonArgs({}));
    if (c.reason == nullptr) {
      EXPECT_EQ(listDevices(listed, &refusal), DeviceListStatus::EmptyCategory) << refusal;
      EXPECT_FALSE(daemon.waitForText("ready", 20).empty()) << daemon.transcript();
      continue;
    }
    EXPECT_EQ(listDevices(listed, &refusal), DeviceListStatus::NoDirectory);
    EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
    // The engine says why it found no device.
    enumerateDevices();
    EXPECT_TRUE(log.waitFor(LogLevel::Error, {"device folder refused: " + folder.string() + " " + c.reason}, 1))
        << log.all();
    EXPECT_EQ(daemon.waitForExit(20), 1) << daemon.transcript();
    EXPECT_FALSE(daemon.waitForText(std::string("cannot use the device folder ") + folder.string() + ": " +
                                        folder.string() + " " + c.reason,
                                    0)
                     .empty())
        << daemon.transcript();
  }
  setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
}

TEST_F(OtherUser, ASocketOfAnotherUserIsRefusedAndSoIsAClientOfAnotherUser) {
  const std::filesystem::path theirs = dir / "theirs" / "devices";
  auto impostor = startAsOther(theirs);
  ASSERT_FALSE(impostor->waitForText("ready", 20).empty()) << impostor->transcript();
  // Its sockets, put into our own folder, as another user could where the folder let them.
  std::filesystem::create_directories(dir / "devices");
  for (const char* name : {kSlotNames[0].cameraName, kSlotNames[0].microphoneName})
    ASSERT_EQ(link((theirs / name).c_str(), devicePathFor(name).c_str()), 0) << name;

  DeviceFile file;
  EXPECT_FALSE(file.open(devicePathFor(kSlotNames[0].cameraName)));
  EXPECT_EQ(file.lastError(), EACCES);
  EXPECT_EQ(file.refusedPeer(), (long long)other);
  // The daemon, as the other user, refuses us in turn.
  EXPECT_FALSE(impostor->waitForText("client refused slot=0 device=\"Tovek Webcam\": the client runs as user 0, not "
                                     "as this user (65534)",
                                     20)
                   .empty())
      << impostor->transcript();

  // The engine's open says so in its log, and fails.
  test::LogCapture log;
  clearDevicePaths();
  CameraOutput output(0, nullptr);
  EXPECT_NE(output.setUp(), 0);
  output.tearDown();
  EXPECT_TRUE(log.waitFor(LogLevel::Error,
                          {"virtual device \"Tovek Webcam Audio\" not found: " +
                           devicePathFor(kSlotNames[0].microphoneName) + ": served by user 65534, not by this user"},
                          1))
      << log.all();
  impostor->stop();
}

}  // namespace
}  // namespace engine
