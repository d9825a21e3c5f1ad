#pragma once
// Finds Android phones on USB through adb: lists the devices, forwards a local info port and
// stream port to each, reads each phone's PhoneAnnouncement through the info forward and
// reports the phone, with its local stream port, to an AndroidPhoneListener. Between cycles
// it waits for device arrival, removal or resume from sleep, which cut the wait short.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/link_listener.h"
#include "usb/adb_command.h"
#include "usb/adb_device_list.h"
#include "usb/android_phone_listener.h"
#include "usb/device_event_source.h"
#include "usb/stored_announcement.h"

namespace engine {

struct UsbWatcherOptions {
  std::string adbProgram = "adb";  // searched on PATH
  uint16_t infoPortBase = 4600;
  uint16_t streamPortBase = 4699;
  unsigned stepMilliseconds = 100;  // every wait below is made of such steps
  int quietSteps = 300;    // between cycles when nothing happens
  int arrivalSteps = 20;   // more after a device arrived
  int resumeSteps = 50;    // after a resume, before the device list is dropped
  int probeSteps = 20;     // for a phone's announcement
  AdbCommandTiming adbTiming;
  // What the watcher's end may take for undoing its forwards, stopping the server it started
  // and reaping every adb it ran; a command still running then is killed.
  int teardownMilliseconds = 5000;
  // Where device events come from; null: the system's USB announcements and resume.
  std::unique_ptr<DeviceEventSource> events;
};

class UsbWatcher final : public LinkListener {
 public:
  static constexpr uint16_t kPhoneInfoPort = 4697;
  static constexpr uint16_t kPhoneStreamPort = 4699;

  // Starts the watcher thread at once; listener may be null.
  explicit UsbWatcher(AndroidPhoneListener* listener, UsbWatcherOptions options = {});
  // Ends the thread and joins it. On its way out the thread removes the forwards it made and
  // stops the adb server only when its own "devices" started it; no adb it ran is left.
  ~UsbWatcher() override;
  UsbWatcher(const UsbWatcher&) = delete;
  UsbWatcher& operator=(const UsbWatcher&) = delete;

  // Stores listener; a non-null one hears every phone that announced a non-zero kind again.
  // Once attach returns, no report to the previous listener is in progress.
  void attach(AndroidPhoneListener* listener);

  // True once the watcher thread has returned (early, when adb is missing per its first
  // output, or after destruction began).
  bool finished() const { return finished_.load(); }

  // The probe links' reports, on their threads.
  void linkConnected(PhoneLink&) override {}
  void linkConnectFailed(PhoneLink&) override;
  void linkClosed(PhoneLink&) override;
  void linkMessage(PhoneLink& link, const uint8_t* message, size_t length) override;

 private:
  enum ProbeState : int { kProbeIdle = 0, kProbeWaiting = 1, kProbeAnswered = 2 };

  void run();
  void cycle();
  void scan();
  void probeAll();
  void probe(size_t index);
  void removeUnconfirmed();
  void dispatchEvents(DeviceEvent& deviceEvent);
  void wait(int steps, DeviceEvent& deviceEvent, DeviceEvent whileEvent, bool ignoreEvent);
  std::string adb(const std::vector<std::string>& words, bool waitForOutput);
  void forward(const std::string& serial, uint16_t localPort, uint16_t phonePort);
  void finishAdb();

  UsbWatcherOptions options_;
  std::mutex lock_;  // guards listener_ and changes of devices_; held during every report
  AndroidPhoneListener* listener_;
  std::vector<AdbDevice> devices_;  // changed only by the watcher thread
  // Watcher thread only: local port -> serial of every forward made, and whether one of our
  // "devices" started the adb server.
  std::map<uint16_t, std::string> forwards_;
  bool startedServer_ = false;

  std::atomic<int> probeState_{kProbeIdle};
  StoredAnnouncement captured_;  // written by a probe link before probeState_ becomes 2

  std::atomic<bool> running_{true};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace engine
