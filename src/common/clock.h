#pragma once

namespace engine {

// Seconds since the first use of the process-wide monotonic counter.
double monotonicSeconds();

void sleepMilliseconds(unsigned milliseconds);

// The time a component reads and sleeps by, so that its tests can run it on a clock of their own.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual double now() = 0;
  virtual void sleep(unsigned milliseconds) = 0;
};

}  // namespace engine
