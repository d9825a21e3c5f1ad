#pragma once
// Notices that the system slept: the time spent suspended is counted by the boot-time clock
// but not by the monotonic one, so their difference grows across a sleep.

namespace engine {

class ResumeDetector {
 public:
  ResumeDetector();
  // True when the difference grew by more than 2 seconds since the previous look.
  bool resumed();

  // The rule alone, for given readings of the difference in seconds.
  static bool grewAcrossSleep(double previousGap, double currentGap) {
    return currentGap - previousGap > 2.0;
  }

 private:
  static double suspendedSeconds();
  double lastGap_;
};

}  // namespace engine
