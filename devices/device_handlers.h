#pragma once
// Answers to the engine's control calls on one slot's camera and microphone sockets.

#include <atomic>
#include <cstdint>

#include "common/platform/ipc/device_server.h"
#include "picture_format.h"
#include "slot_port.h"

namespace engine::devices {

class CameraDevice {
 public:
  CameraDevice(SlotPort& state, const DeviceAnswers& options) : state_(state), options_(options) {}
  bool handle(const DeviceServer::Call& call, uint32_t& returned);

  // The format the engine sends pictures in, as it derives it from our replies.
  PictureFormat pictureFormat(const CameraSettings& settings) const;

 private:
  void writeFormat(uint8_t* out, const CameraSettings& s) const;

  SlotPort& state_;
  const DeviceAnswers& options_;
};

class MicrophoneDevice {
 public:
  MicrophoneDevice(SlotPort& state, const DeviceAnswers& options) : state_(state), options_(options) {}
  bool handle(const DeviceServer::Call& call, uint32_t& returned);

 private:
  SlotPort& state_;
  const DeviceAnswers& options_;
};

// 100 ns units per picture; 0 stands for 30 per second.
uint32_t frameInterval(float fps);

}  // namespace engine::devices
