#pragma once
// Every test runs against its own device folder, settings folder and shared-memory names.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace engine::test {

class TempWorld {
 public:
  TempWorld() {
    char pattern[] = "/tmp/tovek-output-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    root_ = made != nullptr ? made : "";
    devices_ = root_ + "/devices";
    std::filesystem::create_directories(devices_);
    std::filesystem::create_directories(root_ + "/settings");
    setenv("TOVEK_DEVICE_DIR", devices_.c_str(), 1);
    setenv("TOVEK_SETTINGS_DIR", (root_ + "/settings").c_str(), 1);
    static int counter = 0;
    char tag[48];  // not "t" + std::to_string(...): GCC 12 -O3 warns falsely (-Wrestrict) on that
    std::snprintf(tag, sizeof tag, "t%d_%d", int(getpid()), counter++);
    tag_ = tag;
    setenv("TOVEK_IPC_TAG", tag_.c_str(), 1);
  }
  ~TempWorld() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    // Named mutexes and events outlive their users by design; drop this world's ones.
    std::string prefix = "tovek-" + std::to_string(geteuid()) + "-" + tag_ + "-";
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path(), ec);
    }
  }
  const std::string& devices() const { return devices_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string devices_;
  std::string tag_;
};

}  // namespace engine::test
