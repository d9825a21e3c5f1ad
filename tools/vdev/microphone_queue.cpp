#include "microphone_queue.h"

#include <algorithm>

namespace engine::vdev {

void MicrophoneQueue::drain(double now) {
  if (last_ >= 0 && now > last_) queued_ = std::max(0.0, queued_ - (now - last_) * bytesPerSecond_);
  if (last_ < 0 || now > last_) last_ = now;
}

uint32_t MicrophoneQueue::write(uint64_t bytes, double now) {
  drain(now);
  // A device buffer has an end: beyond a minute the oldest sound is dropped.
  queued_ = std::min(queued_ + double(bytes), std::max(bytesPerSecond_ * 60.0, double(bytes)));
  return uint32_t(std::min(queued_, double(UINT32_MAX)));
}

uint64_t MicrophoneQueue::queued(double now) {
  drain(now);
  return uint64_t(queued_);
}

}  // namespace engine::vdev
