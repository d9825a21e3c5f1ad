#pragma once
// Points the settings folder at a fresh temporary directory and reads the error record back.

#include <cstdlib>
#include <optional>
#include <string>

#include "common/platform/settings_key.h"

namespace engine::testing {

inline void useTemporarySettings() {
  static const bool done = [] {
    char pattern[] = "/tmp/media-video-settings-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir != nullptr) setenv("TOVEK_SETTINGS_DIR", dir, 1);
    return true;
  }();
  (void)done;
}

// The stored record ("we:<place>:<code>"), removed so that the next note is kept.
inline std::optional<std::string> takeErrorRecord() {
  useTemporarySettings();
  auto key = SettingsKey::open(true);
  if (!key) return std::nullopt;
  char text[256];
  const auto read = key->readString("erd", text, sizeof text);
  key->deleteValue("erd");
  if (read != SettingsKey::ReadResult::Ok) return std::nullopt;
  return std::string(text);
}

}  // namespace engine::testing
