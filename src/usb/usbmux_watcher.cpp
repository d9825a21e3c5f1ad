/*
 * The usbmuxd callback and the listener's reports meet only in table_: the callback records
 * arrivals and removals there, and turn() later probes the due devices and makes the reports.
 * turn() runs on the watcher thread, or on the owner's when ownThread is false. Reports are made
 * under listenerLock_, which is not recursive, so a listener must not call attach() from within
 * one.
 */
#include "usb/usbmux_watcher.h"

#include <usbmuxd.h>

#include "common/byte_order.h"

namespace engine {

UsbmuxWatcher::UsbmuxWatcher(IosPhoneListener* listener, UsbmuxWatcherOptions options)
    : options_(options), listener_(listener) {
  if (options_.ownThread) thread_ = std::thread([this] { run(); });
  else subscribe();
}

UsbmuxWatcher::~UsbmuxWatcher() {
  running_.store(false);
  // The join comes before subscription_ is read, because the thread writes that plain pointer. It
  // can last one step's sleep or the probe in progress.
  if (thread_.joinable()) thread_.join();
  // While it cancels, the library reports a removal of every device it knows on this
  // thread; after that it makes no call.
  if (subscription_)
    usbmuxd_events_unsubscribe(static_cast<usbmuxd_subscription_context_t>(subscription_));
}

bool UsbmuxWatcher::subscribe() {
  usbmuxd_subscription_context_t context = nullptr;
  auto onEvent = [](const usbmuxd_event_t* event, void* self) {
    if (event == nullptr || self == nullptr) return;
    IosDeviceTable& table = static_cast<UsbmuxWatcher*>(self)->table_;
    if (event->event == UE_DEVICE_ADD)
      table.deviceAdded(event->device.handle, event->device.conn_type == CONNECTION_TYPE_USB);
    else if (event->event == UE_DEVICE_REMOVE)
      table.deviceRemoved(event->device.handle);
  };
  // On failure subscription_ stays null, so the destructor has nothing to cancel, and run()
  // returns without taking a turn.
  if (usbmuxd_events_subscribe(&context, onEvent, this) != 0) return false;  // nothing retries
  subscription_ = context;
  subscribed_.store(true);
  return true;
}

void UsbmuxWatcher::run() {
  if (!subscribe()) return;
  while (running_.load()) {
    turn();
    sleepMilliseconds(options_.stepMilliseconds);
  }
}

void UsbmuxWatcher::turn() {
  for (uint32_t handle : table_.dueForProbe(options_.clock(), options_.probeInterval)) {
    if (!running_.load()) break;
    probe(handle);
  }
  // Taken after the probes, so a detach report follows any attach report made earlier in this
  // turn.
  for (uint32_t handle : table_.takeRemoved()) {
    std::lock_guard<std::mutex> guard(listenerLock_);
    if (listener_) listener_->iosDeviceDetached(handle);
  }
}

void UsbmuxWatcher::probe(uint32_t handle) {
  int fd = usbmuxd_connect(handle, kInfoPort);
  if (fd < 0) fd = usbmuxd_connect(handle, IosLink::kStreamPort);
  if (fd < 0) {
    table_.noteProbe(handle, nullptr, options_.clock());
    return;
  }
  uint8_t buffer[StoredAnnouncement::kSize] = {};
  uint32_t total = 0;
  // The 280 bytes may come in pieces; all of them must be there within the one wait.
  double deadline = options_.clock() + options_.probeReceiveMilliseconds / 1000.0;
  while (total < sizeof buffer) {
    double left = deadline - options_.clock();
    if (left <= 0) break;
    uint32_t got = 0;
    // Asks only for the missing bytes: after 120 of 280, for up to 160 more at offset 120. The
    // cast rounds down, so the added 1 keeps a remainder of 0.4 ms from becoming a timeout of 0.
    int rc = usbmuxd_recv_timeout(fd, reinterpret_cast<char*>(buffer + total),
                                  uint32_t(sizeof buffer - total), &got, unsigned(left * 1000) + 1);
    if (rc != 0 || got == 0 || got > sizeof buffer - total) break;
    total += got;
  }
  usbmuxd_disconnect(fd);
  bool received = total == sizeof buffer;
  auto record = table_.noteProbe(handle, received ? buffer : nullptr, options_.clock());
  if (!record || record->announcement.id().isZero()) return;
  // If noteProbe gives a record although the receive fell short, the device is reported with kind
  // 0.
  uint16_t kind = received ? loadU16(&buffer[20]) : 0;
  std::lock_guard<std::mutex> guard(listenerLock_);
  if (listener_) listener_->iosDeviceAttached(record->announcement.id(), kind, handle, record->byUsb, "");
}

void UsbmuxWatcher::attach(IosPhoneListener* listener) {
  // The swap and the replay share one lock, so no report from turn() can fall between them.
  std::lock_guard<std::mutex> guard(listenerLock_);
  listener_ = listener;
  if (listener == nullptr) return;
  for (const IosDeviceRecord& r : table_.announced())
    listener->iosDeviceAttached(r.announcement.id(), r.announcement.kind(), r.handle, r.byUsb, "");
}

bool UsbmuxWatcher::attachedByUsb(uint32_t handle) const {
  return table_.attachedByUsb(handle).value_or(false);
}

std::unique_ptr<IosLink> UsbmuxWatcher::connectLink(const PhoneId& id, uint32_t handle,
                                                    LinkListener* listener) const {
  auto link = std::make_unique<IosLink>(listener);
  if (!link->connect(id, handle, attachedByUsb(handle))) return nullptr;
  return link;
}

std::vector<uint32_t> UsbmuxWatcher::deviceHandles() const { return table_.handles(); }

}  // namespace engine
