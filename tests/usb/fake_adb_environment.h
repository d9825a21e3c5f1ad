#pragma once
// Puts the fake adb first on PATH (as "adb") and gives the test process its own settings
// folder, before any test starts a thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace engine::test {

class FakeAdbEnvironment : public ::testing::Environment {
 public:
  static inline std::string dir;  // FAKE_ADB_DIR: the fake's device list and its log

  void SetUp() override {
    dir = makeTempDir("adb");
    std::string bin = dir + "/bin";
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(FAKE_ADB_SCRIPT, bin + "/adb");
    const char* path = std::getenv("PATH");
    std::string newPath = bin + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", newPath.c_str(), 1);
    ::setenv("FAKE_ADB_DIR", dir.c_str(), 1);
    std::filesystem::create_directory(dir + "/settings");
    ::setenv("TOVEK_SETTINGS_DIR", (dir + "/settings").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static std::string logPath() { return dir + "/log"; }
  static std::vector<std::string> log() { return lines(readFile(logPath())); }
  static void setDevices(const std::string& text) { writeFile(dir + "/devices", text); }
  static void reset() {
    std::filesystem::remove(logPath());
    setDevices("");
    clearErrorRecord();
  }
};

}  // namespace engine::test
