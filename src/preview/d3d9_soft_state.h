#pragma once
// State shared by the parts of the software graphics layer (Linux).

#include <atomic>
#include <cstdint>
#include <mutex>

#include "preview/d3d9_device.h"

namespace engine {

struct SoftD3dState {
  std::mutex lock;  // guards config
  SoftD3dConfig config;
  // Devices made before the current generation are lost.
  std::atomic<uint64_t> lossGeneration{0};
  std::atomic<bool> systemLost{false};
};

SoftD3dState& softD3dState();

}  // namespace engine
