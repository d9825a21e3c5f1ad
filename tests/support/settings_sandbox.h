#pragma once
// A private, empty place for the error record and other settings while a test runs: a
// temporary settings folder on POSIX, the user's registry key (of the test's own Wine prefix)
// on Windows. Removed again when the sandbox goes.

#include <string>

namespace engine::testing_support {

class SettingsSandbox {
 public:
  SettingsSandbox();
  ~SettingsSandbox();
  SettingsSandbox(const SettingsSandbox&) = delete;
  SettingsSandbox& operator=(const SettingsSandbox&) = delete;
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
  std::string folder_;
};

}  // namespace engine::testing_support
