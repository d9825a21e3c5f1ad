/*
 * Log lines pass through a static callback into one process-wide list, which a test searches or
 * prints under a shared mutex. List and callback belong to no single instance, so captures must
 * not overlap: the first one destroyed would remove the callback for the other.
 */
#pragma once
// Collects the library's log lines for a test; installed for the test's lifetime.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace engine::test {

class LogCapture {
 public:
  LogCapture() {
    // Lines of an earlier capture outlive it in the static list, so they are dropped before
    // recording starts.
    clear();
    setLogCallback(&LogCapture::record);
  }
  ~LogCapture() { setLogCallback(nullptr); }

  void clear() {
    std::lock_guard lock(mutex());
    lines().clear();
  }
  // Waits up to "seconds" for a line at "level" that contains every one of "parts".
  bool waitFor(LogLevel level, std::vector<std::string> parts, double seconds = 10) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The list is searched at least once, even with seconds at 0. The lock is released before the
    // sleep so that record() can add lines.
    do {
      {
        std::lock_guard lock(mutex());
        for (const auto& [l, text] : lines()) {
          if (l != int32_t(level)) continue;
          if (std::all_of(parts.begin(), parts.end(),
                          [&](const std::string& p) { return text.find(p) != std::string::npos; }))
            return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mutex());
    std::string out;
    for (const auto& [l, text] : lines()) out += std::to_string(l) + " " + text + "\n";
    return out;
  }

 private:
  static void record(int32_t level, const char* text) {
    std::lock_guard lock(mutex());
    lines().emplace_back(level, text);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<int32_t, std::string>>& lines() {
    static std::vector<std::pair<int32_t, std::string>> l;
    return l;
  }
};

}  // namespace engine::test
