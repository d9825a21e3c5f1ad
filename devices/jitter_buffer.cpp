/*
 * A ring of 16-bit samples: head_ is the oldest one, size_ counts those queued, and the write
 * position is derived from both. The public methods take lock_, so the writing and reading sides
 * may be different threads. A write does not wait for room but discards sound, and read alone
 * decides when play starts or stops, apart from clear.
 */
#include "jitter_buffer.h"

#include <algorithm>
#include <cstring>

namespace engine::devices {

// The default limits give 9600 + 48000 = 57600 samples. ring_ is sized from capacity_, so
// capacity_ must stay declared before it.
JitterBuffer::JitterBuffer(Limits limits)
    : limits_(limits),
      // Room for the largest backlog plus one engine write of any sensible size.
      capacity_(std::max(limits.maxSamples, limits.targetSamples) + 48000),
      ring_(new int16_t[capacity_]()) {}

// The caller must hold lock_. The clamp keeps size_ from wrapping below zero.
void JitterBuffer::dropOldest(size_t count) {
  count = std::min(count, size_);
  head_ = (head_ + count) % capacity_;
  size_ -= count;
}

size_t JitterBuffer::write(const int16_t* samples, size_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  if (count == 0) return size_;
  if (count >= capacity_) {
    // Only the newest part of an oversized write can be kept.
    counts_.trimmedSamples += size_ + count - capacity_;
    samples += count - capacity_;
    count = capacity_;
    head_ = 0;
    size_ = 0;
  } else if (size_ + count > capacity_) {
    counts_.trimmedSamples += size_ + count - capacity_;
    dropOldest(size_ + count - capacity_);
  }
  size_t tail = (head_ + size_) % capacity_;
  // Two copies handle the wrap: with capacity 57600 and tail 57000, 960 samples go in as 600 at
  // the end and 360 at the start. Without a wrap the second copy has length 0.
  size_t first = std::min(count, capacity_ - tail);
  std::memcpy(ring_.get() + tail, samples, first * sizeof(int16_t));
  std::memcpy(ring_.get(), samples + first, (count - first) * sizeof(int16_t));
  size_ += count;
  // Cuts to the target, not to the maximum, so the next write does not trim again: 9000 queued
  // plus 960 is 9960, of which 8040 go and 1920 stay.
  if (size_ > limits_.maxSamples) {
    counts_.trimmedSamples += size_ - limits_.targetSamples;
    dropOldest(size_ - limits_.targetSamples);
  }
  if (playing_) counts_.peakSamples = std::max(counts_.peakSamples, size_);
  return size_;
}

size_t JitterBuffer::read(int16_t* out, size_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!playing_ && size_ >= limits_.targetSamples) playing_ = true;
  size_t given = 0;
  if (playing_) {
    given = std::min(count, size_);
    size_t first = std::min(given, capacity_ - head_);
    std::memcpy(out, ring_.get() + head_, first * sizeof(int16_t));
    std::memcpy(out + first, ring_.get(), (given - first) * sizeof(int16_t));
    dropOldest(given);
    // Emptying the buffer exactly is not an underrun; play goes on until a read finds too little.
    if (given < count) {
      // Ran dry: silence until enough is queued again, rather than a click per packet.
      ++counts_.underruns;
      playing_ = false;
    }
  }
  std::fill(out + given, out + count, int16_t(0));
  return given;
}

size_t JitterBuffer::queued() const {
  std::lock_guard<std::mutex> hold(lock_);
  return size_;
}

void JitterBuffer::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  head_ = 0;
  size_ = 0;
  playing_ = false;
  // underruns and trimmedSamples keep counting across a clear.
  counts_.peakSamples = 0;
}

JitterBuffer::Counts JitterBuffer::counts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return counts_;
}

}  // namespace engine::devices
