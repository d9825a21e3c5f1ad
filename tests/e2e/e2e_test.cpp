// End to end through real processes: the phone simulator, the library inside the host tool,
// and the virtual device. Runs in a network namespace of its own (loopback only), so that
// nothing reaches the machine's interfaces; without the rights to make one it skips.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/skip_outside_ci.h"
#include "e2e/child_process.h"
#include "e2e/e2e_main.h"

namespace e2e {
namespace {

// Under ThreadSanitizer every process runs many times slower: the virtual camera cannot keep
// up and drops or tears pictures by design of the section, and the microphone drops a
// backlog. Such a run checks that everything flows and that no sanitizer speaks up.
#if defined(E2E_SLOW_BUILD)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif


class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inOwnNamespace()) SKIP_OUTSIDE_CI("needs a network namespace of its own (run as root)");
    dir = std::filesystem::temp_directory_path() / ("engine-e2e-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "devices");
    setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
    setenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str(), 1);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    // Shared memory names are machine-wide; tests running side by side keep to their own.
    setenv("TOVEK_IPC_TAG", ("e2e" + std::to_string(getpid())).c_str(), 1);
    std::string path = std::string(E2E_FAKE_BIN) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    // A sanitizer build of the library reports what it found in the host's output.
    for (auto* p : {host.get(), sim.get(), vdev.get(), usbmuxd.get()}) {
      if (!p) continue;
      p->stop(p == host.get() ? 10 : 0);
      for (const std::string& line : p->lines())
        EXPECT_TRUE(line.find("Sanitizer") == std::string::npos && line.find("runtime error") == std::string::npos)
            << p->transcript();
    }
    host.reset();
    sim.reset();
    vdev.reset();
    usbmuxd.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void startVdev(std::vector<std::string> extra) {
    std::vector<std::string> args = {VDEV_PATH, "--slots", "0", "--mode", "section", "--consumer", "on"};
    args.insert(args.end(), extra.begin(), extra.end());
    vdev = std::make_unique<ChildProcess>(args);
    ASSERT_FALSE(vdev->waitForText("ready", 10).empty()) << vdev->transcript();
  }
  void startSim(std::vector<std::string> extra) {
    std::vector<std::string> args = {PHONE_SIM_PATH, "--bind", "127.0.0.1", "--name", "Sim phone"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = std::make_unique<ChildProcess>(args);
    ASSERT_FALSE(sim->waitForText("stream-port", 10).empty()) << sim->transcript();
  }
  void startHost(bool open = true) {
    host = std::make_unique<ChildProcess>(std::vector<std::string>{HOST_PATH, "--library", ENGINE_LIBRARY});
    ASSERT_FALSE(host->waitForText("ready", 10).empty()) << host->transcript();
    if (open) openSlot();
  }
  void openSlot() {
    host->write("open");
    ASSERT_FALSE(host->waitForText("status slot=0 value=0", 10).empty()) << host->transcript();
  }
  // A usbmuxd of our own that the library's libusbmuxd reaches.
  void startUsbmuxd() {
    std::string socket = (dir / "usbmuxd").string();
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
    usbmuxd = std::make_unique<ChildProcess>(std::vector<std::string>{FAKE_USBMUXD_PATH, "--socket", socket});
    ASSERT_FALSE(usbmuxd->waitForText("ready", 10).empty()) << usbmuxd->transcript();
  }
  bool sawStatus(int value) {
    for (const std::string& l : host->lines())
      if (l.rfind("status slot=0 value=" + std::to_string(value) + " (", 0) == 0) return true;
    return false;
  }
  // The newest stats line of the virtual device, after waiting for one with at least
  // `numbered` numbered pictures.
  std::string statsWith(long long numbered, double seconds) {
    return vdev->waitForLine(
        [&](const std::string& l) { return l.rfind("stats slot=0", 0) == 0 && field(l, "numbered") >= numbered; },
        seconds);
  }
  std::string transcripts() {
    std::string all;
    for (auto* p : {host.get(), sim.get(), vdev.get(), usbmuxd.get()})
      if (p) all += p->transcript();
    return all;
  }

  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> vdev, sim, host, usbmuxd;
};

TEST_F(EndToEnd, ConnectByAddressStreamsAndChoosesAgainWhenThePhoneGoes) {
  startVdev({});
  startSim({});
  startHost();
  host->write("connect 0 127.0.0.1");
  EXPECT_FALSE(host->waitForText("status slot=0 value=2", 10).empty()) << transcripts();
  EXPECT_FALSE(host->waitForText("status slot=0 value=3", 10).empty()) << transcripts();
  EXPECT_FALSE(host->waitForText("name=\"Sim phone [WiFi]\" current=1", 10).empty()) << transcripts();

  std::string stats = statsWith(60, 15);
  ASSERT_FALSE(stats.empty()) << transcripts();
  long long writes = field(stats, "audio_writes"), samples = field(stats, "audio_samples");
  EXPECT_GT(writes, 0);
  // Each packet's 960 samples go out in one write; a backlog may drop some of them.
  EXPECT_LE(samples, writes * 960) << stats;
  if (!kSlowBuild) {
    EXPECT_GT(samples, writes * 960 * 9 / 10) << stats;
  }

  size_t before = host->lineCount();
  sim->stop();
  EXPECT_FALSE(host->waitForText("status slot=0 value=0", 15, before).empty()) << transcripts();
  // Back to choosing: the phone's address is still known, so the slot tries it again.
  EXPECT_FALSE(host->waitForText("status slot=0 value=2", 15, before).empty()) << transcripts();
}

// The phone behind usbmuxd: its info port answers the watcher's probe through the tunnel.
TEST_F(EndToEnd, IosPhoneOnTheCableIsChosenAndStreams) {
  startUsbmuxd();
  startVdev({});
  startSim({"--info-port", "5697", "--stream-port", "5699", "--kind", "7"});
  usbmuxd->write("map 7 4697 5697");
  usbmuxd->write("map 7 4699 5699");
  usbmuxd->write("attach 7 USB");
  startHost();
  EXPECT_FALSE(host->waitForText("status slot=0 value=3", 20).empty()) << transcripts();
  EXPECT_FALSE(host->waitForText("name=\"Sim phone [USB]\" current=1", 10).empty()) << transcripts();
  EXPECT_FALSE(statsWith(30, 15).empty()) << transcripts();
}

// Reachable by cable and by the network: the cable goes first; when it refuses, the network
// takes over without the host ever hearing of a failure.
TEST_F(EndToEnd, CableBeforeNetworkAndNoFailureWhenTheCableRefuses) {
  for (bool cableWorks : {true, false}) {
    SCOPED_TRACE(cableWorks ? "cable works" : "cable refuses");
    startUsbmuxd();
    startVdev({});
    startSim({});
    usbmuxd->write("map 7 4697 4697");
    if (cableWorks) usbmuxd->write("map 7 4699 4699");
    usbmuxd->write("attach 7 USB");
    startHost(false);
    host->write("connect 0 127.0.0.1");  // the network path of the same phone
    // Both paths are known once both probes (by address, and through usbmuxd) have read the
    // phone's announcement and let go of its info port.
    auto probesDone = [&] {
      int closed = 0;
      for (const std::string& l : sim->lines()) closed += l.find("info client closed") != std::string::npos;
      return closed >= 2;
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !probesDone() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(probesDone()) << transcripts();
    openSlot();
    EXPECT_FALSE(host->waitForText("status slot=0 value=3", 20).empty()) << transcripts();
    // Either way the slot keeps the path its connect chose (the cable), so a refused cable
    // does not make it reconnect after every refresh.
    const char* list = "name=\"Sim phone [USB]\" current=1";
    EXPECT_FALSE(host->waitForText(list, 10).empty()) << transcripts();
    EXPECT_FALSE(sawStatus(1)) << transcripts();
    if (!cableWorks) {
      EXPECT_FALSE(usbmuxd->waitForText("connect 7 4699 refused", 1).empty()) << transcripts();
    }
    host.reset();
    sim.reset();
    vdev.reset();
    usbmuxd.reset();
  }
}

// An Android phone: the debug bridge lists it, its ports are forwarded (here the phone
// simulator listens on the forwarded ports itself), the probe finds it and a slot streams it.
TEST_F(EndToEnd, AndroidPhoneThroughTheDebugBridgeStreams) {
  std::filesystem::create_directories(dir / "adb" / "bin");
  std::filesystem::create_symlink(FAKE_ADB_PATH, dir / "adb" / "bin" / "adb");
  FILE* devices = std::fopen((dir / "adb" / "devices").c_str(), "w");
  ASSERT_NE(devices, nullptr);
  std::fputs("List of devices attached\nR58M123 ; reboot\tdevice\n\n", devices);
  std::fclose(devices);
  setenv("FAKE_ADB_DIR", (dir / "adb").c_str(), 1);
  setenv("PATH", ((dir / "adb" / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

  startVdev({});
  startSim({"--info-port", "4600", "--stream-port", "4699"});
  startHost();
  EXPECT_FALSE(host->waitForText("status slot=0 value=3", 20).empty()) << transcripts();
  EXPECT_FALSE(host->waitForText("name=\"Sim phone [USB]\" current=1", 10).empty()) << transcripts();
  EXPECT_FALSE(statsWith(30, 15).empty()) << transcripts();
  host->stop(10);  // the host ends the library, whose watcher undoes its forwards
  std::ifstream log(dir / "adb" / "log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The serial stays one word, whatever it holds.
  EXPECT_NE(all.find("<-s><R58M123 ; reboot><forward><tcp:4600><tcp:4697>"), std::string::npos) << all;
  EXPECT_NE(all.find("<-s><R58M123 ; reboot><forward><tcp:4699><tcp:4699>"), std::string::npos) << all;
  EXPECT_NE(all.find("<-s><R58M123 ; reboot><forward><--remove><tcp:4600>"), std::string::npos) << all;
  EXPECT_NE(all.find("<-s><R58M123 ; reboot><forward><--remove><tcp:4699>"), std::string::npos) << all;
  // The server was running before the library came: it is the user's and stays.
  EXPECT_EQ(all.find("<kill-server>"), std::string::npos) << all;
}

struct MediaCase {
  const char* name;
  int cameraWidth, cameraHeight;
  int phoneWidth, phoneHeight;
  int layout;
};

void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

class MediaEndToEnd : public EndToEnd, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(MediaEndToEnd, EveryPictureArrivesInOrderAndTheIdlePictureReturns) {
  const MediaCase& c = GetParam();
  std::string source = std::to_string(c.phoneWidth) + "x" + std::to_string(c.phoneHeight);
  startVdev({"--width", std::to_string(c.cameraWidth), "--height", std::to_string(c.cameraHeight),
             "--layout", std::to_string(c.layout), "--source", source});
  startSim({"--formats", source + "@30"});
  startHost();
  host->write("connect 0 127.0.0.1");
  ASSERT_FALSE(host->waitForText("status slot=0 value=3", 15).empty()) << transcripts();
  std::string stats = statsWith(kSlowBuild ? 20 : 90, 30);
  ASSERT_FALSE(stats.empty()) << transcripts();
  if (!kSlowBuild) {
    EXPECT_EQ(field(stats, "missing"), 0) << stats;
    EXPECT_EQ(field(stats, "outoforder"), 0) << stats;
    EXPECT_EQ(field(stats, "torn"), 0) << stats;
  }
  EXPECT_EQ(field(stats, "mismatch"), 0) << stats;
  EXPECT_EQ(field(stats, "width"), c.cameraWidth) << stats;
  EXPECT_GT(field(stats, "audio_samples"), 0) << stats;

  // The phone goes away: pictures keep coming (the idle picture) but carry no frame number.
  sim->stop();
  ASSERT_FALSE(host->waitForText("status slot=0 value=0", 15).empty()) << transcripts();
  // Later stats lines show the pictures growing while the numbered count stays. The last
  // numbered pictures may still be arriving at first: the baseline moves on until they stop.
  auto nextStats = [&] { return vdev->waitForText("stats slot=0", 30, vdev->lineCount()); };
  std::string a = nextStats(), b;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!a.empty() && std::chrono::steady_clock::now() < until) {
    b = nextStats();
    if (b.empty()) break;
    if (field(b, "numbered") != field(a, "numbered")) a = b;
    else if (field(b, "pictures") > field(a, "pictures") + 5) break;
  }
  ASSERT_FALSE(a.empty() || b.empty()) << transcripts();
  EXPECT_GT(field(b, "pictures"), field(a, "pictures") + 5) << a << "\n" << b;
  EXPECT_EQ(field(b, "numbered"), field(a, "numbered")) << a << "\n" << b;
}

INSTANTIATE_TEST_SUITE_P(Sizes, MediaEndToEnd,
                         ::testing::Values(MediaCase{"h264_640x360", 640, 360, 640, 360, 1},
                                           MediaCase{"h264_1080p", 1920, 1080, 1920, 1080, 1},
                                           MediaCase{"letterboxed_i420", 640, 480, 1920, 1080, 2},
                                           MediaCase{"letterboxed_bgr", 640, 480, 1280, 720, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
