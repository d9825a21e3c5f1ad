#pragma once

namespace engine {

// Seconds since the first use of the process-wide monotonic counter.
double monotonicSeconds();

void sleepMilliseconds(unsigned milliseconds);

}  // namespace engine
