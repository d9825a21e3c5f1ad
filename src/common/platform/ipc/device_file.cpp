/*
 * Connects to a device's Unix socket and carries out control calls as one request followed by one
 * reply. lock_ is held for a whole call, so replies cannot mix between threads, and close waits
 * for a running call to end. An I/O or framing error drops the connection, after which calls fail
 * until open succeeds again.
 */
#include "common/platform/ipc/device_file.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/ipc/device_protocol.h"
#include "common/platform/ipc/socket_io.h"

namespace engine {

namespace {

// A device whose listen queue is full is retried for this long.
constexpr int kConnectRetries = 100;
// 10 ms, so 100 retries wait about one second in all.
constexpr long kConnectRetryNs = 10'000'000;

}  // namespace

DeviceFile::~DeviceFile() { close(); }

bool DeviceFile::open(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (int old = fd_.exchange(-1); old >= 0) ::close(old);
  refusedPeer_ = -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    lastError_ = ENAMETOOLONG;
    return false;
  }
  // The extra byte is the terminating zero; the length check above leaves room for it.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    lastError_ = errno;
    return false;
  }
  for (int attempt = 0;; ++attempt) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    int error = errno;
    if (error == EINTR) continue;
    // On a non-blocking Unix socket EAGAIN means the listen queue is full, which passes once the
    // server accepts.
    if (error == EAGAIN && attempt < kConnectRetries) {
      timespec pause{0, kConnectRetryNs};
      nanosleep(&pause, nullptr);
      continue;
    }
    ::close(fd);
    lastError_ = error;
    return false;
  }
  // Whoever listens at the path must be this user: another one could stand in for the device.
  if (long long peer = ipc_detail::peerUid(fd); peer != (long long)geteuid()) {
    ::close(fd);
    refusedPeer_ = peer;
    lastError_ = EACCES;
    return false;
  }
  lastError_ = 0;
  // Stored only after the peer check, because isOpen reads it without the lock.
  fd_ = fd;
  return true;
}

void DeviceFile::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (int old = fd_.exchange(-1); old >= 0) ::close(old);
}

// Runs with lock_ already held by control. It closes the descriptor itself, since close() would
// lock the same mutex again and deadlock.
bool DeviceFile::breakConnection(int error) {
  lastError_ = error;
  if (int old = fd_.exchange(-1); old >= 0) ::close(old);
  return false;
}

bool DeviceFile::control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                         uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  // Bad arguments are turned away before a byte is sent, so the connection stays open and
  // lastError_ keeps its value.
  if (inLength > kControlMaxInput || outCapacity > kControlMaxOutput) return false;
  if ((inLength > 0 && in == nullptr) || (outCapacity > 0 && out == nullptr)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  int fd = fd_.load();
  if (fd < 0) return false;

  uint8_t header[kControlRequestHeaderSize];
  encodeRequestHeader({code, inLength, outCapacity}, header);
  if (int rc = ipc_detail::sendAll(fd, header, sizeof header, in, inLength, kControlStepTimeoutMs))
    return breakConnection(rc);

  uint8_t replyBytes[kControlReplyHeaderSize];
  if (int rc = ipc_detail::receiveAll(fd, replyBytes, sizeof replyBytes, kControlStepTimeoutMs))
    return breakConnection(rc);
  ControlReplyHeader reply = decodeReplyHeader(replyBytes);
  // The surplus has no place in out, and if left unread it would be taken for the next reply's
  // header.
  if (reply.returned > outCapacity) return breakConnection(EPROTO);
  if (reply.returned > 0) {
    if (int rc = ipc_detail::receiveAll(fd, out, reply.returned, kControlStepTimeoutMs))
      return breakConnection(rc);
  }
  if (returned != nullptr) *returned = reply.returned;
  // A refusal by the device is no stream error: the reply was read to its end, so the next call
  // can use the connection.
  return reply.ok != 0;
}

}  // namespace engine
