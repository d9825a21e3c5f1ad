/*
 * Points TOVEK_SETTINGS_DIR at a fresh temporary folder until destruction, which unsets it and
 * deletes the folder.
 */
#include "support/settings_sandbox.h"

#include <stdlib.h>

#include <filesystem>

namespace engine::testing_support {

SettingsSandbox::SettingsSandbox() {
  char pattern[] = "/tmp/settings-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  // Stored before setenv, so the destructor still removes the folder if that fails.
  folder_ = pattern;
  ready_ = setenv("TOVEK_SETTINGS_DIR", pattern, 1) == 0;
}

SettingsSandbox::~SettingsSandbox() {
  unsetenv("TOVEK_SETTINGS_DIR");
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

}  // namespace engine::testing_support
