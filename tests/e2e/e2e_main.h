#pragma once

#include <cstdlib>

namespace e2e {
// True in the network namespace of its own that main made for this test process.
inline bool inOwnNamespace() { return std::getenv("ENGINE_E2E_NETNS") != nullptr; }
}  // namespace e2e
