#pragma once
// The microphone's play-out buffer between the engine's writes and PipeWire's reads. It
// starts playing once a little sound is queued, plays silence (and fills up again) on an
// underrun, and trims a backlog that grew beyond its bound back to the target, oldest
// sound first, so the delay stays small and the engine sees a device that drains at the
// real rate.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace engine::devices {

class JitterBuffer {
 public:
  struct Limits {
    size_t targetSamples = 1920;  // 40 ms at 48 kHz: queued before play starts
    size_t maxSamples = 9600;     // 200 ms: beyond this the backlog is trimmed to the target
  };
  JitterBuffer() : JitterBuffer(Limits{}) {}
  explicit JitterBuffer(Limits limits);

  // Adds samples; returns the samples queued afterwards.
  size_t write(const int16_t* samples, size_t count);
  // Fills out with count samples: queued sound while playing, silence otherwise.
  // Returns the number of real samples given.
  size_t read(int16_t* out, size_t count);
  size_t queued() const;
  void clear();

  struct Counts {
    uint64_t underruns = 0;       // reads that ran out of sound while playing
    uint64_t trimmedSamples = 0;  // backlog dropped
    size_t peakSamples = 0;       // the most queued while playing, since the last clear
  };
  Counts counts() const;

 private:
  void dropOldest(size_t count);

  const Limits limits_;
  const size_t capacity_;
  std::unique_ptr<int16_t[]> ring_;  // allocated once
  mutable std::mutex lock_;
  size_t head_ = 0;  // next sample to read
  size_t size_ = 0;
  bool playing_ = false;
  Counts counts_;
};

}  // namespace engine::devices
