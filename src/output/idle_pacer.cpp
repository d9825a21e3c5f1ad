/*
 * Sleeps out the rest of a 0.1 s interval, measured from one atomic time that callers of the same
 * pacer share.
 */
#include "output/idle_pacer.h"

#include "common/clock.h"

namespace engine {

double IdlePacer::now() { return clock_ != nullptr ? clock_->now() : monotonicSeconds(); }

void IdlePacer::pace(unsigned thenMs) {
  const double t = now();
  const double remaining = 0.1 - (t - last_.load());
  // The test also keeps a negative remainder out of the unsigned conversion.
  const unsigned ms = (remaining > 0.001 ? unsigned(remaining * 1000.0) : 0) + thenMs;
  if (ms > 0) {
    if (clock_ != nullptr) clock_->sleep(ms);
    else sleepMilliseconds(ms);
  }
  last_.store(t);
}

IdlePacer& sharedIdlePacer() {
  static IdlePacer pacer;
  return pacer;
}

}  // namespace engine
