#pragma once
// The slot's virtual microphone: decoded sound goes out with one control call per block,
// and single samples are dropped when the device's queue stays long.

#include <array>
#include <cstdint>
#include <string>

#include "common/platform/ipc/device_file.h"
#include "output/device_contract.h"

namespace engine {

inline constexpr int kBacklogHistorySize = 100;
using BacklogHistory = std::array<uint32_t, kBacklogHistorySize>;

// Every step-th sample (after the first) is dropped; 0 keeps all. Derived from the queue
// lengths left in the device by the last 100 writes.
uint32_t backlogDropStep(const BacklogHistory& history);

class MicrophoneOutput {
 public:
  // Connects to the device; false on failure, lastError() holds the system error.
  bool open(const std::string& path);
  bool isOpen() const { return device_.isOpen(); }
  int lastError() const { return device_.lastError(); }
  // The user serving the device when the last open refused it for that (-1 otherwise).
  long long refusedPeer() const { return device_.refusedPeer(); }
  void close() { device_.close(); }

  // Start call (protocol 1, slot); its result does not matter to the caller.
  void start(int slot);
  // Status query; false when the call fails. status is the device's word (0 if it sent none).
  bool queryStatus(uint32_t& status);
  // Stop call, no input.
  void stop();

  // Sends one decoded block (16-bit samples, size in bytes; negative = decoding error, ignored).
  // Blocks longer than kMicrophoneBlockSamples go out in several calls.
  void onAudioPcm(const int16_t* samples, int32_t bytes);

  const BacklogHistory& backlogHistory() const { return history_; }
  uint32_t backlogWrites() const { return writes_; }

 private:
  void writeBlock(const int16_t* samples, uint32_t count);

  DeviceFile device_;
  BacklogHistory history_{};
  uint32_t writes_ = 0;
  int16_t block_[kMicrophoneBlockSamples] = {};
};

}  // namespace engine
