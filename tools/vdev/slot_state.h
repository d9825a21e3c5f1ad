#pragma once
// Everything one slot's camera and microphone share: what the application asks for, the
// latest picture, its counts, and the microphone's queue and recording.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frame_number_reader.h"
#include "microphone_queue.h"
#include "picture_format.h"
#include "slot_port.h"
#include "picture_stats.h"
#include "vdev_options.h"
#include "wav_writer.h"

namespace engine::vdev {

using namespace engine::devices;  // the device side shared with the daemon


class SlotState : public SlotPort {
 public:
  SlotState(int slot, const VdevOptions& options);

  int slot() const override { return slot_; }

  CameraSettings settings() const override;
  void setConsumer(bool on);
  void setSize(int32_t width, int32_t height);
  void setLayout(int32_t layout);
  void setFps(float fps);
  void setControl(int32_t value, int32_t controlSwitch);

  void onPicture(const uint8_t* data, size_t length, const PictureFormat& format, std::optional<float> pictureTime,
                 const Recheck* recheck) override;

  // Writes the latest picture as PNG; prints a "snapshot" line. False without a picture.
  bool snapshot(const std::string& path);

  // Microphone: bytes of 16-bit samples written; returns bytes queued afterwards.
  uint32_t onAudio(const uint8_t* samples, size_t bytes) override;
  bool startWav(const std::string& path);
  void finishWav();

  void printStats();

 private:
  const int slot_;
  const bool verbose_;
  FrameNumberReader reader_;

  mutable std::mutex settingsLock_;
  CameraSettings settings_;

  std::mutex pictureLock_;
  std::unique_ptr<uint8_t[]> latest_;  // one picture at the largest size, allocated once
  size_t latestLength_ = 0;
  PictureFormat latestFormat_;
  bool hasPicture_ = false;
  PictureStats stats_;
  uint64_t mismatches_ = 0;

  std::mutex audioLock_;
  MicrophoneQueue queue_;
  WavWriter wav_;
  std::string wavPath_;
  uint64_t audioSamples_ = 0;
  uint64_t audioWrites_ = 0;
};

}  // namespace engine::vdev
