// The usbmuxd link's receive loop on any byte stream, through a stand-in of libusbmuxd's
// connect, receive, send and disconnect: pieces of sizes the input picks, now and then a
// time-out or a passing error. Every message handed on is whole, of its stated length and within
// the limit; the link ends when the stream does, and asks for nothing after disconnecting.
//
// Input: one byte of piece-size seed, then the stream.

#include <usbmuxd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/message_header.h"
#include "fuzz_support.h"
#include "receive_buffer_pool.h"
#include "link/link_listener.h"
#include "usb/ios_link.h"

using namespace engine;

namespace {

constexpr int kFd = 77;
const uint8_t* streamData = nullptr;
size_t streamSize = 0;
size_t streamAt = 0;
uint32_t seed = 1;
std::atomic<bool> connected{false};

struct Listener final : LinkListener {
  void linkConnected(PhoneLink&) override {}
  void linkConnectFailed(PhoneLink&) override {}
  void linkClosed(PhoneLink&) override {
    std::lock_guard<std::mutex> g(lock);
    ended = true;
    changed.notify_all();
  }
  void linkMessage(PhoneLink&, const uint8_t* m, size_t n) override {
    FUZZ_CHECK(n >= kMessageHeaderSize && n <= kMaxMessageLength);
    // A header whose length is below 4 is handed on as the 4 header bytes alone.
    const uint32_t stated = MessageHeader::read(m).length();
    FUZZ_CHECK(stated == n || (stated < kMessageHeaderSize && n == kMessageHeaderSize));
  }
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
};

}  // namespace

extern "C" {
int usbmuxd_connect(const uint32_t, const unsigned short port) {
  FUZZ_CHECK(port == IosLink::kStreamPort);
  connected = true;
  return kFd;
}
int usbmuxd_disconnect(int fd) {
  FUZZ_CHECK(fd == kFd && connected.exchange(false));
  return 0;
}
int usbmuxd_send(int fd, const char*, uint32_t len, uint32_t* sent) {
  FUZZ_CHECK(fd == kFd && connected);
  *sent = len;
  return 0;
}
int usbmuxd_recv_timeout(int fd, char* data, uint32_t len, uint32_t* received, unsigned int) {
  FUZZ_CHECK(fd == kFd && connected);
  *received = 0;
  if (streamAt >= streamSize) return -ECONNRESET;
  seed = seed * 1103515245u + 12345u;
  uint32_t roll = seed >> 16;
  if (roll % 17 == 0) return -ETIMEDOUT;
  if (roll % 23 == 0) return -EAGAIN;
  size_t piece = std::min<size_t>({size_t(len), streamSize - streamAt, 1 + size_t(roll % 3000)});
  std::memcpy(data, streamData + streamAt, piece);
  streamAt += piece;
  *received = uint32_t(piece);
  return 0;
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makePrivateWorld("usbmux");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  seed = data[0] | 1;
  streamData = data + 1;
  streamSize = size - 1;
  streamAt = 0;
  Listener events;
  {
    IosLink link(&events);
    PhoneId id{};
    id.bytes[0] = 1;
    FUZZ_CHECK(link.connect(id, 3, true));
    std::unique_lock<std::mutex> g(events.lock);
    events.changed.wait_for(g, std::chrono::seconds(10), [&] { return events.ended; });
    FUZZ_CHECK(events.ended);
  }
  FUZZ_CHECK(!connected);
  return 0;
}
