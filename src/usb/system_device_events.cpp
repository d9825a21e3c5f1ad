#include "usb/system_device_events.h"

#include "common/platform/proc/resume_detector.h"
#include "common/platform/proc/uevent_source.h"

namespace engine {

SystemDeviceEvents::SystemDeviceEvents()
    : uevents_(UeventSource::create()), resume_(std::make_unique<ResumeDetector>()) {}

SystemDeviceEvents::~SystemDeviceEvents() = default;

DeviceEvent SystemDeviceEvents::next() {
  if (uevents_) {
    switch (uevents_->next()) {
      case UeventSource::Event::Arrival:
        return DeviceEvent::Arrival;
      case UeventSource::Event::Removal:
        return DeviceEvent::Removal;
      case UeventSource::Event::None:
        break;
    }
  }
  // Looked at after the device announcements are drained, so a resume is the last word.
  return resume_->resumed() ? DeviceEvent::Resume : DeviceEvent::None;
}

}  // namespace engine
