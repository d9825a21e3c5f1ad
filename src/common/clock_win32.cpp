#include "common/clock.h"

#include <windows.h>

namespace engine {

// The performance counter, from the first use in the process.
double monotonicSeconds() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return double(f.QuadPart);
  }();
  static const LONGLONG start = [] {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return double(now.QuadPart - start) / frequency;
}

void sleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

}  // namespace engine
