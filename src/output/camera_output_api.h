#pragma once
// The engine's view of a slot's camera output, so that the engine's tests can put a fake in
// its place (see CameraOutputFactory).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "output/device_contract.h"
#include "output/frame_sink_output.h"

namespace engine {

class CameraControlListener;

class CameraOutputApi : public CameraTarget {
 public:
  // 0, or the negative code of the first failing set-up step (-1 .. -6).
  virtual int setUp() = 0;
  virtual void tearDown() = 0;
  // True while an application streams from the virtual camera.
  virtual bool consumerActive() = 0;
  // The engine sets streaming when a phone's stream starts and clears it when it ends.
  virtual void setStreaming(bool on) = 0;
  virtual void setBlank(bool on) = 0;
  // Decoded sound for the slot's microphone.
  virtual void onAudioPcm(const int16_t* samples, int32_t bytes) = 0;

  // For the format choice: whether the section path is taken, the camera side's
  // formatListSupported word (0 without a section), and the format list written under
  // formatLock (false when the lock was not obtained within timeoutMs).
  virtual uint32_t formatListSupported() const = 0;
  virtual bool writeFormatList(std::span<const SectionFormatEntry> formats, unsigned timeoutMs) = 0;
};

// Makes the camera output of a slot; the engine keeps one and its tests replace it.
using CameraOutputFactory =
    std::function<std::unique_ptr<CameraOutputApi>(int slot, CameraControlListener* listener)>;

}  // namespace engine
