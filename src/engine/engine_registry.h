#pragma once
// The process-wide table through which the slots find each other.

#include <array>
#include <mutex>

namespace engine {

class EngineCore;

inline constexpr int kMaxSlots = 4;

struct EngineRegistry {
  std::mutex lock;  // held only to read or change entries, never across a call that can block
  std::array<EngineCore*, kMaxSlots> entries{};
};

EngineRegistry& engineRegistry();

}  // namespace engine
