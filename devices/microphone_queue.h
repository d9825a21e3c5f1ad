#pragma once
// The microphone's play-out queue: what was written and has not yet drained at the
// device's sample rate.

#include <cstdint>

namespace engine::devices {

class MicrophoneQueue {
 public:
  explicit MicrophoneQueue(double samplesPerSecond = 48000.0) : bytesPerSecond_(samplesPerSecond * 2.0) {}

  // Adds bytes written at time now (seconds) and returns the bytes queued afterwards,
  // limited to what a 32-bit reply word holds.
  uint32_t write(uint64_t bytes, double now);
  uint64_t queued(double now);

 private:
  void drain(double now);

  double bytesPerSecond_;
  double queued_ = 0;
  double last_ = -1;
};

}  // namespace engine::devices
