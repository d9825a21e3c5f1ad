#include "microphone_queue.h"

#include <algorithm>

namespace engine::devices {

void MicrophoneQueue::drain(double now) {
  if (last_ >= 0 && now > last_) queued_ = std::max(0.0, queued_ - (now - last_) * bytesPerSecond_);
  if (last_ < 0 || now > last_) last_ = now;
}

uint32_t MicrophoneQueue::write(uint64_t bytes, double now) {
  drain(now);
  // A device buffer has an end: beyond a minute the oldest sound is dropped.
  queued_ = std::min(queued_ + double(bytes), bytesPerSecond_ * 60.0);
  return uint32_t(std::min(queued_ + 0.5, double(UINT32_MAX)));
}

uint64_t MicrophoneQueue::queued(double now) {
  drain(now);
  return uint64_t(queued_ + 0.5);
}

}  // namespace engine::devices
