#pragma once
// Answers to the engine's control calls on one slot's camera and microphone sockets.

#include <atomic>
#include <cstdint>

#include "common/platform/ipc/device_server.h"
#include "picture_format.h"
#include "slot_state.h"
#include "vdev_options.h"

namespace engine::vdev {

class CameraDevice {
 public:
  CameraDevice(SlotState& state, const VdevOptions& options) : state_(state), options_(options) {}
  bool handle(const DeviceServer::Call& call, uint32_t& returned);

  // The format the engine sends pictures in, as it derives it from our replies.
  PictureFormat pictureFormat(const CameraSettings& settings) const;

 private:
  void writeFormat(uint8_t* out, const CameraSettings& s) const;

  SlotState& state_;
  const VdevOptions& options_;
};

class MicrophoneDevice {
 public:
  MicrophoneDevice(SlotState& state, const VdevOptions& options) : state_(state), options_(options) {}
  bool handle(const DeviceServer::Call& call, uint32_t& returned);

 private:
  SlotState& state_;
  const VdevOptions& options_;
};

// 100 ns units per picture; 0 stands for 30 per second.
uint32_t frameInterval(float fps);

}  // namespace engine::vdev
