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

}  // namespace engine
