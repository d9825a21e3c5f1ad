#include "output/idle_pacer.h"

#include "common/clock.h"

namespace engine {

double IdlePacer::now() { return clock_ != nullptr ? clock_->now() : monotonicSeconds(); }

void IdlePacer::pace() {
  const double t = now();
  const double remaining = 0.1 - (t - last_.load());
  if (remaining > 0.001) {
    const auto ms = unsigned(remaining * 1000.0);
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
