#pragma once

#include <cstdint>

namespace engine {

// What the camera output relays from the application that uses the virtual camera.
class CameraControlListener {
 public:
  virtual ~CameraControlListener() = default;
  virtual void onControlValue(int32_t value) = 0;
  virtual void onControlSwitch(bool on) = 0;
};

}  // namespace engine
