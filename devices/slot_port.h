#pragma once
// What one slot's camera and microphone devices need from whoever takes their pictures and
// sound: the settings the application asks for, and a place for each picture and sound block.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "output/device_contract.h"
#include "picture_format.h"

namespace engine::devices {

struct CameraSettings {
  int32_t width = 640;
  int32_t height = 360;
  float fps = 30.0f;
  int32_t layout = 1;
  bool consumer = true;
  int32_t controlValue = 0;
  int32_t controlSwitch = 0;
};

// How the devices answer the engine beyond the settings; tests bend these to shape faults.
struct DeviceAnswers {
  uint32_t protocol = 100;
  bool cameraStatusFails = false;
  uint32_t frameValid = 1;
  uint32_t frameReplyBytes = 28;
  uint32_t micStatus = 1;
  bool micStatusFails = false;
  uint32_t sectionVersion = 6;
  bool formatList = true;
  bool verbose = false;
};

class SlotPort {
 public:
  virtual ~SlotPort() = default;
  virtual int slot() const = 0;
  virtual CameraSettings settings() const = 0;

  // A word of the source that changes when the picture is overwritten under the copy.
  struct Recheck {
    const uint8_t* word;
    uint32_t expected;
  };
  // A picture as it arrived; length is what came. pictureTime is the producer's own stamp.
  virtual void onPicture(const uint8_t* data, size_t length, const PictureFormat& format,
                         std::optional<float> pictureTime, const Recheck* recheck) = 0;
  // 16-bit samples; returns the bytes still queued for playing afterwards.
  virtual uint32_t onAudio(const uint8_t* samples, size_t bytes) = 0;
  // The formats the engine lists for the camera (the size the phone is set to); none when
  // it lists none.
  virtual void onFormatList(const SectionFormatEntry* formats, uint32_t count) {
    (void)formats;
    (void)count;
  }
};

}  // namespace engine::devices
