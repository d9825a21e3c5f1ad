#pragma once
// Follows the iOS devices usbmuxd announces, reads each one's PhoneAnnouncement from its
// info port (4697, else the stream port 4699) until it announces a non-zero kind, and
// reports devices to an IosPhoneListener.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/phone_id.h"
#include "link/link_listener.h"
#include "usb/ios_link.h"
#include "usb/ios_phone_listener.h"
#include "usb/ios_device_table.h"

namespace engine {

struct UsbmuxWatcherOptions {
  double probeInterval = 2.0;        // seconds between probes of a device still unannounced
  unsigned stepMilliseconds = 100;   // pause between turns of the watcher thread
  unsigned probeReceiveMilliseconds = 200;
  // The clock probes are timed by; a harness gives one of its own.
  double (*clock)() = monotonicSeconds;
  // false: no thread; the constructor subscribes and the owner calls turn() (a harness that
  // runs the loop step by step without waiting).
  bool ownThread = true;
};

class UsbmuxWatcher {
 public:
  static constexpr uint16_t kInfoPort = 4697;

  // Starts the watcher thread at once; listener may be null.
  explicit UsbmuxWatcher(IosPhoneListener* listener, UsbmuxWatcherOptions options = {});
  // Ends the thread and cancels the usbmuxd subscription, so that the library never calls
  // into a destroyed watcher.
  ~UsbmuxWatcher();
  UsbmuxWatcher(const UsbmuxWatcher&) = delete;
  UsbmuxWatcher& operator=(const UsbmuxWatcher&) = delete;

  // Stores listener; a non-null one hears every device that announced a non-zero kind
  // again. Once attach returns, no report to the previous listener is in progress.
  void attach(IosPhoneListener* listener);

  // True when usbmuxd lists the handle as attached by cable.
  bool attachedByUsb(uint32_t handle) const;

  // An IosLink to the device's stream port, started; null when usbmuxd gives no connection.
  std::unique_ptr<IosLink> connectLink(const PhoneId& id, uint32_t handle, LinkListener* listener) const;

  // Handles of the devices known now, in order of arrival.
  std::vector<uint32_t> deviceHandles() const;
  // True once the subscription to usbmuxd's device events is in place.
  bool subscribed() const { return subscribed_.load(); }

  // One turn of the loop: probes the devices that are due, reports the removals.
  void turn();

 private:
  bool subscribe();
  void run();
  void probe(uint32_t handle);

  const UsbmuxWatcherOptions options_;
  IosDeviceTable table_;

  std::mutex listenerLock_;  // held during every report, so attach waits for one in progress
  IosPhoneListener* listener_;

  void* subscription_ = nullptr;  // written by the thread, read by the destructor after join
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace engine
