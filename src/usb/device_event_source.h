#pragma once
// What the USB watcher hears between its adb cycles: devices plugged in or pulled out, and
// the system waking from sleep. Read only by the watcher thread, never blocking.

namespace engine {

enum class DeviceEvent { None = 0, Arrival = 1, Removal = 2, Resume = 3 };

class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  // The next pending event, None when nothing is pending.
  virtual DeviceEvent next() = 0;
};

}  // namespace engine
