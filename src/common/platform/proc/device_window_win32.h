#pragma once
// What the hidden window of the USB watcher has seen, process-wide: the window procedure
// writes it, the watcher thread reads and clears it.

#include <atomic>

namespace engine::device_window {

inline std::atomic<int> arrivals{0};
inline std::atomic<int> removals{0};
inline std::atomic<int> resumes{0};
inline std::atomic<bool> sessionEnding{false};

}  // namespace engine::device_window
