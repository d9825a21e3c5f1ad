// A host loads the library, starts and ends it, unloads it and carries on: nothing of the
// library may still run then (its code is gone), and no adb it started may be left.

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/engine_api.h"
#include "e2e/e2e_main.h"
#include "e2e/leak_check.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Processes whose parent is this one, zombies included.
std::vector<int> childProcesses() {
  std::vector<int> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid()) children.push_back(pid);
  }
  return children;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Unload, HostCarriesOnAfterUnloadingTheLibrary) {
  if (!inOwnNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  const fs::path dir = fs::temp_directory_path() / ("engine-unload-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_symlink(FAKE_ADB_PATH, dir / "bin" / "adb");
  setenv("TOVEK_SETTINGS_DIR", (dir / "settings").c_str(), 1);
  setenv("TOVEK_DEVICE_DIR", (dir / "devices").c_str(), 1);
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "no-usbmuxd").string()).c_str(), 1);
  setenv("TOVEK_IPC_TAG", ("unload" + std::to_string(getpid())).c_str(), 1);
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  setenv("FAKE_ADB_DIR", dir.c_str(), 1);
  setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

  struct Case {
    const char* what;
    bool listingStartsServer;
    const char* serverStopSeconds;  // null: the stop ends at once
  } cases[] = {
      {"the user's server", false, nullptr},
      {"our server, stopped at once", true, nullptr},
      {"our server, slow to stop", true, "0.5"},
  };
  // A sanitizer runtime starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  const size_t threadsBefore = threadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "log");
    fs::remove(dir / "sleep-kill-server");
    if (c.listingStartsServer) std::ofstream(dir / "starts-server");
    if (c.serverStopSeconds) std::ofstream(dir / "sleep-kill-server") << c.serverStopSeconds;

    void* lib = dlopen(ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto initialize = reinterpret_cast<decltype(&EInitialize)>(dlsym(lib, "EInitialize"));
    auto uninitialize = reinterpret_cast<decltype(&EUninitialize)>(dlsym(lib, "EUninitialize"));
    ASSERT_TRUE(initialize && uninitialize);
    initialize(1, nullptr);
    // The adb watcher has asked for the device list.
    ASSERT_TRUE(waitUntil([&] { return readAll(dir / "log").find("<devices>") != std::string::npos; }, 20));
    uninitialize(0);
    EXPECT_EQ(threadCount(), threadsBefore) << "a thread of the library outlives its end";
    EXPECT_TRUE(childProcesses().empty()) << "an adb it ran is left";
    std::string log = readAll(dir / "log");
    EXPECT_EQ(log.find("<kill-server>") != std::string::npos, c.listingStartsServer) << log;

    // Once a load has been undone its system libraries' allocations count as leaks.
    if (&c == cases) {
      EXPECT_TRUE(noLeaksSoFar());
    }
    ASSERT_EQ(dlclose(lib), 0);
    EXPECT_EQ(dlopen(ENGINE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  }
  fs::remove_all(dir);
  ignoreLeaksOfUnloadedLibraries();
}

}  // namespace
}  // namespace e2e
