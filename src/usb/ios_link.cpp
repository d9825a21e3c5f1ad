#include "usb/ios_link.h"

#include <usbmuxd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "common/clock.h"
#include "common/message_header.h"
#include "common/platform/net/send_timeout.h"
#include "directory/error_record.h"

namespace engine {

namespace {

constexpr unsigned kReceiveMilliseconds = 100;
// Like a TCP link's: a phone that takes nothing for this long fails the send.
constexpr unsigned kSendMilliseconds = 4000;
// usbmuxd's answer when the phone has closed the connection.
constexpr int kClosedByPhone = -ECONNRESET;

}  // namespace

IosLink::IosLink(LinkListener* listener) : listener_(listener) {}

IosLink::~IosLink() {
  active_.store(false);
  if (thread_.joinable()) thread_.join();
  closeSocket();
}

bool IosLink::connect(const PhoneId& id, uint32_t handle, bool attachedByUsb) {
  phoneId = id;
  if (started_) return false;
  int fd = usbmuxd_connect(handle, kStreamPort);
  if (fd < 0) return false;
  // usbmuxd_send itself waits without end; the socket's own bound ends it.
  setSendTimeout(fd, kSendMilliseconds);
  started_ = true;
  {
    std::lock_guard<std::mutex> guard(sendLock_);
    socket_ = fd;
  }
  viaUsb = attachedByUsb;
  active_.store(true);
  try {
    thread_ = std::thread([this] { receive(); });
  } catch (...) {
    active_.store(false);
    closeSocket();
    throw;
  }
  return true;
}

bool IosLink::send(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> guard(sendLock_);
  if (socket_ < 0) return false;
  // usbmuxd may take part of a message; the rest must follow before any other sender's.
  while (length > 0) {
    uint32_t sent = 0;
    uint32_t piece = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
    if (usbmuxd_send(socket_, reinterpret_cast<const char*>(data), piece, &sent) != 0 || sent == 0 ||
        sent > piece)
      return false;
    data += sent;
    length -= sent;
  }
  return true;
}

void IosLink::closeSocket() {
  std::lock_guard<std::mutex> guard(sendLock_);
  if (socket_ >= 0) usbmuxd_disconnect(socket_);
  socket_ = -1;
}

void IosLink::receive() {
  // Only this thread closes the socket, so it may read the handle without the lock.
  const int fd = socket_;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxMessageLength]);
  double lastMessage = monotonicSeconds();
  uint32_t count = 0;
  bool first = true;
  while (active_.load()) {
    if (monotonicSeconds() - lastMessage > kIdleSeconds) {
      if (active_.load()) listener_->linkClosed(*this);
      break;
    }
    uint32_t wanted = count < kMessageHeaderSize ? kMessageHeaderSize
                                                 : MessageHeader::read(buffer.get()).length();
    if (wanted > kMaxMessageLength) {
      MessageHeader h = MessageHeader::read(buffer.get());
      writeErrorRecord("ub." + std::to_string(h.length()) + "." + std::to_string(h.type()), 298);
      if (active_.load()) listener_->linkClosed(*this);
      break;
    }
    uint32_t got = 0;
    int rc = usbmuxd_recv_timeout(fd, reinterpret_cast<char*>(buffer.get() + count), wanted - count,
                                  &got, kReceiveMilliseconds);
    // A count beyond what was asked for would mean the buffer can no longer be trusted.
    if (rc == kClosedByPhone || (rc == 0 && got > wanted - count)) {
      if (active_.load()) listener_->linkClosed(*this);
      break;
    }
    if (rc != 0 || got == 0) continue;  // time-outs and passing errors: look again
    count += got;
    if (count >= kMessageHeaderSize && count >= MessageHeader::read(buffer.get()).length() &&
        active_.load()) {
      if (first) {
        first = false;
        listener_->linkConnected(*this);
      }
      listener_->linkMessage(*this, buffer.get(), count);
      lastMessage = monotonicSeconds();
      count = 0;
    }
  }
  closeSocket();
  active_.store(false);
}

}  // namespace engine
