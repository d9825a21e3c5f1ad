#include "common/platform/proc/resume_detector.h"

#include "common/platform/proc/device_window_win32.h"

namespace engine {

// The system says so (PBT_APMRESUMEAUTOMATIC, seen by the hidden window): no clocks to compare.
ResumeDetector::ResumeDetector() : lastGap_(0) {}

bool ResumeDetector::resumed() { return device_window::resumes.exchange(0) > 0; }

double ResumeDetector::suspendedSeconds() { return 0; }

}  // namespace engine
