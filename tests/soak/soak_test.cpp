// Long runs and faults through real processes: phone simulators, the library inside the host
// tool and the virtual device. Runs in a network namespace of its own (loopback only); without
// the rights to make one it skips.
//
// The soak: hundreds of connects by address, each to a slot chosen in turn, so the phone moves
// from slot to slot and slots drop one phone for another; then all four slots stream at once.
// Every picture carries the clock time it was made at, so whatever phone a slot shows, its
// numbers must only grow. At the end the host's descriptors, threads and memory are back where
// they were with the same four streams, and nothing of ours is left in /dev/shm.
// SOAK_CYCLES (default 200) and SOAK_HOLD (seconds of four streams, default 8) make it longer.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include "e2e/child_process.h"
#include "e2e/e2e_main.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSlots = 4;
// A sanitizer build runs every process many times slower: the virtual camera then reads pictures
// while they are rewritten (the section has no lock) and the sanitizer's allocator holds freed
// memory back. There the soak checks order, descriptors and threads, not tearing or memory.
#if defined(E2E_SLOW_BUILD)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
constexpr int kPhones = 5;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Usage {
  long fds = 0, threads = 0, rssKb = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++u.fds;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> u.threads;
    else if (key == "VmRSS:") status >> u.rssKb;
    else status.ignore(1 << 12, '\n');
  }
  return u;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inOwnNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    dir = std::filesystem::temp_directory_path() / ("engine-soak-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "devices");
    setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
    setenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str(), 1);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    tag = "soak" + std::to_string(getpid());
    setenv("TOVEK_IPC_TAG", tag.c_str(), 1);
    std::string path = std::string(E2E_FAKE_BIN) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    for (auto& p : phones) stopChecked(p.get(), 0);
    stopChecked(host.get(), 10);
    stopChecked(vdev.get(), 0);
    stopChecked(usbmuxd.get(), 0);
    phones.clear();
    host.reset();
    vdev.reset();
    usbmuxd.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    removeOurSharedMemory();
  }
  void stopChecked(ChildProcess* p, double grace) {
    if (!p) return;
    p->stop(grace);
    for (const std::string& line : p->lines())
      EXPECT_TRUE(line.find("Sanitizer") == std::string::npos && line.find("runtime error") == std::string::npos)
          << p->transcript();
  }
  std::vector<std::string> ourSharedMemory() {
    std::vector<std::string> found;
    std::error_code ec;
    std::string prefix = "tovek-" + std::to_string(geteuid()) + "-" + tag + "-";
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().filename());
    return found;
  }
  void removeOurSharedMemory() {
    std::error_code ec;
    for (const std::string& n : ourSharedMemory()) std::filesystem::remove("/dev/shm/" + n, ec);
  }

  void startVdev() {
    vdev = std::make_unique<ChildProcess>(std::vector<std::string>{VDEV_PATH, "--slots", "0,1,2,3", "--mode",
                                                                   "section", "--consumer", "on", "--stats", "0"});
    ASSERT_FALSE(vdev->waitForText("ready", 10).empty()) << vdev->transcript();
  }
  // Phone k listens on 127.0.0.(k+1), info port 4697 and stream port 4699, as a phone does.
  std::unique_ptr<ChildProcess> startPhone(int k, std::vector<std::string> extra = {}) {
    char id[33];
    std::snprintf(id, sizeof id, "%02x%030d", 0x10 + k, 0);
    std::vector<std::string> args = {PHONE_SIM_PATH, "--bind", address(k), "--id", id, "--name", "Phone " + std::to_string(k),
                                     "--formats", "320x180@30", "--clock-numbers"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ChildProcess>(args);
    EXPECT_FALSE(p->waitForText("ready", 10).empty()) << p->transcript();
    return p;
  }
  static std::string address(int k) { return "127.0.0." + std::to_string(k + 1); }
  void startHost() {
    host = std::make_unique<ChildProcess>(
        std::vector<std::string>{HOST_PATH, "--library", ENGINE_LIBRARY, "--slots", std::to_string(kSlots)});
    ASSERT_FALSE(host->waitForText("ready", 10).empty()) << host->transcript();
    for (int s = 0; s < kSlots; ++s) {
      host->write("open");
      ASSERT_FALSE(host->waitForText("opened " + std::to_string(s), 10).empty()) << host->transcript();
    }
  }
  // Connects slot s to phone k by address; true once the slot streams (again) after the command.
  bool connect(int s, int k, double bound = 20) {
    size_t from = host->lineCount();
    host->write("connect " + std::to_string(s) + " " + address(k));
    return !host->waitForText("status slot=" + std::to_string(s) + " value=3", bound, from).empty();
  }
  // The newest stats line of slot s, asked for now.
  std::string stats(int s) {
    size_t from = vdev->lineCount();
    vdev->write("stats");
    return vdev->waitForText("stats slot=" + std::to_string(s) + " ", 10, from);
  }
  bool hostAnswers() {
    size_t from = host->lineCount();
    host->write("wait-status 0 0 0");
    return !host->waitForText("wait-status slot=0 value=0", 10, from).empty();
  }
  std::string transcripts() {
    std::string all;
    for (auto* p : {host.get(), vdev.get(), usbmuxd.get()})
      if (p) all += p->transcript();
    for (auto& p : phones) all += p->transcript();
    return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
  }

  std::filesystem::path dir;
  std::string tag;
  std::unique_ptr<ChildProcess> vdev, host, usbmuxd;
  std::vector<std::unique_ptr<ChildProcess>> phones;
};

TEST_F(Soak, CyclesAndFourSlotsLeaveNothingBehind) {
  const int cycles = envInt("SOAK_CYCLES", 200);
  const int hold = envInt("SOAK_HOLD", 8);
  startVdev();
  for (int k = 0; k < kPhones; ++k) phones.push_back(startPhone(k));
  startHost();

  // Four streams: the state the run starts from and comes back to.
  auto fourStreams = [&] {
    for (int s = 0; s < kSlots; ++s) ASSERT_TRUE(connect(s, s)) << "slot " << s << "\n" << transcripts();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let every stream settle before measuring
  };
  fourStreams();
  if (HasFatalFailure()) return;
  const Usage before = usageOf(host->pid());

  const auto start = Clock::now();
  int done = 0;
  for (int c = 0; c < cycles; ++c) {
    // Phone and slot move at different strides: phones go from slot to slot, slots change phones.
    int k = c % kPhones, s = (c * 3 + c / kPhones) % kSlots;
    if (connect(s, k)) ++done;
    else ADD_FAILURE() << "cycle " << c << ": slot " << s << " did not stream phone " << k;
    if (HasFailure()) break;
  }
  const double cycleSeconds = seconds(start);

  fourStreams();
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  const Usage after = usageOf(host->pid());
  long long pictures = 0;
  for (int s = 0; s < kSlots; ++s) {
    std::string line = stats(s);
    ASSERT_FALSE(line.empty()) << vdev->transcript();
    EXPECT_GT(field(line, "numbered"), 0) << line;
    EXPECT_EQ(field(line, "outoforder"), 0) << line;
    if (!kSlowBuild) {
      EXPECT_EQ(field(line, "repeated"), 0) << line;
      // A reader held off the processor for longer than two pictures sees its copy overwritten;
      // the check exists for that and a real camera copies again. Rare, not never, on two busy
      // cores.
      EXPECT_LE(field(line, "torn") * 100, field(line, "pictures")) << line;
    }
    pictures += field(line, "numbered");
  }
  std::printf("soak: %d cycles in %.1f s, %d s of four streams, %lld numbered pictures\n", done, cycleSeconds, hold,
              pictures);
  std::printf("soak: host fds %ld -> %ld, threads %ld -> %ld, rss %ld -> %ld kB\n", before.fds, after.fds,
              before.threads, after.threads, before.rssKb, after.rssKb);
  EXPECT_LE(after.fds, before.fds + 2);
  EXPECT_LE(after.threads, before.threads + 2);
  if (!kSlowBuild) {
    EXPECT_LE(after.rssKb, before.rssKb + before.rssKb / 4 + 32 * 1024);
  }

  // The end: the host leaves by itself, the device cleans up, nothing of ours stays in /dev/shm.
  host->write("quit");
  ASSERT_FALSE(host->waitForText("bye", 30).empty()) << transcripts();
  stopChecked(host.get(), 10);
  vdev->write("quit");
  stopChecked(vdev.get(), 10);
  EXPECT_TRUE(ourSharedMemory().empty()) << ourSharedMemory().front();
}

// ---- faults: each with the outcome it must have, within a bound ----

class Fault : public Soak {
 protected:
  void SetUp() override {
    Soak::SetUp();
    if (IsSkipped()) return;
    startVdev();
  }
  // Slot 0 streams phone k started with `extra`.
  void streamFrom(int k, std::vector<std::string> extra = {}) {
    phones.push_back(startPhone(k, extra));
    if (!host) startHost();
    ASSERT_TRUE(connect(0, k)) << transcripts();
  }
  // True once slot 0 reports anything but Streaming after line `from`.
  bool leftStreaming(size_t from, double bound) {
    return !host->waitForLine([](const std::string& l) {
             return l.rfind("status slot=0 value=", 0) == 0 && l != "status slot=0 value=3";
           }, bound, from).empty();
  }
  bool picturesFlow(ChildProcess& device, double bound) {
    auto end = Clock::now() + std::chrono::duration<double>(bound);
    long long first = -1;
    while (Clock::now() < end) {
      size_t from = device.lineCount();
      device.write("stats");
      std::string line = device.waitForText("stats slot=0 ", 5, from);
      long long n = field(line, "numbered");
      if (first < 0) first = n;
      else if (n > first) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }
  void quitWithin(double bound) {
    auto start = Clock::now();
    host->write("quit");
    EXPECT_FALSE(host->waitForText("bye", bound).empty()) << transcripts();
    EXPECT_LT(seconds(start), bound);
  }
};

TEST_F(Fault, PhoneKilledMidMessage) {
  streamFrom(0, {"--die-in-frame", "15"});
  size_t from = host->lineCount();
  ASSERT_FALSE(phones[0]->waitForText("fault die", 20).empty()) << transcripts();
  // The half message is never handed on; the link ends and the slot gives the phone up.
  EXPECT_TRUE(leftStreaming(from, 15)) << transcripts();
  EXPECT_TRUE(hostAnswers());
  phones.push_back(startPhone(1));
  EXPECT_TRUE(connect(0, 1)) << transcripts();
  EXPECT_TRUE(picturesFlow(*vdev, 10)) << transcripts();
  quitWithin(20);
}

TEST_F(Fault, PhoneThatStopsReading) {
  // Many pings: each wants a reply, so the engine's sends fill the phone's window soon.
  streamFrom(0, {"--stop-reading-after", "1", "--ping-interval", "0.001"});
  ASSERT_FALSE(phones[0]->waitForText("fault stop reading", 10).empty()) << transcripts();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // A send on the host's thread waits at most its 4 s bound, however long the phone does not read.
  auto start = Clock::now();
  host->write("focus 0 0.5 0.5 1");
  EXPECT_TRUE(hostAnswers());
  EXPECT_LT(seconds(start), 9.0);
  EXPECT_TRUE(hostAnswers());
  quitWithin(20);
}

TEST_F(Fault, PhoneThatStopsSendingTimesOut) {
  streamFrom(0, {"--stop-sending-after", "1"});
  ASSERT_FALSE(phones[0]->waitForText("fault stop sending", 10).empty()) << transcripts();
  size_t from = host->lineCount(), phoneFrom = phones[0]->lineCount();
  auto start = Clock::now();
  // Ten seconds without a message end the link.
  EXPECT_FALSE(phones[0]->waitForLine([](const std::string& l) { return l.rfind("client closed", 0) == 0; }, 25,
                                      phoneFrom).empty())
      << transcripts();
  EXPECT_GT(seconds(start), 7.0);
  EXPECT_TRUE(leftStreaming(from, 10)) << transcripts();
  EXPECT_TRUE(hostAnswers());
  quitWithin(20);
}

TEST_F(Fault, HeaderAnnouncingMoreThanTheLimit) {
  // A video packet header announcing 4,000,001 bytes.
  streamFrom(0, {"--send", "raw:01093d08", "--send-delay", "1"});
  size_t from = host->lineCount();
  ASSERT_FALSE(phones[0]->waitForText("send report type=8 length=4", 10).empty()) << transcripts();
  EXPECT_FALSE(phones[0]->waitForLine([](const std::string& l) { return l.rfind("client closed", 0) == 0; }, 5).empty())
      << transcripts();
  EXPECT_TRUE(leftStreaming(from, 5)) << transcripts();
  // The failure is on record with the length and type it announced.
  std::string record;
  for (const auto& e : std::filesystem::directory_iterator(dir / "settings")) {
    std::ifstream f(e.path());
    record += std::string(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_NE(record.find("so.4000001.8"), std::string::npos) << record;
  EXPECT_TRUE(hostAnswers());
  quitWithin(20);
}

TEST_F(Fault, VirtualDeviceKilledOrStoppedWhileStreaming) {
  streamFrom(0);
  ASSERT_TRUE(picturesFlow(*vdev, 10)) << transcripts();
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    if (kill) {
      ::kill(vdev->pid(), SIGKILL);
      vdev->stop();
    } else {
      vdev->write("quit");  // removes its section: the engine's is gone
      stopChecked(vdev.get(), 10);
    }
    EXPECT_TRUE(hostAnswers());
    startVdev();
    EXPECT_TRUE(picturesFlow(*vdev, 15)) << transcripts();
  }
  quitWithin(20);
}

TEST_F(Fault, SectionShrunkByTheCameraSideWhileStreaming) {
  streamFrom(0);
  ASSERT_TRUE(picturesFlow(*vdev, 10)) << transcripts();
  const std::string section = "/dev/shm/tovek-" + std::to_string(geteuid()) + "-" + tag + "-242C35CFE1974E5AB3C65625F6B417DD";
  ASSERT_TRUE(std::filesystem::exists(section));
  std::filesystem::resize_file(section, 4096);
  // The host lives on with the device lost; the camera side comes back with a whole section.
  EXPECT_TRUE(hostAnswers());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(hostAnswers());
  vdev->write("quit");
  vdev->stop(10);  // its own mapping lost the pages too: whatever it says on the way out is its own
  startVdev();
  EXPECT_TRUE(picturesFlow(*vdev, 15)) << transcripts();
  quitWithin(20);
}

TEST_F(Fault, UsbmuxdSocketGone) {
  const std::string socket = (dir / "usbmuxd").string();
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  usbmuxd = std::make_unique<ChildProcess>(std::vector<std::string>{FAKE_USBMUXD_PATH, "--socket", socket});
  ASSERT_FALSE(usbmuxd->waitForText("ready", 10).empty()) << usbmuxd->transcript();
  streamFrom(0);
  stopChecked(usbmuxd.get(), 0);
  std::filesystem::remove(socket);
  // Phones on the network go on; nothing waits for the service that went away.
  EXPECT_TRUE(picturesFlow(*vdev, 10)) << transcripts();
  phones.push_back(startPhone(1));
  EXPECT_TRUE(connect(0, 1)) << transcripts();
  quitWithin(20);
}

}  // namespace
}  // namespace e2e
