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
#include "picture_stats.h"
#include "vdev_options.h"
#include "wav_writer.h"

namespace engine::vdev {

struct CameraSettings {
  int32_t width = 640;
  int32_t height = 360;
  float fps = 30.0f;
  int32_t layout = 1;
  bool consumer = true;
  int32_t controlValue = 0;
  int32_t controlSwitch = 0;
};

class SlotState {
 public:
  SlotState(int slot, const VdevOptions& options);

  int slot() const { return slot_; }

  CameraSettings settings() const;
  void setConsumer(bool on);
  void setSize(int32_t width, int32_t height);
  void setLayout(int32_t layout);
  void setFps(float fps);
  void setControl(int32_t value, int32_t controlSwitch);

  // A picture as it arrived. length is what came (bounded by the caller's buffer);
  // pictureTime is the producer's own time stamp, when it has one. The picture is copied,
  // then recheck (when given) tells whether the source changed under the copy.
  struct Recheck {
    const uint8_t* word;  // a 32-bit field of the source
    uint32_t expected;
  };
  void onPicture(const uint8_t* data, size_t length, const PictureFormat& format, std::optional<float> pictureTime,
                 const Recheck* recheck = nullptr);

  // Writes the latest picture as PNG; prints a "snapshot" line. False without a picture.
  bool snapshot(const std::string& path);

  // Microphone: bytes of 16-bit samples written; returns bytes queued afterwards.
  uint32_t onAudio(const uint8_t* samples, size_t bytes);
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
