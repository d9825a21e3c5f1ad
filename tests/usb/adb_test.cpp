// adb's device list, the port assignment, running adb, and the kernel's device announcements.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <string>
#include <vector>

#include "common/platform/proc/child_process.h"
#include "common/platform/proc/child_reaper.h"
#include "common/platform/proc/uevent_source.h"
#include "fake_adb_environment.h"
#include "support/skip_outside_ci.h"
#include "test_support.h"
#include "usb/adb_command.h"
#include "usb/adb_device_list.h"

namespace engine {
namespace {

using test::FakeAdbEnvironment;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeAdbEnvironment);

TEST(AdbDeviceLines, OnlyCompleteDeviceLinesNameSerials) {
  struct Case {
    const char* output;
    std::vector<std::string> serials;
  } cases[] = {
      {"0123456789ABCDEF\tdevice\r\n", {"0123456789ABCDEF"}},
      {"0123456789ABCDEF\tdevice\n", {"0123456789ABCDEF"}},  // Linux adb ends lines with LF alone
      {"List of devices attached\n", {}},
      {"A1\tunauthorized\nB2\toffline\nC3\tno permissions; see [http://x/device.html]\n", {}},
      {"A1\tdevice\nB2\tdevice", {"A1"}},  // the last line has no line feed
      {"A1 \t device\n", {"A1"}},          // trailing white space of the serial goes
      {"A1\tdevices\n", {}},
      {"List of devices attached\nX\tdevice\n\nY\tdevice\r\n", {"X", "Y"}},
      {"\tdevice\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(adbDeviceSerials(c.output), c.serials) << c.output;
}

TEST(AdbDeviceList, NetworkDevicesAndKnownSerialsAreNotAdded) {
  std::vector<AdbDevice> devices;
  EXPECT_EQ(addNewAdbDevices(devices, {"A", "192.168.1.5:5555", "A", "B"}), 2u);
  EXPECT_EQ(addNewAdbDevices(devices, {"B", "A"}), 0u);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].serial, "A");
  EXPECT_EQ(devices[1].serial, "B");
}

TEST(AdbDeviceList, KnownDevicesMoveUpWhenOneIsAdded) {
  std::vector<AdbDevice> devices;
  auto assign = [&] {
    for (AdbDevice& d : devices) {
      d.infoPort = lowestFreePort(devices, 4600, &AdbDevice::infoPort);
      d.streamPort = lowestFreePort(devices, 4699, &AdbDevice::streamPort);
    }
  };
  addNewAdbDevices(devices, {"first"});
  assign();
  EXPECT_EQ(devices[0].infoPort, 4600);
  EXPECT_EQ(devices[0].streamPort, 4699);
  addNewAdbDevices(devices, {"first", "second"});
  assign();
  EXPECT_EQ(devices[0].infoPort, 4601);
  EXPECT_EQ(devices[0].streamPort, 4700);
  EXPECT_EQ(devices[1].infoPort, 4600);
  EXPECT_EQ(devices[1].streamPort, 4699);
}

TEST(AdbDeviceList, InfoPortsNeverReachTheStreamPorts) {
  std::vector<AdbDevice> devices;
  std::vector<std::string> serials;
  for (int i = 0; i < 150; ++i) serials.push_back(std::string(1, 's') += std::to_string(i));
  addNewAdbDevices(devices, serials);
  ASSERT_EQ(devices.size(), kMaxAdbDevices);
  for (AdbDevice& d : devices) d.infoPort = lowestFreePort(devices, 4600, &AdbDevice::infoPort);
  EXPECT_EQ(devices.back().infoPort, 4698);
  EXPECT_EQ(lowestFreePort(devices, 65535, &AdbDevice::infoPort), 65535);
  devices[0].infoPort = 65535;
  EXPECT_EQ(lowestFreePort(devices, 65535, &AdbDevice::infoPort), 0);
}

class RunAdb : public ::testing::Test {
 protected:
  void SetUp() override { FakeAdbEnvironment::reset(); }
  std::atomic<bool> running_{true};
};

TEST_F(RunAdb, WordsReachAdbUnchangedWhateverTheyHold) {
  const std::string serial = "R58M; touch pwned $(id) `id` | x && y 'q\" *";
  EXPECT_EQ(runAdb("adb", {"-s", serial, "forward", "tcp:4600", "tcp:4697"}, false, running_), "");
  EXPECT_EQ(FakeAdbEnvironment::log(),
            std::vector<std::string>{"<-s><" + serial + "><forward><tcp:4600><tcp:4697>"});
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RunAdb, DevicesOutputComesBackWhole) {
  std::string listing = "List of devices attached\n";
  for (int i = 0; i < 300; ++i) listing += "serial" + std::to_string(i) + "\tdevice\n";  // several reads
  FakeAdbEnvironment::setDevices(listing);
  EXPECT_EQ(runAdb("adb", {"devices"}, true, running_), listing);
}

TEST_F(RunAdb, StandardErrorSharesTheOutput) {
  EXPECT_EQ(runAdb("sh", {"-c", "echo out; echo err >&2"}, true, running_), "out\nerr\n");
}

TEST_F(RunAdb, MissingAdbYieldsErrAndIsRecordedEveryTime) {
  for (int i = 0; i < 2; ++i) {
    test::clearErrorRecord();
    EXPECT_EQ(runAdb("adb-that-is-not-installed", {"devices"}, true, running_), "err");
    EXPECT_EQ(test::storedErrorRecord(), "we:mc.2:106");
  }
}

TEST_F(RunAdb, NoChildIsLeftBehind) {
  runAdb("adb", {"devices"}, true, running_);
  runAdb("adb", {"kill-server"}, false, running_);
  EXPECT_TRUE(test::childProcesses().empty());
  // A child still running when its command gives up is kept, without a thread of ours waiting
  // for it: the next command reaps it once it has ended, ...
  AdbCommandTiming brief;
  brief.exitWaitMilliseconds = 0;
  runAdb("sh", {"-c", "sleep 0.2"}, false, running_, brief);
  EXPECT_EQ(keptChildren(), 1u);
  EXPECT_TRUE(test::waitUntil([&] {
    runAdb("sh", {"-c", "exit 0"}, false, running_);
    return keptChildren() == 0;
  }, 30));
  // ... and the end's bounded wait ends one that keeps running.
  runAdb("sh", {"-c", "exec sleep 30"}, false, running_, brief);
  EXPECT_EQ(keptChildren(), 1u);
  reapAll(100);
  EXPECT_EQ(keptChildren(), 0u);
  EXPECT_TRUE(test::childProcesses().empty());
}

// Runs as the first process of a PID namespace of its own, where the next id can be chosen.
// 0 when the child whose id went to another process was left alone.
int reapAfterTheIdWasReused() {
  int kept;
  {
    ChildProcess child = ChildProcess::start("sleep", {"30"});
    if (!child.started()) return 10;
    kept = child.pid();
  }  // still running: kept for reaping
  if (keptChildren() != 1) return 11;
  // The host reaps its children itself, this one included ...
  ::kill(kept, SIGKILL);
  if (::waitpid(kept, nullptr, 0) != kept) return 12;
  // ... and its id goes to another child of the host.
  int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  std::string previous = std::to_string(kept - 1);
  if (last < 0 || ::write(last, previous.data(), previous.size()) != ssize_t(previous.size())) return 77;
  ::close(last);
  pid_t other = ::fork();
  if (other == 0) {
    for (;;) ::pause();
  }
  if (other != kept) {
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    return 13;
  }
  reapAll(0);
  bool leftAlone = ::waitpid(other, nullptr, WNOHANG) == 0;  // still running, still the host's
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  return leftAlone ? 0 : 14;
}

TEST(ChildReaper, AChildTheHostReapedIsNotKilledUnderItsReusedId) {
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    pid_t first = ::fork();  // process 1 of the new namespace
    if (first == 0) ::_exit(reapAfterTheIdWasReused());
    int status = 0;
    if (first < 0 || ::waitpid(first, &status, 0) != first) ::_exit(78);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 79);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) SKIP_OUTSIDE_CI("cannot make a PID namespace or choose its next id (needs root)");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "14: the other process was killed or reaped";
}

TEST_F(RunAdb, ClearedRunningEndsTheWaitForOutput) {
  // Polls for hours for a child that never writes: only the cleared flag lets this return
  // (a wait that ignored it would be ended by the test's time-out).
  AdbCommandTiming forHours;
  forHours.outputPolls = 1'000'000;
  running_.store(false);
  EXPECT_EQ(runAdb("sh", {"-c", "exec sleep 600"}, true, running_, forHours), "");
  reapAll(100);  // the silent child is kept for the end's bounded wait, which ends it
  EXPECT_TRUE(test::childProcesses().empty());
}

TEST(Uevents, OnlyUsbDevicesComingAndGoingCount) {
  using E = UeventSource::Event;
  auto pack = [](std::vector<std::string> fields) {
    std::string s;
    for (const std::string& f : fields) s += f + '\0';
    return s;
  };
  struct Case {
    std::string data;
    E expected;
  } cases[] = {
      {pack({"add@/devices/usb1/1-1", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), E::Arrival},
      {pack({"remove@/devices/usb1/1-1", "ACTION=remove", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), E::Removal},
      {pack({"add@/x", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_interface"}), E::None},
      {pack({"bind@/x", "ACTION=bind", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), E::None},
      {pack({"add@/x", "ACTION=add", "SUBSYSTEM=block", "DEVTYPE=disk"}), E::None},
      {std::string("ACTION=add\0SUBSYSTEM=usb\0DEVTYPE=usb_dev", 38), E::None},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(classifyUevent(c.data.data(), c.data.size()), c.expected);
}

}  // namespace
}  // namespace engine
