#include "picture_stats.h"

#include <algorithm>
#include <cmath>

namespace engine::vdev {

namespace {
constexpr uint32_t kNumberMask = 0xFFFFFF;
constexpr uint32_t kHalfRange = 0x800000;
// Far beyond any real delay change between two pictures in a row.
constexpr double kClockJumpSeconds = 0.5;
}  // namespace

void PictureStats::add(double arrival, std::optional<uint32_t> frameNumber, std::optional<double> delay,
                       bool shortPicture, bool torn) {
  if (tickStart_ < 0) tickStart_ = arrival;
  ++counts_.pictures;
  ++tickPictures_;
  if (shortPicture) ++counts_.shortPictures;
  if (torn) ++counts_.torn;
  if (frameNumber) {
    uint32_t n = *frameNumber & kNumberMask;
    ++counts_.numbered;
    if (!counts_.lastNumber) {
      ++counts_.inOrder;
      counts_.lastNumber = n;
    } else {
      uint32_t step = (n - *counts_.lastNumber) & kNumberMask;
      if (step == 0) {
        ++counts_.repeated;
      } else if (step < kHalfRange) {
        ++counts_.inOrder;
        counts_.missing += step - 1;
        counts_.lastNumber = n;
      } else {
        // A late picture: the last number in order stays, so one stray does not make
        // every later picture look out of order.
        ++counts_.outOfOrder;
      }
    }
  }
  if (delay) {
    // Idle pictures carry the engine's clock, streamed ones the phone's: a jump between
    // consecutive pictures is a change of clock, and the baseline starts again from it.
    if (lastDelay_ && std::abs(*delay - *lastDelay_) > kClockJumpSeconds) {
      minDelay_ = *delay;
      delaySum_ = 0;
      delayCount_ = 0;
    }
    lastDelay_ = *delay;
    minDelay_ = std::min(minDelay_, *delay);
    delaySum_ += *delay;
    ++delayCount_;
  }
}

PictureStats::Tick PictureStats::tick(double now) {
  Tick t;
  if (tickStart_ >= 0 && now > tickStart_) t.rate = double(tickPictures_) / (now - tickStart_);
  if (delayCount_) t.latencyMs = (delaySum_ / double(delayCount_) - minDelay_) * 1000.0;
  tickStart_ = now;
  tickPictures_ = 0;
  delaySum_ = 0;
  delayCount_ = 0;
  return t;
}

}  // namespace engine::vdev
