// The usbmuxd watcher's probe loop through a stand-in of libusbmuxd: device lists, arrivals and
// removals, connects refused or given, probe answers whole, in pieces, late, cut off or wrong,
// in any order, on a clock of the harness's own (the loop runs turn by turn, without its
// thread, and a receive's wait only moves that clock). Reports name only devices usbmuxd lists,
// with their own id and connection type; every removal is reported once; an unannounced device
// is probed again only after the interval, an announced one never; a probe waits no longer
// than its bound; every connection is closed, and nothing is called after the watcher is gone.
//
// Input: flags byte (bit 0: the subscription fails), count of devices listed at once and a byte
// per device (handle in bits 0..2, bit 7 by cable), eight kind bytes (the kind each handle
// announces; 0 none), then operations and the stand-in's answers, each a byte, in one stream.

#include <usbmuxd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "byte_reader.h"
#include "fuzz_support.h"
#include "usb/ios_link.h"
#include "usb/stored_announcement.h"
#include "usb/usbmux_watcher.h"

using namespace engine;

namespace {

constexpr double kInterval = 2.0;
constexpr unsigned kReceiveMs = 200;

std::mutex lock;  // the stand-in's state; a link's receive thread calls in as well
fuzz::ByteReader script(nullptr, 0);
double now = 0;
double clockNow() { return now; }

usbmuxd_event_cb_t callback = nullptr;
void* callbackData = nullptr;
bool subscribeFails = false;
int nextFd = 100;

struct Device {
  bool byUsb = false;
};
std::map<uint32_t, Device> listed;     // what usbmuxd lists now
std::map<uint32_t, Device> table;      // what the watcher was told, as its table keeps it
std::vector<uint32_t> pendingRemovals;
std::set<uint32_t> announced;          // handles whose full answer with a kind was received
std::map<uint32_t, double> lastProbe;  // handle -> when its last probe started
uint8_t kinds[8] = {};
bool inTurn = false;      // connections made now are the watcher's probes
double turnStart = 0;     // the time the turn read when it chose whom to probe

bool due(uint32_t handle) {
  return table.count(handle) && !announced.count(handle) &&
         (!lastProbe.count(handle) || turnStart - lastProbe[handle] >= kInterval);
}

struct Connection {
  uint32_t handle;
  bool probe;      // the watcher's probe, not a link
  size_t sent = 0; // announcement bytes handed over so far
  double started = 0;
};
std::map<int, Connection> open;

StoredAnnouncement answerOf(uint32_t handle) {
  StoredAnnouncement a;
  a.bytes[4] = uint8_t(handle + 1);  // a non-zero id per handle
  a.bytes[20] = kinds[handle % 8];
  std::memcpy(&a.bytes[24], "phone", 5);
  return a;
}

void deliver(int kind, uint32_t handle, bool byUsb) {
  if (callback == nullptr) return;  // nobody subscribed: nothing is told
  usbmuxd_event_t e{};
  e.event = kind;
  e.device.handle = handle;
  e.device.conn_type = byUsb ? CONNECTION_TYPE_USB : CONNECTION_TYPE_NETWORK;
  if (kind == UE_DEVICE_ADD) {
    if (!table.count(handle)) {
      table[handle] = Device{byUsb};
      lastProbe.erase(handle);
      announced.erase(handle);
    }
  } else {
    table.erase(handle);
    pendingRemovals.push_back(handle);
  }
  callback(&e, callbackData);
}

struct Listener final : IosPhoneListener {
  void iosDeviceAttached(const PhoneId& id, int32_t, uint32_t handle, bool byCable, const char*) override {
    FUZZ_CHECK(alive);
    FUZZ_CHECK(table.count(handle) == 1);
    FUZZ_CHECK(byCable == table[handle].byUsb);
    FUZZ_CHECK(id == answerOf(handle).id());
  }
  void iosDeviceDetached(uint32_t handle) override {
    FUZZ_CHECK(alive);
    FUZZ_CHECK(!pendingRemovals.empty() && pendingRemovals.front() == handle);
    pendingRemovals.erase(pendingRemovals.begin());
  }
  bool alive = true;
};

struct LinkEvents final : LinkListener {
  void linkConnected(PhoneLink&) override {}
  void linkConnectFailed(PhoneLink&) override {}
  void linkClosed(PhoneLink&) override {}
  void linkMessage(PhoneLink&, const uint8_t*, size_t) override {}
};

}  // namespace

extern "C" {
int usbmuxd_events_subscribe(usbmuxd_subscription_context_t* context, usbmuxd_event_cb_t cb, void* data) {
  if (subscribeFails) return -1;
  callback = cb;
  callbackData = data;
  *context = reinterpret_cast<usbmuxd_subscription_context_t>(&callback);
  for (const auto& [handle, d] : listed) deliver(UE_DEVICE_ADD, handle, d.byUsb);
  return 0;
}
int usbmuxd_events_unsubscribe(usbmuxd_subscription_context_t context) {
  FUZZ_CHECK(context == reinterpret_cast<usbmuxd_subscription_context_t>(&callback) && callback != nullptr);
  // As the library does: the removal of every device it knows, then no call any more.
  for (const auto& [handle, d] : listed) deliver(UE_DEVICE_REMOVE, handle, d.byUsb);
  callback = nullptr;
  return 0;
}
int usbmuxd_connect(const uint32_t handle, const unsigned short port) {
  std::lock_guard<std::mutex> g(lock);
  FUZZ_CHECK(port == UsbmuxWatcher::kInfoPort || port == IosLink::kStreamPort);
  // A probe starts at the info port, and only for a device that is due.
  if (inTurn && port == UsbmuxWatcher::kInfoPort) FUZZ_CHECK(due(handle));
  if (script.empty() || (script.byte() & 1) || !listed.count(handle)) {
    if (inTurn && port == IosLink::kStreamPort) lastProbe[handle] = now;  // the probe ends here
    return -ECONNREFUSED;
  }
  int fd = nextFd++;
  open[fd] = Connection{handle, inTurn, 0, now};
  return fd;
}
int usbmuxd_disconnect(int fd) {
  std::lock_guard<std::mutex> g(lock);
  FUZZ_CHECK(open.count(fd) == 1);
  if (open[fd].probe) lastProbe[open[fd].handle] = now;  // the watcher notes the probe at this time
  open.erase(fd);
  return 0;
}
int usbmuxd_send(int fd, const char*, uint32_t len, uint32_t* sent) {
  std::lock_guard<std::mutex> g(lock);
  FUZZ_CHECK(open.count(fd) == 1);
  *sent = len;
  return 0;
}
int usbmuxd_recv_timeout(int fd, char* data, uint32_t len, uint32_t* received, unsigned int timeout) {
  std::lock_guard<std::mutex> g(lock);
  FUZZ_CHECK(open.count(fd) == 1);
  *received = 0;
  Connection& c = open[fd];
  if (!c.probe) return -ECONNRESET;  // a link: the phone hangs up at once
  FUZZ_CHECK(timeout <= kReceiveMs + 1);
  FUZZ_CHECK(now - c.started <= kReceiveMs / 1000.0 + 1e-9);
  const uint8_t a = script.empty() ? 1 : script.byte();
  const StoredAnnouncement answer = answerOf(c.handle);
  switch (a % 4) {
    case 0:
    case 3: {
      size_t piece = a % 4 == 3 ? len : std::min<size_t>(len, 1 + script.byte());
      piece = std::min(piece, StoredAnnouncement::kSize - std::min(c.sent, StoredAnnouncement::kSize));
      if (piece == 0) return -ECONNRESET;
      std::memcpy(data, answer.bytes.data() + c.sent, piece);
      c.sent += piece;
      *received = uint32_t(piece);
      if (c.sent == StoredAnnouncement::kSize && answer.kind() != 0) announced.insert(c.handle);
      return 0;
    }
    case 1:
      now += timeout / 1000.0;
      return -ETIMEDOUT;
    default:
      return -ECONNRESET;
  }
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makePrivateWorld("usbmuxw");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard<std::mutex> g(lock);
    script = fuzz::ByteReader(data, size);
    now = 0;
    callback = nullptr;
    listed.clear();
    table.clear();
    pendingRemovals.clear();
    announced.clear();
    lastProbe.clear();
    open.clear();
    inTurn = false;
    subscribeFails = script.byte() & 1;
    for (int n = script.byte() % 5; n > 0; --n) {
      uint8_t d = script.byte();
      listed[d & 7] = Device{(d & 0x80) != 0};
    }
    for (uint8_t& k : kinds) k = script.byte();
  }
  Listener listener;
  LinkEvents linkEvents;
  bool listening = true;  // removals taken while no listener is attached are told nobody
  {
    UsbmuxWatcherOptions options;
    options.probeInterval = kInterval;
    options.probeReceiveMilliseconds = kReceiveMs;
    options.clock = clockNow;
    options.ownThread = false;
    UsbmuxWatcher watcher(&listener, options);
    FUZZ_CHECK(watcher.subscribed() == !subscribeFails);
    for (int ops = 0; ops < 300; ++ops) {
      uint8_t op;
      {
        std::lock_guard<std::mutex> g(lock);
        if (script.empty()) break;
        op = script.byte();
      }
      const uint32_t handle = (op >> 4) & 7;
      switch (op % 8) {
        case 0:  // a device arrives
          if (!listed.count(handle)) {
            listed[handle] = Device{(op & 0x80) != 0};
            deliver(UE_DEVICE_ADD, handle, (op & 0x80) != 0);
          }
          break;
        case 1:  // a device leaves
          if (listed.erase(handle)) deliver(UE_DEVICE_REMOVE, handle, false);
          break;
        case 2: {  // a turn of the loop
          {
            std::lock_guard<std::mutex> g(lock);
            inTurn = true;
            turnStart = now;
          }
          watcher.turn();
          std::lock_guard<std::mutex> g(lock);
          inTurn = false;
          if (!listening) pendingRemovals.clear();
          FUZZ_CHECK(pendingRemovals.empty());
          FUZZ_CHECK(open.empty());
          break;
        }
        case 3: now += (op >> 3) * 0.1; break;
        case 4:
          listening = !(op & 0x10);
          watcher.attach(listening ? &listener : nullptr);
          break;
        case 5: {
          FUZZ_CHECK(watcher.attachedByUsb(handle) == (table.count(handle) && table[handle].byUsb));
          std::vector<uint32_t> handles = watcher.deviceHandles();
          FUZZ_CHECK(handles.size() == table.size());
          for (uint32_t h : handles) FUZZ_CHECK(table.count(h) == 1);
          break;
        }
        case 6: {  // the engine connects a link to a listed phone
          auto link = watcher.connectLink(answerOf(handle).id(), handle, &linkEvents);
          break;  // the phone hangs up at once; the link ends when destroyed here
        }
        default:
          listening = true;
          watcher.attach(&listener);
          break;
      }
    }
  }
  listener.alive = false;
  FUZZ_CHECK(open.empty());
  return 0;
}
