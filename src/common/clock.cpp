/*
 * Measures elapsed time and pauses the calling thread.
 */
#include "common/clock.h"

#include <chrono>
#include <thread>

namespace engine {

double monotonicSeconds() {
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
  // Set once, even with racing threads, and before the reading below, so results are never
  // negative.
  static const Clock::time_point start = Clock::now();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void sleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace engine
