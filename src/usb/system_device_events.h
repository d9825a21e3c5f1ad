#pragma once
// The host's own device events: kernel USB announcements and resume from sleep.

#include <memory>

#include "usb/device_event_source.h"

namespace engine {

class UeventSource;
class ResumeDetector;

class SystemDeviceEvents final : public DeviceEventSource {
 public:
  SystemDeviceEvents();
  ~SystemDeviceEvents() override;
  DeviceEvent next() override;

 private:
  std::unique_ptr<UeventSource> uevents_;  // null when the kernel's announcements are closed to us
  std::unique_ptr<ResumeDetector> resume_;
};

}  // namespace engine
