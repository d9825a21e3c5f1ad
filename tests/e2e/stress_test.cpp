// Two slots, two simulated phones and a host that never rests: while the phones connect,
// are taken from one slot by the other and come and go, a thread keeps calling the exports.
// Afterwards both slots still stream, teardown leaves no thread behind and the library
// unloads. Bounded in time; the sanitizer builds make it their check for races and leaks.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/engine_api.h"
#include "e2e/child_process.h"
#include "e2e/e2e_main.h"
#include "e2e/leak_check.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

#if defined(E2E_SLOW_BUILD)
constexpr double kSlowdown = 4;
#else
constexpr double kSlowdown = 1;
#endif
constexpr int kCycles = 300;
constexpr double kCycleSeconds = 40;  // whichever ends first

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The exports, looked up in the loaded library.
struct Api {
  decltype(&EInitialize) initialize;
  decltype(&EUninitialize) uninitialize;
  decltype(&EOpen) open;
  decltype(&SetCallback) setCallback;
  decltype(&ESelectPhone) selectPhone;
  decltype(&ESetActiveIdx) setActive;
  decltype(&ESetBlank) setBlank;
  decltype(&ESetVideoFormat) setVideoFormat;
  decltype(&ERefresh) refresh;
  decltype(&EFocus) focus;
  decltype(&EFocusDistance) focusDistance;
  decltype(&ButtonEvent) buttonEvent;
  decltype(&EConnectAddress) connectAddress;
};

template <typename F>
bool find(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  return f != nullptr;
}

// What the host hears, per slot.
struct Heard {
  std::mutex lock;
  std::condition_variable changed;
  int32_t status[2] = {-1, -1};
  long statusCalls = 0;
};
Heard heard;

void onStatus(int32_t slot, int32_t value) {
  if (slot < 0 || slot > 1) return;
  std::lock_guard<std::mutex> g(heard.lock);
  heard.status[slot] = value;
  heard.statusCalls++;
  heard.changed.notify_all();
}
void onListItem(int32_t, int32_t, const char*, const char*, int32_t) {}
void onVideoSize(int32_t, int32_t, int32_t) {}
int32_t onChooseResolution(int32_t, const char*) { return 0; }

// Waits until both slots last reported value, or the time is up.
bool bothReport(int32_t value, double seconds) {
  std::unique_lock<std::mutex> g(heard.lock);
  return heard.changed.wait_for(g, std::chrono::duration<double>(seconds),
                                [&] { return heard.status[0] == value && heard.status[1] == value; });
}

// Up to `seconds` for the next status report, so that the cycles follow the library's pace.
void awaitNextStatus(double seconds) {
  std::unique_lock<std::mutex> g(heard.lock);
  long seen = heard.statusCalls;
  heard.changed.wait_for(g, std::chrono::duration<double>(seconds), [&] { return heard.statusCalls != seen; });
}

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inOwnNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    dir = fs::temp_directory_path() / ("engine-stress-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "devices");
    setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
    setenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str(), 1);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    setenv("TOVEK_IPC_TAG", ("stress" + std::to_string(getpid())).c_str(), 1);
    setenv("PATH", (std::string(E2E_FAKE_BIN) + ":" + std::getenv("PATH")).c_str(), 1);
  }
  void TearDown() override {
    for (auto* p : {simA.get(), simB.get(), vdev.get()}) {
      if (!p) continue;
      p->stop(0);
      for (const std::string& line : p->lines())
        EXPECT_TRUE(line.find("Sanitizer") == std::string::npos) << p->transcript();
    }
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::unique_ptr<ChildProcess> startSim(const char* address, const char* id, const char* name) {
    auto sim = std::make_unique<ChildProcess>(
        std::vector<std::string>{PHONE_SIM_PATH, "--bind", address, "--id", id, "--name", name});
    EXPECT_FALSE(sim->waitForText("stream-port", 10).empty()) << sim->transcript();
    return sim;
  }

  fs::path dir;
  std::unique_ptr<ChildProcess> vdev, simA, simB;
};

TEST_F(Stress, BusyHostTwoSlotsTwoPhones) {
  vdev = std::make_unique<ChildProcess>(
      std::vector<std::string>{VDEV_PATH, "--slots", "0,1", "--mode", "section", "--consumer", "on", "--stats", "0"});
  ASSERT_FALSE(vdev->waitForText("ready", 10).empty()) << vdev->transcript();
  // Each phone on an address of its own, so both keep the usual ports.
  const char* addressA = "127.0.0.2";
  const char* addressB = "127.0.0.3";
  const char* idTextA = "10";  // the first four bytes, little-endian
  const char* idTextB = "11";
  const char* idA = "0a000000000000000000000000000001";
  const char* idB = "0b000000000000000000000000000002";
  simA = startSim(addressA, idA, "Phone A");
  simB = startSim(addressB, idB, "Phone B");
  std::thread([] {}).join();  // a sanitizer runtime's own thread starts with the first thread
  const size_t threadsBefore = threadCount();

  void* lib = dlopen(ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  Api api{};
  ASSERT_TRUE(find(lib, "EInitialize", api.initialize) && find(lib, "EUninitialize", api.uninitialize) &&
              find(lib, "EOpen", api.open) && find(lib, "SetCallback", api.setCallback) &&
              find(lib, "ESelectPhone", api.selectPhone) && find(lib, "ESetActiveIdx", api.setActive) &&
              find(lib, "ESetBlank", api.setBlank) && find(lib, "ESetVideoFormat", api.setVideoFormat) &&
              find(lib, "ERefresh", api.refresh) && find(lib, "EFocus", api.focus) &&
              find(lib, "EFocusDistance", api.focusDistance) && find(lib, "ButtonEvent", api.buttonEvent) &&
              find(lib, "EConnectAddress", api.connectAddress));

  api.initialize(2, onStatus);
  for (uint32_t s = 0; s < 2; ++s)
    api.setCallback(s, nullptr, onVideoSize, onListItem, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    onChooseResolution);
  ASSERT_EQ(api.open(), 0);
  ASSERT_EQ(api.open(), 1);
  ASSERT_TRUE(bothReport(0, 10 * kSlowdown));
  api.setActive(0);

  // The busy host: every export that reaches a slot, over and over.
  std::atomic<bool> busy{true};
  std::thread host([&] {
    for (unsigned i = 0; busy.load(); ++i) {
      uint32_t slot = i % 2;
      if (i % 16 == 0) api.selectPhone(slot, (i / 16) % 2 ? idTextA : idTextB);
      if (i % 8 == 0) api.refresh();
      api.setVideoFormat(slot, int32_t(i % 10));
      api.focus(slot, 0.5f, 0.5f, uint8_t(i % 2));
      api.focusDistance(slot, int32_t(i % 3), 0.25f);
      api.buttonEvent(slot, 7, int32_t(i % 5));
      if (i % 32 == 0) api.setBlank(uint8_t((i / 32) % 2));
      if (i % 64 == 0) api.setActive(slot);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing, not waiting
    }
  });

  // The phones: connected by address, taken by the other slot, gone and back.
  const auto start = std::chrono::steady_clock::now();
  int cycles = 0;
  for (; cycles < kCycles; ++cycles) {
    if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(kCycleSeconds)) break;
    switch (cycles % 4) {
      case 0: api.connectAddress(0, addressA); break;
      case 1: api.connectAddress(1, addressB); break;
      case 2: api.selectPhone(1, idTextA); break;  // slot 1 takes slot 0's phone
      case 3: api.selectPhone(0, idTextB); break;
    }
    if (cycles % 50 == 49) {  // phone B goes away and comes back
      simB.reset();
      simB = startSim(addressB, idB, "Phone B");
    }
    awaitNextStatus(0.2 * kSlowdown);
  }
  busy = false;
  host.join();
  EXPECT_GT(cycles, 20);

  // Both slots still work: each streams a phone again (the phones may have dropped out of
  // the directory meanwhile, so they are entered by address once more).
  api.setBlank(0);
  api.connectAddress(0, addressA);
  api.connectAddress(1, addressB);
  EXPECT_TRUE(bothReport(3, 30 * kSlowdown)) << cycles << " cycles; " << heard.status[0] << " " << heard.status[1];

  api.uninitialize(1);
  api.uninitialize(0);
  EXPECT_EQ(threadCount(), threadsBefore) << "a thread of the library outlives its end";
  EXPECT_TRUE(noLeaksSoFar());
  ASSERT_EQ(dlclose(lib), 0);
  EXPECT_EQ(dlopen(ENGINE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  ignoreLeaksOfUnloadedLibraries();
}

}  // namespace
}  // namespace e2e
