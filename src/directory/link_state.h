#pragma once

#include <cstdint>

namespace engine {

enum class LinkState : int32_t {
  Idle = 0,
  Failed = 1,
  Connecting = 2,
  Streaming = 3,
  PasscodeRequired = 4,
};

// The state's name for logs and tools; "?" for a value outside the list.
inline const char* linkStateName(int32_t value) {
  static constexpr const char* names[] = {"Idle", "Failed", "Connecting", "Streaming", "PasscodeRequired"};
  return value >= 0 && value < 5 ? names[value] : "?";
}

}  // namespace engine
