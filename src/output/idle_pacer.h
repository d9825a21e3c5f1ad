#pragma once
// Spaces the idle pictures of all slots: after each one the pacing thread waits until 0.1 s
// have passed since the time taken at the previous picture's wait.

#include <atomic>

#include "common/clock.h"

namespace engine {

class IdlePacer {
 public:
  // clock: null for monotonicSeconds and sleepMilliseconds.
  explicit IdlePacer(PacingClock* clock = nullptr) : clock_(clock) {}
  // Called after an idle picture went out. The time is taken before the sleep and kept, so a
  // picture that follows a wait goes out at once after the next one. thenMs: a pause the caller
  // takes next anyway, slept in the same sleep (one wake-up instead of two).
  void pace(unsigned thenMs = 0);

 private:
  double now();
  PacingClock* const clock_;
  std::atomic<double> last_{0.0};
};

// The one pacer the slots share.
IdlePacer& sharedIdlePacer();

}  // namespace engine
