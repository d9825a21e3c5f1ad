/*
 * Compares the boot-time clock's lead over the monotonic clock with the lead at the previous look;
 * each look stores its reading, so one sleep is reported once.
 */
#include "common/platform/proc/resume_detector.h"

#include <time.h>

namespace engine {

namespace {

double seconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

// Starting from the present gap keeps sleeps before construction from being reported.
ResumeDetector::ResumeDetector() : lastGap_(suspendedSeconds()) {}

double ResumeDetector::suspendedSeconds() {
  return seconds(CLOCK_BOOTTIME) - seconds(CLOCK_MONOTONIC);
}

bool ResumeDetector::resumed() {
  double gap = suspendedSeconds();
  bool slept = grewAcrossSleep(lastGap_, gap);
  lastGap_ = gap;
  return slept;
}

}  // namespace engine
