/*
 * Watches for Android phones on a thread of its own by running adb in cycles. Each cycle lists the
 * devices, forwards local ports to new ones, connects to every device's info port for its
 * announcement, and drops those that gave none; device events shorten or stretch the pause in
 * between. Only the watcher thread changes devices_, so it reads the list without lock_ but writes
 * under it, because attach reads from other threads. Listener calls are made with lock_ held, so a
 * listener must not call attach from inside one.
 */
#include "usb/usb_watcher.h"

#include "common/platform/proc/uevent_source.h"

#include "common/platform/net/sockets.h"

#include <system_error>

#include "common/clock.h"
#include "common/message_header.h"
#include "common/platform/proc/child_reaper.h"
#include "link/tcp_phone_link.h"
#include "usb/system_device_events.h"

namespace engine {

namespace {

constexpr double kProbeIdleTimeout = 10.0;

// What adb prints when a command had to start the server first.
bool startedTheServer(const std::string& output) {
  return output.find("daemon started successfully") != std::string::npos;
}

bool adbIsMissing(const std::string& output) {
  return output.find("adb: not found") != std::string::npos ||
         output.find("No such file or directory") != std::string::npos;
}

}  // namespace

UsbWatcher::UsbWatcher(AndroidPhoneListener* listener, UsbWatcherOptions options)
    : options_(std::move(options)), listener_(listener) {
  // Started in the body, when the members are initialised, because run uses them at once.
  thread_ = std::thread([this] { run(); });
}

UsbWatcher::~UsbWatcher() {
  // Must come before the join: the loops and adb waits of the thread end only when this clears.
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

std::string UsbWatcher::adb(const std::vector<std::string>& words, bool waitForOutput) {
  std::string output = runAdb(options_.adbProgram, words, waitForOutput, running_, options_.adbTiming);
  // Only the listing is checked, since the other commands run without reading their output.
  if (words.size() == 1 && words[0] == "devices" && startedTheServer(output)) startedServer_ = true;
  return output;
}

void UsbWatcher::finishAdb() {
  // running_ is clear already, so these commands get a flag of their own, and one deadline
  // bounds them all.
  const std::atomic<bool> go{true};
  // With 3000 ms in all, a first command that takes 1200 leaves the next at most 1800. Once the
  // time is used up, commands are still started but no longer waited for.
  const double deadline = monotonicSeconds() + options_.teardownMilliseconds / 1000.0;
  auto run = [&](const std::vector<std::string>& words) {
    AdbCommandTiming timing = options_.adbTiming;
    double left = deadline - monotonicSeconds();
    timing.exitWaitMilliseconds = left > 0 ? int(left * 1000.0) : 0;
    runAdb(options_.adbProgram, words, false, go, timing);
  };
  // The server may be the user's: only what this watcher set up is undone.
  for (const auto& [port, serial] : forwards_) run({"-s", serial, "forward", "--remove", "tcp:" + std::to_string(port)});
  forwards_.clear();
  // A logoff or shutdown leaves the server to the system.
  if (startedServer_ && !systemSessionEnding()) run({"kill-server"});
  // Whatever time is left goes to collecting children that were still running when their own wait
  // ended.
  double left = deadline - monotonicSeconds();
  reapAll(left > 0 ? int(left * 1000.0) : 0);
}

void UsbWatcher::run() {
  if (adbIsMissing(adb({"devices"}, true))) {
    finishAdb();
    finished_.store(true);
    return;
  }
  if (!options_.events) options_.events = std::make_unique<SystemDeviceEvents>();
  DeviceEvent deviceEvent = DeviceEvent::None;
  while (running_.load()) {
    cycle();
    // The first event of any kind ends this pause. After an arrival the next wait then holds the
    // following cycle back; without one it returns at once.
    wait(options_.quietSteps, deviceEvent, DeviceEvent::None, false);
    wait(options_.arrivalSteps, deviceEvent, DeviceEvent::Arrival, false);
    if (deviceEvent == DeviceEvent::Resume) {
      wait(options_.resumeSteps, deviceEvent, DeviceEvent::None, true);
      // The phones may have changed while the system slept: start afresh, telling no one.
      std::lock_guard<std::mutex> guard(lock_);
      // The next scan then finds every listed device new and forwards its ports again. forwards_
      // is kept, so teardown still removes the earlier ones.
      devices_.clear();
    }
    deviceEvent = DeviceEvent::None;
  }
  finishAdb();
  finished_.store(true);
}

void UsbWatcher::dispatchEvents(DeviceEvent& deviceEvent) {
  if (!options_.events) return;
  // Drains the queue and keeps the last event: an arrival followed by a removal counts as a
  // removal. An empty queue leaves the earlier value.
  for (DeviceEvent e; (e = options_.events->next()) != DeviceEvent::None;) deviceEvent = e;
}

// Up to steps pauses while running, and (unless ignoreEvent) while deviceEvent equals whileEvent.
void UsbWatcher::wait(int steps, DeviceEvent& deviceEvent, DeviceEvent whileEvent, bool ignoreEvent) {
  for (int i = 0; i < steps && running_.load() && (ignoreEvent || deviceEvent == whileEvent); ++i) {
    dispatchEvents(deviceEvent);
    sleepMilliseconds(options_.stepMilliseconds);
  }
}

// The order matters: scan gives new devices the port that probeAll connects to, and
// removeUnconfirmed goes by the marks probeAll has just set.
void UsbWatcher::cycle() {
  scan();
  probeAll();
  removeUnconfirmed();
}

void UsbWatcher::forward(const std::string& serial, uint16_t localPort, uint16_t phonePort) {
  if (localPort == 0) return;
  // Noted before the command runs, so teardown also removes a forward whose command was cut short.
  // A port used again simply takes its new serial.
  forwards_[localPort] = serial;
  adb({"-s", serial, "forward", "tcp:" + std::to_string(localPort), "tcp:" + std::to_string(phonePort)},
      false);
}

void UsbWatcher::scan() {
  std::vector<std::string> serials = adbDeviceSerials(adb({"devices"}, true));
  // A shutdown can cut the listing short, so it is not acted on.
  if (!running_.load()) return;
  size_t added;
  {
    std::lock_guard<std::mutex> guard(lock_);
    added = addNewAdbDevices(devices_, serials);
  }
  if (added == 0) return;
  // Every device gets its ports again; its own old port counts as taken, so known devices
  // move up and the new ones take the lowest ports.
  for (size_t i = 0; i < devices_.size() && running_.load(); ++i) {
    {
      // Held only while a port is picked; the adb command below runs without it, so attach need
      // not wait for adb. Example: a known device on 4600 moves to 4601, and the new one after it
      // gets 4600.
      std::lock_guard<std::mutex> guard(lock_);
      devices_[i].infoPort = lowestFreePort(devices_, options_.infoPortBase, &AdbDevice::infoPort);
    }
    forward(devices_[i].serial, devices_[i].infoPort, kPhoneInfoPort);
    {
      std::lock_guard<std::mutex> guard(lock_);
      devices_[i].streamPort = lowestFreePort(devices_, options_.streamPortBase, &AdbDevice::streamPort);
    }
    forward(devices_[i].serial, devices_[i].streamPort, kPhoneStreamPort);
  }
}

void UsbWatcher::probeAll() {
  for (size_t i = 0; i < devices_.size() && running_.load(); ++i) probe(i);
}

void UsbWatcher::probe(size_t index) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts as gone until it answers, so each early return below leaves the device to
    // removeUnconfirmed.
    devices_[index].unconfirmed = true;
  }
  uint16_t port = devices_[index].infoPort;
  if (port == 0) return;
  {
    TcpPhoneLink link(kProbeIdleTimeout, this);
    // Set before the link starts, or an answer arriving at once would be overwritten.
    probeState_.store(kProbeWaiting);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const PhoneId noPhone{};
    bool started = false;
    try {
      started = link.start(reinterpret_cast<const sockaddr*>(&address), &noPhone);
    } catch (const std::system_error&) {
      started = false;
    }
    if (!started) return;
    for (int i = 0; i < options_.probeSteps && probeState_.load() == kProbeWaiting && running_.load(); ++i)
      sleepMilliseconds(options_.stepMilliseconds);
  }  // the link is gone: captured_ is ours to read
  // Checked again after the link has ended, so an answer that came just after the last pause still
  // counts.
  if (probeState_.load() != kProbeAnswered) return;
  std::lock_guard<std::mutex> guard(lock_);
  AdbDevice& device = devices_[index];
  device.unconfirmed = false;
  device.announcement = captured_;
  // Reported after each successful probe, not just the first, so the listener hears of the same
  // phone once per cycle.
  if (running_.load() && listener_) {
    const StoredAnnouncement& a = device.announcement;
    listener_->androidPhoneAttached(a.id(), a.kind(), a.name().c_str(), device.streamPort);
  }
}

void UsbWatcher::removeUnconfirmed() {
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(devices_, [this](const AdbDevice& device) {
    if (!device.unconfirmed) return false;
    if (running_.load() && listener_) listener_->androidPhoneDetached(device.announcement.id());
    // A device adb still lists is added as new by the next scan and probed again.
    return true;
  });
}

void UsbWatcher::attach(AndroidPhoneListener* listener) {
  std::lock_guard<std::mutex> guard(lock_);
  // Swapped under lock_, so once attach returns no call to the previous listener is in progress or
  // will follow.
  listener_ = listener;
  if (listener == nullptr) return;
  for (const AdbDevice& device : devices_) {
    const StoredAnnouncement& a = device.announcement;
    // A zero kind means no announcement to pass on yet; such a phone is reported once a probe
    // succeeds.
    if (a.kind() != 0) listener->androidPhoneAttached(a.id(), a.kind(), a.name().c_str(), device.streamPort);
  }
}

void UsbWatcher::linkConnectFailed(PhoneLink&) {
  // An announcement already received stays received, even when the phone hangs up after it.
  int waiting = kProbeWaiting;
  probeState_.compare_exchange_strong(waiting, kProbeIdle);
}

void UsbWatcher::linkClosed(PhoneLink& link) { linkConnectFailed(link); }

void UsbWatcher::linkMessage(PhoneLink&, const uint8_t* message, size_t length) {
  if (length < kMessageHeaderSize || MessageHeader::read(message).type() != 1) return;
  captured_.copyFrom(message, length);
  // Stored after the copy, so whoever sees the answered state finds captured_ filled.
  probeState_.store(kProbeAnswered);
}

}  // namespace engine
